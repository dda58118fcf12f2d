#pragma once

// Carrying out Brennix's commands: the change permit, the fold saved before it replaces the
// desired state, model statuses, a new session from an agent configuration, downloads, engine
// work, and exactly one result per handled command id.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/daemon/agent.hpp"
#include "core/daemon/command.hpp"

namespace vurn_core::daemon {

inline constexpr std::string_view kTooManyChanges = "Vurn has too many changes waiting; try again shortly";
inline constexpr std::string_view kWorkerStopped = "Vurn's engine worker has stopped; restart Vurn";

std::string_view change_queue_error_text(ReconcileSend refusal) noexcept;

// Hands one request to the engine worker (with the caller's permit when it holds one); a refusal
// answers the command "failed".
boost::asio::awaitable<void> queue_engine_work(Agent& agent, ReconcileRequest request,
                                               std::optional<runtime::Permit> permit,
                                               const std::optional<std::string>& cid);

// True when the command applied a session whose transport or routes differ (reconnect).
boost::asio::awaitable<bool> handle_control_command(Agent& agent, std::optional<std::string> cid,
                                                    command::BrennixCommand command);

// Stops a download taken out of the downloads in flight and answers its waiting commands "failed"
// "deploy cancelled" (its starter is answered by the cancelled download's own end).
boost::asio::awaitable<void> report_download_command_result(Agent& agent, lifecycle::model_downloads::DeployWaiter entry);

// The session built from an agent configuration, saved and swapped in; true when its transport
// or routes differ. `applied` tells whether the session was taken (rejections and save failures
// leave it false and give their text in `failure`).
struct AgentConfigApplied {
  bool reconnect = false;
  std::optional<std::string> failure;
};
AgentConfigApplied apply_agent_config(Agent& agent, json::Value document);

}  // namespace vurn_core::daemon
