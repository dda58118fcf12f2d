/*
 * Folds finished requests into a small state that a telemetry round reads back, with readings left
 * at their defaults once they are too old. The round's device figures and peer address come from
 * one blocking step, and its routing status from a separate builder. The connectivity watch turns
 * the breaker's marked keys into host and port targets, probes them concurrently and unmarks the
 * keys whose target accepted a connection. Probes only send results on a channel, and the watch
 * coroutine does the unmarking. A shared running flag, claimed before the watch is spawned and
 * cleared when it ends, keeps watches from overlapping.
 */
#include "core/reporting/metrics.hpp"

#include <arpa/inet.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <map>
#include <stdexcept>

#include <fmt/core.h>

#include "core/facts/facts.hpp"
#include "core/foundation/log.hpp"
#include "core/json/json.hpp"
#include "core/policy/providers.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/time.hpp"

namespace vurn_core::reporting::metrics {

namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "vurn_core::daemon::metrics";
// One limit for name lookup and connecting together, not for each step.
constexpr auto kProbeLimit = std::chrono::seconds(2);

// A time later than `now` counts as fresh, so the subtraction is only made when it cannot go
// negative. The limit is exclusive: with 30 s, an age of 29 s is fresh and exactly 30 s is not.
bool recent(runtime::Instant at, runtime::Instant now) { return at > now || now - at < kMetricsFreshFor; }

}  // namespace

void record_request_metrics(MetricsState& state, const FinishedRequestStats& stats,
                            const state::desired::DesiredState& desired, runtime::Instant now) {
  if (stats.kind == FinishedRequestStats::Kind::AudioTranscription) return;
  // Speed and ttft belong to the model that produced them. They are cleared on a model change,
  // because the new request may carry neither figure and would otherwise be reported with the old
  // model's.
  if (!state.serving_model || *state.serving_model != stats.model) {
    state.tokens_per_second = 0;
    state.ttft_ms.reset();
  }
  state.serving_model = stats.model;
  state.last_request_at = now;
  // A duration of zero would divide by zero, so such a request leaves the old speed and its time
  // alone. 120 tokens in 4 s give 30 tokens per second.
  if (stats.generated_tokens && stats.duration_secs > 0) {
    state.tokens_per_second =
        static_cast<float>(*stats.generated_tokens) / static_cast<float>(stats.duration_secs);
    state.tokens_per_second_at = now;
  }
  if (stats.ttft_ms) {
    state.ttft_ms = *stats.ttft_ms;
    state.ttft_at = now;
  }
  // The state holds the endpoint as a string_view, so it is given literals; a view of
  // `stats.destination` would dangle once the stats are gone.
  if (stats.destination == "peer") {
    state.serving_endpoint = "peer";
    state.serving_pipeline_id.reset();
  } else if (stats.destination == "local") {
    state.serving_endpoint = "local";
    state.serving_pipeline_id = pipeline_id_for_alias(desired, stats.model);
  } else {
    state.serving_endpoint = "cloud";
    state.serving_pipeline_id.reset();
  }
}

// Scans all pipelines instead of stopping at the first match, since only a second match shows that
// the alias is ambiguous.
std::optional<std::string> pipeline_id_for_alias(const state::desired::DesiredState& desired, std::string_view name) {
  const state::desired::Pipeline* found = nullptr;
  for (const auto& e : desired.pipelines) {
    const auto* lm = std::get_if<state::desired::Pipeline::LanguageModel>(&e.pipeline.value);
    if (!lm || !lm->serving) continue;
    if (state::desired::serving_alias(e.pipeline) != name) continue;
    if (found) {
      LOG_WARN(kTarget, "multiple active pipelines share a serving alias; reporting serving_pipeline_id as null",
               {"alias", name});
      return std::nullopt;
    }
    found = &e.pipeline;
  }
  if (!found) return std::nullopt;
  return found->pipeline_id();
}

MetricsReading read_metrics(const MetricsState& state, runtime::Instant now) {
  MetricsReading r;
  // Speed and ttft each carry their own time, so a recent request without a token count does not
  // make an old speed look fresh.
  if (recent(state.tokens_per_second_at, now)) r.tokens_per_second = state.tokens_per_second;
  if (state.ttft_ms && recent(state.ttft_at, now)) r.ttft_ms = *state.ttft_ms;
  if (state.last_request_at && recent(*state.last_request_at, now)) {
    r.serving_model = state.serving_model;
    r.serving_pipeline_id = state.serving_pipeline_id;
  }
  return r;
}

