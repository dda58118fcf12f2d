#pragma once

// The agent's state records, one per concern. The main loop owns them; a handler has the ones it
// is handed to itself while it runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/connect/connected.hpp"
#include "core/connect/offered.hpp"
#include "core/control/credential_holder.hpp"
#include "core/daemon/channels.hpp"
#include "core/daemon/claude_gateway.hpp"
#include "core/policy/document.hpp"
#include "core/policy/keys.hpp"
#include "core/reporting/metrics.hpp"
#include "core/routing/placement.hpp"
#include "core/routing/report.hpp"
#include "core/routing/state.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sync.hpp"
#include "core/runtime/watch.hpp"
#include "core/state/desired.hpp"
#include "core/state/model_settings.hpp"
#include "core/state/session.hpp"
#include "core/state/setup_attempt.hpp"
#include "core/status/records.hpp"
#include "core/telemetry/analytics.hpp"

// The records hold these by pointer or name them only, so that a file of the agent includes the
// headers of what it uses itself.
namespace vurn_core::connect {
class AppUseNotes;
struct ConnectedAppsCheck;
}  // namespace vurn_core::connect
namespace vurn_core::engines {
class EngineContext;
}  // namespace vurn_core::engines
namespace vurn_core::lifecycle {
struct Models;
}  // namespace vurn_core::lifecycle
namespace vurn_core::lifecycle::model_downloads {
struct DownloadProgressRecord;
struct ResumeAt;
}  // namespace vurn_core::lifecycle::model_downloads
namespace vurn_core::serve {
struct BreakerStatus;
struct ServeContext;
}  // namespace vurn_core::serve
namespace vurn_core::telemetry::device {
class StorageReader;
}  // namespace vurn_core::telemetry::device
namespace vurn_core {
class FolderWatch;
}  // namespace vurn_core

