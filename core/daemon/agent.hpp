#pragma once

// The main loop's own record: the agent's records by concern, the loop's timers, and the loop's
// end of the handlers' outboxes. The handlers of the agent's sources (requests, Brennix commands,
// deploy outcomes, engine events, upkeep, telemetry) take the records they need and an outbox;
// the loop carries out what they leave in it. Only the loop's task touches it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/daemon/channels.hpp"
#include "core/daemon/command_handling.hpp"
#include "core/daemon/handler_outbox.hpp"
#include "core/daemon/requests.hpp"
#include "core/daemon/state.hpp"
#include "core/daemon/status/publish.hpp"
#include "core/daemon/upkeep.hpp"
#include "core/lifecycle/deploy.hpp"
#include "core/lifecycle/outbox.hpp"
#include "core/reporting/analytics.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"
#include "core/transport/session.hpp"

namespace vurn_core::daemon {

struct DaemonDeps;
struct StartedDaemon;
namespace connection {
struct BrennixConnection;
}

struct Agent {
  Agent(DaemonContext& c, const DaemonDeps& d, StartedDaemon& s, boost::asio::any_io_executor e);

  DaemonContext& ctx;
  const DaemonDeps& deps;
  runtime::Clock& clock;
  StartedDaemon& started;
  boost::asio::any_io_executor ex;

  // The agent's records, one per concern (held by `started`).
  Device& device;
  state::desired::DesiredState& desired;
  lifecycle::Models& models;
  LocalCommands& commands;
  TaskWatches& watches;
  Serving& serving;
  Apps& apps;
  Catalogue& catalogue;
  state::model_settings::ModelSettingsMap& model_settings;
  TelemetryInputs& inputs;
  // What the handlers run with besides the records.
  HandlerEnv env;

  // What the derived values were last worked out from (`follow_state`).
  struct DerivedFrom {
    state::desired::DesiredState effective;
    state::model_settings::ModelSettingsMap model_settings;
    std::map<std::string, std::string> model_names;  // the catalogue's
  };
  DerivedFrom derived_from;

  bool put_apps_back = false;
  bool restart_for_update = false;
  std::uint8_t update_confirm_ticks = 0;
  runtime::Interval update_check_tick;
  runtime::Interval upkeep_tick;
  runtime::Duration telemetry_period;
  runtime::Interval telemetry_tick;
  // status.json saves, on the blocking pool so that a slow disk never stalls this worker's
  // connections.
  runtime::LatestJob status_writer;

  connection::BrennixConnection& conn() noexcept;
  const ReconcileSender& reconcile_tx() const noexcept;