routing::report::RoutingStatusReport build_routing_report(routing::report::RoutingStatusReport status,
                                                          std::optional<std::string_view> last_placement,
                                                          std::vector<routing::report::FailingDestination> failing,
                                                          std::vector<std::string> missing_backups) {
  // JSON has no notation for NaN or infinity, so such a float is replaced before the status is
  // serialized.
  if (status.tripping && status.tripping->value.is_float() && !std::isfinite(status.tripping->value.as_double())) {
    status.tripping->value = json::Value();
  }
  // Overwrites whatever the incoming status held, and copies the text because the report may
  // outlive the view.
  status.last_placement = last_placement ? std::optional<std::string>(std::string(*last_placement)) : std::nullopt;
  status.failing_destinations = std::move(failing);
  status.missing_backups = std::move(missing_backups);
  return status;
}

// ---- the device sample step

std::optional<std::string> check_peer_advertise_address(bool peer_serving, std::uint16_t port,
                                                        const std::optional<std::string>& advertise,
                                                        std::atomic<bool>& warned) {
  if (!peer_serving) return std::nullopt;
  if (auto addr = facts::advertise_address(advertise)) {
    in6_addr v6{};
    if (::inet_pton(AF_INET6, addr->c_str(), &v6) == 1) return fmt::format("http://[{}]:{}", *addr, port);
    return fmt::format("http://{}:{}", *addr, port);
  }
  // The exchange returns the old value, so even with concurrent callers only one of them logs. The
  // flag is not reset here, so a later failure stays silent.
  if (!warned.exchange(true)) {
    LOG_WARN("vurn_core::daemon::serving",
             "peer serving is on but no LAN address resolved to advertise; this device will not be routable as a "
             "peer. Set TESSARYN_SERVE_ADVERTISE=<lan-ip>.");
  }
  return std::nullopt;
}

DeviceSampleStep sample_device_blocking(SharedSampler& sampler, bool peer_serving, std::uint16_t port,
                                        const std::optional<std::string>& advertise) {
  DeviceSampleStep step;
  {
    // The lock covers only the collecting and copying of figures; it is released before the
    // address is resolved, so that work does not hold up another user of the sampler.
    auto lock = sampler.sampler.lock();
    if (lock.poisoned() || !*lock) throw std::runtime_error("the device sampler is unusable");
    const telemetry::device::DeviceFigures d = (*lock)->collect();
    auto& m = step.sample;
    m.timestamp = d.timestamp;
    m.cpu_usage = d.cpu_usage;
    m.ram_usage = d.ram_usage;
    m.ram_headroom_gb = d.ram_headroom_gb;
    m.storage_available_gb = d.storage_available_gb;
    m.temperature_celsius = d.temperature_celsius;
    m.gpu_usage = d.gpu_usage;
    m.battery_percent = d.battery_percent;
    m.power = d.power;
  }
  step.advertise = check_peer_advertise_address(peer_serving, port, advertise, sampler.advertise_warned);
  return step;
}

// ---- the connectivity watch

std::optional<ProbeTarget> probe_target_for_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, sep));
  // The cast to unsigned char is required: tolower is undefined for negative char values other
  // than EOF.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(sep + 3);
  // Cuts path, query and fragment first, so that an '@' or ':' in them cannot be taken for part of
  // the authority. With no such character the whole rest is kept.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  std::optional<std::string_view> port_text;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets are stripped because the resolver wants the bare address: "[::1]:8080" gives
    // host "::1" and port text "8080". Anything but a colon after the bracket is refused.
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::nullopt;
      port_text = rest.substr(close + 2);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  ProbeTarget t;
  t.host = std::string(host);
  if (port_text && !port_text->empty()) {
    const auto p = facts::parse_unsigned(*port_text, 65535);
    if (!p) return std::nullopt;
    t.port = static_cast<std::uint16_t>(*p);
    return t;
  }
  if (scheme == "http" || scheme == "ws") {
    t.port = 80;
  } else if (scheme == "https" || scheme == "wss") {
    t.port = 443;
  } else if (scheme == "ftp") {
    t.port = 21;
  } else {
    return std::nullopt;
  }
  return t;
}

