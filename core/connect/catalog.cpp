/*
 * Gives the models on offer fixed Claude names and writes the result as JSON. Models are ranked
 * first, then matched to the name table by position, and the pairs feed the entry writer. A pair
 * holds pointers, so its models must outlive it.
 */
#include "core/connect/catalog.hpp"

#include "core/json/write.hpp"

namespace vurn_core::connect {

using json::Value;

namespace {

// Row order decides which ranked model gets which name. The second sonnet row isn't a default,
// which leaves one default per tier.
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
  // Two models fill the first two rows; with seven, the last two are dropped.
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

}  // namespace vurn_core::connect