  // Builds the snapshot and publishes it when it changed.
  void publish_status();
  // Where and how the status is published.
  status::PublishContext publish_context();
  StatusInputs status_inputs() const;
  // Sends a reconcile request with a copy of the desired state; the outcome is ignored.
  void request_reconcile();
  // The routing state, the served names and the watch values brought in line with the desired
  // state; with `reinstall`, the policy is installed again.
  boost::asio::awaitable<void> refresh_routing_policy(bool reinstall);
  // What is derived from the agent's state (the routing state's served names, the pipeline index,
  // the browser origins the serving proxy admits, the peer offer, the serving flags and the
  // serving proxy's view) brought in line with it when the effective desired state, the model
  // settings or the catalogue's names changed since the last refresh: a download's end or
  // failure, a removal, a model settings change and every command alike. The loop runs it before
  // each wait and before a handler's outbox tells anyone anything, so that no answer goes out
  // ahead of what it announces.
  boost::asio::awaitable<void> follow_state();
  // What the deploy steps run with.
  lifecycle::DeployContext deploy_context();
  // What the analytics bookkeeping reads and changes of the agent's state.
  reporting::analytics::AnalyticsContext analytics_context();
  // The records the command and request handlers take.
  CommandRecords command_records() noexcept;
  RequestRecords request_records() noexcept;
  // Analytics sent but not confirmed go back in the queue (the session is gone).
  void requeue_analytics();
  // The request path's events and the app-change records moved into the analytics queue.
  void queue_waiting_analytics();
  // After a device-check answer: stores a changed answer and refreshes routing.
  boost::asio::awaitable<void> note_device_known(bool unknown);
};

// The telemetry round's route view at `now`: which step of the routing plan would serve now and
// how each step stands (`current_route`, which the status shows), and from it the breaker status,
// which replaces the one on its watch, and reaches the serving proxy, only when it differs.
void refresh_route_view(Serving& serving, TaskWatches& watches, const state::desired::DesiredState& desired,
                        const lifecycle::Models& models, const Catalogue& catalogue, const Device& device,
                        runtime::Instant now);
// The models offered to coding apps, and their names, follow what serves, the routing and the
// placement a request would get now (none: not known); true when the engine runs every model that
// should serve.
bool refresh_offered_models(Apps& apps, const state::desired::DesiredState& desired, const Device& device,
                            const lifecycle::Models& models, const Catalogue& catalogue,
                            const std::optional<routing::Placement>& placement);

// Carries out what a handler left in its outbox, in this order: what derives from the state
// brought in line with it (`follow_state`), the messages (a command result
// answers its local waiter first; a pipeline id that cannot stand in a key is not published), the
// engine worker's requests, the reconcile, routing, the serving state, the load states and the
// status (outbox.cpp).
boost::asio::awaitable<void> send_outbox(Agent& agent, lifecycle::Outbox out);
// Carries out a handler's steps in the order it asked for them, once what derives from the state
// follows it (outbox.cpp).
boost::asio::awaitable<void> send_outbox(Agent& agent, Outbox out);

// Answers a local waiter of `cid`, then publishes the result (an id that cannot stand in a key is
// not published: WARN "command result not published: unusable command id") (outbox.cpp).
boost::asio::awaitable<void> report_command_result(Agent& agent, const std::string& cid, std::string_view status,
                                                   std::string output);

// What the upkeep round runs with and keeps (the main loop hands them to it).
UpkeepEnv upkeep_env(Agent& agent);
UpkeepRecords upkeep_records(Agent& agent);

// Reads the GPUs' memory again on the blocking pool and reports GpuMemoryRead on the request queue.
void spawn_gpu_memory_reread(const boost::asio::any_io_executor& ex, const std::filesystem::path& root,
                             std::shared_ptr<engines::gpu::GpuProbe> gpu, RequestSender request_tx);

// Asks the connect records (on the blocking pool; a failure counts as no Claude app) and switches
// the Claude gateway (gateway_switch.cpp).
boost::asio::awaitable<void> update_claude_gateway(Agent& agent);
// Whether the agent's Claude gateway listens now, as a hold of it is answered.
GatewayHold claude_gateway_hold(const Agent& agent);

// Queues a round's analytics batches and their end on the publisher; a batch that finds no room
// (or no session) stays queued, with those after it, for a later round (outbox.cpp).
void publish_analytics_batches(Agent& agent, std::vector<telemetry::analytics::BatchToSend> batches);
// The publisher's report on an analytics batch applied to the analytics state (outbox.cpp).
void apply_batch_report(Agent& agent, const telemetry::analytics::BatchReport& report);
// The reports that are in, applied; the state is saved when a batch was taken (outbox.cpp).
void take_batch_reports(Agent& agent);

// Asks Brennix for a newer version in a task of its own, which reports back with
// UpdateCheckResult: always with `report_always`, else only when there is one (outbox.cpp).
// `reply`: a caller on this computer waiting for the outcome.
void spawn_update_check(Agent& agent, bool report_always,
                        std::optional<runtime::OneshotSender<UpdateOutcome>> reply = std::nullopt);

}  // namespace vurn_core::daemon
