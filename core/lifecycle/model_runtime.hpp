#pragma once

// The per-model load bookkeeping of the agent's main loop: what the language-model engine has
// reported about each model, folded into one load state per served language-model pipeline, and
// the load times that outlive the process in `load-times.json`.
//
// Keys: every engine-side map is keyed by the model's serving name (the alias the engine serves it
// under); `load_states` is keyed by pipeline id; `load_times` is keyed by serving name, in memory
// and in `load-times.json` alike, so a load time follows the name the model is served under.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/engines/context.hpp"
#include "core/engines/engine_event.hpp"
#include "core/engines/engine_health.hpp"
#include "core/status/states.hpp"
#include "core/runtime/clock.hpp"
#include "core/state/desired.hpp"
#include "core/state/model_settings.hpp"
#include "core/transport/messages.hpp"

namespace vurn_core::lifecycle::model_runtime {

using status::ModelState;

// Serving name -> seconds that the model's last load took.
using LoadTimes = std::unordered_map<std::string, double>;

struct LoadStateEntry {
  std::string alias;
  std::optional<std::string> load_error;
  double since = 0.0;
  ModelState state = ModelState::Starting;
  engines::FailureCause load_cause = engines::FailureCause::Engine;  // beside load_error

  friend bool operator==(const LoadStateEntry&, const LoadStateEntry&) = default;
};

struct GpuLayers {
  std::uint32_t on_gpu = 0;
  std::uint32_t total = 0;
  friend bool operator==(const GpuLayers&, const GpuLayers&) = default;
};

struct RuntimeMaps {
  std::unordered_map<std::string, std::uint8_t> engine_states;  // serving name -> engine code
  std::unordered_map<std::string, std::string> load_errors;     // serving name -> last failure
  std::unordered_set<std::string> new_failures;                 // serving names
  // Serving names whose load error is another account's program on the model's port.
  std::unordered_set<std::string> held_port_errors;
  std::unordered_map<std::string, bool> tool_support;           // serving name -> tools
  std::unordered_map<std::string, GpuLayers> gpu_layers;        // serving name -> split
  std::unordered_map<std::string, LoadStateEntry> load_states;  // pipeline id -> entry
  LoadTimes load_times;                                         // serving name -> seconds
  bool models_were_active = false;
  bool load_times_changed = false;
  // A GPU memory re-read waits until no model is loading or loaded.
  bool gpu_memory_reread_deferred = false;
};

RuntimeMaps new_runtime_maps(LoadTimes load_times);

// What an engine event asks the main loop to do.
struct EngineEventOutcome {
  struct None {};
  struct LoadFailed {
    std::string model;
    std::string error;
    friend bool operator==(const LoadFailed&, const LoadFailed&) = default;
  };
  struct PartlyOnCpu {
    std::string model;
    std::uint32_t on_gpu = 0;
    std::uint32_t total = 0;
    friend bool operator==(const PartlyOnCpu&, const PartlyOnCpu&) = default;
  };
  struct RestartEngine {
    std::string engine;
    friend bool operator==(const RestartEngine&, const RestartEngine&) = default;
  };
  std::variant<None, LoadFailed, PartlyOnCpu, RestartEngine> what;
};

// Folds one engine event into the maps. Kinds that carry no model facts (the engines' health and
// whatever else the engine side sends) change nothing and ask for nothing.
EngineEventOutcome record_engine_event(RuntimeMaps& maps, engines::EngineEvent event);

// Drops the load errors that said another account's program listens on the model's port, of the
// models `still_held` no longer says that of (the latest look at the port the model has now, which
// is none once the model moved or its engine stopped). Returns whether one went: the load states
// are then collected again.
bool drop_lifted_port_refusals(RuntimeMaps& maps, const std::function<bool(const std::string&)>& still_held);

// One served language-model pipeline, as the main loop sees it in the engine's health.
struct LoadInput {
  std::string pipeline_id;
  std::string alias;
  std::optional<std::string> error;
  bool listed = false;
  engines::FailureCause cause = engines::FailureCause::Engine;  // beside error
};

// Recomputes the load state of every input pipeline at wall-clock time `now` (Unix seconds with
// fraction); entries of pipelines not in `inputs` are dropped. Returns the ids whose entry changed,
// in input order.
std::vector<std::string> collect_model_load_states(RuntimeMaps& maps,
                                                   const std::vector<LoadInput>& inputs,
                                                   double now);

// The load inputs of the desired state (the installed language models with serving under their
// serving names, in list order, then the backups under the names the routing policy gives them),
// judged by the language-model engine's last health record, collected at wall-clock `now`. Each
// changed record is logged at DEBUG; returns the ids of the changed records.
std::vector<std::string> update_model_load_states(RuntimeMaps& maps, const state::desired::DesiredState& desired,
                                                  const std::vector<engines::EngineHealth>& engines,
                                                  runtime::WallTime now);
// Whether a record is loading or loaded.
bool any_model_active(const RuntimeMaps& maps);

// `load-times.json` in the `state` folder: read at start-up (empty on any failure, nothing logged)
// and written after each change (a failure is logged at DEBUG "load times not saved").
LoadTimes load_load_times(const std::filesystem::path& root);
void save_load_times(const std::filesystem::path& root, const LoadTimes& times);
// The file's text for `times`: pretty, two-space indent, numbers with a fraction or exponent.
std::string load_times_text(const LoadTimes& times);

// A load error as Brennix is shown it: secrets masked, the home folder as "~", white space runs
// as one space, at most 300 characters followed by "…".
std::string clean_load_error(std::string_view text);

// The model status with the record's load fields: its state word, the error cleaned (or none) and
// the moment the state began.
transport::messages::ModelStatusMessage apply_model_runtime(const LoadStateEntry& record,
                                                            transport::messages::ModelStatusMessage message);

// The engine key for the serving proxy's requests to the engine: none while the key cannot be
// made, so no request carries a half key.
std::optional<std::string> engine_key_for_requests(engines::EngineContext& engines);

}  // namespace vurn_core::lifecycle::model_runtime
