#pragma once

// The desired state: what Brennix wants this device to do (its pipelines and the names they serve
// under, the fixed route and the routing policy, the telemetry period, peer serving, analytics
// consent). This module holds the document's records and JSON form, its storage in `desired.json`
// with the previous and damaged copies beside it, and the queries and edits over the pipeline list
// that the rest of the agent shares.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/json/error.hpp"
#include "core/json/value.hpp"
#include "core/policy/document.hpp"
#include "core/policy/keys.hpp"

namespace vurn_core::state::desired {

using ReadError = json::Error;

// --- records -------------------------------------------------------------------------------------

struct LlmEngine {
  std::optional<std::uint32_t> n_ctx;
  std::optional<std::uint32_t> n_gpu_layers;
  bool operator==(const LlmEngine&) const = default;
};

struct SttEngine {
  std::optional<std::string> language;
  std::optional<std::uint32_t> n_threads;
  std::optional<std::uint32_t> beam_size;
  bool operator==(const SttEngine&) const = default;
};

// The serving record of a language model.
struct Serving {
  std::string alias;
  std::vector<std::string> origins;
  bool operator==(const Serving&) const = default;
};

// The serving record of a speech-to-text model; `port` is written as null when unset.
struct SttServing {
  std::string alias;
  std::vector<std::string> origins;
  std::optional<std::uint16_t> port;
  bool operator==(const SttServing&) const = default;
};

// The serving a pipeline had before it was stopped; `port` is left out when unset.
struct StoppedServing {
  std::string alias;
  std::vector<std::string> origins;
  std::optional<std::uint16_t> port;
  bool operator==(const StoppedServing&) const = default;
};

enum class PipelineKind : std::uint8_t { LanguageModel, AudioTranscriber, ImageClassifier, AudioClassifier };

// "language_model", "audio_transcriber", "image_classifier", "audio_classifier".
std::string_view kind_text(PipelineKind kind) noexcept;

struct Pipeline {
  struct LanguageModel {
    std::string pipeline_id;
    std::string model_name;
    LlmEngine engine;
    std::optional<Serving> serving;
    bool operator==(const LanguageModel&) const = default;
  };
  struct AudioTranscriber {
    std::string pipeline_id;
    std::string model_name;
    SttEngine engine;
    std::optional<SttServing> serving;
    bool operator==(const AudioTranscriber&) const = default;
  };
  struct ImageClassifier {
    std::string pipeline_id;
    std::string model_name;
    bool operator==(const ImageClassifier&) const = default;
  };
  struct AudioClassifier {
    std::string pipeline_id;
    std::string model_name;
    bool operator==(const AudioClassifier&) const = default;
  };
  std::variant<LanguageModel, AudioTranscriber, ImageClassifier, AudioClassifier> value;

  PipelineKind kind() const noexcept { return static_cast<PipelineKind>(value.index()); }
  const std::string& pipeline_id() const noexcept;
  const std::string& model_name() const noexcept;
  // True for a language model or transcriber whose serving record is present.
  bool has_serving() const noexcept;
  // The alias and origins of the serving record, when there is one.
  const std::string* serving_alias_field() const noexcept;
  const std::vector<std::string>* serving_origins() const noexcept;

  bool operator==(const Pipeline&) const = default;
};

// One entry of the pipeline list: the pipeline and the agent's runtime flags, which the document
// does not hold (every read sets both false).
struct PipelineEntry {
  Pipeline pipeline;
  bool installed = false;
  bool running = false;

  const std::string& pipeline_id() const noexcept { return pipeline.pipeline_id(); }
  bool operator==(const PipelineEntry&) const = default;
};

struct DesiredState {
  std::vector<PipelineEntry> pipelines;
  policy::Route routing;
  std::optional<policy::RoutingPolicyDocument> routing_policy;
  std::optional<std::uint64_t> telemetry_interval_secs;
  bool peer_serving_enabled = false;
  bool analytics_enabled = false;
  std::optional<std::uint64_t> analytics_generation;
  // Ordered by key, byte by byte.
  std::map<std::string, StoppedServing> stopped;
  std::optional<policy::RoutingRefusal> routing_refused;

