/*
 * Records setup, routing and app-change events under the current consent, and runs the periodic
 * round that sends them and samples the device. Events pass recording_allowed, get the consent
 * generation in queue_event and wait in the analytics queue, which save writes under the data
 * root. A round first pulls in buffered events, then hands out batches or takes back in-flight
 * ones, and only then samples the device; batch outcomes return later through apply_batch_report.
 * All functions work on state borrowed through AnalyticsContext, so its pointers must stay valid
 * across the round's suspensions.
 */
#include "core/reporting/analytics.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <limits>

#include "core/connect/change_log.hpp"
#include "core/connect/connect_folder.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/http/client.hpp"
#include "core/routing/report_round.hpp"
#include "core/transport/zenoh.hpp"

namespace vurn_core::reporting::analytics {

namespace {

namespace asio = boost::asio;
namespace ta = telemetry::analytics;
using state::setup_attempt::SetupAttempt;

constexpr const char* kTarget = "vurn_core::daemon::analytics";
constexpr const char* kMetricsTarget = "vurn_core::daemon::metrics";
constexpr std::uint64_t kLastSecondOf9999 = 253402300799ULL;

bool device_known(const AnalyticsContext& ctx) { return ctx.device_id.has_value() && !ctx.device_unknown; }

// Changes the queue in memory only; the caller must save. Callers check recording_allowed first,
// which requires a generation, so the fallback 0 is not reached from them.
void queue_event(AnalyticsContext& ctx, ta::Event event) {
  ta::push_analytics_event(*ctx.analytics, std::move(event), ctx.desired->analytics_generation.value_or(0));
}

void save(AnalyticsContext& ctx) { ta::persist_analytics_state(*ctx.analytics, ctx.root); }

std::uint64_t saturating_millis(std::chrono::nanoseconds d) {
  // A negative duration cast to unsigned would become a huge number, so it counts as 0. Fractions
  // are cut off: 1,999,999 ns gives 1 ms.
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::filesystem::path connect_folder(const std::filesystem::path& root) { return state_dir(root) / "connect"; }

bool recording_allowed(const AnalyticsContext& ctx) {
  return !ctx.suppressed && device_known(ctx) && ctx.desired->analytics_generation.has_value() &&
         ctx.desired->analytics_enabled;
}

void apply_analytics_consent(AnalyticsContext& ctx) {
  const bool enabled = recording_allowed(ctx);
  const std::uint64_t generation = ctx.desired->analytics_generation.value_or(0);
  auto& a = *ctx.analytics;
  // The device check comes first, so that events of another registration are gone before consent
  // is applied and before the queue is counted. The request buffer is emptied along with it, then
  // told the new consent.
  const bool reset = ta::reset_analytics_for_device(a, ctx.device_id);
  if (reset && ctx.buffer) ctx.buffer->clear();
  if (ctx.buffer) ctx.buffer->set(enabled, generation);
  const std::size_t before = a.queue.size();
  bool changed = reset;
  if (enabled) {
    ta::keep_analytics_generation(a, generation);
    // A change of size is the sign that events were dropped: a queue going from 5 to 3 is saved,
    // one staying at 5 is not, unless the reset already changed the state.
    changed = changed || a.queue.size() != before;
  } else {
    ta::clear_analytics_events(a);
    changed = changed || before != 0;
  }
  if (changed) {
    if (enabled) {
      LOG_INFO(kTarget, "analytics kept only for this registration and its current consent",
               {"queued", a.queue.size()}, {"consent_generation", generation});
    } else {
      LOG_INFO(kTarget, "analytics kept only for this registration and its current consent",
               {"queued", a.queue.size()});
    }
    save(ctx);
  }
  // Runs even when the queue did not change, since the held attempt may still belong to another
  // device.
  align_setup_attempt_device(ctx);
}

void align_setup_attempt_device(AnalyticsContext& ctx) {
  auto& attempt = *ctx.attempt;
  // With no known device, an attempt tied to a device is dropped, while one started before
  // registration is kept so it can adopt the device later. Returning here also guarantees that
  // device_id has a value below.
  if (!device_known(ctx)) {
    if (attempt && attempt->device_id) {
      attempt.reset();
      state::setup_attempt::remove_setup_attempt(ctx.root);
    }
    return;
  }
  if (!attempt) return;
  if (!attempt->device_id) {
    attempt->device_id = ctx.device_id;
    state::setup_attempt::save_setup_attempt(*attempt, ctx.root);
  } else if (*attempt->device_id != *ctx.device_id) {
    attempt.reset();
    state::setup_attempt::remove_setup_attempt(ctx.root);
  }
}

void record_setup_opened(AnalyticsContext& ctx) {
  // An attempt already held is kept, so opening setup again neither changes its id nor moves its
  // starting version.
  if (*ctx.attempt) return;
  // The configuration version at the start is the baseline peer_health compares against; it stays
  // empty when there is no policy or the device is marked unknown.
  std::optional<std::uint64_t> version;
  if (!ctx.device_unknown && ctx.desired->routing_policy && ctx.desired->routing_policy->meta) {
    version = ctx.desired->routing_policy->meta->config_version;
  }
  const auto now = ctx.clock->wall_now();
  SetupAttempt attempt = ta::new_setup_attempt(device_known(ctx) ? ctx.device_id : std::nullopt,
                                               recording_allowed(ctx), version, now);
  // The attempt is stored whether or not recording is allowed; consent decides only about the
  // event.
  state::setup_attempt::save_setup_attempt(attempt, ctx.root);
  auto event = ta::build_setup_opened_event(attempt.id, now);
  if (recording_allowed(ctx)) {
    queue_event(ctx, std::move(event));
    save(ctx);
  }
  *ctx.attempt = std::move(attempt);
}

void record_setup_path_selected(AnalyticsContext& ctx, std::string_view path) {
  if (path != "local" && path != "cloud") return;
  auto& attempt = *ctx.attempt;
  // Choosing the same path again records nothing, but switching from "local" to "cloud" stores the
  // new choice and queues another event.
  if (!attempt || attempt->setup_path == std::optional<std::string>(std::string(path))) return;
  attempt->setup_path = std::string(path);
  state::setup_attempt::save_setup_attempt(*attempt, ctx.root);
  auto event = ta::build_setup_path_selected_event(attempt->id, path, ctx.clock->wall_now());
  if (recording_allowed(ctx)) {
    queue_event(ctx, std::move(event));
    save(ctx);
  }
}

void record_setup_left(AnalyticsContext& ctx, bool deferred) {
  auto& attempt = *ctx.attempt;
  if (attempt && deferred) {
    // The event needs the attempt's id, so it is built before the attempt is reset. Leaving
    // without deferring queues no event, yet still removes the attempt.
    auto event = ta::build_setup_deferred_event(attempt->id, ctx.clock->wall_now());
    if (recording_allowed(ctx)) {
      queue_event(ctx, std::move(event));
      save(ctx);
    }
  }
  if (!attempt) return;
  attempt.reset();
  state::setup_attempt::remove_setup_attempt(ctx.root);
}

void record_routing_configuration_applied(AnalyticsContext& ctx, std::chrono::nanoseconds apply_duration) {
  if (ctx.device_unknown || !ctx.desired->routing_policy) return;
  ta::AppliedRouting facts = ta::routing_facts(*ctx.desired->routing_policy);
  bool changed = false;
  auto& a = *ctx.analytics;
  // Only a version above the last applied one counts: after 7, another 7 is ignored and 8 is
  // reported. The version moves on even without consent, so a configuration applied then is not
  // reported once consent comes.
  if (facts.config_version && (!a.applied_version || *a.applied_version < *facts.config_version)) {
    a.applied_version = facts.config_version;
    changed = true;
    facts.apply_duration_ms = saturating_millis(apply_duration);
    auto event = ta::build_routing_configuration_applied_event(facts, ctx.clock->wall_now());
    if (event && recording_allowed(ctx)) queue_event(ctx, std::move(*event));
  }
  // Called whether or not the version was new. No health probe was made here, hence false.
  if (ctx.finish_setup_attempt && ctx.finish_setup_attempt(false)) changed = true;
  if (changed) save(ctx);
}

bool record_connected_app_changes(AnalyticsContext& ctx, std::vector<status::ipc::Report> records) {
  // The log's records are taken before the consent check, so those taken while recording is off
  // are discarded with the given ones.
  if (ctx.change_log) {
    for (auto& r : connect::take_app_change_records(*ctx.change_log, connect_folder(ctx.root))) {
      records.push_back(std::move(r));
    }
  }
  if (!recording_allowed(ctx)) return false;
  bool queued = false;
  for (const auto& r : records) {
    // One record with a time past the year 9999 is skipped without holding up the rest.
    if (r.at > kLastSecondOf9999) continue;
    ta::AppChangeFacts f;
    f.at = r.at;
    f.change_id = r.change_id;
    f.app = r.app;
    f.action = status::ipc::change_action_word(r.action);
    f.initiated_from = status::ipc::change_origin_word(r.initiated_from);
    if (const auto* resolved = std::get_if<status::ipc::Report::Resolved>(&r.step)) {
      f.resolved = true;
      f.outcome = status::ipc::change_outcome_word(resolved->outcome);
      if (resolved->error_category) f.error_category = *resolved->error_category;
    }
    if (auto event = ta::build_connected_app_change_event(f)) {
      queue_event(ctx, std::move(*event));
      queued = true;
    }
  }
  return queued;
}

void queue_app_change_analytics(AnalyticsContext& ctx, std::vector<status::ipc::Report> records) {
  if (record_connected_app_changes(ctx, std::move(records))) save(ctx);
}

bool queue_app_change_events(AnalyticsContext& ctx) {
  if (!ctx.buffer) return false;
  // Into the saved queue with whatever else the buffer holds, so that the process's end keeps them.
  return queue_request_analytics(ctx);
}

bool queue_request_analytics(AnalyticsContext& ctx) {
  if (!ctx.buffer) return false;
  // The buffer is emptied before consent is checked, so events taken while recording is off are
  // dropped instead of waiting for a later consent. On true the caller still has to save.
  auto events = ctx.buffer->take();
  if (!recording_allowed(ctx) || events.empty()) return false;
  for (auto& e : events) queue_event(ctx, std::move(e));
  return true;
}

void queue_waiting_analytics(AnalyticsContext& ctx) {
  // Taken into a local first, and tested second below, so that short-circuiting cannot skip either
  // source. One save then covers both.
  const bool requests = queue_request_analytics(ctx);
  if (record_connected_app_changes(ctx, {}) || requests) save(ctx);
}

void requeue_analytics_on_disconnect(AnalyticsContext& ctx) {
  if (ta::requeue_in_flight_analytics(*ctx.analytics, ctx.clock->now())) {
    LOG_INFO(kTarget, "analytics sent just before the connection went will go again");
    save(ctx);
  }
}

void apply_batch_report(AnalyticsContext& ctx, const ta::BatchReport& report) {
  // Single outcomes change only the state in memory; the closing report writes it once for the
  // whole round.
  if (const auto* taken = std::get_if<ta::BatchTaken>(&report)) {
    ta::analytics_batch_taken(*ctx.analytics, taken->id, taken->at);
  } else if (const auto* lost = std::get_if<ta::BatchNotSent>(&report)) {
    ta::analytics_batch_not_sent(*ctx.analytics, lost->id);
  } else if (std::get<ta::BatchesEnd>(report).taken) {
    save(ctx);
  }
}

// ---- the telemetry round

std::string peer_health_url(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  // An address ending in "//" gets the same URL as one with no slash. An empty address would give
  // just "/healthz", which peer_health rules out beforehand.
  return std::string(address) + "/healthz";
}

asio::awaitable<bool> probe_peer_health(std::string url, runtime::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  http::ClientOptions options;
  // The probe asks whether the peer answers directly, which a reply through a proxy would not
  // show.
  options.proxies_from_env = false;
  options.total_timeout = std::chrono::seconds(2);
  options.connect_timeout = std::chrono::seconds(2);
  http::Client client(ex, clock, options);
  http::ClientRequest request;
  request.url = std::move(url);
  auto reply = co_await client.send(std::move(request));
  // A failed or timed-out request has no reply and counts as unhealthy, as does a redirect status
  // such as 302.
  co_return reply && reply->status() >= 200 && reply->status() <= 299;
}

namespace {

// Step 2: only for a held attempt with a device, a fixed peer route and a configuration newer
// than the attempt's start.
asio::awaitable<bool> peer_health(TelemetryRound& round) {
  const auto& ctx = round.analytics;
  const auto& attempt = *ctx.attempt;
  if (!attempt || !attempt->device_id || ctx.device_unknown) co_return false;
  const auto* peer = std::get_if<policy::Route::Peer>(&ctx.desired->routing.value);
  if (!peer || peer->addr.empty()) co_return false;
  std::optional<std::uint64_t> version;
  if (ctx.desired->routing_policy && ctx.desired->routing_policy->meta) {
    version = ctx.desired->routing_policy->meta->config_version;
  }
  // With a starting version of 12, a current 12 skips the probe and 13 allows it. An attempt with
  // no starting version accepts any version.
  if (!version || (attempt->config_version_at_start && *version <= *attempt->config_version_at_start)) {
    co_return false;
  }
  std::string url = peer_health_url(peer->addr);
  if (round.peer_probe) {
    const bool healthy = co_await round.peer_probe(std::move(url));
    co_return healthy;
  }
  const bool healthy = co_await probe_peer_health(std::move(url), *ctx.clock);
  co_return healthy;
}

bool transport_connected(const TelemetryRound& round) {
  // Both the pointer and the transport it points to may be empty; either one means not connected.
  return round.transport && *round.transport && transport::zenoh::transport_is_connected(**round.transport);
}

// Step 5, connected: up to 10 batches handed out for their puts, unless those of an earlier round
// are still out (a slow put holds back the next round's batches, not the loop).
void hand_out_analytics(TelemetryRound& round) {
  auto& ctx = round.analytics;
  if (!recording_allowed(ctx) || ctx.analytics->queue.empty() || !ctx.analytics->outgoing.empty()) return;
  for (std::size_t i = 0; i < kMaxBatchesPerRound; ++i) {
    auto batch = ta::hand_out_analytics_batch(*ctx.analytics, ctx.clock->wall_now());
    if (!batch) break;
    round.analytics_batches.push_back(std::move(*batch));
  }
}

}  // namespace

asio::awaitable<std::optional<RoundSample>> run_telemetry_tick(TelemetryRound& round) {
  auto& ctx = round.analytics;
  runtime::Clock& clock = *ctx.clock;

  // (1. the logs, trimmed by the caller.) 2. Peer health probe, 3. setup and analytics bookkeeping.
  const bool healthy = co_await peer_health(round);
  // The probe result goes to the finisher before anything is queued. In the next two lines the
  // call stands left of `||`, so it runs even when changed is already true.
  bool changed = ctx.finish_setup_attempt ? ctx.finish_setup_attempt(healthy) : false;
  changed = queue_request_analytics(ctx) || changed;
  changed = record_connected_app_changes(ctx, {}) || changed;
  // Saved before batches are handed out, so new events are on disk before any is sent.
  if (changed) save(ctx);

  // 4. Connection, 5. analytics.
  if (transport_connected(round)) {
    hand_out_analytics(round);
  } else if (ta::requeue_in_flight_analytics(*ctx.analytics, clock.now())) {
    save(ctx);
  }

  // 6. Metrics inputs.
  const metrics::MetricsReading reading =
      round.metrics ? metrics::read_metrics(*round.metrics, clock.now()) : metrics::MetricsReading{};

  // 7. Device sample.
  std::optional<metrics::DeviceSampleStep> step;
  if (round.sampler) {
    // The sampling runs as a blocking task, so it captures copies of the settings and does not
    // touch the round; only the sampler behind the pointer is shared.
    auto sample = [sampler = round.sampler, on = round.peer_serving, port = round.serve_port,
                   advertise = round.serve_advertise] {
      return metrics::sample_device_blocking(*sampler, on, port, advertise);
    };
    try {
      step = co_await runtime::spawn_blocking(std::move(sample));
    } catch (const std::exception& e) {
      // A failed sample leaves step empty and ends the round without metrics. The analytics work
      // above stands, and the previously published signals stay in place.
      LOG_DEBUG(kMetricsTarget, "metrics collect task failed", {"error", std::string_view(e.what())});
    }
  }

  // 8. With the sample.
  if (!step) co_return std::nullopt;
  auto& m = step->sample;
  m.tokens_per_second = reading.tokens_per_second;
  m.ttft_ms = reading.ttft_ms;
  m.serving_model = reading.serving_model;
  m.serving_pipeline_id = reading.serving_pipeline_id;
  m.serving_endpoint = step->advertise;
  // Without an advertised address the LAN API address is cleared, so an old one does not linger.
  if (round.lan_api) {
    *round.lan_api = step->advertise ? std::optional<std::string>(*step->advertise + "/v1") : std::nullopt;
  }
  // Computed after the metrics readings are filled in, since the signals are derived from the
  // completed sample.
  const routing::Signals signals = routing::routing_signals(m);
  // This one instant serves the routing report, the failing destinations and the returned sample,
  // so they describe the same moment.
  const auto now = clock.now();
  std::optional<routing::report::RoutingStatusReport> status;
  if (round.routing) status = routing::report::round_routing_report(*round.routing, now, signals);

  std::vector<routing::report::FailingDestination> failing;
  if (round.connectivity.breaker) {
    auto ex = co_await asio::this_coro::executor;
    // The clock default is set on a copy, which leaves the round's own watch unchanged.
    metrics::ConnectivityWatch watch = round.connectivity;
    if (!watch.clock) watch.clock = &clock;
    metrics::start_connectivity_watch(watch, ex);
    if (round.connectivity.breaker->failing) failing = round.connectivity.breaker->failing(now);
  }

  if (status) {
    const std::optional<std::string_view> placement =
        round.metrics ? round.metrics->serving_endpoint : std::optional<std::string_view>();
    m.routing = metrics::build_routing_report(std::move(*status), placement, std::move(failing),
                                              state::desired::names_without_serving_pipeline(*ctx.desired));
  }
  m.routing_refused = ctx.desired->routing_refused;
  // The attempt id travels only together with its consent generation, which recording_allowed
  // guarantees is set.
  if (recording_allowed(ctx) && *ctx.attempt) {
    m.setup_attempt_id = (*ctx.attempt)->id;
    m.consent_generation = ctx.desired->analytics_generation;
  }
  // Copied out before the sample is moved into the result; with no routing state this clears the
  // earlier report.
  if (round.routing_report) *round.routing_report = m.routing;
  if (round.signals) round.signals->store(std::make_shared<const routing::Signals>(signals));
  co_return RoundSample{now, std::move(m)};
}

}  // namespace vurn_core::reporting::analytics
