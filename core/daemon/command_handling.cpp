#include "core/daemon/mod.hpp"
#include "core/daemon/command_handling.hpp"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "core/control/client.hpp"
#include "core/json/write.hpp"
#include "core/foundation/log.hpp"
#include "core/control/onboard/register.hpp"
#include "core/runtime/runtime.hpp"
#include "core/daemon/fold.hpp"
#include "core/transport/mod.hpp"
#include "core/transport/zenoh.hpp"

namespace vurn_core::daemon {

namespace asio = boost::asio;
using command::BrennixCommand;
using runtime::Task;
using state::fold::FollowUp;

namespace {

constexpr const char* kTarget = "vurn_core::daemon";

std::optional<std::string> pipeline_kind_of(const state::desired::DesiredState& desired, const BrennixCommand& command) {
  const auto* pid = command.pipeline_id();
  if (pid == nullptr) return std::nullopt;
  const auto* e = state::desired::desired_pipeline_by_id(desired, *pid);
  if (e == nullptr) return std::nullopt;
  return std::string(state::desired::kind_text(e->pipeline.kind()));
}

bool transports_differ(const state::session::Session& a, const state::session::Session& b) {
  return !(a.transport == b.transport) || !(a.routes == b.routes);
}

}  // namespace

std::string_view change_queue_error_text(ReconcileSend refusal) noexcept {
  return refusal == ReconcileSend::NoPermit ? kTooManyChanges : kWorkerStopped;
}

Task<void> report_command_result(Agent& a, const std::string& cid, std::string_view status, std::string output) {
  auto& waiters = a.commands.waiters;
  if (auto it = waiters.find(cid); it != waiters.end()) {
    auto waiter = std::move(it->second);
    waiters.erase(it);
    if (status == "failed") {
      waiter.send(RemovalOutcome(fail(output)));
    } else {
      waiter.send(RemovalOutcome{});
    }
  }
  if (!transport::zenoh::is_key_id(cid)) {
    LOG_WARN(kTarget, "command result not published: unusable command id", {"cid", cid});
    co_return;
  }
  a.conn().publisher.publish(a.conn().transport,
                             Publication::CommandResult{cid, transport::messages::CommandResult{std::string(status), std::move(output)}});
}

Task<void> queue_engine_work(Agent& a, ReconcileRequest request, std::optional<runtime::Permit> permit,
                             const std::optional<std::string>& cid) {
  ReconcileSend sent = permit ? send_reconcile_request_with_permit(a.reconcile_tx(), std::move(request), std::move(*permit))
                              : send_reconcile_request(a.reconcile_tx(), std::move(request));
  if (sent == ReconcileSend::Queued || !cid) co_return;
  co_await report_command_result(a, *cid, "failed", std::string(change_queue_error_text(sent)));
}

Task<void> report_download_command_result(Agent& a, lifecycle::model_downloads::DeployWaiter entry) {
  entry.cancel.cancel();
  for (const auto& cid : entry.waiting) co_await report_command_result(a, cid, "failed", "deploy cancelled");
}

AgentConfigApplied apply_agent_config(Agent& a, json::Value document) {
  AgentConfigApplied out;
  if (!a.device.session) {
    LOG_WARN(kTarget, "agent config update without a session; ignored");
    return out;
  }
  onboard::expand_identity_templates(document, a.device.session->identity);
  Result<state::session::Session, CoreError> built = fail(CoreError::unsupported_session_schema("none"));
  if (document.is_object()) {
    document.set("identity", state::session::identity_to_document(a.device.session->identity));
    built = state::session::session_from_agent_config(document, runtime::unix_seconds(a.clock.wall_now()));
  }
  if (!built) {
    LOG_WARN(kTarget, "agent config rejected", {"error", built.error()});
    out.failure = fmt::format("agent config rejected: {}", built.error().text());
    return out;
  }
  const bool reconnect = transports_differ(*built, *a.device.session);
  if (auto w = state::session::write_session(*built, a.ctx.root); !w) {
    LOG_ERROR(kTarget, "session save failed", {"error", w.error()});
    out.failure = fmt::format("session save failed: {}", w.error().text());
    return out;
  }
  if (!(built->identity == a.device.session->identity)) {
    a.device.control_client = a.deps.control_client ? a.deps.control_client(built->identity)
                                              : control::build_control_client(a.ex, built->identity);
    a.device.control_client_tx.send_replace(a.device.control_client);
  }
  a.device.session = std::move(*built);
  LOG_INFO(kTarget, "agent config applied", {"reconnect", reconnect});
  out.reconnect = reconnect;
  return out;
}

Task<bool> handle_control_command(Agent& a, std::optional<std::string> cid, BrennixCommand command) {
  const auto began = a.clock.now();
  const std::string description = command::describe_command(command);
  LOG_DEBUG(kTarget, "command", {"cid", cid ? *cid : std::string("-")}, {"cmd", description});
  LOG_INFO(kTarget, fmt::format("command: {}", description));

  std::optional<runtime::Permit> permit;
  if (cid) {
    auto p = a.reconcile_tx().limiter->try_acquire();
    if (!p) {
      co_await report_command_result(a, *cid, "failed", std::string(kTooManyChanges));
      co_return false;
    }
    permit.emplace(std::move(*p));
  }

  if (std::holds_alternative<BrennixCommand::UpdateAgent>(command.value)) {
    ReconcileRequest update{ReconcileRequest::StageUpdate{cid, a.device.control_client, a.ctx.headless}};
    co_await queue_engine_work(a, std::move(update), std::move(permit), cid);
    co_return false;
  }

  const auto kind = pipeline_kind_of(a.desired, command);
  const bool agent_config = std::holds_alternative<BrennixCommand::UpdateAgentConfig>(command.value);
  if (agent_config) {
    // The app changes this process recorded so far go with the consent in force before the document.
    auto consent = a.analytics_context();
    reporting::analytics::queue_app_change_analytics(consent, {});
  }
  // The save waits on the blocking pool, not on this worker, whose connections keep being served.
  auto persist = [&a, &command, root = a.ctx.root] { return state::fold::persist_daemon_state(a.desired, command, root); };
  auto persisted = co_await runtime::spawn_blocking(std::move(persist));
  if (!persisted) {
    if (cid) co_await report_command_result(a, *cid, "failed", persisted.error());
    co_return false;
  }
  a.desired = std::move(persisted->first);
  state::fold::CommandOutcome outcome = std::move(persisted->second);

  co_await a.refresh_routing_policy(agent_config);
  if (agent_config && !outcome.failure) {
    auto consent = a.analytics_context();
    reporting::analytics::record_routing_configuration_applied(consent, a.clock.now() - began);
  }
  for (const auto& [pid, status] : outcome.model_statuses) {
    if (!transport::zenoh::is_key_id(pid)) {
      LOG_DEBUG(kTarget, "model status not published: unusable model id", {"model", pid});
      continue;
    }
    a.conn().publisher.publish(a.conn().transport, Publication::ModelStatus{pid, status});
  }
  bool reconnect = false;
  if (outcome.agent_config) {
    auto applied = apply_agent_config(a, std::move(*outcome.agent_config));
    reconnect = applied.reconnect;
    // The session was not taken: the command did not do all it was asked.
    if (applied.failure && !outcome.failure) outcome.failure = std::move(applied.failure);
  }

  if (!outcome.follow_up) {
    if (cid) {
      if (outcome.failure) {
        co_await report_command_result(a, *cid, "failed", *outcome.failure);
      } else {
        co_await report_command_result(a, *cid, "completed", outcome.output);
      }
    }
    co_return reconnect;
  }

  auto& follow = outcome.follow_up->value;
  if (auto* d = std::get_if<FollowUp::StartDownload>(&follow)) {
    if (const auto* entry = state::desired::desired_pipeline_by_id(a.desired, d->pipeline_id)) {
      const std::string model = entry->pipeline.model_name();
      // A download of another model for the pipeline is replaced: its waiting commands move to
      // the new one and get its outcome.
      lifecycle::model_downloads::download_model_files(a.models.downloads, a.device.control_client, d->pipeline_id, model, cid);
    }
  } else if (std::holds_alternative<FollowUp::Reconcile>(follow)) {
    std::optional<std::string> start;
    if (const auto* s = std::get_if<BrennixCommand::StartInference>(&command.value)) start = s->pipeline_id;
    ReconcileRequest r{ReconcileRequest::Reconcile{a.desired, ReconcileContext{outcome.output, cid, start}, kind}};
    co_await queue_engine_work(a, std::move(r), std::move(permit), cid);
  } else if (auto* c = std::get_if<FollowUp::CancelDownload>(&follow)) {
    if (auto it = a.models.downloads.deploy_waiters.find(c->pipeline_id); it != a.models.downloads.deploy_waiters.end()) {
      lifecycle::model_downloads::DeployWaiter w = std::move(it->second);
      a.models.downloads.deploy_waiters.erase(it);
      co_await report_download_command_result(a, std::move(w));
    }
    if (cid) co_await report_command_result(a, *cid, "completed", outcome.output);
  } else if (auto* u = std::get_if<FollowUp::Uninstall>(&follow)) {
    if (auto it = a.models.downloads.deploy_waiters.find(u->pipeline_id); it != a.models.downloads.deploy_waiters.end()) {
      lifecycle::model_downloads::DeployWaiter w = std::move(it->second);
      a.models.downloads.deploy_waiters.erase(it);
      co_await report_download_command_result(a, std::move(w));
    }
    ReconcileRequest r{ReconcileRequest::Uninstall{
        a.desired, ReportContext{outcome.output, u->pipeline_id, u->model_file, cid}, kind}};
    co_await queue_engine_work(a, std::move(r), std::move(permit), cid);
  }
  co_return reconnect;
}

// ---- the inbox ----------------------------------------------------------------------------------

namespace {

std::string member_names(const json::Value& v) {
  std::string out;
  if (!v.is_object()) return out;
  for (const auto& m : v.members()) {
    if (!out.empty()) out += ",";
    out += m.name.as_string();
  }
  return out;
}

}  // namespace

Task<void> handle_inbox_sample(Agent& a, transport::Sample sample) {
  auto parsed_value = json::parse(sample.payload);
  if (!parsed_value) {
    LOG_WARN(kTarget, "command stream error", {"error", parsed_value.error().text()});
    a.publish_status();
    co_return;
  }
  json::Value value = json::plain(*parsed_value);
  if (a.device.session) onboard::expand_identity_templates(value, a.device.session->identity, "/agent_config");
  auto parsed = command::parse_control_command(value);
  if (!parsed.command) {
    const json::Value* type = value.is_object() ? value.find("type") : nullptr;
    const json::Value* config = value.is_object() ? value.find("config") : nullptr;
    LOG_WARN(kTarget, "invalid command", {"error", parsed.command.error()}, {"cid", parsed.id ? *parsed.id : std::string("-")},
             {"kind", type && type->is_string() ? std::string(type->as_string()) : std::string("-")},
             {"fields", member_names(value)}, {"config_fields", config ? member_names(*config) : std::string()});
    if (parsed.id) co_await report_command_result(a, *parsed.id, "failed", "Invalid command payload");
    a.publish_status();
    co_return;
  }
  const bool reconnect = co_await handle_control_command(a, parsed.id, std::move(*parsed.command));
  if (reconnect) {
    a.conn().retry_delay = connection::kFirstRetryDelay;
    co_await connection::replace_control_connection(a.conn(), a.device.session, a.desired, a.models, a.reconcile_tx());
  }
  a.publish_status();
}

}  // namespace vurn_core::daemon
