#pragma once

// What a handler of the agent's loop sends, kept until the handler is done: the messages for
// Brennix in the order the handler made them (command results, model statuses, deploy progress,
// model results),
// the requests for the engine worker, and what the loop brings in line afterwards (routing, the
// serving state, the models' load states, the status snapshot). A handler works on its own state
// and this outbox only, so that a test builds the state, runs the handler and reads the outbox.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/lifecycle/queues.hpp"
#include "core/transport/messages.hpp"

namespace vurn_core::lifecycle {

struct Outbox {
  // The result of a command: a local waiter of `cid` is answered, then the result is published.
  struct CommandResult {
    std::string cid;
    std::string status;  // "completed" or "failed"
    std::string output;
    friend bool operator==(const CommandResult&, const CommandResult&) = default;
  };
  // A model status under its model id (a pipeline id, or the serving name of a load state).
  struct ModelStatus {
    std::string model_id;
    transport::messages::ModelStatusMessage status;
  };
  struct DeployProgress {
    std::string pipeline_id;
    transport::messages::DeployProgress progress;
  };
  // A model result, put on `key` + "/" + the wall-clock time of the put.
  struct ModelResult {
    std::string key;
    transport::messages::ModelResult result;
  };
  using Message = std::variant<CommandResult, ModelStatus, DeployProgress, ModelResult>;

  std::vector<Message> messages;
  // Requests for the engine worker, sent in order without a change permit.
  std::vector<ReconcileRequest> requests;
  // A reconcile with the desired state as it stands once the handler is done.
  bool reconcile = false;
  // The routing state and the served names brought in line with the desired state.
  bool routing = false;
  // The serving proxy's view and the speech server's endpoint rebuilt.
  bool serving = false;
  // The models' load states brought in line with the engines' health.
  bool load_states = false;
  // The status snapshot built again (and published when it changed).
  bool status = false;
  // The GPUs' memory read again (it waited for no model to be loading or loaded).
  bool gpu_memory_reread = false;

  void command_result(std::string cid, std::string_view status_word, std::string output) {
    messages.emplace_back(CommandResult{std::move(cid), std::string(status_word), std::move(output)});
  }
  void model_status(std::string model_id, transport::messages::ModelStatusMessage message) {
    messages.emplace_back(ModelStatus{std::move(model_id), std::move(message)});
  }
  void model_result(std::string key, transport::messages::ModelResult result) {
    messages.emplace_back(ModelResult{std::move(key), std::move(result)});
  }
  void deploy_progress(std::string pipeline_id, transport::messages::DeployProgress progress) {
    messages.emplace_back(DeployProgress{std::move(pipeline_id), std::move(progress)});
  }
};

}  // namespace vurn_core::lifecycle