  bool operator==(const DesiredState&) const = default;
};

// --- JSON form -----------------------------------------------------------------------------------

// Reads a whole document from its bytes; errors carry line and column.
Result<DesiredState, ReadError> parse_desired_state(std::string_view bytes);
// Reads one pipeline from an already-parsed value (a command's payload).
Result<Pipeline, ReadError> deserialize_pipeline(const json::Value& value);

void to_json(json::Writer& w, const Pipeline& pipeline);
void to_json(json::Writer& w, const StoppedServing& stopped);
void to_json(json::Writer& w, const DesiredState& state);
// The document as it is stored: pretty, two-space indent, no trailing newline.
std::string render_desired_state(const DesiredState& state);

// --- storage -------------------------------------------------------------------------------------

// <root>/state/desired.json and its side files.
std::filesystem::path desired_state_path(const std::filesystem::path& root);
std::filesystem::path desired_state_previous_path(const std::filesystem::path& root);
std::filesystem::path desired_state_damaged_path(const std::filesystem::path& root);

// The state from desired.json. A missing file gives the empty state. An unreadable document is set
// aside as desired.json.damaged and the previous copy, when readable, is used and written back in
// its place (unless a new desired.json came meanwhile); else the empty state is used. Only a file
// that exists but cannot be read from disk is an error (Io).
Result<DesiredState, CoreError> load_desired_state(const std::filesystem::path& root);

// Writes the whole state to desired.json, keeping the replaced file, when readable, as the previous
// copy (a failure to keep it is no error).
Result<void, CoreError> save_desired_state(const DesiredState& state,
                                           const std::filesystem::path& root);

// --- pipeline queries ----------------------------------------------------------------------------

// The stem of a model name: its last path component without the part from its last ".".
std::string model_name_stem(std::string_view model_name);

// Whether a model name from Brennix can name a file or folder in `models`: one plain path
// component, that is not empty, holds no "/", backslash or NUL byte, and is not "." or "..". Every
// use of a model name as a path (deploy, download, removal, the engines' configuration) checks it
// first, so a name never leads outside `models` or onto the folder itself.
bool is_plain_model_name(std::string_view model_name) noexcept;

// <root>/models/<model name>, or none when the name is not plain.
std::optional<std::filesystem::path> model_file_path(const std::filesystem::path& root,
                                                     std::string_view model_name);

// The name a pipeline serves under: its serving alias, else the stem of its model name.
std::string serving_alias(const Pipeline& pipeline);
// The alias kept in `stopped` for a stopped language model or transcriber, else serving_alias.
std::string served_model_name(const DesiredState& state, const Pipeline& pipeline);
// The ports served pipelines are reached on, as the settings name them: the serving proxy's, which
// serves every language model, and the transcriber's when its pipeline names none.
struct ServingPorts {
  std::uint16_t serve = 0;
  std::uint16_t transcriber = 0;
  bool operator==(const ServingPorts&) const = default;
};
// The port a pipeline is served on, or none.
std::optional<std::uint16_t> pipeline_port(const Pipeline& pipeline, const ServingPorts& ports);

PipelineEntry* desired_pipeline_by_id(DesiredState& state, std::string_view id);
const PipelineEntry* desired_pipeline_by_id(const DesiredState& state, std::string_view id);

bool has_served_language_model(const DesiredState& state);
// The single transcriber the speech server serves: the installed one with serving and the
// smallest id (the earlier entry on equal ids).
const PipelineEntry* served_transcriber(const std::vector<PipelineEntry>& entries);
bool pipeline_is_served(const DesiredState& state, const PipelineEntry& entry);
bool any_pipeline_serving(const DesiredState& state);

// A backup device destination of the routing policy: (pipeline id, name).
struct BackupName {
  const PipelineEntry* entry;
  std::string name;
};
// Names under which installed language models without serving of their own are served as routing
// backups, in the order of the policy's first five backups.
std::vector<BackupName> backup_serving_names(const DesiredState& state);
std::unordered_set<std::string> backup_pipeline_ids(const DesiredState& state);
// Pipeline id -> the name it serves under locally, for the routing policy's backups.
std::unordered_map<std::string, std::string> served_alias_index(const DesiredState& state);
// Ids named by backup device destinations whose pipeline is missing or not installed.
std::vector<std::string> names_without_serving_pipeline(const DesiredState& state);
// The serving aliases of every served language model; empty when more than `limit`.
std::unordered_set<std::string> collect_serving_aliases(const DesiredState& state,
                                                        std::uint32_t limit);

// The fixed address of Brennix's workspace web pages; browsers there may always call the API.
using policy::kWorkspaceWebAddress;
std::unordered_set<std::string> allowed_browser_origins(const DesiredState& state);

// Served name -> pipeline id, for the serving proxy: every served pipeline under its serving
// alias, then every backup name; the first pipeline to claim a name keeps it.
using PipelineIndex = std::unordered_map<std::string, std::string>;
PipelineIndex pipeline_index_map(const DesiredState& state);

// --- edits of the list ---------------------------------------------------------------------------

void upsert_pipeline(DesiredState& state, PipelineEntry entry);
std::optional<PipelineEntry> remove_pipeline(DesiredState& state, std::string_view id);
void stop_serving_pipeline(DesiredState& state, std::string_view id);
void start_serving_pipeline(DesiredState& state, std::string_view id, std::string alias);

}  // namespace vurn_core::state::desired
