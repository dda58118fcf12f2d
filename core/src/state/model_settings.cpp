/*
 * Stores settings per pipeline id in one JSON object file under the state directory. Reading goes
 * from bytes to a parsed document to one Record walk per entry, and a fault in any entry fails the
 * whole read. load_model_settings turns such a failure into an empty map with a warning, while
 * save_model_settings passes it on, because it rewrites the whole file from what it has read.
 */
#include "vurn_core/state/model_settings.hpp"

#include "vurn_core/json/json.hpp"
#include "vurn_core/json_file.hpp"
#include "vurn_core/log.hpp"
#include "vurn_core/root.hpp"
#include "vurn_core/state/files.hpp"

namespace vurn_core::state::model_settings {

namespace {

constexpr const char* kTarget = "vurn_core::state::model_settings";

using json::Value;
using json_read::into_field;
using json_read::invalid_type;
using json_read::Mode;
using json_read::read_bool;
using json_read::read_optional;
using json_read::read_u32;
using json_read::ReadError;
using json_read::ReadResult;
using json_read::Record;

}  // namespace

std::filesystem::path model_settings_path(const std::filesystem::path& root) {
  return state_dir(root) / "model-settings.json";
}

// Unset and false values are left out: context 8192 with only keep_loaded true gives {"context":
// 8192, "keep_loaded": true}.
json::Value to_json(const ModelSettings& settings) {
  Value o = Value::object();
  if (settings.context) o.push_member("context", Value(*settings.context));
  if (settings.fit_more_context) o.push_member("fit_more_context", Value(true));
  if (settings.keep_loaded) o.push_member("keep_loaded", Value(true));
  return o;
}

Result<ModelSettings, ReadError> read_model_settings(const json::Value& v, Mode mode) {
  // The order is tied to the index tests in the callback and to the array form, where [8192, true]
  // sets context and fit_more_context. Nothing is required after the walk, so absent members keep
  // their ModelSettings defaults.
  static constexpr std::string_view names[] = {"context", "fit_more_context", "keep_loaded"};
  ModelSettings s;
  Record r(v, "struct ModelSettings", names, mode);
  auto w = r.walk([&](std::size_t i, const Value& f) -> ReadResult<void> {
    if (i == 0) {
      return into_field(s.context, f, mode, [](const Value& x, Mode m) { return read_optional(x, m, read_u32); });
    }
    return into_field(i == 1 ? s.fit_more_context : s.keep_loaded, f, mode, read_bool);
  });
  if (!w) return fail(std::move(w).error());
  return s;
}

Result<std::optional<ModelSettings>, ReadError> read_optional_model_settings(const json::Value& v, Mode mode) {
  return read_optional(v, mode, read_model_settings);
}

Result<ModelSettingsMap, ReadError> parse_model_settings(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return fail(std::move(parsed).error());
  const Value& doc = *parsed;
  auto located = [&](ReadError e) {
    e.locate(bytes);
    return e;
  };
  if (!doc.is_object()) return fail(located(invalid_type(doc, "a map", Mode::Text)));
  ModelSettingsMap map;
  for (const auto& m : doc.members()) {
    auto s = read_model_settings(m.value, Mode::Text);
    if (!s) return fail(located(std::move(s).error()));
    // A repeated id keeps its later entry, though the earlier one must still read without fault; a
    // repeated field inside one entry is refused.
    map.insert_or_assign(std::string(m.key()), std::move(s).value());
  }
  return map;
}

std::string render_model_settings(const ModelSettingsMap& map) {
  Value o = Value::object();
  for (const auto& [id, s] : map) o.push_member(id, to_json(s));
  return json::write_pretty(o);
}

Result<ModelSettingsMap, CoreError> read_model_settings_file(const std::filesystem::path& root) {
  auto bytes = files::read_all(model_settings_path(root));
  if (!bytes) {
    // No file yet counts as no settings, which lets a first save go ahead.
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
  // Both bounds are allowed, and the check comes before any file access, so a refused size leaves
  // the file as it was. Reading does not apply this range.
  if (settings.context && (*settings.context < kMinContext || *settings.context > kMaxContext)) {
    return fail(CoreError::other(fmt::format("context size {} is outside 1K to 1024K", *settings.context)));
  }
  // The strict reader is needed here: load_model_settings would give an empty map for an
  // unreadable file, and writing that back would drop the other entries.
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
