#include "core/serve/models.hpp"

#include "core/json/write.hpp"

namespace vurn_core::serve {

namespace {

void write_openai_model_entry(json::Writer& w, std::string_view id, std::string_view name) {
  w.begin_object().member("id", id).member("object", "model").member("created", 0).member("owned_by", "tessaryn");
  w.member("name", name).end_object();
}

}  // namespace

json::Value build_openai_model_entry(const ServedModel& model) {
  json::Value entry;
  json::Writer w(entry);
  write_openai_model_entry(w, model.id, model.name);
  return entry;
}

void write_anthropic_model_members(json::Writer& w, std::string_view id, std::string_view display_name,
                                   std::optional<std::uint32_t> context) {
  w.member("type", "model").member("id", id).member("display_name", display_name);
  w.member("created_at", "2026-01-01T00:00:00Z");
  if (context) w.member("max_tokens", *context).member("max_input_tokens", *context);
}

json::Value build_anthropic_model_entry(std::string_view id, std::string_view display_name,
                                        std::optional<std::uint32_t> context) {
  json::Value entry;
  json::Writer w(entry);
  w.begin_object();
  write_anthropic_model_members(w, id, display_name, context);
  w.end_object();
  return entry;
}

json::Value model_list_entries(const std::vector<ServedModel>& models, const std::optional<std::string>& extra,
                               bool anthropic) {
  json::Value out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& m : models) {
    if (anthropic) {
      w.begin_object();
      write_anthropic_model_members(w, m.id, m.name, m.context);
      w.end_object();
    } else {
      write_openai_model_entry(w, m.id, m.name);
    }
  }
  if (!anthropic && extra) {
    bool named = false;
    for (const auto& m : models) named = named || m.id == *extra;
    if (!named) write_openai_model_entry(w, *extra, *extra);
  }
  w.end_array();
  return out;
}

std::string anthropic_model_list(const json::Value& entries) {
  auto id_of = [](const json::Value* e) -> json::Value {
    if (!e) return nullptr;
    const json::Value* id = e->find("id");
    if (id && id->is_string()) return *id;
    return nullptr;
  };
  const auto elements = entries.elements();
  std::string out;
  json::Writer w(out);
  w.begin_object().member("first_id", id_of(elements.empty() ? nullptr : &elements.front()));
  w.member("last_id", id_of(elements.empty() ? nullptr : &elements.back()));
  w.member("data", entries).member("has_more", false).end_object();
  return out;
}

Reply list_models(const std::vector<ServedModel>& models, const std::optional<std::string>& extra, bool anthropic,
                  const CorsContext& cors) {
  auto entries = model_list_entries(models, extra, anthropic);
  if (anthropic) return json_reply(anthropic_model_list(entries), cors);
  std::string out;
  json::Writer(out).begin_object().member("object", "list").member("data", entries).end_object();
  return json_reply(std::move(out), cors);
}

const json::Value* find_model_by_id(const json::Value& entries, std::string_view id) {
  for (const auto& e : entries.elements()) {
    if (!e.is_object()) continue;
    const json::Value* v = e.find("id");
    if (v && v->is_string() && v->as_string() == id) return &e;
  }
  return nullptr;
}

Reply get_model(std::string_view id, const std::vector<ServedModel>& models, const std::optional<std::string>& extra,
                bool anthropic, const CorsContext& cors) {
  auto entries = model_list_entries(models, extra, anthropic);
  if (const json::Value* e = find_model_by_id(entries, id)) return json_reply(json::write_compact(*e), cors);
  return error_body(anthropic, 404, "Tessaryn Vurn lists no model named " + std::string(id), cors);
}

Reply health_reply(bool ready, const CorsContext& cors) {
  if (ready) return json_reply(R"({"status":"ok"})", cors);
  return error_body(false, 503, "no model is ready on this computer", cors);
}

}  // namespace vurn_core::serve
