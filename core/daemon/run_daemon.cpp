#include "core/daemon/run_daemon.hpp"

#include <csignal>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/connect/connect_folder.hpp"
#include "core/connect/user_apps.hpp"
#include "core/daemon/agent.hpp"
#include "core/daemon/loop.hpp"
#include "core/daemon/shutdown.hpp"
#include "core/facts/facts.hpp"
#include "core/foundation/log.hpp"
#include "core/http/hand_over.hpp"
#include "core/lifecycle/model_downloads.hpp"
#include "core/platform/listener_keeper.hpp"
#include "core/platform/service.hpp"
#include "core/platform/session_end.hpp"
#include "core/platform/update.hpp"
#include "core/reporting/analytics.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/context.hpp"
#include "core/telemetry/log_forward.hpp"

namespace vurn_core::daemon {

namespace asio = boost::asio;
using runtime::Task;

namespace {

constexpr const char* kTarget = "vurn_core::daemon";

// The signal listeners come first: a signal during start-up is then taken by the first round and
// ends the agent through the ordered shutdown instead of killing it half started.
Result<void, CoreError> listen_for_signals(const asio::any_io_executor& ex, const DaemonDeps& deps,
                                           LoopResources& res) {
  if (!deps.signals) return {};
  try {
    res.sigint.emplace(ex, std::initializer_list<int>{SIGINT});
    res.sigterm.emplace(ex, std::initializer_list<int>{SIGTERM});
    res.sighup.emplace(ex, std::initializer_list<int>{SIGHUP});
  } catch (const std::system_error& e) {
    return fail(CoreError::io(e.code()));
  }
  return {};
}

// The address the running agent points the apps at: the port its serving proxy holds, read each
// time an app's file is written, so that it follows the proxy (the system's pick when the setting
// asks for port 0); the setting's port while the proxy holds none.
connect::ApiBase held_api_base(const std::shared_ptr<serve::ServeContext>& serve, std::uint16_t configured) {
  return connect::ApiBase([serve = std::weak_ptr(serve), configured] {
    const auto held = serve.lock();
    const std::uint16_t port = held ? held->listener.port.load() : 0;
    return connect::local_api_base(port != 0 ? port : configured);
  });
}

// The production pieces of the apps' upkeep where the caller handed in none.
void fill_in_app_upkeep(const DaemonContext& ctx, DaemonDeps& deps,
                        const std::shared_ptr<serve::ServeContext>& serve) {
  if (!deps.app_upkeep.procs) {
    deps.app_upkeep.procs = std::make_shared<connect::ProcessInspector>(ctx.user_dirs.host_root, *deps.clock);
  }
  if (!deps.app_upkeep.engine) deps.app_upkeep.engine = std::make_shared<connect::EngineState>(*deps.clock);
  if (!deps.app_upkeep.apps) {
    // The apps are pointed at the local API on loopback and at the Claude gateway; the integrations
    // hold the inspector and the clock, which the deps keep for the agent's whole life.
    connect::AppsSetup apps;
    apps.dirs = ctx.user_dirs;
    apps.api_base = held_api_base(serve, ctx.settings.serve_port);
    apps.gateway_port = ctx.settings.claude_gateway_port;
    apps.gateway_not_held = [port = apps.gateway_port] { return connect::gateway_port_not_held(port); };
    apps.connect_dir = connect::connect_state_dir(ctx.root);
    deps.app_upkeep.apps = std::make_shared<const connect::Registry>(
        connect::apps_registry(apps, *deps.app_upkeep.procs, *deps.clock, *deps.app_upkeep.engine));
  }
}

// What runs once between start-up and the first round: the analytics consent, the publisher,
// the online announcement with the device check, the Claude gateway, the downloads a stop cut
// short, and the first status.
Task<void> run_preamble(Agent& a, bool unclean_exit) {
  a.update_confirm_ticks = platform::update::load_update_record(a.ctx.root) ? 6 : 0;
  {
    auto consent = a.analytics_context();
    reporting::analytics::apply_analytics_consent(consent);
  }
  a.conn().publisher.start(a.ex);
  co_await connection::announce_online(a.conn(), a.desired, a.models, a.reconcile_tx());
  {
    bool unknown = co_await connection::check_device_known(a.conn(), a.device, a.ctx.headless);
    co_await a.note_device_known(unknown);
  }
  // The models offered to the apps, before the gateway opens: a request that waited at its port
  // for this copy (an update's restart) is served rather than told that no model serves.
  (void)refresh_offered_models(a.apps, a.desired, a.device, a.models, a.catalogue, std::nullopt);
  co_await update_claude_gateway(a);
  // Start-up has made its listeners: what the last copy handed over and none of them took goes
  // (the serving proxy's port goes with its first bind), and none is handed on.
  a.ctx.hand_over->drop_unadopted_but(a.ctx.settings.serve_port);
  // This copy serves on what the last one handed over: the keeper that held it meanwhile lets go.
  platform::listener_keeper::say_serving(a.ctx.hand_over->take_note());
  co_await lifecycle::model_downloads::resume_interrupted_downloads(
      a.models.downloads, a.desired, a.device.control_client, a.device.session && !a.device.unknown, unclean_exit);
  a.publish_status();
}

// The loop's other inputs and its timers, which start from the end of the preamble.
void open_loop_inputs(Agent& a, LoopResources& res) {
  res.session_end_rx = platform::session_end::subscribe_session_end();
  res.log_record_rx = telemetry::log_forward::open_log_record_channel(*a.ctx.log_forwarder);
  a.update_check_tick = runtime::Interval(a.clock, kUpdateCheckPeriod, runtime::MissedTick::Delay);
  a.upkeep_tick = runtime::Interval(a.clock, kUpkeepPeriod, runtime::MissedTick::Burst);
  a.telemetry_period = telemetry_period(a.desired);
  a.telemetry_tick = runtime::Interval(a.clock, a.telemetry_period, runtime::MissedTick::Burst);
}

// Whether the staged program serves on the listening sockets this one hands over (it says so when
// asked). One that doesn't, such as an older release published again, would hold the apps' ports
// through them and answer nothing there: it gets none, and the apps are put back first, as for a
// stop, so that none names a port while no copy holds it.
Task<bool> staged_program_takes_listeners(Agent& a) {
  const auto staged = platform::update::staged_binary_path(a.ctx.root);
  bool takes = false;
  try {
    takes = co_await runtime::spawn_blocking([ask = a.deps.takes_handed_listeners, staged, clock = &a.clock] {
      return ask ? ask(staged) : platform::service::program_takes_handed_listeners(staged, *clock);
    });
  } catch (const std::exception&) {
    takes = false;
  }
  if (!takes) {
    LOG_INFO(kTarget,
             "the new program doesn't take the listening sockets over: the apps are put back and it binds "
             "its own ports");
  }
  co_return takes;
}

// After a staged update asked for the restart: the staged program is promoted and takes over the
// process, with the listening sockets of the serving port and the Claude gateway's kept open for
// it when it takes them (`hand_over`), so that no other program can take a port the apps are
// pointed at between the two; else with every descriptor closed on the way. On success the
// process image is replaced and nothing returns.
Task<Result<void, CoreError>> commit_staged_update(const DaemonContext& ctx, const DaemonDeps& deps,
                                                   bool hand_over) {
  LOG_INFO(kTarget, "committing staged update");
  platform::update::ExecInstalled exec = exec_handing_over(ctx, deps);
  if (!hand_over && !deps.exec_installed) {
    exec = [](const std::filesystem::path& root) { return platform::service::exec_installed_program(root); };
  }
  auto apply = [root = ctx.root, exec = std::move(exec)]() -> Result<void, CoreError> {
    if (auto r = platform::update::promote_staged_binary(root); !r) return fail(std::move(r).error());
    return fail(exec(root));
  };
  try {
    co_return co_await runtime::spawn_blocking(std::move(apply));
  } catch (const std::exception& e) {
    co_return fail(CoreError::other(e.what()));
  }
}

}  // namespace

asio::awaitable<Result<void, CoreError>> run_daemon(DaemonContext ctx, DaemonDeps deps) {
  auto ex = co_await asio::this_coro::executor;
  // Without the process's forwarder (tests) the agent keeps its problems in one of its own, which
  // no log record reaches.
  if (!ctx.log_forwarder) ctx.log_forwarder = std::make_shared<telemetry::log_forward::LogForwarder>(*deps.clock);
  // Nothing handed over by a last copy: the listeners are bound, and listed for the next one.
  if (!ctx.hand_over) ctx.hand_over = std::make_shared<http::ListenerHandOver>();
  LoopResources res;
  if (auto r = listen_for_signals(ex, deps, res); !r) co_return fail(std::move(r).error());
  auto started = co_await start_daemon(ctx, deps);
  if (!started) co_return fail(std::move(started).error());
  fill_in_app_upkeep(ctx, deps, started->serving.serve);
  Agent a(ctx, deps, *started, ex);
  co_await run_preamble(a, started->unclean_exit);
  open_loop_inputs(a, res);
  co_await run_main_loop(a, res);
  bool hand_over = false;
  if (a.restart_for_update) hand_over = co_await staged_program_takes_listeners(a);
  if (a.restart_for_update && !hand_over) a.put_apps_back = true;
  co_await run_shutdown(a);
  if (a.restart_for_update) co_return co_await commit_staged_update(ctx, deps, hand_over);
  co_return Result<void, CoreError>{};
}

}  // namespace vurn_core::daemon
