#pragma once

// The agent's side of analytics (whether they may be recorded, the queue tied to the device and
// its consent, the events the agent itself witnesses) and the telemetry round the main loop runs
// on its timer: setup and analytics bookkeeping, analytics batches, the device sample with the
// routing signals and report, and the metrics message it leaves to the loop.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/change_log.hpp"
#include "core/reporting/metrics.hpp"
#include "core/routing/report.hpp"
#include "core/routing/signals.hpp"
#include "core/routing/state.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"
#include "core/state/desired.hpp"
#include "core/state/setup_attempt.hpp"
#include "core/status/ipc/messages.hpp"
#include "core/telemetry/analytics.hpp"
#include "core/transport/messages.hpp"
#include "core/transport/publish.hpp"

namespace vurn_core::reporting::analytics {

// ---- bookkeeping ---------------------------------------------------------------------------------

// What the bookkeeping reads and changes of the agent's state; every pointer outlives the call.
struct AnalyticsContext {
  std::filesystem::path root;
  runtime::Clock* clock = nullptr;  // the agent's clock
  telemetry::analytics::Analytics* analytics = nullptr;
  std::optional<state::setup_attempt::SetupAttempt>* attempt = nullptr;
  const state::desired::DesiredState* desired = nullptr;
  std::optional<std::string> device_id;  // the session's, when there is one
  bool device_unknown = false;           // Brennix stopped knowing the device
  bool suppressed = false;               // every recording off
  telemetry::analytics::AnalyticsBuffer* buffer = nullptr;  // the request path's
  connect::ChangeLog* change_log = nullptr;                 // the connection engine's; none: no records
  // The setup-attempt finisher with whether the peer health probe passed; true when it changed
  // the analytics state. Nothing happens when not set.
  std::function<bool(bool peer_healthy)> finish_setup_attempt;
};

// Not suppressed, the device known and not marked unknown, a consent generation and consent.
bool recording_allowed(const AnalyticsContext& ctx);
// Ties the queue, the request buffer and the setup attempt to the device and its consent.
void apply_analytics_consent(AnalyticsContext& ctx);
void align_setup_attempt_device(AnalyticsContext& ctx);
void record_setup_opened(AnalyticsContext& ctx);
void record_setup_path_selected(AnalyticsContext& ctx, std::string_view path);
void record_setup_left(AnalyticsContext& ctx, bool deferred);
void record_routing_configuration_applied(AnalyticsContext& ctx, std::chrono::nanoseconds apply_duration);
// The given records and those this process stored for the data root's connect folder, as events;
// true when one was queued.
bool record_connected_app_changes(AnalyticsContext& ctx, std::vector<status::ipc::Report> records);
void queue_app_change_analytics(AnalyticsContext& ctx, std::vector<status::ipc::Report> records);
// The app-change events the connect engine holds, queued through the request buffer when
// recording is allowed; true when an event was queued.
bool queue_app_change_events(AnalyticsContext& ctx);
// Moves the request path's events into the queue; true when any was queued.
bool queue_request_analytics(AnalyticsContext& ctx);
// The request path's events, then this process's app-change records, into the queue, which is
// saved when either brought one (the connection's 30 s tick).
void queue_waiting_analytics(AnalyticsContext& ctx);
void requeue_analytics_on_disconnect(AnalyticsContext& ctx);
// What became of a batch the round handed out: a taken one moves to the in-flight list, one that
// went nowhere stays queued with those handed out after it; at the end of a round's batches the
// state is saved when one was taken.
void apply_batch_report(AnalyticsContext& ctx, const telemetry::analytics::BatchReport& report);

// <root>/state/connect.
std::filesystem::path connect_folder(const std::filesystem::path& root);

// ---- the telemetry round --------------------------------------------------------------------------

inline constexpr std::size_t kMaxBatchesPerRound = 10;

// Whether the peer at `url` answers GET with 200..299 within 2 s (no proxy).
using PeerProbe = std::function<boost::asio::awaitable<bool>(std::string url)>;
boost::asio::awaitable<bool> probe_peer_health(std::string url, runtime::Clock& clock);
// The peer's address without trailing "/" followed by "/healthz".
std::string peer_health_url(std::string_view address);

// What one round reads and changes; every pointer outlives the round. The main loop's telemetry
// handler builds it from the agent's records on its telemetry tick (every daemon::telemetry_period,
// missed ticks in a burst), trims the logs before it and carries out what it leaves.
struct TelemetryRound {
  AnalyticsContext analytics;
  const transport::MaybeTransport* transport = nullptr;
  metrics::MetricsState* metrics = nullptr;
  metrics::SharedSampler* sampler = nullptr;
  routing::SharedRoutingState* routing = nullptr;
  metrics::ConnectivityWatch connectivity;
  routing::PublishedSignals* signals = nullptr;  // the request path's signal watch
  std::optional<std::string>* lan_api = nullptr;
  std::optional<routing::report::RoutingStatusReport>* routing_report = nullptr;
  bool peer_serving = false;          // from the serving state
  std::uint16_t serve_port = 8100;    // TESSARYN_SERVE_PORT
  std::optional<std::string> serve_advertise;  // TESSARYN_SERVE_ADVERTISE: the LAN address peers are told
  PeerProbe peer_probe;               // probe_peer_health on the round's clock when empty
  // Out: the analytics batches to put, in order, while connected; their outcomes come back
  // through apply_batch_report.
  std::vector<telemetry::analytics::BatchToSend> analytics_batches;
};

// What a round took from the device sample, for its caller to carry out: the instant it read the
// routing state at (the route view follows at the same instant), and the metrics message for
// Brennix, which goes after the status.
struct RoundSample {
  runtime::Instant at{};
  transport::messages::MetricsSample metrics;
};

// One round, in order: peer health and the setup and analytics bookkeeping, the analytics batches
// handed out while connected (at most 10, none while an earlier round's are still out) or the
// in-flight events back in the queue while not, the metrics inputs and the device sample with the
// routing signals, LAN address and routing report. None when the device sample failed. Nothing in
// it fails the caller (failures are logged or ignored).
boost::asio::awaitable<std::optional<RoundSample>> run_telemetry_tick(TelemetryRound& round);

}  // namespace vurn_core::reporting::analytics
