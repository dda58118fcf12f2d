#pragma once

// Per-model overrides of Brennix's settings that belong to this device (`model-settings.json` in
// the `state` folder): a map from pipeline id to ModelSettings.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/foundation/error.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::state::model_settings {

struct ModelSettings {
  std::optional<std::uint32_t> context;  // tokens
  bool fit_more_context = false;
  bool keep_loaded = false;

  // A context is set or either flag is on; only such records are stored.
  bool has_settings() const noexcept { return context.has_value() || fit_more_context || keep_loaded; }
  bool operator==(const ModelSettings&) const = default;
};

using ModelSettingsMap = std::unordered_map<std::string, ModelSettings>;

// The range a saved context must lie in, both ends included.
inline constexpr std::uint32_t kMinContext = 1024;
inline constexpr std::uint32_t kMaxContext = 1048576;

std::filesystem::path model_settings_path(const std::filesystem::path& root);

// One record as an object: `context` only when set, each flag only when true.
void to_json(json::Writer& w, const ModelSettings& settings);
// The same as a Value, for the callers that hand it on as one.
json::Value to_json(const ModelSettings& settings);
// One record from an object (or the array form of its three values), for json::read_as and the
// record readers. Errors name "struct ModelSettings".
Result<ModelSettings, json::Error> read_json(const json::Value& v, json::Tag<ModelSettings>);
Result<ModelSettings, json::Error> read_model_settings(const json::Value& v, json::Mode mode);

// The whole file's content: one object of records; a repeated pipeline id keeps the later value.
Result<ModelSettingsMap, json::Error> parse_model_settings(std::string_view bytes);
std::string render_model_settings(const ModelSettingsMap& map);

// The map in the file; a missing file gives the empty map; Io when it cannot be read, Json when
// it is not a settings map.
Result<ModelSettingsMap, CoreError> read_model_settings_file(const std::filesystem::path& root);
// Never fails: a file that cannot be read is logged ("model settings not read; using none") and
// gives the empty map. The file stays where it is.
ModelSettingsMap load_model_settings(const std::filesystem::path& root);
// Validates the context, stores the record (or removes the pipeline's member when the record has
// no settings) and rewrites the file. A damaged file blocks saving until it is repaired.
Result<void, CoreError> save_model_settings(const std::filesystem::path& root, std::string_view pipeline_id,
                                            const ModelSettings& settings);

}  // namespace vurn_core::state::model_settings
