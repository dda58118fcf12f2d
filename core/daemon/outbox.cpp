// The loop's end of a handler's outbox.

#include <utility>
#include <variant>

#include "core/daemon/agent.hpp"
#include "core/daemon/command_handling.hpp"
#include "core/daemon/run_daemon.hpp"
#include "core/daemon/serving_view.hpp"
#include "core/daemon/update_outcome.hpp"
#include "core/foundation/log.hpp"
#include "core/lifecycle/reconciler.hpp"
#include "core/platform/update.hpp"
#include "core/runtime/runtime.hpp"
#include "core/transport/zenoh.hpp"

namespace vurn_core::daemon {

namespace {

constexpr const char* kTarget = "vurn_core::daemon";

boost::asio::awaitable<void> run_update_check(ControlClientPtr client, std::optional<std::string> check_url,
                                              RequestSender tx, bool report_always,
                                              std::optional<runtime::OneshotSender<UpdateOutcome>> reply) {
  // A check someone asked for is shown in the status's recent problems; the timer's only at DEBUG.
  auto failed = [&](const CoreError& e) -> boost::asio::awaitable<void> {
    if (report_always) {
      LOG_WARN(kTarget, "update check failed", {"error", e});
      co_await tx.send(AgentRequest{AgentRequest::UpdateCheckResult{std::nullopt, true}});
    } else {
      LOG_DEBUG(kTarget, "update check failed", {"error", e});
    }
    if (reply) reply->send(UpdateOutcome(fail(update_check_failure(e.text()))));
  };
  auto latest = co_await platform::update::fetch_latest_version(*client, std::move(check_url));
  if (!latest) {
    co_await failed(latest.error());
    co_return;
  }
  // The status shows the version as staging would stage it.
  std::optional<std::string> version;
  if (*latest) {
    auto usable = platform::update::usable_version(**latest);
    if (!usable) {
      co_await failed(usable.error());
      co_return;
    }
    version = std::move(*usable);
  }
  if (reply) reply->send(UpdateOutcome(version));
  if (!version && !report_always) co_return;
  co_await tx.send(AgentRequest{AgentRequest::UpdateCheckResult{std::move(version), false}});
}

}  // namespace

void spawn_update_check(Agent& a, bool report_always, std::optional<runtime::OneshotSender<UpdateOutcome>> reply) {
  if (!a.device.control_client) {
    if (reply)
      reply->send(UpdateOutcome(fail(CoreError::other(std::string(lifecycle::reconciler::kUpdatesUnavailable)))));
    return;
  }
  runtime::spawn_detached(a.ex, run_update_check(a.device.control_client, a.ctx.settings.version_check_url,
                                                 a.ctx.request_tx, report_always, std::move(reply)));
}

boost::asio::awaitable<void> report_command_result(Agent& a, const std::string& cid, std::string_view status,
                                                   std::string output) {
  auto& waiters = a.commands.waiters;
  if (auto it = waiters.find(cid); it != waiters.end()) {
    auto waiter = std::move(it->second);
    waiters.erase(it);
    // Whoever asked reads the status next: it has to show the removal before the answer goes.
    a.publish_status();
    if (status == "failed") {
      waiter.send(RemovalOutcome(fail(CoreError::other(std::move(output)))));
    } else {
      waiter.send(RemovalOutcome{});
    }
  }
  if (!transport::zenoh::is_key_id(cid)) {
    LOG_WARN(kTarget, "command result not published: unusable command id", {"cid", cid});
    co_return;
  }
  a.conn().publisher.publish(a.conn().transport, Publication::CommandResult{
                                                     cid, transport::messages::CommandResult{std::string(status), std::move(output)}});
}

void publish_analytics_batches(Agent& a, std::vector<telemetry::analytics::BatchToSend> batches) {
  auto& conn = a.conn();
  for (auto& batch : batches) {
    const std::uint64_t id = batch.id;
    if (!conn.publisher.publish(conn.transport, Publication::Analytics{std::move(batch)})) {
      apply_batch_report(a, telemetry::analytics::BatchNotSent{id});
      break;
    }
  }
  (void)conn.publisher.publish(conn.transport, Publication::AnalyticsEnd{});
}

void apply_batch_report(Agent& a, const telemetry::analytics::BatchReport& report) {
  auto ctx = a.analytics_context();
  reporting::analytics::apply_batch_report(ctx, report);
}

void take_batch_reports(Agent& a) {
  auto ctx = a.analytics_context();
  bool unsaved = false;  // a batch taken since the last end of a round, which saves
  while (auto report = a.conn().publisher.batch_reports().try_recv()) {
    reporting::analytics::apply_batch_report(ctx, *report);
    if (std::holds_alternative<telemetry::analytics::BatchTaken>(*report)) unsaved = true;
    if (std::holds_alternative<telemetry::analytics::BatchesEnd>(*report)) unsaved = false;
  }
  if (unsaved) telemetry::analytics::persist_analytics_state(*ctx.analytics, ctx.root);
}

boost::asio::awaitable<void> send_outbox(Agent& a, lifecycle::Outbox out) {
  using lifecycle::Outbox;
  // What the handler changed reaches what derives from it before anyone is told of it.
  co_await a.follow_state();
  for (auto& message : out.messages) {
    if (auto* result = std::get_if<Outbox::CommandResult>(&message)) {
      co_await report_command_result(a, result->cid, result->status, std::move(result->output));
    } else if (auto* status = std::get_if<Outbox::ModelStatus>(&message)) {
      // Model ids are free text; one that cannot stand in a key is not published.
      if (!transport::zenoh::is_key_id(status->model_id)) continue;
      a.conn().publisher.publish(a.conn().transport,
                                 Publication::ModelStatus{std::move(status->model_id), std::move(status->status)});
    } else if (auto* progress = std::get_if<Outbox::DeployProgress>(&message)) {
      if (!transport::zenoh::is_key_id(progress->pipeline_id)) continue;
      a.conn().publisher.publish(a.conn().transport, Publication::DeployProgress{std::move(progress->pipeline_id),
                                                                                 std::move(progress->progress)});
    } else if (auto* result = std::get_if<Outbox::ModelResult>(&message)) {
      a.conn().publisher.publish(a.conn().transport,
                                 Publication::ModelResult{std::move(result->key), std::move(result->result)});
    }
  }
  for (auto& request : out.requests) (void)send_reconcile_request(a.reconcile_tx(), std::move(request));
  if (out.reconcile) a.request_reconcile();
  if (out.routing) co_await a.follow_state();
  if (out.serving) refresh_serving_state(a.serving, a.watches, a.desired, a.models, a.catalogue, a.device);
  if (out.load_states) {
    lifecycle::Outbox states;
    lifecycle::refresh_model_load_states(a.models, a.desired, a.conn().has_session(), a.clock.wall_now(), states,
                                         false);
    co_await send_outbox(a, std::move(states));
  }
  if (out.status) a.publish_status();
  if (out.gpu_memory_reread) {
    spawn_gpu_memory_reread(a.ex, a.ctx.root, a.serving.engines->gpu_probe(), a.ctx.request_tx);
  }
}

boost::asio::awaitable<void> send_outbox(Agent& a, Outbox out) {
  co_await a.follow_state();
  for (auto& step : out.steps) {
    if (auto* batch = std::get_if<lifecycle::Outbox>(&step)) {
      co_await send_outbox(a, std::move(*batch));
    } else if (auto* routing = std::get_if<Outbox::RefreshRouting>(&step)) {
      if (routing->reinstall) {
        co_await a.refresh_routing_policy(true);
      } else {
        co_await a.follow_state();
      }
      if (routing->applied_since) {
        auto consent = a.analytics_context();
        reporting::analytics::record_routing_configuration_applied(consent, a.clock.now() - *routing->applied_since);
      }
    } else if (auto* work = std::get_if<Outbox::EngineWork>(&step)) {
      const ReconcileSend sent =
          work->permit ? send_reconcile_request_with_permit(a.reconcile_tx(), std::move(work->request), std::move(*work->permit))
                       : send_reconcile_request(a.reconcile_tx(), std::move(work->request));
      if (sent != ReconcileSend::Queued && work->cid) {
        co_await report_command_result(a, *work->cid, "failed", std::string(change_queue_error_text(sent)));
      }
    } else if (auto* replace = std::get_if<Outbox::ReplaceConnection>(&step)) {
      a.conn().retry_delay = connection::kFirstRetryDelay;
      co_await connection::replace_control_connection(a.conn(), a.device.session, a.desired, a.models, a.reconcile_tx());
      if (replace->restart_update_checks && a.conn().has_session()) {
        a.update_check_tick = runtime::Interval(a.clock, kUpdateCheckPeriod, runtime::MissedTick::Delay);
      }
    } else if (auto* gateway = std::get_if<Outbox::UpdateClaudeGateway>(&step)) {
      co_await update_claude_gateway(a);
      if (gateway->reply) gateway->reply->send(claude_gateway_hold(a));
    } else if (auto* check = std::get_if<Outbox::CheckForUpdate>(&step)) {
      spawn_update_check(a, check->report_always, std::move(check->reply));
    } else if (auto* analytics = std::get_if<Outbox::PublishAnalytics>(&step)) {
      publish_analytics_batches(a, std::move(analytics->batches));
    } else if (auto* metrics = std::get_if<Outbox::PublishMetrics>(&step)) {
      a.conn().publisher.publish(a.conn().transport, Publication::Metrics{std::move(metrics->sample)});
    } else if (auto* tools = std::get_if<Outbox::UpdateConnectedTools>(&step)) {
      maybe_start_tools_update(upkeep_env(a), a.apps, tools->engine_ready);
    }
  }
}

}  // namespace vurn_core::daemon
