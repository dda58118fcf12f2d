#include "app/src/ui/commands/apps.hpp"

#include <string_view>

#include <fmt/core.h>

#include "core/connect/apps.hpp"
#include "core/connect/connect_folder.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/descriptors.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/ports.hpp"
#include "core/connect/records.hpp"
#include "core/connect/stores.hpp"
#include "core/connect/user_apps.hpp"
#include "core/daemon/other_agents.hpp"
#include "core/facts/facts.hpp"
#include "core/facts/settings.hpp"
#include "core/foundation/log.hpp"
#include "core/json/write.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"
#include "core/status/app_serving.hpp"

namespace tessaryn::ui::commands {

namespace asio = boost::asio;
namespace cn = vurn_core::connect;
namespace fs = std::filesystem;
namespace json = vurn_core::json;
using asio::awaitable;
using vurn_core::CoreError;
using vurn_core::daemon::AgentRequest;
using vurn_core::status::StatusSnapshot;

namespace {

bool known_app(std::string_view id) { return cn::descriptor_for_app(id) != nullptr; }

std::string unknown_app_text(std::string_view id) { return fmt::format("unknown app {}", id); }

class ConnectEngine final : public AppsEngine {
 public:
  ConnectEngine(fs::path root, vurn_core::UserDirs dirs, vurn_core::runtime::Clock& clock,
                const vurn_core::facts::Settings& settings)
      : root_(std::move(root)),
        dir_(cn::connect_state_dir(root_)),
        dirs_(std::move(dirs)),
        clock_(clock),
        state_(clock),
        serve_port_(settings.serve_port),
        gateway_port_(settings.claude_gateway_port) {}

  vurn_core::Result<std::vector<cn::AppRow>, CoreError> tools(const StatusSnapshot& snapshot) override {
    // What a killed command left half-written is settled before the rows are read from the records.
    (void)cn::settle_cut_short_changes(dir_, clock_);
    const cn::UserApps apps(setup(cn::local_api_base(snapshot.serve_port)), clock_, state_);
    return cn::list_tools(apps.registry, root_, state_.used, snapshot);
  }

  cn::ChangeResult connect(const std::string& id, const std::optional<std::string>& model,
                           const StatusSnapshot& snapshot, const std::string& api_base) override {
    const cn::UserApps apps(setup(api_base), clock_, state_);
    const cn::Integration* app = apps.registry.find(id);
    if (!app) return vurn_core::fail(CoreError::other(unknown_app_text(id)));
    if (auto ready = app->preflight(); !ready) return vurn_core::fail(std::move(ready).error());
    // An app is pointed only at a port the agent holds itself (the gateway's looked at now).
    if (auto why = vurn_core::status::why_apps_miss_the_agent(cn::app_ports_now(snapshot, gateway_port_),
                                                              app->descriptor().needs_claude_gateway)) {
      return vurn_core::fail(CoreError::app_change("no_model_served", std::move(*why)));
    }
    const auto targets = cn::read_app_connections(root_, snapshot);
    const auto action = cn::connect_action(dir_, id, model.has_value());
    const cn::ConnectOptions options{model, std::nullopt, std::nullopt};
    return cn::run_app_change({}, dir_, state_.changes, id, action, cn::ChangeOrigin::Desktop,
                              [&](const cn::JobContext& job) {
                                return cn::connect_app(job, *app, dir_, state_.used, targets, options);
                              });
  }

  cn::ChangeResult disconnect(const std::string& id) override {
    const cn::UserApps apps(setup(offline_api()), clock_, state_);
    const cn::Integration* app = apps.registry.find(id);
    if (!app) return vurn_core::fail(CoreError::other(unknown_app_text(id)));
    return cn::run_app_change({}, dir_, state_.changes, id, cn::ChangeAction::Disconnect,
                              cn::ChangeOrigin::Desktop, [&](const cn::JobContext& job) -> cn::ChangeResult {
                                auto off = cn::keep_paused_app_off(job, *app, dir_, false);
                                if (!off) return vurn_core::fail(std::move(off).error());
                                if (*off) {
                                  LOG_INFO(kTarget, "app stays off when a model serves again", {"app", id});
                                  return std::move(**off);
                                }
                                return cn::run_disconnect(job, *app, dir_, state_.used, std::nullopt, false);
                              });
  }

  vurn_core::Result<bool, CoreError> cancel_pending(const std::string& id) override {
    return cn::cancel_pending_change({}, dir_, state_.changes, id);
  }

  vurn_core::Result<void, CoreError> invitations_on(const std::string& id) override {
    return cn::clear_invitation(dir_, id);
  }

 private:
  // The local API an agent serves on when no snapshot names its port.
  std::string offline_api() const { return cn::local_api_base(serve_port_); }

  cn::AppsSetup setup(std::string api_base) const {
    cn::AppsSetup s;
    s.dirs = dirs_;
    s.api_base = std::move(api_base);
    s.gateway_port = gateway_port_;
    s.gateway_not_held = [port = gateway_port_] { return cn::gateway_port_not_held(port); };
    s.connect_dir = dir_;
    s.other_agents = vurn_core::daemon::other_agents_here(dirs_, clock_);
    return s;
  }

