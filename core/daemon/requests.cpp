// Requests to the agent from the user interface, the control socket and the agent's own
// background tasks.


#include <fmt/format.h>

#include "core/daemon/mod.hpp"
#include "core/control/client.hpp"
#include "core/daemon/agent.hpp"
#include "core/daemon/claude_gateway.hpp"
#include "core/daemon/command_handling.hpp"
#include "core/daemon/status/catalogue_names.hpp"
#include "core/facts/facts.hpp"
#include "core/foundation/log.hpp"
#include "core/platform/update.hpp"
#include "core/runtime/runtime.hpp"
#include "core/daemon/fold.hpp"
#include "core/telemetry/health.hpp"

namespace vurn_core::daemon {

using command::BrennixCommand;
using runtime::Task;
using state::desired::PipelineKind;

namespace {

constexpr const char* kTarget = "vurn_core::daemon";

Task<void> run_update_check(ControlClientPtr client, RequestSender tx, bool report_always) {
  auto latest = co_await platform::update::fetch_latest_version(*client);
  if (!latest) {
    LOG_DEBUG(kTarget, "update check failed", {"error", latest.error()});
    co_return;
  }
  // The status shows the version as staging would stage it.
  std::optional<std::string> version;
  if (*latest) {
    auto usable = platform::update::usable_version(**latest);
    if (!usable) {
      LOG_DEBUG(kTarget, "update check failed", {"error", usable.error()});
      co_return;
    }
    version = std::move(*usable);
  }
  if (!version && !report_always) co_return;
  co_await tx.send(AgentRequest{AgentRequest::UpdateCheckResult{std::move(version)}});
}

Task<void> on_reload(Agent& a) {
  const bool was_unknown = std::exchange(a.device.unknown, false);
  auto loaded = state::session::load_session(a.ctx.root);
  if (!loaded) {
    LOG_WARN(kTarget, "session reload failed", {"error", loaded.error()});
    if (was_unknown) co_await a.refresh_routing_policy(true);
    a.publish_status();
    co_return;
  }
  std::optional<state::session::Session> next = std::move(*loaded);
  const bool new_device = a.device.session && next && a.device.session->identity.device_id != next->identity.device_id;
  if (new_device) {
    LOG_INFO(kTarget, "registered as a new device; clearing the previous device's deployments");
    auto waiters = std::move(a.models.downloads.deploy_waiters);
    a.models.downloads.deploy_waiters.clear();
    for (auto& [pid, w] : waiters) co_await report_download_command_result(a, std::move(w));
    a.models.downloads.download_progress.clear();
    a.desired = state::desired::DesiredState{};
    // Saves wait on the blocking pool, not on this worker, whose connections keep being served.
    auto save = [&desired = a.desired, root = a.ctx.root] { return state::desired::save_desired_state(desired, root); };
    auto saved = co_await runtime::spawn_blocking(std::move(save));
    if (!saved) {
      LOG_ERROR(kTarget, "state persist failed", {"error", saved.error()});
    }
    co_await a.refresh_routing_policy(true);
    a.request_reconcile();
  }
  if (new_device || (was_unknown && next)) telemetry::health::reset_problems(a.ctx.log_forwarder->problems);
  {
    auto c = a.analytics_context();
    reporting::analytics::queue_app_change_analytics(c, {});
  }
  const auto applying = a.clock.now();
  bool desired_changed = false;
  if (next) {
    auto apply = [&a, &next, root = a.ctx.root] {
      return state::fold::apply_registration_settings(root, *next, a.desired);
    };
    auto applied = co_await runtime::spawn_blocking(std::move(apply));
    if (applied) {
      a.desired = std::move(*applied);
      desired_changed = true;
    }
  }
  a.device.session = std::move(next);
  {
    auto c = a.analytics_context();
    reporting::analytics::apply_analytics_consent(c);
  }
  if (desired_changed) {
    co_await a.refresh_routing_policy(true);
    auto c = a.analytics_context();
    reporting::analytics::record_routing_configuration_applied(c, a.clock.now() - applying);
  }
  a.device.control_client = a.deps.control_client
                          ? a.deps.control_client(a.device.session ? std::optional(a.device.session->identity) : std::nullopt)
                          : control::build_control_client(a.ex, a.device.session ? std::optional(a.device.session->identity)
                                                                           : std::nullopt);
  a.device.control_client_tx.send_replace(a.device.control_client);
  a.conn().retry_delay = connection::kFirstRetryDelay;
  co_await connection::replace_control_connection(a.conn(), a.device.session, a.desired, a.models, a.reconcile_tx());
  if (a.conn().has_session()) a.update_check_tick = runtime::Interval(a.clock, kUpdateCheckPeriod, runtime::MissedTick::Delay);
  if (was_unknown) co_await a.refresh_routing_policy(true);
  a.publish_status();
}

Task<void> on_set_serving(Agent& a, AgentRequest::SetServing r) {
  if (r.serve) {
    const auto* entry = state::desired::desired_pipeline_by_id(a.desired, r.pipeline_id);
    if (!entry) {
      LOG_WARN(kTarget, "serve toggle for unknown pipeline", {"pipeline_id", r.pipeline_id});
      co_return;
    }
    BrennixCommand::StartServingCmd start;
    start.pipeline_id = r.pipeline_id;
    start.port = facts::env_port("TESSARYN_SERVE_PORT", 8100);
    start.host = facts::serve_host();
    start.model_display_name = state::desired::served_model_name(a.desired, entry->pipeline);
    (void)co_await handle_control_command(a, std::nullopt, BrennixCommand{std::move(start)});
  } else {
    BrennixCommand::StopServing stop;
    stop.pipeline_id = r.pipeline_id;
    (void)co_await handle_control_command(a, std::nullopt, BrennixCommand{std::move(stop)});
  }
  a.publish_status();
}

Task<void> on_remove_model(Agent& a, AgentRequest::RemoveModel r) {
  const std::string id = fmt::format("local-remove-{}", a.commands.local_removals++);
  a.commands.waiters.insert_or_assign(id, std::move(r.reply));
  BrennixCommand::Uninstall u;
  u.pipeline_id = r.pipeline_id;
  u.force_stop = true;
  (void)co_await handle_control_command(a, id, BrennixCommand{std::move(u)});
  a.publish_status();
}

Task<void> on_model_settings(Agent& a, AgentRequest::SetModelSettings r) {
  const auto* entry = state::desired::desired_pipeline_by_id(a.desired, r.pipeline_id);
  if (!entry || entry->pipeline.kind() != PipelineKind::LanguageModel) {
    LOG_WARN(kTarget, "model settings for a model that isn't a language model on this device",
             {"pipeline_id", r.pipeline_id});
    co_return;
  }
  Result<void, CoreError> saved;
  try {
    const auto root = a.ctx.root;
    saved = co_await runtime::spawn_blocking(
        [root, id = r.pipeline_id, s = r.settings] { return state::model_settings::save_model_settings(root, id, s); });
  } catch (const std::exception& e) {
    saved = fail(CoreError::other(e.what()));
  }
  if (!saved) {
    LOG_WARN(kTarget, "model settings not saved", {"pipeline_id", r.pipeline_id}, {"error", saved.error()});
    co_return;
  }
  LOG_INFO(kTarget, "model settings changed", {"pipeline_id", r.pipeline_id},
           {"settings", json::write_compact(state::model_settings::to_json(r.settings))});
  if (r.settings == state::model_settings::ModelSettings{}) {
    a.model_settings.erase(r.pipeline_id);
  } else {
    a.model_settings.insert_or_assign(r.pipeline_id, r.settings);
  }
  a.request_reconcile();
  a.publish_status();
}

Task<void> on_catalogue_names(Agent& a, AgentRequest::CatalogueNames r) {
  if (!status::merge_catalogue_names(a.catalogue.names, std::move(r.names))) co_return;
  try {
    const auto root = a.ctx.root;
    auto names = a.catalogue.names;
    co_await runtime::spawn_blocking([root, names] { status::save_model_names(root, names); });
  } catch (...) {
  }
  a.publish_status();
}

void on_load_model(Agent& a, const AgentRequest::LoadModel& r) {
  const auto* entry = state::desired::desired_pipeline_by_id(a.desired, r.pipeline_id);
  const bool loadable = entry && entry->installed &&
                        (entry->pipeline.kind() == PipelineKind::ImageClassifier ||
                         entry->pipeline.kind() == PipelineKind::AudioClassifier || entry->pipeline.has_serving());
  if (!loadable) {
    LOG_DEBUG(kTarget, "not loaded: it isn't serving", {"pipeline_id", r.pipeline_id});
    return;
  }
  (void)send_reconcile_request(a.reconcile_tx(),
                               ReconcileRequest{ReconcileRequest::LoadAhead{state::desired::serving_alias(entry->pipeline)}});
}

void on_app_list(Agent& a, AgentRequest::AppListUpdated r) {
  replace_app_list(a.apps, std::move(r.tools), r.failed, r.retry_soon, a.clock.now());
  if (r.changed) {
    ++a.apps.connect_revision;
    a.publish_status();
  }
}

}  // namespace

void spawn_update_check(Agent& a, bool report_always) {
  if (!a.device.control_client) return;
  runtime::spawn_detached(a.ex, run_update_check(a.device.control_client, a.ctx.request_tx, report_always));
}

Task<bool> handle_request(Agent& a, AgentRequest request) {
  using R = AgentRequest;
  auto& v = request.value;
  if (std::holds_alternative<R::Shutdown>(v)) co_return true;
  if (std::holds_alternative<R::UpdateNow>(v)) {
    spawn_update_check(a, true);
  } else if (std::holds_alternative<R::UpdateApply>(v)) {
    (void)send_reconcile_request(a.reconcile_tx(),
                                 ReconcileRequest{ReconcileRequest::StageUpdate{std::nullopt, a.device.control_client, a.ctx.headless}});
  } else if (std::holds_alternative<R::Reload>(v)) {
    co_await on_reload(a);
  } else if (auto* s = std::get_if<R::SetServing>(&v)) {
    co_await on_set_serving(a, std::move(*s));
  } else if (auto* rm = std::get_if<R::RemoveModel>(&v)) {
    co_await on_remove_model(a, std::move(*rm));
  } else if (auto* c = std::get_if<R::CancelDeploy>(&v)) {
    BrennixCommand::CancelDeploy cancel;
    cancel.pipeline_id = c->pipeline_id;
    (void)co_await handle_control_command(a, std::nullopt, BrennixCommand{std::move(cancel)});
    a.publish_status();
  } else if (auto* n = std::get_if<R::CatalogueNames>(&v)) {
    co_await on_catalogue_names(a, std::move(*n));
  } else if (auto* m = std::get_if<R::SetModelSettings>(&v)) {
    co_await on_model_settings(a, std::move(*m));
  } else if (std::holds_alternative<R::ConnectChanged>(v)) {
    auto c = a.analytics_context();
    reporting::analytics::queue_app_change_analytics(c, {});
    co_await update_claude_gateway(a);
    a.apps.waiting_changes_seen.clear();
    ++a.apps.connect_revision;
    a.publish_status();
  } else if (auto* l = std::get_if<R::LoadModel>(&v)) {
    on_load_model(a, *l);
  } else if (std::holds_alternative<R::GpuMemoryRead>(v)) {
    if (state::desired::has_served_language_model(a.desired)) a.request_reconcile();
  } else if (std::holds_alternative<R::ShowWindow>(v)) {
    a.ctx.show_window_tx.send_modify([](std::uint64_t& n) { ++n; });
  } else if (auto* u = std::get_if<R::UpdateCheckResult>(&v)) {
    if (u->version) LOG_INFO(kTarget, "update available", {"version", *u->version});
    a.device.update_available = u->version;
    a.publish_status();
  } else if (auto* apps = std::get_if<R::AppListUpdated>(&v)) {
    on_app_list(a, std::move(*apps));
  } else if (auto* changes = std::get_if<R::AppChanges>(&v)) {
    auto c = a.analytics_context();
    reporting::analytics::queue_app_change_analytics(c, std::move(changes->reports));
  } else if (std::holds_alternative<R::SetupOpened>(v)) {
    auto c = a.analytics_context();
    reporting::analytics::record_setup_opened(c);
  } else if (auto* path = std::get_if<R::SetupPathSelected>(&v)) {
    auto c = a.analytics_context();
    reporting::analytics::record_setup_path_selected(c, path->path);
  } else if (auto* left = std::get_if<R::SetupLeft>(&v)) {
    auto c = a.analytics_context();
    reporting::analytics::record_setup_left(c, left->deferred);
  }
  co_return false;
}

}  // namespace vurn_core::daemon
