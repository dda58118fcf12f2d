// Requests to the agent from the user interface, the control socket and the agent's own
// background tasks.

#include "core/daemon/requests.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/daemon/fold.hpp"
#include "core/daemon/status/catalogue_names.hpp"
#include "core/daemon/update_outcome.hpp"
#include "core/facts/facts.hpp"
#include "core/facts/settings.hpp"
#include "core/foundation/log.hpp"
#include "core/json/write.hpp"
#include "core/lifecycle/deploy.hpp"
#include "core/platform/update.hpp"
#include "core/runtime/runtime.hpp"

namespace vurn_core::daemon {

using command::BrennixCommand;
using runtime::Task;
using state::desired::PipelineKind;

namespace {

constexpr const char* kTarget = "vurn_core::daemon";

Task<void> on_reload(const HandlerEnv& env, RequestRecords& a, Outbox& out) {
  const bool was_unknown = std::exchange(a.device.unknown, false);
  auto loaded = state::session::load_session(env.root);
  if (!loaded) {
    LOG_WARN(kTarget, "session reload failed", {"error", loaded.error()});
    if (was_unknown) refresh_routing(env, a.command(), out, true);
    out.status();
    co_return;
  }
  std::optional<state::session::Session> next = std::move(*loaded);
  const bool new_device = a.device.session && next && a.device.session->identity.device_id != next->identity.device_id;
  if (new_device) {
    LOG_INFO(kTarget, "registered as a new device; clearing the previous device's deployments");
    // Answered on the previous device's session, which the connection's replacement below gives up.
    lifecycle::give_up_downloads(a.models, out.batch());
    a.desired = state::desired::DesiredState{};
    // Saves wait on the blocking pool, not on this worker, whose connections keep being served.
    auto save = [&desired = a.desired, root = env.root] { return state::desired::save_desired_state(desired, root); };
    auto saved = co_await runtime::spawn_blocking(std::move(save));
    if (!saved) {
      LOG_ERROR(kTarget, "state persist failed", {"error", saved.error()});
    }
    refresh_routing(env, a.command(), out, true);
    out.reconcile(a.desired);
  }
  if (new_device || (was_unknown && next)) telemetry::health::reset_problems(a.problems);
  {
    auto c = analytics_context(env, a.command());
    reporting::analytics::queue_app_change_analytics(c, {});
  }
  const auto applying = env.clock->now();
  bool desired_changed = false;
  if (next) {
    auto apply = [&desired = a.desired, &next, root = env.root, ports = serving_ports(env.settings)] {
      return fold::apply_registration_settings(root, *next, desired, ports);
    };
    auto applied = co_await runtime::spawn_blocking(std::move(apply));
    if (applied) {
      a.desired = std::move(*applied);
      desired_changed = true;
    }
  }
  a.device.session = std::move(next);
  {
    auto c = analytics_context(env, a.command());
    reporting::analytics::apply_analytics_consent(c);
  }
  if (desired_changed) refresh_routing(env, a.command(), out, true, applying);
  a.device.control_client =
      env.make_client(a.device.session ? std::optional(a.device.session->identity) : std::nullopt);
  a.device.control_client_tx.send_replace(a.device.control_client);
  out.replace_connection(true);
  if (was_unknown) refresh_routing(env, a.command(), out, true);
  out.status();
}

Task<void> on_set_serving(const HandlerEnv& env, RequestRecords& a, Outbox& out, AgentRequest::SetServing r) {
  if (r.serve) {
    const auto* entry = state::desired::desired_pipeline_by_id(a.desired, r.pipeline_id);
    if (!entry) {
      LOG_WARN(kTarget, "serve toggle for unknown pipeline", {"pipeline_id", r.pipeline_id});
      co_return;
    }
    BrennixCommand::StartServingCmd start;
    start.pipeline_id = r.pipeline_id;
    start.port = env.settings.serve_port;
    start.host = env.settings.serve_host;
    start.model_display_name = state::desired::served_model_name(a.desired, entry->pipeline);
    (void)co_await handle_control_command(env, a.command(), out, std::nullopt, BrennixCommand{std::move(start)});
  } else {
    BrennixCommand::StopServing stop;
    stop.pipeline_id = r.pipeline_id;
    (void)co_await handle_control_command(env, a.command(), out, std::nullopt, BrennixCommand{std::move(stop)});
  }
  out.status();
}

Task<void> on_remove_model(const HandlerEnv& env, RequestRecords& a, Outbox& out, AgentRequest::RemoveModel r) {
  const std::string id = fmt::format("local-remove-{}", a.commands.local_removals++);
  a.commands.waiters.insert_or_assign(id, std::move(r.reply));
  BrennixCommand::Uninstall u;
  u.pipeline_id = r.pipeline_id;
  u.force_stop = true;
  (void)co_await handle_control_command(env, a.command(), out, id, BrennixCommand{std::move(u)});
  out.status();
}

Task<void> on_model_settings(const HandlerEnv& env, RequestRecords& a, Outbox& out, AgentRequest::SetModelSettings r) {
  const auto* entry = state::desired::desired_pipeline_by_id(a.desired, r.pipeline_id);
  if (!entry || entry->pipeline.kind() != PipelineKind::LanguageModel) {
    LOG_WARN(kTarget, "model settings for a model that isn't a language model on this device",
             {"pipeline_id", r.pipeline_id});
    co_return;
  }
  Result<void, CoreError> saved;
  try {
    saved = co_await runtime::spawn_blocking([root = env.root, id = r.pipeline_id, s = r.settings] {
      return state::model_settings::save_model_settings(root, id, s);
    });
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
  out.reconcile(a.desired);
  out.status();
}

Task<void> on_catalogue_names(const HandlerEnv& env, RequestRecords& a, Outbox& out, AgentRequest::CatalogueNames r) {
  if (!status::merge_catalogue_names(a.catalogue.names, std::move(r.names))) co_return;
  try {
    co_await runtime::spawn_blocking([root = env.root, names = a.catalogue.names] { status::save_model_names(root, names); });
  } catch (...) {
    LOG_WARN(kTarget, "model names not saved", {"error", runtime::describe_exception(std::current_exception())});
  }
  out.status();
}

void on_load_model(RequestRecords& a, Outbox& out, const AgentRequest::LoadModel& r) {
  const auto* entry = state::desired::desired_pipeline_by_id(a.desired, r.pipeline_id);
  const bool loadable = entry && entry->installed &&
                        (entry->pipeline.kind() == PipelineKind::ImageClassifier ||
                         entry->pipeline.kind() == PipelineKind::AudioClassifier || entry->pipeline.has_serving());
  if (!loadable) {
    LOG_DEBUG(kTarget, "not loaded: it isn't serving", {"pipeline_id", r.pipeline_id});
    return;
  }
  out.engine_request(ReconcileRequest{ReconcileRequest::LoadAhead{state::desired::serving_alias(entry->pipeline)}});
}

void on_app_list(const HandlerEnv& env, RequestRecords& a, Outbox& out, AgentRequest::AppListUpdated r) {
  replace_app_list(a.apps, std::move(r.tools), r.failed, r.retry_soon, env.clock->now());
  if (r.changed) {
    ++a.apps.connect_revision;
    out.status();
  }
}

}  // namespace

Task<bool> handle_request(const HandlerEnv& env, RequestRecords a, Outbox& out, AgentRequest request) {
  using R = AgentRequest;
  auto& v = request.value;
  auto analytics = [&] { return analytics_context(env, a.command()); };
  if (std::holds_alternative<R::Shutdown>(v)) co_return true;
  if (auto* now = std::get_if<R::UpdateNow>(&v)) {
    out.check_for_update(true, std::move(now->reply));
  } else if (auto* apply = std::get_if<R::UpdateApply>(&v)) {
    // Promotion replaces the installed program: without one the agent would stage a release and
    // then fail to put it in place, so it is refused before anything is downloaded.
    if (auto missing = no_installed_program(env.root, env.settings); apply->reply && missing) {
      apply->reply->send(UpdateOutcome(fail(std::move(*missing))));
      co_return false;
    }
    if (apply->reply) a.commands.update_waiters.push_back(std::move(*apply->reply));
    out.engine_request(ReconcileRequest{ReconcileRequest::StageUpdate{
        std::nullopt, a.device.control_client, env.headless, platform::update::release_sources(env.settings)}});
  } else if (std::holds_alternative<R::Reload>(v)) {
    co_await on_reload(env, a, out);
  } else if (auto* s = std::get_if<R::SetServing>(&v)) {
    co_await on_set_serving(env, a, out, std::move(*s));
  } else if (auto* rm = std::get_if<R::RemoveModel>(&v)) {
    co_await on_remove_model(env, a, out, std::move(*rm));
  } else if (auto* c = std::get_if<R::CancelDeploy>(&v)) {
    BrennixCommand::CancelDeploy cancel;
    cancel.pipeline_id = c->pipeline_id;
    (void)co_await handle_control_command(env, a.command(), out, std::nullopt, BrennixCommand{std::move(cancel)});
    out.status();
  } else if (auto* n = std::get_if<R::CatalogueNames>(&v)) {
    co_await on_catalogue_names(env, a, out, std::move(*n));
  } else if (auto* m = std::get_if<R::SetModelSettings>(&v)) {
    co_await on_model_settings(env, a, out, std::move(*m));
  } else if (std::holds_alternative<R::ConnectChanged>(v)) {
    auto c = analytics();
    reporting::analytics::queue_app_change_analytics(c, {});
    out.update_claude_gateway();
    a.apps.waiting_changes_seen.clear();
    ++a.apps.connect_revision;
    out.status();
  } else if (auto* hold = std::get_if<R::HoldClaudeGateway>(&v)) {
    // A person's connect: the gateway is tried now, whatever a failed start held off, and kept
    // until the connect ends its hold (or the hold lapses).
    a.apps.claude_gateway_hold_until = env.clock->now() + claude_gateway::kConnectHold;
    ++a.apps.claude_gateway_holds;
    a.apps.claude_gateway_not_before.reset();
    out.update_claude_gateway(std::move(hold->reply));
  } else if (std::holds_alternative<R::EndClaudeGatewayHold>(v)) {
    // The connect's record (or its refusal) says from now on whether the gateway listens.
    if (a.apps.claude_gateway_holds > 0 && --a.apps.claude_gateway_holds == 0)
      a.apps.claude_gateway_hold_until.reset();
    out.update_claude_gateway();
  } else if (auto* l = std::get_if<R::LoadModel>(&v)) {
    on_load_model(a, out, *l);
  } else if (std::holds_alternative<R::ListenerChanged>(v)) {
    // The apps follow at once: taken off the serving port when it isn't the agent's.
    out.update_claude_gateway();
    out.update_connected_tools(false);
    out.status();
  } else if (std::holds_alternative<R::GpuMemoryRead>(v)) {
    if (state::desired::has_served_language_model(a.desired)) out.reconcile(a.desired);
  } else if (std::holds_alternative<R::ShowWindow>(v)) {
    a.show_window_tx.send_modify([](std::uint64_t& n) { ++n; });
  } else if (auto* u = std::get_if<R::UpdateCheckResult>(&v)) {
    if (!u->failed) {
      if (u->version) LOG_INFO(kTarget, "update available", {"version", *u->version});
      a.device.update_available = u->version;
    }
    out.status();
  } else if (auto* apps = std::get_if<R::AppListUpdated>(&v)) {
    on_app_list(env, a, out, std::move(*apps));
  } else if (auto* changes = std::get_if<R::AppChanges>(&v)) {
    auto c = analytics();
    reporting::analytics::queue_app_change_analytics(c, std::move(changes->reports));
  } else if (std::holds_alternative<R::SetupOpened>(v)) {
    auto c = analytics();
    reporting::analytics::record_setup_opened(c);
  } else if (auto* path = std::get_if<R::SetupPathSelected>(&v)) {
    auto c = analytics();
    reporting::analytics::record_setup_path_selected(c, path->path);
  } else if (auto* left = std::get_if<R::SetupLeft>(&v)) {
    auto c = analytics();
    reporting::analytics::record_setup_left(c, left->deferred);
  }
  co_return false;
}

}  // namespace vurn_core::daemon
