#pragma once

// What the agent remembers between telemetry rounds about the requests it serves (the metrics
// state), the round's device sample step, the routing report of a metrics message, and the
// connectivity watch that lets the breaker try cloud providers again once they can be reached.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/guarded.hpp"
#include "core/routing/report.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/desired.hpp"
#include "core/telemetry/device.hpp"
#include "core/transport/messages.hpp"

namespace vurn_core::reporting::metrics {

// One finished request as the serving proxy reports it to the main loop.
struct FinishedRequestStats {
  enum class Kind : std::uint8_t { Generation, AudioTranscription };
  Kind kind = Kind::Generation;
  std::uint64_t audio_bytes = 0;  // audio transcriptions
  std::string model;
  runtime::WallTime started{};
  double duration_secs = 0;
  std::optional<double> ttft_ms;
  // "local" for the local engine, "peer" for a peer, anything else a cloud provider.
  std::string destination;
  std::optional<std::uint64_t> generated_tokens;
  std::optional<std::uint64_t> prompt_tokens;
  std::uint64_t prompt_length = 0;
  bool stream = false;
  std::string token_source;
};

inline constexpr auto kMetricsFreshFor = std::chrono::seconds(30);

struct MetricsState {
  std::optional<std::string> serving_model;
  std::optional<std::string_view> serving_endpoint;  // "local", "peer" or "cloud"
  std::optional<std::string> serving_pipeline_id;
  float tokens_per_second = 0;
  runtime::Instant tokens_per_second_at{};
  std::optional<double> ttft_ms;
  runtime::Instant ttft_at{};
  std::optional<runtime::Instant> last_request_at;
};

// Updates the state for one finished request at `now` (an audio transcription changes nothing).
void record_request_metrics(MetricsState& state, const FinishedRequestStats& stats,
                            const state::desired::DesiredState& desired, runtime::Instant now);

// The pipeline id of the one serving language model that serves under `name`; none when no
// pipeline or several do (the latter logs a warning).
std::optional<std::string> pipeline_id_for_alias(const state::desired::DesiredState& desired, std::string_view name);

// The state as a round reports it: values set 30 s ago or more read as 0, -1 and none.
struct MetricsReading {
  float tokens_per_second = 0;
  double ttft_ms = -1;
  std::optional<std::string> serving_model;
  std::optional<std::string> serving_pipeline_id;
};
MetricsReading read_metrics(const MetricsState& state, runtime::Instant now);

// The routing part of a metrics message: the policy status with where the last request went, the
// failing destinations and the backups nobody serves; a tripping value that is a number but not
// finite becomes null.
routing::report::RoutingStatusReport build_routing_report(routing::report::RoutingStatusReport status,
                                                          std::optional<std::string_view> last_placement,
                                                          std::vector<routing::report::FailingDestination> failing,
                                                          std::vector<std::string> missing_backups);

// ---- the device sample step ---------------------------------------------------------------------

// The device sampler behind its lock, and whether the agent warned that no LAN address resolves.
struct SharedSampler {
  explicit SharedSampler(std::unique_ptr<telemetry::device::DeviceSampler> s) : sampler(std::move(s)) {}
  Guarded<std::unique_ptr<telemetry::device::DeviceSampler>> sampler;
  std::atomic<bool> advertise_warned{false};
};

// The address peers reach this device's serving proxy at ("http://<lan address>:<port>"): the
// LAN address is `advertise` (the settings' serve_advertise) when set, else the probe's. None while
// peer serving is off or no LAN address resolves (warned once, when `warned` was not set).
std::optional<std::string> check_peer_advertise_address(bool peer_serving, std::uint16_t port,
                                                        const std::optional<std::string>& advertise,
                                                        std::atomic<bool>& warned);

struct DeviceSampleStep {
  transport::messages::MetricsSample sample;
  std::optional<std::string> advertise;
};

// Runs on the blocking pool: the device half of a metrics sample under the sampler's lock, and the
// advertise address (check_peer_advertise_address). Throws when the sampler's lock was left by a
// failed holder.
DeviceSampleStep sample_device_blocking(SharedSampler& sampler, bool peer_serving, std::uint16_t port,
                                        const std::optional<std::string>& advertise);

// ---- the connectivity watch ---------------------------------------------------------------------

// The circuit breaker as the watch and the round use it.
struct BreakerView {
  // The keys of the destinations the breaker holds off.
  std::function<std::vector<std::string>()> marked;
  // Removes a marked destination's entry; true when it did.
  std::function<bool(std::string_view key)> remove_marked;
  // The failing-destination records of a round.
  std::function<std::vector<routing::report::FailingDestination>(runtime::Instant now)> failing;
};

struct ProbeTarget {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator<(const ProbeTarget& a, const ProbeTarget& b) {
    return std::tie(a.host, a.port) < std::tie(b.host, b.port);
  }
  friend bool operator==(const ProbeTarget&, const ProbeTarget&) = default;
};

// The host and port of a cloud destination's provider: "cloud:<provider>:<model>" keys, or the
// JSON text of an object holding a destination with `provider` under `dest`. None for the local
// engine, peers, unknown providers and keys without a model part.
std::optional<ProbeTarget> probe_target_for_destination(std::string_view key);
// Host and port of an address ("https://host:port/path"): the explicit port or the scheme's.
std::optional<ProbeTarget> probe_target_for_url(std::string_view url);

// Whether a TCP connection to the target is made within 2 s (closed at once, nothing sent).
using ReachableFn = std::function<boost::asio::awaitable<bool>(const ProbeTarget&)>;
boost::asio::awaitable<bool> probe_reachable(const ProbeTarget& target, runtime::Clock& clock);

struct ConnectivityWatch {
  std::shared_ptr<BreakerView> breaker;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  // How targets are probed; probe_reachable on `clock` when empty (the round's clock when null).
  ReachableFn reachable;
  runtime::Clock* clock = nullptr;
};

// One watch: probes every marked destination's target once (all at once) and removes the marks
// of those that answered; clears the running flag at its end.
boost::asio::awaitable<void> run_connectivity_watch(ConnectivityWatch watch);
// Starts a watch on `executor` when the breaker has marked destinations and none runs; true
// when it started one.
bool start_connectivity_watch(const ConnectivityWatch& watch, const boost::asio::any_io_executor& executor);

}  // namespace vurn_core::reporting::metrics
