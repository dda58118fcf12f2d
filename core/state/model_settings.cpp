#include "core/state/model_settings.hpp"

#include "core/json/json.hpp"
#include "core/json/file.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/state/files.hpp"

namespace vurn_core::state::model_settings {

namespace {

constexpr const char* kTarget = "vurn_core::state::model_settings";

using json::Value;

}  // namespace

Result<ModelSettings, json::Error> read_json(const json::Value& v, json::Tag<ModelSettings>) {
  json::RecordReader r(v, "struct ModelSettings", json::Lengths::Count);
  ModelSettings s;
  s.context = r.optional<std::uint32_t>("context");
  s.fit_more_context = r.defaulted<bool>("fit_more_context");
  s.keep_loaded = r.defaulted<bool>("keep_loaded");
  return r.result(std::move(s));
}

std::filesystem::path model_settings_path(const std::filesystem::path& root) {
  return state_dir(root) / "model-settings.json";
}

json::Value to_json(const ModelSettings& settings) {
  Value o = Value::object();
  if (settings.context) o.push_member("context", Value(*settings.context));
  if (settings.fit_more_context) o.push_member("fit_more_context", Value(true));
  if (settings.keep_loaded) o.push_member("keep_loaded", Value(true));
  return o;
}

Result<ModelSettings, json::Error> read_model_settings(const json::Value& v, json::Mode mode) {
  return json::read_in(mode, v, &json::read_as<ModelSettings>);
}

Result<std::optional<ModelSettings>, json::Error> read_optional_model_settings(const json::Value& v,
                                                                              json::Mode mode) {
  return json::read_in(mode, v, &json::read_as<std::optional<ModelSettings>>);
}

Result<ModelSettingsMap, json::Error> parse_model_settings(std::string_view bytes) {
  return json::read_document(bytes, &json::read_as<ModelSettingsMap>);
}

std::string render_model_settings(const ModelSettingsMap& map) {
  Value o = Value::object();
  for (const auto& [id, s] : map) o.push_member(id, to_json(s));
  return json::write_pretty(o);
}

Result<ModelSettingsMap, CoreError> read_model_settings_file(const std::filesystem::path& root) {
  auto bytes = files::read_all(model_settings_path(root));
  if (!bytes) {
    if (files::is_missing(bytes.error())) return ModelSettingsMap{};
    return fail(CoreError::io(bytes.error()));
  }
  auto map = parse_model_settings(*bytes);
  if (!map) return fail(CoreError::json(map.error().text()));
  return std::move(map).value();
}

ModelSettingsMap load_model_settings(const std::filesystem::path& root) {
  auto map = read_model_settings_file(root);
  if (map) return std::move(map).value();
  LOG_WARN(kTarget, "model settings not read; using none", {"error", map.error()});
  return {};
}

Result<void, CoreError> save_model_settings(const std::filesystem::path& root, std::string_view pipeline_id,
                                            const ModelSettings& settings) {
  if (settings.context && (*settings.context < kMinContext || *settings.context > kMaxContext)) {
    return fail(CoreError::other(fmt::format("context size {} is outside 1K to 1024K", *settings.context)));
  }
  auto map = read_model_settings_file(root);
  if (!map) return fail(std::move(map).error());
  if (settings.has_settings()) {
    map->insert_or_assign(std::string(pipeline_id), settings);
  } else {
    map->erase(std::string(pipeline_id));
  }
  Value o = Value::object();
  for (const auto& [id, s] : *map) o.push_member(id, to_json(s));
  return write_json_file(model_settings_path(root), o, false);
}

}  // namespace vurn_core::state::model_settings
