#include "core/daemon/telemetry_round.hpp"
#include "core/serve/context.hpp"

#include <utility>

#include "core/daemon/agent.hpp"
#include "core/daemon/upkeep.hpp"
#include "core/facts/facts.hpp"
#include "core/facts/settings.hpp"
#include "core/reporting/analytics.hpp"
#include "core/transport/zenoh.hpp"

namespace vurn_core::daemon {

namespace {

// Whether anything reads this round's device sample: Brennix in the metrics message, the request
// path in its routing signals and report (a model, a route or a policy), peers in the advertised
// address. An agent with none of them (no session, nothing installed, nothing routed) takes no
// sample, and so has no blocking job to wait for every round.
bool device_sample_read(const state::desired::DesiredState& desired, bool peer_serving, bool connected) {
  return connected || peer_serving || !desired.pipelines.empty() || !desired.routing.is_local() ||
         desired.routing_policy.has_value();
}

}  // namespace

boost::asio::awaitable<void> run_telemetry_round(const HandlerEnv& env, TelemetryRecords r,
                                                 const transport::MaybeTransport& transport, Outbox& out) {
  // The logs, every round (the upkeep round's own trim waits out its minute).
  co_await trim_logs_if_due(env, r.inputs, r.serving, true);

  // The reporting round.
  reporting::analytics::TelemetryRound round;
  round.analytics = analytics_context(env, CommandRecords{r.device, r.desired, r.models, r.inputs, r.serving});
  round.transport = &transport;
  round.metrics = &r.inputs.metrics;
  round.peer_serving = effective_desired_state(r.desired, r.device)->peer_serving_enabled;
  const bool connected = transport && transport::zenoh::transport_is_connected(*transport);
  if (device_sample_read(r.desired, round.peer_serving, connected)) round.sampler = r.inputs.sampler.get();
  if (r.serving.serve) {
    round.routing = r.serving.serve->placement.routing.get();
    round.signals = r.serving.serve->placement.signals.get();
  }
  round.connectivity = r.inputs.connectivity;
  round.lan_api = &r.serving.lan_api;
  round.routing_report = &r.serving.routing_report;
  round.serve_port = env.settings.serve_port;
  round.serve_advertise = env.settings.serve_advertise;
  auto sample = co_await reporting::analytics::run_telemetry_tick(round);
  if (!round.analytics_batches.empty()) out.publish_analytics(std::move(round.analytics_batches));

  // With the sample: the current route view with held-off destinations marked and the breaker's
  // status, at the instant the routing report was read; the status; the metrics message.
  if (sample) {
    refresh_route_view(r.serving, r.watches, r.desired, r.models, r.catalogue, r.device, sample->at);
    out.status();
    out.publish_metrics(std::move(sample->metrics));
  }

  // Then the models offered to the coding apps, the Claude gateway, connected tools.
  const auto& route = r.serving.current_route;
  const bool engine_ready = refresh_offered_models(r.apps, r.desired, r.device, r.models, r.catalogue,
                                                   route ? route->in_use : std::nullopt);
  out.update_claude_gateway();
  out.update_connected_tools(engine_ready);
}

}  // namespace vurn_core::daemon
