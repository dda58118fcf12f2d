#pragma once

// What the engine side reports to the agent's main loop on the engine-event queue. The language
// model engine's watcher sends the model states, tool support, load failures, layer splits, GPU
// build failures and the loss of its event stream; the reconciler sends the engines' health and
// the outcome of each request that asked for a report.
// Further kinds may be added by their senders: the bookkeeping ignores kinds it does not know.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vurn_core/daemon/status/engine_health.hpp"

namespace vurn_core::daemon {

// A model's state as the model-swapping proxy reports it; the values are the engine state codes
// the bookkeeping reads (0 not running, 1 loading, 2 loaded and answering).
enum class EngineModelState : std::uint8_t { Stopped = 0, Starting = 1, Ready = 2, Stopping = 3 };

// What an apply request carries back to its sender, unchanged by the engines: the label and the
// two reply targets that the daemon gave it.
struct ApplyContext {
  std::optional<std::string> label;
  std::optional<std::string> first_target;
  std::optional<std::string> second_target;
  friend bool operator==(const ApplyContext&, const ApplyContext&) = default;
};

// What an apply-and-report request (the release of a model) carries back: the daemon's own record
// of the change, opaque to the engines.
struct ReportContext {
  std::string output;
  std::string pipeline_id;
  std::string model_file;
  std::optional<std::string> command_id;
  friend bool operator==(const ReportContext&, const ReportContext&) = default;
};

struct EngineEvent {
  // The engine's complete current report: (serving alias, state) pairs.
  struct ModelStates {
    std::vector<std::pair<std::string, EngineModelState>> states;
  };
  struct ModelTools {
    std::string alias;
    bool tools = false;
  };
  struct ModelFailed {
    std::string alias;
    std::string error;
  };
  struct PartlyOnCpu {
    std::string alias;
    std::uint32_t on_gpu = 0;
    std::uint32_t total = 0;
  };
  // A GPU build of the engine cannot run here; `engine` names the engine to restart ("llm").
  struct GpuBuildFailed {
    std::string alias;
    std::string error;
    std::string engine;
  };
  // The engine's report stream ended or could not be reached.
  struct StreamLost {};
  // The health records present on the engines' health board, in slot order.
  struct HealthReport {
    std::vector<status::EngineHealth> engines;
  };

  // Every engine an apply went to has finished it; `failure` sums up the engines that failed.
  struct ApplyFinished {
    ApplyContext context;
    std::optional<std::string> failure;
  };
  struct ApplyAndReportFinished {
    ReportContext context;
    std::optional<std::string> failure;
  };

  using Kind = std::variant<ModelStates, ModelTools, ModelFailed, PartlyOnCpu, GpuBuildFailed,
                            StreamLost, HealthReport, ApplyFinished, ApplyAndReportFinished>;
  Kind kind;
};

}  // namespace vurn_core::daemon