// Reads both key forms that routing's destination_key writes for providers. "cloud:acme:m1" yields
// the provider "acme"; "local" and "peer:..." are not JSON and end as none, as does a JSON peer
// destination, which has no provider.
std::optional<ProbeTarget> probe_target_for_destination(std::string_view key) {
  std::string provider;
  if (key.substr(0, 6) == "cloud:") {
    const std::string_view rest = key.substr(6);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    provider = std::string(rest.substr(0, colon));
  } else {
    auto v = json::parse(key);
    if (!v || !v->is_object()) return std::nullopt;
    const json::Value* dest = v->find("dest");
    if (!dest || !dest->is_object()) return std::nullopt;
    const json::Value* p = dest->find("provider");
    if (!p || !p->is_string()) return std::nullopt;
    provider = std::string(p->as_string());
  }
  const auto* row = policy::cloud_provider(provider);
  if (!row) return std::nullopt;
  return probe_target_for_url(row->base_url);
}

// The coroutine keeps only references to its arguments, so the target and the clock must live
// until it has finished.
asio::awaitable<bool> probe_reachable(const ProbeTarget& target, runtime::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  // Takes its arguments by value and captures nothing, so the attempt's frame owns all it uses.
  // as_tuple turns lookup and connect failures into error codes, which become false instead of
  // exceptions.
  auto attempt = [](asio::any_io_executor ex, ProbeTarget t) -> asio::awaitable<bool> {
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(t.host, std::to_string(t.port), asio::as_tuple(asio::use_awaitable));
    if (rec || results.empty()) co_return false;
    asio::ip::tcp::socket sock(ex);
    auto [cec, ep] = co_await asio::async_connect(sock, results, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return false;
    boost::system::error_code ignored;
    sock.close(ignored);
    co_return true;
  };
  auto r = co_await runtime::timeout(clock, kProbeLimit, attempt(ex, target));
  co_return r.value_or(false);
}

asio::awaitable<void> run_connectivity_watch(ConnectivityWatch watch) {
  // Clears the flag on every way out of the coroutine, early returns and exceptions included; if
  // it stayed set, no further watch could start.
  struct ClearFlag {
    std::shared_ptr<std::atomic<bool>> flag;
    ~ClearFlag() { flag->store(false); }
  } clear{watch.running};
  std::map<ProbeTarget, std::vector<std::string>> targets;
  for (auto& key : watch.breaker->marked()) {
    // Keys with the same host and port share one probe: two models of one provider give one target
    // with two keys. Keys that have no target stay marked.
    if (auto t = probe_target_for_destination(key)) targets[*t].push_back(std::move(key));
  }
  if (targets.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  ReachableFn reachable = watch.reachable;
  if (!reachable) {
    if (!watch.clock) co_return;
    reachable = [clock = watch.clock](const ProbeTarget& t) { return probe_reachable(t, *clock); };
  }
  // Every probe at once; each reports on the channel.
  auto results = runtime::channel<std::pair<ProbeTarget, bool>>(targets.size());
  // The channel has one slot per target and each probe sends at most once, so try_send finds room
  // without waiting.
  for (const auto& entry : targets) {
    runtime::spawn_detached(ex, [](ReachableFn probe, ProbeTarget t,
                                   runtime::Sender<std::pair<ProbeTarget, bool>> tx) -> asio::awaitable<void> {
      const bool ok = co_await probe(t);
      (void)tx.try_send(std::pair{std::move(t), ok});
    }(reachable, entry.first, results.first));
  }
  { auto drop = std::move(results.first); }  // only the probes hold senders now
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto r = co_await results.second.recv();
    // With the watch's own sender dropped, the channel can close when probes end without
    // reporting, and this loop then stops instead of waiting forever.
    if (!r) break;
    if (!r->second) continue;
    for (const auto& key : targets[r->first]) {
      // The entry may have gone while the probe ran; only an actual removal is logged.
      if (watch.breaker->remove_marked(key)) {
        LOG_INFO(kTarget, "reachable again after being offline", {"destination", key});
      }
    }
  }
}

bool start_connectivity_watch(const ConnectivityWatch& watch, const asio::any_io_executor& executor) {
  // Checked before the flag is claimed: returning after the claim without a watch would leave the
  // flag set.
  if (!watch.breaker || !watch.breaker->marked || watch.breaker->marked().empty()) return false;
  // Test and claim are one atomic step, so of two concurrent callers only one starts a watch. The
  // spawned copy shares the flag through its shared_ptr.
  if (watch.running->exchange(true)) return false;
  runtime::spawn_detached(executor, run_connectivity_watch(watch));
  return true;
}

}  // namespace vurn_core::reporting::metrics
