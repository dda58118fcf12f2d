/*
 * Keeps everything derived from the agent's state in step with it and builds the bundles of
 * records that handlers and the status work on. The constructor binds the agent to records owned
 * by the started daemon, so a change made through either is seen by both. follow_state compares
 * the state with the copy kept in derived_from and, on a difference, runs refresh_routing_policy,
 * which updates the routing state, the watches and the serving view. The telemetry side runs
 * through refresh_route_view, which turns live route health into marks for the status, and
 * refresh_offered_models, which works out what coding apps are offered.
 */
#include "core/daemon/agent.hpp"
#include "core/daemon/connection.hpp"
#include "core/daemon/serving_view.hpp"
#include "core/daemon/startup.hpp"
#include "core/daemon/status/publish.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/connect/offered.hpp"
#include "core/connect/routes.hpp"
#include "core/control/client.hpp"
#include "core/engines/context.hpp"
#include "core/foundation/log.hpp"
#include "core/lifecycle/deploy.hpp"
#include "core/reporting/analytics.hpp"
#include "core/routing/state.hpp"
#include "core/serve/context.hpp"
#include "core/serve/route_view.hpp"
#include "core/state/desired.hpp"
#include "core/telemetry/log_forward.hpp"

namespace vurn_core::daemon {

namespace asio = boost::asio;
using state::desired::PipelineKind;

namespace {

constexpr const char* kTarget = "vurn_core::daemon";

}  // namespace

// Members are initialised in the order agent.hpp declares them, not the order written here, and
// some depend on earlier ones: env captures ex, the ticks need clock, and telemetry_tick needs
// telemetry_period. The record members are references into s, so s must outlive the agent.
// derived_from is filled at the end, so the first follow_state does nothing unless the state has
// changed since start-up.
Agent::Agent(DaemonContext& c, const DaemonDeps& d, StartedDaemon& s, asio::any_io_executor e)
    : ctx(c),
      deps(d),
      clock(*d.clock),
      started(s),
      ex(std::move(e)),
      device(s.device),
      desired(s.desired),
      models(s.models),
      commands(s.commands),
      watches(s.watches),
      serving(s.serving),
      apps(s.apps),
      catalogue(s.catalogue),
      model_settings(s.model_settings),
      inputs(s.inputs),
      env(HandlerEnv{
          c.root, d.clock, c.headless,
          [&d, ex = ex, base = c.settings.api_base](std::optional<state::session::Identity> identity) {
            // A builder supplied in the dependencies wins over the real client. The lambda holds d
            // by reference, so d must live as long as env or any copy of it, while the API base is
            // its own copy.
            return d.control_client ? d.control_client(std::move(identity))
                                    : control::build_control_client(ex, std::move(identity), base, *d.clock);
          },
          s.reconcile_tx.limiter, d.app_upkeep.engine ? &d.app_upkeep.engine->changes : nullptr, c.settings}),
      update_check_tick(clock, kUpdateCheckPeriod, runtime::MissedTick::Delay),
      upkeep_tick(clock, kUpkeepPeriod, runtime::MissedTick::Burst),
      telemetry_period(daemon::telemetry_period(s.desired)),
      telemetry_tick(clock, telemetry_period, runtime::MissedTick::Burst) {
  // Start-up worked out the first derived values from the state it hands over.
  derived_from = DerivedFrom{*effective_desired_state(desired, device), model_settings, catalogue.names};
}

// The result points into the agent (status_tx, status_writer, the forwarder's problems), so it
// must not be kept beyond the agent's life.
status::PublishContext Agent::publish_context() {
  return status::PublishContext{ctx.root,
                                &ctx.status_tx,
                                ctx.headless,
                                &status_writer,
                                &ctx.log_forwarder->problems,
                                serving_ports(ctx.settings)};
}

void Agent::publish_status() {
  // Counts every build, also one that leaves the published status as it was. Relaxed order is
  // enough because the counter guards no other data.
  if (deps.status_builds) deps.status_builds->fetch_add(1, std::memory_order_relaxed);
  status::publish_status(publish_context(), status_inputs(), conn().has_session());
}

StatusInputs Agent::status_inputs() const {
  return StatusInputs{device, desired, models, serving, apps, catalogue, model_settings, inputs};
}

connection::BrennixConnection& Agent::conn() noexcept { return started.connection; }
const ReconcileSender& Agent::reconcile_tx() const noexcept { return started.reconcile_tx; }

lifecycle::DeployContext Agent::deploy_context() {
  return lifecycle::DeployContext{&clock, ctx.root, ex, device.control_client, serving_ports(ctx.settings)};
}

void Agent::request_reconcile() {
  ReconcileRequest r{
      ReconcileRequest::Reconcile{desired, ReconcileContext{"", std::nullopt, std::nullopt}, std::nullopt}};
  (void)send_reconcile_request(reconcile_tx(), std::move(r));
}

asio::awaitable<void> Agent::note_device_known(bool unknown) {
  // A repeated answer costs nothing; only a change goes on to reinstall the policy.
  if (unknown == device.unknown) co_return;
  // Set before the refresh, which reads the device record when it works out the effective desired
  // state.
  device.unknown = unknown;
  co_await refresh_routing_policy(true);
}

namespace {

// Sends a watch value only when it differs from the one held.
template <class T>
void send_if_changed(runtime::WatchSender<T>& tx, T value) {
  tx.send_if_modified([&](T& held) {
    if (held == value) return false;
    held = std::move(value);
    return true;
  });
}

// Replaces a shared record only when the new one differs from the one held; true when it did.
template <class T>
bool replace_if_changed(runtime::WatchSender<std::shared_ptr<const T>>& tx, T value) {
  return tx.send_if_modified([&](std::shared_ptr<const T>& held) {
    // An empty pointer counts as different, so the first value is stored even when it equals a
    // default one. A change makes a new object rather than editing the held one, so a reader still
    // holding the old pointer keeps a consistent record.
    if (held && *held == value) return false;
    held = std::make_shared<const T>(std::move(value));
    return true;
  });
}

// The route view as the status places it: the step marks by plan position, or, while a rule is
// in force, that rule's destination.
LiveRouteMarks live_route_marks(const serve::RouteHealth& view, const state::desired::DesiredState& effective) {
  LiveRouteMarks marks;
  // With a rule in force, now and trouble stay empty and the status has the rule's destination
  // instead; without one, the destination stays unset.
  marks.rule_in_force = view.rule_active;
  marks.in_use = view.in_use;
  if (view.rule_active) {
    // The destination also stays unset when the view names no rule, the policy is gone, or no rule
    // in it has that id any more.
    if (view.in_use && view.in_use->rule_id && effective.routing_policy) {
      for (const auto& rule : effective.routing_policy->rules) {
        if (rule.id == *view.in_use->rule_id) marks.rule_destination = rule.to;
      }
    }
    return marks;
  }
  marks.now.reserve(view.now.size());
  // The cast goes by numeric value, so the step enumerators of the serving side and of the status
  // must keep the same values; the same holds for the trouble cast below.
  for (const auto step : view.now) marks.now.push_back(static_cast<vurn_core::status::StepState>(step));
  marks.trouble.reserve(view.trouble.size());
  for (const auto& trouble : view.trouble) {
    // A step without trouble still gets an empty entry, so that index i in trouble speaks of the
    // same step as index i in the view.
    marks.trouble.push_back(trouble ? std::optional(static_cast<vurn_core::status::PeerTrouble>(*trouble))
                                    : std::nullopt);
  }
  return marks;
}

}  // namespace

void refresh_route_view(Serving& s, TaskWatches& watches, const state::desired::DesiredState& desired,
                        const lifecycle::Models& models, const Catalogue& catalogue, const Device& device,
                        runtime::Instant now) {
  if (!s.serve) return;
  const auto keys = s.serve->placement.route_keys->load();
  const auto serving = s.serve->admission.serving_state.load();
  // Without a serving state the marks and the breaker status are left as they were, unlike a
  // missing view, which clears the marks.
  if (!serving) return;
  const auto view = serve::current_route_view(*s.serve, *keys, !serving->models.empty(), now);
  if (view) {
    s.current_route = live_route_marks(*view, *effective_desired_state(desired, device));
  } else {
    s.current_route.reset();
  }
  // The breaker status is worked out even without a view. The serving state is refreshed only on a
  // change, so a quiet telemetry round does not touch it.
  if (replace_if_changed(watches.breaker_status_tx, serve::breaker_status_for_telemetry(serving->models, view))) {
    refresh_serving_state(s, watches, desired, models, catalogue, device);
  }
}

// The models offered to coding apps under the routing in force: the language models the serving
// proxy serves, for the Claude gateway's list and the connected-tools update relabelled by the
// placement in force, and for the apps' names with the label of the route. True when the engine
// runs every one of them (loaded, or parked until a request comes).
bool refresh_offered_models(Apps& s, const state::desired::DesiredState& desired, const Device& device,
                            const lifecycle::Models& models, const Catalogue& catalogue,
                            const std::optional<routing::Placement>& placement) {
  const auto view = effective_desired_state(desired, device);
  std::vector<connect::ServedModelView> served;
  // Stays true when no model qualifies: nothing to serve counts as ready.
  bool engine_ready = true;
  for (const auto& e : view->pipelines) {
    if (!e.installed || e.pipeline.kind() != PipelineKind::LanguageModel || !e.pipeline.has_serving()) continue;
    connect::ServedModelView m;
    m.name = state::desired::serving_alias(e.pipeline);
    if (auto named = catalogue.names.find(e.pipeline_id()); named != catalogue.names.end())
      m.display_name = named->second;
    // What the engine runs, as the connect command reads it from the status: not the setting asked for.
    const lifecycle::RunningModel running = lifecycle::running_model(models, m.name);
    m.context = running.context;
    m.tools = running.tools;
    auto load = models.runtime.load_states.find(e.pipeline_id());
    // One model that is missing from the load states or in another state makes the answer false
    // for good, but the loop goes on, so with one model loaded and one still loading both are
    // offered and the result is false.
    engine_ready = engine_ready && load != models.runtime.load_states.end() &&
                   (load->second.state == vurn_core::status::ModelState::Loaded ||
                    load->second.state == vurn_core::status::ModelState::Idle);
    served.push_back(std::move(m));
  }
  const connect::RoutingView routing{view->routing, view->routing_policy ? &*view->routing_policy : nullptr};
  auto offered = connect::summarize_app_routes(served, routing, placement);
  std::vector<AppName> names;
  for (const auto& r : connect::format_route_destination(served, routing)) {
    names.push_back(AppName{r.name, connect::route_label(r), r.context});
  }
  (void)replace_if_changed(s.app_names_tx, std::move(names));
  (void)replace_if_changed(s.apps_tx, offered);
  // Moved last, since the watch above needed its own copy; set on each call, whether or not the
  // watch value changed.
  s.connected_tools = std::move(offered);
  return engine_ready;
}

asio::awaitable<void> Agent::refresh_routing_policy(bool reinstall) {
  const auto view = effective_desired_state(desired, device);
  const state::desired::DesiredState& effective = *view;
  // Recorded before anything is awaited, so that a change arriving while refresh_serving runs
  // still differs from this copy and makes follow_state refresh again.
  derived_from = DerivedFrom{effective, model_settings, catalogue.names};
  send_if_changed(watches.route_tx, effective.routing);
  send_if_changed(watches.key_ids_tx, key_ids_of(effective));
  if (serving.serve) {
    auto outcome = routing::refresh_routing_state(*serving.serve->placement.routing,
                                                  effective.routing_policy ? &*effective.routing_policy : nullptr,
                                                  reinstall, state::desired::served_alias_index(effective));
    // The marks describe steps of the plan before the reinstall; they stay empty until
    // refresh_route_view next finds a view.
    if (reinstall) serving.current_route.reset();
    if (outcome.rejected) {
      LOG_WARN(kTarget, "routing policy rejected; keeping the last good policy", {"error", *outcome.rejected});
    }
  }
  // Built from the desired state itself, while the neighbouring values come from the effective
  // one.
  send_if_changed(watches.pipeline_index_tx, state::desired::pipeline_index_map(desired));
  // Needs serving.engines to be set, even when serving.serve is not.
  auto offer = co_await refresh_serving(ctx.root, effective, serving.engines->gpu_probe());
  send_if_changed(watches.serving_offer_tx, std::move(offer));
  send_if_changed(watches.any_serving_tx, state::desired::any_pipeline_serving(effective));
  send_if_changed(watches.peers_in_use_tx, peers_in_use(effective, ctx.settings));
  send_if_changed(watches.peer_serving_tx, effective.peer_serving_enabled);
  // Comes after the routing state and the offer are refreshed, and runs on every call, with or
  // without a changed watch value.
  refresh_serving_state(serving, watches, desired, models, catalogue, device);
  auto consent = analytics_context();
  reporting::analytics::apply_analytics_consent(consent);
}

asio::awaitable<void> Agent::follow_state() {
  bool current = false;
  {
    const auto view = effective_desired_state(desired, device);
    // All three inputs must match; a renamed model in the catalogue alone is enough for a refresh.
    current = derived_from.effective == *view && derived_from.model_settings == model_settings &&
              derived_from.model_names == catalogue.names;
  }
  // Passes false, so the policy is not forced in again and the current route marks survive.
  if (!current) co_await refresh_routing_policy(false);
}

reporting::analytics::AnalyticsContext Agent::analytics_context() {
  return daemon::analytics_context(env, command_records());
}

CommandRecords Agent::command_records() noexcept {
  return CommandRecords{device, desired, models, inputs, serving};
}

UpkeepEnv upkeep_env(Agent& a) { return UpkeepEnv{a.env, a.ex, a.ctx.request_tx, a.deps.app_upkeep}; }

UpkeepRecords upkeep_records(Agent& a) {
  // Filled by position, so the order must follow the fields of UpkeepRecords; RequestRecords and
  // CommandRecords are filled the same way.
  return UpkeepRecords{a.device,  a.desired, a.models,    a.inputs,
                       a.serving, a.apps,    a.catalogue, a.update_confirm_ticks};
}

RequestRecords Agent::request_records() noexcept {
  return RequestRecords{device,
                        desired,
                        models,
                        inputs,
                        serving,
                        commands,
                        apps,
                        catalogue,
                        model_settings,
                        ctx.log_forwarder->problems,
                        ctx.show_window_tx};
}

void Agent::requeue_analytics() {
  // This local hides the agent's ctx member for the rest of the function.
  auto ctx = analytics_context();
  reporting::analytics::requeue_analytics_on_disconnect(ctx);
}

void Agent::queue_waiting_analytics() {
  auto ctx = analytics_context();
  reporting::analytics::queue_waiting_analytics(ctx);
}

}  // namespace vurn_core::daemon