  fs::path root_;
  fs::path dir_;
  vurn_core::UserDirs dirs_;
  vurn_core::runtime::Clock& clock_;
  // The connection engine's state for the shell's changes.
  cn::EngineState state_;
  std::uint16_t serve_port_;
  std::uint16_t gateway_port_;
};

}  // namespace

std::shared_ptr<AppsEngine> connect_engine(fs::path root, vurn_core::UserDirs dirs,
                                           vurn_core::runtime::Clock& clock,
                                           const vurn_core::facts::Settings& settings) {
  return std::make_shared<ConnectEngine>(std::move(root), std::move(dirs), clock, settings);
}

json::Value change_reply_json(const cn::ChangeReport& report) {
  std::vector<std::string> notes = report.notes;
  notes.insert(notes.end(), report.warnings.begin(), report.warnings.end());
  json::Value out;
  json::Writer(out).begin_object().member("info", report.later_lines).member("notes", notes).end_object();
  return out;
}

awaitable<Answer> tools(CommandEnv& env, const Args&) {
  const StatusSnapshot snapshot = get_ui_status(env.ui);
  auto engine = env.apps;
  auto job = [engine, &snapshot] { return engine->tools(snapshot); };
  auto rows = co_await vurn_core::runtime::spawn_blocking(std::move(job));
  if (!rows) co_return fail_with(rows.error().text());
  json::Value out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& row : *rows) w.value(cn::app_row_json(row));
  w.end_array();
  co_return out;
}

awaitable<bool> hold_claude_gateway_for(CommandEnv& env, const std::string& id) {
  const cn::AppDescriptor* app = cn::descriptor_for_app(id);
  if (!app || !app->needs_claude_gateway) co_return false;
  auto [reply_tx, reply_rx] = vurn_core::runtime::oneshot<vurn_core::daemon::GatewayHold>();
  if (!co_await request_agent(env.ui.requests, AgentRequest{AgentRequest::HoldClaudeGateway{std::move(reply_tx)}}))
    co_return false;
  (void)co_await vurn_core::runtime::timeout(env.clock, std::chrono::seconds(5), reply_rx.recv());
  co_return true;
}

awaitable<void> end_claude_gateway_hold(CommandEnv& env, bool held) {
  if (held) (void)co_await request_agent(env.ui.requests, AgentRequest{AgentRequest::EndClaudeGatewayHold{}});
}

awaitable<Answer> connect_tool(CommandEnv& env, const Args& args) {
  const std::string id = args.text(0);
  const std::optional<std::string> model = args.optional_text(1);
  vurn_core::Result<cn::ChangeReport, std::string> outcome{cn::ChangeReport{}};
  if (!known_app(id)) {
    outcome = vurn_core::fail(unknown_app_text(id));
  } else {
    const bool held = co_await hold_claude_gateway_for(env, id);
    const StatusSnapshot snapshot = get_ui_status(env.ui);
    const std::string api_base = cn::local_api_base(snapshot.serve_port);
    auto engine = env.apps;
    auto job = [engine, &id, &model, &snapshot, &api_base]() -> vurn_core::Result<cn::ChangeReport, std::string> {
      try {
        auto report = engine->connect(id, model, snapshot, api_base);
        if (!report) return vurn_core::fail(report.error().text());
        return std::move(*report);
      } catch (const std::exception& e) {
        return vurn_core::fail(std::string(e.what()));
      }
    };
    outcome = co_await vurn_core::runtime::spawn_blocking(std::move(job));
    co_await end_claude_gateway_hold(env, held);
  }
  if (outcome) {
    LOG_INFO(kTarget, "app connected", {"app", id});
  } else {
    LOG_WARN(kTarget, "app not connected", {"app", id}, {"error", outcome.error()});
  }
  (void)co_await request_agent(env.ui.requests, AgentRequest{AgentRequest::ConnectChanged{}});
  if (!outcome) co_return fail_with(std::move(outcome).error());
  co_return change_reply_json(*outcome);
}

awaitable<Answer> disconnect_tool(CommandEnv& env, const Args& args) {
  const std::string id = args.text(0);
  if (!known_app(id)) co_return fail_with(unknown_app_text(id));
  auto engine = env.apps;
  auto job = [engine, &id] { return engine->disconnect(id); };
  auto report = co_await vurn_core::runtime::spawn_blocking(std::move(job));
  if (report) {
    LOG_INFO(kTarget, "app disconnected", {"app", id});
  } else {
    LOG_WARN(kTarget, "app not disconnected", {"app", id}, {"error", report.error()});
  }
  try_send_agent_request(env.ui, AgentRequest{AgentRequest::ConnectChanged{}});
  if (!report) co_return fail_with(report.error().text());
  co_return change_reply_json(*report);
}

awaitable<Answer> cancel_pending_tool(CommandEnv& env, const Args& args) {
  const std::string id = args.text(0);
  auto engine = env.apps;
  auto job = [engine, &id] { return engine->cancel_pending(id); };
  auto cancelled = co_await vurn_core::runtime::spawn_blocking(std::move(job));
  if (!cancelled) co_return fail_with(cancelled.error().text());
  LOG_INFO(kTarget, "waiting change cancelled", {"app", id});
  try_send_agent_request(env.ui, AgentRequest{AgentRequest::ConnectChanged{}});
  co_return null_answer();
}

awaitable<Answer> invitations_on(CommandEnv& env, const Args& args) {
  const std::string id = args.text(0);
  auto engine = env.apps;
  auto job = [engine, &id] { return engine->invitations_on(id); };
  auto cleared = co_await vurn_core::runtime::spawn_blocking(std::move(job));
  if (!cleared) co_return fail_with(cleared.error().text());
  co_return null_answer();
}

}  // namespace tessaryn::ui::commands
