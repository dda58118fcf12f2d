#pragma once

// What the engines report to the agent's main loop on the engine-event queue: the language model
// engine's watcher sends the model states, tool support, load failures, layer splits, GPU build
// failures and the loss of its event stream. (The engines' health and the outcomes of reconcile
// requests go on the job event queue.)
// Further kinds may be added by their senders: the bookkeeping ignores kinds it does not know.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/engines/engine_health.hpp"

namespace vurn_core::engines {

// A model's state as the model-swapping proxy reports it; the values are the engine state codes
// the bookkeeping reads (0 not running, 1 loading, 2 loaded and answering).
enum class EngineModelState : std::uint8_t { Stopped = 0, Starting = 1, Ready = 2, Stopping = 3 };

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
    // The model was refused because another account's program listens on its port: the failure
    // holds only while a look at the model's port still finds that program there.
    bool port_held = false;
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
  using Kind = std::variant<ModelStates, ModelTools, ModelFailed, PartlyOnCpu, GpuBuildFailed, StreamLost>;
  Kind kind;
};

}  // namespace vurn_core::engines
