/*
 * Keeps the map of per-pipeline settings in one JSON file. A single field table serves both
 * reading and writing a record. Saving reads the whole map, changes one entry and writes
 * everything back, while load_model_settings turns a failed read into a warning and an empty map.
 */
#include "core/state/model_settings.hpp"

#include "core/json/fields.hpp"
#include "core/json/file.hpp"
#include "core/json/json.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/state/files.hpp"

namespace vurn_core::state::model_settings {

namespace {

constexpr const char* kTarget = "vurn_core::state::model_settings";

// f is the reader's or the writer's side, so a member added here is both read and written under
// one name.
constexpr auto kFields = [](auto& f, auto& s) {
  f.omittable("context", s.context);
  f.omittable("fit_more_context", s.fit_more_context);
  f.omittable("keep_loaded", s.keep_loaded);
};

// The file: one object of records, in the map's order.
struct SettingsFile {
  // Borrowed, so the map must outlive the write; both uses below build this object in the same
  // expression that writes it.
  const ModelSettingsMap& map;
};

void to_json(json::Writer& w, const SettingsFile& file) {
  w.begin_object();
  for (const auto& [id, s] : file.map) w.member(id, s);
  w.end_object();
}

}  // namespace

Result<ModelSettings, json::Error> read_json(const json::Value& v, json::Tag<ModelSettings>) {
  return json::read_fields<ModelSettings>(v, "struct ModelSettings", kFields, json::Lengths::Count);
}

std::filesystem::path model_settings_path(const std::filesystem::path& root) {
  return state_dir(root) / "model-settings.json";
}

void to_json(json::Writer& w, const ModelSettings& settings) { json::write_fields(w, settings, kFields); }

json::Value to_json(const ModelSettings& settings) { return json::to_value(settings); }

Result<ModelSettings, json::Error> read_model_settings(const json::Value& v, json::Mode mode) {
  return json::read_in(mode, v, &json::read_as<ModelSettings>);
}

Result<ModelSettingsMap, json::Error> parse_model_settings(std::string_view bytes) {
  return json::read_document(bytes, &json::read_as<ModelSettingsMap>);
}

std::string render_model_settings(const ModelSettingsMap& map) { return json::write_pretty(SettingsFile{map}); }

Result<ModelSettingsMap, CoreError> read_model_settings_file(const std::filesystem::path& root) {
  auto bytes = files::read_all(model_settings_path(root));
  if (!bytes) {
    // The first save depends on this: without a file it starts from the empty map.
    if (files::is_missing(bytes.error())) return ModelSettingsMap{};
    return fail(std::move(bytes).error());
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
  // Both ends pass: 1024 and 1048576 are accepted, 1023 is refused. An unset context skips the
  // check.
  if (settings.context && (*settings.context < kMinContext || *settings.context > kMaxContext)) {
    return fail(CoreError::other(fmt::format("context size {} is outside 1K to 1024K", *settings.context)));
  }
  // load_model_settings would be wrong here: its empty map for a damaged file would be written
  // back and wipe the other pipelines' records.
  auto map = read_model_settings_file(root);
  if (!map) return fail(std::move(map).error());
  if (settings.has_settings()) {
    map->insert_or_assign(std::string(pipeline_id), settings);
  } else {
    // Erasing an id that is not there changes nothing, yet the file is still rewritten.
    map->erase(std::string(pipeline_id));
  }
  return json::write_json_file(model_settings_path(root), SettingsFile{*map}, false);
}

}  // namespace vurn_core::state::model_settings
