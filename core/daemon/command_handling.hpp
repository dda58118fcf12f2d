#pragma once

// Carrying out Brennix's commands on the records they change and an outbox: the change permit,
// the fold saved before it replaces the desired state, model statuses, a new session from an
// agent configuration, downloads, engine work, and exactly one result per handled command id.
// The same for the end of an update's staging.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/daemon/channels.hpp"
#include "core/daemon/command.hpp"
#include "core/daemon/handler_outbox.hpp"
#include "core/daemon/state.hpp"
#include "core/facts/settings.hpp"
#include "core/json/value.hpp"
#include "core/lifecycle/deploy.hpp"
#include "core/reporting/analytics.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/sync.hpp"
#include "core/transport/session.hpp"

namespace vurn_core::daemon {

inline constexpr std::string_view kTooManyChanges = "Vurn has too many changes waiting; try again shortly";
inline constexpr std::string_view kWorkerStopped = "Vurn's engine worker has stopped; restart Vurn";

std::string_view change_queue_error_text(ReconcileSend refusal) noexcept;

using ControlClientFactory = std::function<ControlClientPtr(std::optional<state::session::Identity>)>;

// What the handlers run with besides the records: the data root, the agent's clock, the edition,
// how Brennix's client is made for an identity, and the change permits of the engine worker's
// queue.
struct HandlerEnv {
  std::filesystem::path root;
  runtime::Clock* clock = nullptr;
  bool headless = false;
  ControlClientFactory make_client;
  std::shared_ptr<runtime::Semaphore> change_permits;
  // The connection engine's change records the analytics read; none: no records.
  connect::ChangeLog* change_log = nullptr;
  // The settings as the program's start read them.
  facts::Settings settings{};
};

// The records a Brennix command reads and changes.
struct CommandRecords {
  Device& device;
  state::desired::DesiredState& desired;
  lifecycle::Models& models;
  TelemetryInputs& inputs;
  const Serving& serving;
};

// What the analytics bookkeeping reads and changes of the records.
reporting::analytics::AnalyticsContext analytics_context(const HandlerEnv& env, const CommandRecords& records);
// Ends the setup attempt once the device is ready (a ready local model, or the routing policy's
// destination reachable), recording its readiness; true when the analytics state changed.
bool finish_setup_attempt(const HandlerEnv& env, const CommandRecords& records, bool peer_healthy);

// Asks the loop to bring routing in line with the desired state once the handler is done (see
// Outbox::RefreshRouting); the analytics follow the consent in force at once.
void refresh_routing(const HandlerEnv& env, const CommandRecords& records, Outbox& out, bool reinstall,
                     std::optional<runtime::Instant> applied_since = std::nullopt);

// Carries out one command; true when it applied a session whose transport or routes differ (the
// caller then replaces the connection).
boost::asio::awaitable<bool> handle_control_command(const HandlerEnv& env, CommandRecords records, Outbox& out,
                                                    std::optional<std::string> cid, command::BrennixCommand command);

// One sample of Brennix's inbox, decoded and carried out; the status follows.
boost::asio::awaitable<void> handle_inbox_sample(const HandlerEnv& env, CommandRecords records, Outbox& out,
                                                 transport::Sample sample);

// Stops a download taken out of the downloads in flight and answers its waiting commands "failed"
// "deploy cancelled" (its starter is answered by the cancelled download's own end).
void cancel_deploy_waiter(lifecycle::model_downloads::DeployWaiter entry, Outbox& out);

// The session built from an agent configuration, saved and swapped in; true when its transport
// or routes differ. `applied` tells whether the session was taken (rejections and save failures
// leave it false and give their text in `failure`).
struct AgentConfigApplied {
  bool reconnect = false;
  std::optional<std::string> failure;
};
AgentConfigApplied apply_agent_config(const HandlerEnv& env, Device& device, json::Value document);

// The end of an update's staging: the command's result when a command asked for it; true when
// an update was staged (the agent then shuts down to apply it), else the status follows and a
// staging asked for on this computer takes the open-preferences marker away. A staging that found
// nothing newer withdraws the update the device offered: the store has none for it.
bool handle_update_staged(const HandlerEnv& env, Device& device, Outbox& out, JobEvent::UpdateStaged staged);

}  // namespace vurn_core::daemon