namespace vurn_core::daemon {

using lifecycle::model_downloads::DownloadProgressRecord;
using lifecycle::model_downloads::ResumeAt;

// The routing state's marks of the route in force, by the position of each destination of its
// plan (the override alone, or the default followed by the backups).
struct LiveRouteMarks {
  bool rule_in_force = false;
  std::optional<policy::Destination> rule_destination;
  std::vector<vurn_core::status::StepState> now;
  std::vector<std::optional<vurn_core::status::PeerTrouble>> trouble;
  // The placement a request would get now, which relabels the models offered to coding apps.
  std::optional<routing::Placement> in_use;
};

// The shared values behind the watches of the circuit breaker's status, the coding-app records
// offered through the Claude gateway, and the app names derived from them.
using BreakerStatusPtr = std::shared_ptr<const serve::BreakerStatus>;
using claude_gateway::AppRecords;
using claude_gateway::AppRecordsPtr;
// One app name: the name requests use, the label the apps show for it, and its context.
struct AppName {
  std::string name;
  std::string label;
  std::optional<std::uint32_t> context;
  friend bool operator==(const AppName&, const AppName&) = default;
};
using AppNamesPtr = std::shared_ptr<const std::vector<AppName>>;

// The agent's state, one record per concern. The main loop holds them all (`Agent`) and hands a
// handler the ones it needs; other tasks see their contents only through the watch values and
// shared handles they hold. The desired state, the model settings and the engine and model
// lifecycle's `lifecycle::Models` are records of their own layers.

// The device's session with Brennix: the session, Brennix's HTTP API with the watch that hands a
// new client to the background tasks, and what Brennix said of the device.
struct Device {
  std::optional<state::session::Session> session;
  ControlClientPtr control_client;
  runtime::WatchSender<ControlClientPtr> control_client_tx;
  std::optional<std::string> update_available;
  // Whether Brennix no longer knows the device (401, 403 or 404 to its model listing).
  bool unknown = false;
  bool headless = false;
};

// Local callers waiting for the result of a command they started (a removal), by the command id
// each removal takes from `local_removals`.
struct LocalCommands {
  std::map<std::string, runtime::OneshotSender<RemovalOutcome>> waiters;
  std::uint64_t local_removals = 0;  // removals asked for on this computer so far
  // Callers waiting for the staging they asked for.
  std::vector<runtime::OneshotSender<UpdateOutcome>> update_waiters;
};

// The watch values the background tasks read.
struct TaskWatches {
  runtime::WatchSender<policy::Route> route_tx;
  runtime::WatchSender<std::vector<std::string>> key_ids_tx;
  runtime::WatchSender<state::desired::PipelineIndex> pipeline_index_tx;
  runtime::WatchSender<std::vector<std::string>> serving_offer_tx;  // sorted aliases
  runtime::WatchSender<bool> any_serving_tx;
  // The route in use and the model-name table as the telemetry round last built them; the serving
  // proxy shows them on its health route and in its route headers.
  runtime::WatchSender<BreakerStatusPtr> breaker_status_tx;
  runtime::WatchSender<bool> peer_serving_tx;
  runtime::WatchSender<bool> peers_in_use_tx;
};

// Routing and serving: the shared routing state, the serving proxy's context, what the engines
// share, and the route as the telemetry round last saw it.
struct Serving {
  // The serving proxy's shared context: its routing state and keys are the agent's too, and the
  // agent replaces its serving state after changes.
  std::shared_ptr<serve::ServeContext> serve;
  // What the engines share: the GPU probe, the engine key, the engine's port.
  std::shared_ptr<engines::EngineContext> engines;
  std::optional<routing::report::RoutingStatusReport> routing_report;
  std::optional<LiveRouteMarks> current_route;
  std::optional<std::string> lan_api;
  // The membership credential with the verification keys the credential holder publishes.
  runtime::WatchReceiver<control::credential_holder::PeerCredentialsPtr> credential_rx;
};

// What the connect folder held when it was last looked at: something the upkeep acts on (waiting
// changes, app sessions, changes cut short), and app records (which the Claude gateway reads).
// Both true until a look says otherwise.
struct ConnectFolderLook {
  bool upkeep_work = true;
  bool records = true;
};

// Whether the serving proxy holds its own listener, and whether the apps through the Claude gateway
// can be served (both that and the agent's gateway listening on its port).
struct HeldPorts {
  bool serve = true;
  bool claude = true;
  friend bool operator==(const HeldPorts&, const HeldPorts&) = default;
};

// The coding apps: the models offered to them, their upkeep tasks, and the Claude gateway.
struct Apps {
  // The models offered to coding apps as the latest telemetry round computed them, and the list
  // the last connected-tools update brought the apps in line with.
  std::vector<connect::OfferedModel> connected_tools;
  std::vector<connect::OfferedModel> connected_tools_seen;
  // The running app-list task, and the upkeep round's pass over connected apps until a later
  // round collects it; shutdown waits a little for both.
  std::optional<runtime::JoinHandle<void>> tools_update_task;
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::map<std::string, runtime::Instant> waiting_changes_seen;
  std::optional<runtime::JoinHandle<connect::ConnectedAppsCheck>> app_upkeep_task;
  // The recorder of the apps' requests in this agent's connect folder.
  std::shared_ptr<connect::AppUseNotes> app_uses;
  // The coding-app records the Claude gateway lists, and the app names derived from them.
  runtime::WatchSender<AppRecordsPtr> apps_tx;
  runtime::WatchSender<AppNamesPtr> app_names_tx;
  // The Claude gateway while a Claude app is connected, and how it is started.
  claude_gateway::GatewayPtr claude_gateway;
  claude_gateway::StartGateway claude_gateway_start;
  std::optional<runtime::Instant> connected_tools_next_update;
  // No Claude gateway is started before it (60 s after a failed start).
  std::optional<runtime::Instant> claude_gateway_not_before;
  // Connects that asked for the gateway (each names the port in an app's file once the gateway
  // listens) and haven't ended their hold yet: the gateway runs while one holds it, whatever a
  // disconnect meanwhile left, until the last hold ends or lapses at `claude_gateway_hold_until`.
  std::optional<runtime::Instant> claude_gateway_hold_until;
  std::uint32_t claude_gateway_holds = 0;
  // Why the gateway listens, as the log said it last (empty while it doesn't).
  std::string_view claude_gateway_reason;
  // Whether a Claude app is put back to be ticked again or waits to be connected, as the look
  // after the connect folder's last change found it; such an app gets the gateway first.
  bool claude_app_waiting = false;
  std::optional<std::uint64_t> claude_waiting_changes_seen;
  // The gateway's port while another program holds it, as the last look found it.
  std::optional<std::uint16_t> claude_gateway_taken;
  // Whether the ports the apps are given are the agent's, as the latest telemetry round found it,
  // and as the last connected-tools update was started with.
  HeldPorts held_ports;
  HeldPorts held_ports_seen;
  // The serving proxy is still at its first bind: what it will hold isn't known, and the apps are
  // left as they are.
  bool ports_settling = false;
  std::uint64_t connect_revision = 0;
  std::uint32_t connected_tools_failures = 0;
  // The connect folder's watch and what the folder held at the last look after a change: while
  // nothing in it changes, the passes that would only find it empty are left out. No watch: every
  // pass runs.
  std::shared_ptr<FolderWatch> connect_watch;
  ConnectFolderLook connect_look;
  // How many looks found the connect folder changed (or had no watch to ask), and the count the
  // Claude gateway's last check saw: the check reads the records again only after a change.
  std::uint64_t connect_folder_changes = 0;
  std::uint64_t claude_check_changes_seen = 0;
  std::shared_ptr<connect::ClaudeConnectedCheck> claude_check = std::make_shared<connect::ClaudeConnectedCheck>();
};

// Catalogue display names by model id (`model-names.json`), and when each unnamed pipeline was
// last asked about (forgotten when the connection is found again after a loss).
struct Catalogue {
  std::map<std::string, std::string> names;
  std::unordered_map<std::string, runtime::Instant> asked;
  // Whether the agent was connected at the last catalogue fetch decision.
  bool connected = false;
};

// What the telemetry round reads and keeps: analytics, metrics, the device sampler, the
// connectivity watch and the data root's free storage.
struct TelemetryInputs {
  // The analytics state and queue.
  telemetry::analytics::Analytics analytics;
  // The request path's analytics events, shared with the serving proxy.
  std::shared_ptr<telemetry::analytics::AnalyticsBuffer> analytics_buffer;
  std::optional<state::setup_attempt::SetupAttempt> setup_attempt;
  // The telemetry round's metrics inputs.
  reporting::metrics::MetricsState metrics;
  std::shared_ptr<reporting::metrics::SharedSampler> sampler;
  // The one connectivity watch of the run: every round hands it the breaker's offline marks, and
  // its running flag keeps a round from starting a second watch while one still probes.
  reporting::metrics::ConnectivityWatch connectivity;
  // The data root's free storage, read at most once a minute.
  std::shared_ptr<telemetry::device::StorageReader> storage;
  std::optional<std::uint64_t> free_disk_bytes;
  std::optional<runtime::Instant> last_log_trim;
  std::optional<runtime::Instant> last_temp_sweep;  // the data root's walk for stale temporaries
  // The logs folder's watch: a telemetry round's trim is left out while nothing in it changed
  // (the once-a-minute trim still runs, and measures the free storage). No watch: every round trims.
  std::shared_ptr<FolderWatch> logs_watch;
};

// What the status snapshot reads of the agent's records.
struct StatusInputs {
  const Device& device;
  const state::desired::DesiredState& desired;
  const lifecycle::Models& models;
  const Serving& serving;
  const Apps& apps;
  const Catalogue& catalogue;
  const state::model_settings::ModelSettingsMap& model_settings;
  const TelemetryInputs& inputs;
};

// The desired state as routing, serving and the analytics see it: `desired` itself, except while
// Brennix no longer knows the device, when a copy with the local route, no routing policy and
// peer serving off stands in for it (pipelines and every other member unchanged).
class EffectiveDesiredState {
 public:
  EffectiveDesiredState(const state::desired::DesiredState& desired, bool device_unknown);
  // The view may point into the object itself: it stays where it was made.
  EffectiveDesiredState(const EffectiveDesiredState&) = delete;
  EffectiveDesiredState& operator=(const EffectiveDesiredState&) = delete;
  const state::desired::DesiredState& operator*() const noexcept { return *view_; }
  const state::desired::DesiredState* operator->() const noexcept { return view_; }

 private:
  std::optional<state::desired::DesiredState> owned_;
  const state::desired::DesiredState* view_;
};
inline EffectiveDesiredState effective_desired_state(const state::desired::DesiredState& desired, const Device& device) {
  return EffectiveDesiredState(desired, device.unknown);
}

// Takes a connected-tools update's report: its list becomes `connected_tools_seen` (also when it
// failed); after the n-th failure in a row the next update waits 15 s times 2 to the power of
// min(n, 6), at most 600 s; a success resets the count and asks again after 60 s only when apps
// stay paused.
void replace_app_list(Apps& apps, std::vector<connect::OfferedModel> tools, bool failed, bool retry_soon,
                      runtime::Instant now);

}  // namespace vurn_core::daemon
