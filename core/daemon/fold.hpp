#pragma once

// Brennix's commands applied to the desired state. The fold is pure: it changes the copy it is
// handed and says what the caller publishes and starts next, or refuses the whole command.
// `fold_and_save_desired_state` folds into a copy, saves it, and only then hands it back; the
// settings sent at registration pass through the same step once.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/daemon/command.hpp"
#include "core/foundation/error.hpp"
#include "core/json/value.hpp"
#include "core/foundation/result.hpp"
#include "core/state/desired.hpp"
#include "core/state/session.hpp"
#include "core/transport/messages.hpp"

namespace vurn_core::daemon::fold {

using daemon::command::BrennixCommand;
using transport::messages::ModelStatusMessage;

using state::desired::is_plain_model_name;

struct FollowUp {
  struct StartDownload {
    std::string pipeline_id;
  };
  struct Reconcile {};
  struct CancelDownload {
    std::string pipeline_id;
  };
  struct Uninstall {
    std::string pipeline_id;
    std::string model_file;
  };
  std::variant<StartDownload, Reconcile, CancelDownload, Uninstall> value;
};

struct CommandOutcome {
  std::vector<std::pair<std::string, ModelStatusMessage>> model_statuses;
  std::string output;
  std::optional<std::string> failure;
  std::optional<FollowUp> follow_up;
  std::optional<json::Value> agent_config;
};

// Folds one command into `desired` (changed in place; discard it on error); the model statuses
// name the served pipelines' `ports`.
Result<CommandOutcome, CoreError> fold_command(state::desired::DesiredState& desired,
                                               const BrennixCommand& command,
                                               const state::desired::ServingPorts& ports);

// The checks and replacement that START_MODEL and UPDATE_PIPELINE share.
Result<state::desired::PipelineEntry*, CoreError> check_pipeline_update(state::desired::DesiredState& desired,
                                                                        std::string_view pipeline_id,
                                                                        const state::desired::Pipeline& config);
Result<void, CoreError> check_alias_clash(const std::vector<state::desired::PipelineEntry>& pipelines,
                                          const state::desired::Pipeline& config);

// Folds into a copy of `current` and saves it; the new state with the outcome, or the failure
// (the refusal, or Other "state persist failed: ..." after ERROR "state persist failed").
Result<std::pair<state::desired::DesiredState, CommandOutcome>, CoreError> fold_and_save_desired_state(
    const state::desired::DesiredState& current, const BrennixCommand& command, const std::filesystem::path& root,
    const state::desired::ServingPorts& ports);

// Applies the session's `first_config` once (taking it out of `session` and rewriting
// `session.json` without it); the new desired state when the fold took the settings.
std::optional<state::desired::DesiredState> apply_registration_settings(
    const std::filesystem::path& root, state::session::Session& session,
    const state::desired::DesiredState& current, const state::desired::ServingPorts& ports);

}  // namespace vurn_core::daemon::fold
