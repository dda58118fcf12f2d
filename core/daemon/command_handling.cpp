#include "core/daemon/command_handling.hpp"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "core/control/onboard/register.hpp"
#include "core/daemon/fold.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/json/parse.hpp"
#include "core/platform/update.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/context.hpp"
#include "core/status/records.hpp"
#include "core/telemetry/analytics.hpp"
#include "core/transport/publish.hpp"
#include "core/transport/zenoh.hpp"

namespace vurn_core::daemon {

namespace asio = boost::asio;
using command::BrennixCommand;
using runtime::Task;
using fold::FollowUp;

namespace {

constexpr const char* kTarget = "vurn_core::daemon";

std::optional<std::string> pipeline_kind_of(const state::desired::DesiredState& desired, const BrennixCommand& command) {
  const auto* pid = command.pipeline_id();
  if (pid == nullptr) return std::nullopt;
  const auto* e = state::desired::desired_pipeline_by_id(desired, *pid);
  if (e == nullptr) return std::nullopt;
  return std::string(state::desired::kind_text(e->pipeline.kind()));
}

// Whether a deploy replaces the model of a language model that serves (or was being replaced by
// an earlier deploy), with one that is to serve under a name as well: it isn't served until the new
// file is in.
bool deploy_replaces_served(const state::desired::DesiredState& desired,
                            const lifecycle::model_downloads::Downloads& downloads,
                            const BrennixCommand& command) {
  const auto* deploy = std::get_if<BrennixCommand::Deploy>(&command.value);
  if (deploy == nullptr || deploy->config.kind() != state::desired::PipelineKind::LanguageModel ||
      !deploy->config.has_serving()) {
    return false;
  }
  const auto* e = state::desired::desired_pipeline_by_id(desired, deploy->pipeline_id);
  if (e == nullptr || e->pipeline.kind() != state::desired::PipelineKind::LanguageModel) return false;
  return state::desired::pipeline_is_served(desired, *e) || downloads.replacing.contains(deploy->pipeline_id);
}

bool transports_differ(const state::session::Session& a, const state::session::Session& b) {
  return !(a.transport == b.transport) || !(a.routes == b.routes);
}

}  // namespace

std::string_view change_queue_error_text(ReconcileSend refusal) noexcept {
  return refusal == ReconcileSend::NoPermit ? kTooManyChanges : kWorkerStopped;
}

reporting::analytics::AnalyticsContext analytics_context(const HandlerEnv& env, const CommandRecords& r) {
  reporting::analytics::AnalyticsContext ctx;
  ctx.root = env.root;
  ctx.clock = env.clock;
  ctx.analytics = &r.inputs.analytics;
  ctx.attempt = &r.inputs.setup_attempt;
  ctx.desired = &r.desired;
  if (r.device.session) ctx.device_id = r.device.session->identity.device_id;
  ctx.device_unknown = r.device.unknown;
  ctx.suppressed = env.headless;
  ctx.buffer = r.inputs.analytics_buffer.get();
  ctx.change_log = env.change_log;
  ctx.finish_setup_attempt = [&env, r](bool peer_healthy) { return finish_setup_attempt(env, r, peer_healthy); };
  return ctx;
}

bool finish_setup_attempt(const HandlerEnv& env, const CommandRecords& r, bool peer_healthy) {
  const auto effective = effective_desired_state(r.desired, r.device);
  std::shared_ptr<const policy::RouteKeys> keys;
  if (r.serving.serve) keys = r.serving.serve->placement.route_keys->load();
  const control::credential_holder::PeerCredentialsPtr credentials =
      r.serving.credential_rx.state() ? r.serving.credential_rx.borrow() : nullptr;
  telemetry::analytics::ReadinessInputs in;
  in.attempt = &r.inputs.setup_attempt;
  in.analytics = &r.inputs.analytics;
  in.desired = &*effective;
  in.has_device_id = r.device.session.has_value();
  in.device_unknown = r.device.unknown;
  in.headless = env.headless;
  in.model_ready = [&models = r.models](std::string_view pipeline_id) {
    auto it = models.runtime.load_states.find(std::string(pipeline_id));
    return it != models.runtime.load_states.end() &&
           (it->second.state == status::ModelState::Loaded || it->second.state == status::ModelState::Idle);
  };
  in.membership_credential_held = credentials && credentials->credential.has_value();
  in.route_keys = keys.get();
  in.clock = env.clock;
  return telemetry::analytics::finish_setup_attempt(in, env.root, peer_healthy);
}

void refresh_routing(const HandlerEnv& env, const CommandRecords& records, Outbox& out, bool reinstall,
                     std::optional<runtime::Instant> applied_since) {
  out.refresh_routing(reinstall, applied_since);
  auto consent = analytics_context(env, records);
  reporting::analytics::apply_analytics_consent(consent);
}

void cancel_deploy_waiter(lifecycle::model_downloads::DeployWaiter entry, Outbox& out) {
  entry.cancel.cancel();
  for (const auto& cid : entry.waiting) out.command_result(cid, "failed", "deploy cancelled");
}

AgentConfigApplied apply_agent_config(const HandlerEnv& env, Device& device, json::Value document) {
  AgentConfigApplied out;
  if (!device.session) {
    LOG_WARN(kTarget, "agent config update without a session; ignored");
    return out;
  }
  control::onboard::expand_identity_templates(document, device.session->identity);
  Result<state::session::Session, CoreError> built = fail(CoreError::unsupported_session_schema("none"));
  if (document.is_object()) {
    document.set("identity", state::session::identity_to_document(device.session->identity));
    built = state::session::session_from_agent_config(document, runtime::unix_seconds(env.clock->wall_now()));
  }
  if (!built) {
    LOG_WARN(kTarget, "agent config rejected", {"error", built.error()});
    out.failure = fmt::format("agent config rejected: {}", built.error().text());
    return out;
  }
  const bool reconnect = transports_differ(*built, *device.session);
  if (auto w = state::session::write_session(*built, env.root); !w) {
    LOG_ERROR(kTarget, "session save failed", {"error", w.error()});
    out.failure = fmt::format("session save failed: {}", w.error().text());
    return out;
  }
  if (!(built->identity == device.session->identity)) {
    device.control_client = env.make_client(built->identity);
    device.control_client_tx.send_replace(device.control_client);
  }
  device.session = std::move(*built);
  LOG_INFO(kTarget, "agent config applied", {"reconnect", reconnect});
  out.reconnect = reconnect;
  return out;
}

Task<bool> handle_control_command(const HandlerEnv& env, CommandRecords r, Outbox& out, std::optional<std::string> cid,
                                  BrennixCommand command) {
  const auto began = env.clock->now();
  const std::string description = command::describe_command(command);
  LOG_DEBUG(kTarget, "command", {"cid", cid ? *cid : std::string("-")}, {"cmd", description});
  LOG_INFO(kTarget, fmt::format("command: {}", description));

  std::optional<runtime::Permit> permit;
  if (cid) {
    auto p = env.change_permits->try_acquire();
    if (!p) {
      out.command_result(*cid, "failed", std::string(kTooManyChanges));
      co_return false;
    }
    permit.emplace(std::move(*p));
  }

  if (std::holds_alternative<BrennixCommand::UpdateAgent>(command.value)) {
    ReconcileRequest update{ReconcileRequest::StageUpdate{cid, r.device.control_client, env.headless,
                                                          platform::update::release_sources(env.settings)}};
    out.engine_work(std::move(update), std::move(permit), cid);
    co_return false;
  }

  const auto kind = pipeline_kind_of(r.desired, command);
  const bool agent_config = std::holds_alternative<BrennixCommand::UpdateAgentConfig>(command.value);
  if (agent_config) {
    // The app changes this process recorded so far go with the consent in force before the document.
    auto consent = analytics_context(env, r);
    reporting::analytics::queue_app_change_analytics(consent, {});
  }
  const bool replaces_served = deploy_replaces_served(r.desired, r.models.downloads, command);
  // The save waits on the blocking pool, not on this worker, whose connections keep being served.
  auto persist = [&desired = r.desired, &command, root = env.root, ports = serving_ports(env.settings)] {
    return fold::fold_and_save_desired_state(desired, command, root, ports);
  };
  auto persisted = co_await runtime::spawn_blocking(std::move(persist));
  if (!persisted) {
    if (cid) out.command_result(*cid, "failed", persisted.error().text());
    co_return false;
  }
  r.desired = std::move(persisted->first);
  fold::CommandOutcome outcome = std::move(persisted->second);

  // An applied routing configuration is recorded once routing has taken it.
  std::optional<runtime::Instant> applied_since;
  if (agent_config && !outcome.failure) applied_since = began;
  refresh_routing(env, r, out, agent_config, applied_since);
  for (const auto& [pid, status] : outcome.model_statuses) {
    if (!transport::zenoh::is_key_id(pid)) {
      LOG_DEBUG(kTarget, "model status not published: unusable model id", {"model", pid});
      continue;
    }
    out.model_status(pid, status);
  }
  bool reconnect = false;
  if (outcome.agent_config) {
    auto applied = apply_agent_config(env, r.device, std::move(*outcome.agent_config));
    reconnect = applied.reconnect;
    // The session was not taken: the command did not do all it was asked.
    if (applied.failure && !outcome.failure) outcome.failure = std::move(applied.failure);
  }

  if (!outcome.follow_up) {
    if (cid) {
      if (outcome.failure) {
        out.command_result(*cid, "failed", *outcome.failure);
      } else {
        out.command_result(*cid, "completed", outcome.output);
      }
    }
    co_return reconnect;
  }

  auto& follow = outcome.follow_up->value;
  auto& waiters = r.models.downloads.deploy_waiters;
  if (auto* d = std::get_if<FollowUp::StartDownload>(&follow)) {
    if (replaces_served) {
      r.models.downloads.replacing.insert(d->pipeline_id);
    } else {
      r.models.downloads.replacing.erase(d->pipeline_id);
    }
    if (const auto* entry = state::desired::desired_pipeline_by_id(r.desired, d->pipeline_id)) {
      const std::string model = entry->pipeline.model_name();
      // A download of another model for the pipeline is replaced: its waiting commands move to
      // the new one and get its outcome.
      lifecycle::model_downloads::download_model_files(r.models.downloads, r.device.control_client, d->pipeline_id,
                                                       model, cid);
    }
  } else if (std::holds_alternative<FollowUp::Reconcile>(follow)) {
    std::optional<std::string> start;
    if (const auto* s = std::get_if<BrennixCommand::StartInference>(&command.value)) start = s->pipeline_id;
    ReconcileRequest request{ReconcileRequest::Reconcile{r.desired, ReconcileContext{outcome.output, cid, start}, kind}};
    out.engine_work(std::move(request), std::move(permit), cid);
  } else if (auto* c = std::get_if<FollowUp::CancelDownload>(&follow)) {
    if (auto it = waiters.find(c->pipeline_id); it != waiters.end()) {
      lifecycle::model_downloads::DeployWaiter w = std::move(it->second);
      waiters.erase(it);
      cancel_deploy_waiter(std::move(w), out);
    }
    if (cid) out.command_result(*cid, "completed", outcome.output);
  } else if (auto* u = std::get_if<FollowUp::Uninstall>(&follow)) {
    if (auto it = waiters.find(u->pipeline_id); it != waiters.end()) {
      lifecycle::model_downloads::DeployWaiter w = std::move(it->second);
      waiters.erase(it);
      cancel_deploy_waiter(std::move(w), out);
    }
    ReconcileRequest request{ReconcileRequest::Uninstall{
        r.desired, ReportContext{outcome.output, u->pipeline_id, u->model_file, cid}, kind}};
    out.engine_work(std::move(request), std::move(permit), cid);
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

Task<void> handle_inbox_sample(const HandlerEnv& env, CommandRecords r, Outbox& out, transport::Sample sample) {
  auto parsed_value = json::parse(sample.payload);
  if (!parsed_value) {
    LOG_WARN(kTarget, "command stream error", {"error", parsed_value.error().text()});
    out.status();
    co_return;
  }
  json::Value value = json::plain(*parsed_value);
  if (r.device.session) control::onboard::expand_identity_templates(value, r.device.session->identity, "/agent_config");
  auto parsed = command::parse_control_command(value, env.settings);
  if (!parsed.command) {
    const json::Value* type = value.is_object() ? value.find("type") : nullptr;
    const json::Value* config = value.is_object() ? value.find("config") : nullptr;
    LOG_WARN(kTarget, "invalid command", {"error", parsed.command.error()}, {"cid", parsed.id ? *parsed.id : std::string("-")},
             {"kind", type && type->is_string() ? std::string(type->as_string()) : std::string("-")},
             {"fields", member_names(value)}, {"config_fields", config ? member_names(*config) : std::string()});
    if (parsed.id) out.command_result(*parsed.id, "failed", "Invalid command payload");
    out.status();
    co_return;
  }
  const bool reconnect = co_await handle_control_command(env, r, out, parsed.id, std::move(*parsed.command));
  if (reconnect) out.replace_connection();
  out.status();
}

// ---- the end of an update's staging ----------------------------------------------------------------

bool handle_update_staged(const HandlerEnv& env, Device& device, Outbox& out, JobEvent::UpdateStaged staged) {
  std::string status = "completed", output;
  bool staged_ok = false;
  if (auto* f = std::get_if<JobEvent::UpdateStaged::Failed>(&staged.result)) {
    LOG_WARN(kTarget, "update staging failed", {"error", f->error});
    status = "failed";
    output = f->error;
  } else if (std::holds_alternative<JobEvent::UpdateStaged::NothingNewer>(staged.result)) {
    output = "already up to date";
    device.update_available.reset();
  } else {
    output = fmt::format("update to {} staged; restarting to apply", std::get<JobEvent::UpdateStaged::Staged>(staged.result).version);
    staged_ok = true;
  }
  if (staged.cid) out.command_result(*staged.cid, status, output);
  if (staged_ok) {
    LOG_INFO(kTarget, "update staged; restarting to apply");
    return true;
  }
  if (!staged.cid) {
    std::error_code ec;
    std::filesystem::remove(open_preferences_marker_path(env.root), ec);
  }
  out.status();
  return false;
}

}  // namespace vurn_core::daemon
