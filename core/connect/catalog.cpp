#include "core/connect/catalog.hpp"

#include "core/json/write.hpp"

namespace vurn_core::connect {

using json::Value;

namespace {

constexpr std::uint32_t kDefaultContext = 32768;

constexpr ModelAlias kSlots[] = {
    {"claude-sonnet-5", "sonnet", true},           {"claude-opus-5", "opus", true},
    {"claude-haiku-4-5-20251001", "haiku", true},  {"claude-fable-5", "fable", true},
    {"claude-sonnet-4-6", "sonnet", false},
};

}  // namespace

std::span<const ModelAlias> claude_model_slots() noexcept { return kSlots; }

std::vector<AliasedModel> pair_claude_model_slots(std::span<const OfferedModel> models) {
  auto ranked = rank_offered_models(models);
  std::vector<AliasedModel> pairs;
  for (std::size_t i = 0; i < ranked.size() && i < std::size(kSlots); ++i) pairs.push_back({&kSlots[i], ranked[i]});
  return pairs;
}

std::string policy_label(const OfferedModel& model) {
  std::string label = route_label(model);
  if (model.route == RouteKind::ByPolicy) label += " (routed by policy)";
  return label;
}

Value inference_model_entries(std::span<const AliasedModel> pairs) {
  Value out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& p : pairs) {
    w.begin_object().member("name", p.alias->name).member("labelOverride", policy_label(*p.model));
    w.member("anthropicFamilyTier", p.alias->tier).member("isFamilyDefault", p.alias->is_default).end_object();
  }
  w.end_array();
  return out;
}

std::vector<Value> write_codex_model_catalog_doc(const Value& templ, const std::vector<const OfferedModel*>& models) {
  std::vector<Value> out;
  std::uint64_t priority = 0;
  for (const OfferedModel* m : models) {
    ++priority;
    Value entry = templ;
    if (!entry.is_object()) {
      out.push_back(std::move(entry));
      continue;
    }
    const std::uint64_t context = m->context.value_or(kDefaultContext);
    entry["slug"] = Value(m->name);
    entry["display_name"] = Value(route_label(*m));
    entry["description"] = Value(served_on_device(*m) ? "On this device, through Tessaryn Vurn" : "Routed by policy");
    entry["priority"] = Value(priority);
    entry["context_window"] = Value(context);
    entry["max_context_window"] = Value(context);
    entry["input_modalities"] = Value::array({Value("text")});
    entry["supported_reasoning_levels"] = Value::array();
    const std::pair<const char*, Value> emptied[] = {
        {"default_reasoning_level", Value()},      {"supports_reasoning_effort_updates", Value(false)},
        {"apply_patch_tool_type", Value()},        {"supports_search_tool", Value(false)},
        {"model_messages", Value()},               {"upgrade", Value()},
        {"availability_nux", Value()},             {"service_tiers", Value::array()},
        {"additional_speed_tiers", Value::array()},
    };
    for (const auto& [key, value] : emptied) {
      if (Value* v = entry.find(key)) *v = value;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace vurn_core::connect
