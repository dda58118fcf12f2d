#include "core/daemon/shutdown.hpp"
#include "core/daemon/agent.hpp"
#include "core/daemon/connection.hpp"
#include "core/daemon/startup.hpp"
#include "core/daemon/status/publish.hpp"

#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "core/connect/apps.hpp"
#include "core/connect/connect_folder.hpp"
#include "core/foundation/log.hpp"
#include "core/http/hand_over.hpp"
#include "core/platform/service.hpp"
#include "core/platform/session_end.hpp"
#include "core/reporting/analytics.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/select.hpp"
#include "core/serve/context.hpp"
#include "core/telemetry/analytics.hpp"
#include "core/transport/zenoh.hpp"

namespace vurn_core::daemon {

using runtime::Task;

namespace {

constexpr const char* kTarget = "vurn_core::daemon";

}  // namespace

void kill_engine_process_groups() {
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(dir.path() / "stat");
    // A line read catches a read that fails as the process ends ("no such process"): it is gone.
    std::string text;
    if (!std::getline(in, text)) continue;
    // pid (comm) state ppid pgrp ...: the command may hold blanks and parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    const long pid = std::stol(name);
    if (ppid == self && pgrp == pid) ::killpg(static_cast<pid_t>(pgrp), SIGKILL);
  }
}

namespace {

// Drains job events and engine events while the engines stop (an engine's stop may wait for room
// on the engine-event queue); ends on the reply, a dropped slot or a refused send.
Task<void> stop_engines_within(Agent& a) {
  auto [reply_tx, reply_rx] = runtime::oneshot<std::monostate>();
  ReconcileRequest stop{ReconcileRequest::StopAll{std::move(reply_tx)}};
  if (send_reconcile_request(a.reconcile_tx(), std::move(stop)) != ReconcileSend::Queued) co_return;
  struct ReplyArm final : runtime::detail::CellArm {
    explicit ReplyArm(runtime::OneshotReceiver<std::monostate>& rx) : CellArm(*rx.state()), st(rx.state().get()) {}
    bool poll() override {
      std::lock_guard lk(st->mu);
      return st->sender_gone;
    }
    runtime::detail::OneshotState<std::monostate>* st;
  } reply(reply_rx);
  runtime::RecvArm<JobEvent> jobs(a.started.job_events_rx);
  runtime::RecvArm<engines::EngineEvent> engine_events(a.started.engine_events_rx);
  const std::array<runtime::Arm*, 3> arms{&reply, &jobs, &engine_events};
  for (;;) {
    const auto i = co_await runtime::select(std::span<runtime::Arm* const>(arms.data(), arms.size()));
    if (i == 0) co_return;
    // What arrived is dropped; a queue that ended sits out the rest of the wait.
    if ((i == 1 && !jobs.value) || (i == 2 && !engine_events.value)) arms[i]->disable();
    jobs.value.reset();
    engine_events.value.reset();
  }
}

// The app-list task and the upkeep round's pass over connected apps get until one deadline to
// finish before the apps are put back; one that does not is left to run, its result unused.
Task<void> wait_for_app_tasks(Agent& a) {
  const auto deadline = a.clock.now() + kAppTasksLimit;
  auto left = [&] { return std::max(runtime::Duration::zero(), deadline - a.clock.now()); };
  bool in_time = true;
  if (a.apps.tools_update_task)
    in_time = (co_await a.apps.tools_update_task->join_for(a.clock, left())).has_value();
  if (a.apps.app_upkeep_task) {
    const bool done = (co_await a.apps.app_upkeep_task->join_for(a.clock, left())).has_value();
    in_time = in_time && done;
  }
  if (!in_time) LOG_DEBUG(kTarget, "app tasks still running; putting the apps back without them");
}

// The last analytics round: what was sent unconfirmed goes back when no router is there to confirm
// it; app changes are recorded.
void close_analytics(Agent& a) {
  auto& conn = a.conn();
  auto ctx = a.analytics_context();
  if (!conn.has_session() || !transport::zenoh::transport_is_connected(*conn.transport)) {
    a.requeue_analytics();
  }
  const bool app_events = reporting::analytics::queue_app_change_events(ctx);
  if (reporting::analytics::record_connected_app_changes(ctx, {}) || app_events) {
    telemetry::analytics::persist_analytics_state(*ctx.analytics, ctx.root);
  }
}

// The agent marked stopped for the session-end watcher, and the last status (not connected)
// written out.
Task<void> publish_stopped_status(Agent& a) {
  platform::session_end::mark_agent_stopped();
  status::publish_status(a.publish_context(), a.status_inputs(), false);
  co_await a.status_writer.flush();
}

// The connected apps unticked (7 s for the work, 8 s at most in all).
Task<void> untick_connected_apps(Agent& a, const std::filesystem::path& connect_dir) {
  const auto deadline = a.clock.now() + std::chrono::seconds(7);
  auto unticking =
      runtime::spawn(a.ex, runtime::spawn_blocking([apps = a.deps.app_upkeep.apps, connect_dir, deadline,
                                                    engine = a.deps.app_upkeep.engine, clock = &a.clock] {
                       return connect::untick_apps_for_shutdown(connect::JobContext::until(deadline, *clock),
                                                                *apps, connect_dir, engine->unticked);
                     }));
  auto outcome = co_await unticking.join_for(a.clock, std::chrono::seconds(8));
  if (!outcome) {
    LOG_WARN(kTarget, "connected apps not all unticked in time");
  } else if (!*outcome) {
    LOG_WARN(kTarget, "connected apps not unticked", {"error", outcome->error().message});
  } else if (!**outcome) {
    LOG_WARN(kTarget, "connected apps not unticked", {"error", (**outcome).error().text()});
  } else {
    for (const auto& app : ***outcome) LOG_INFO(kTarget, "unticked until Vurn serves again", {"tool", app.tool});
  }
}

// Apps still open get their changes from a hidden command once they close.
Task<void> hand_waiting_changes_on(Agent& a, const std::filesystem::path& connect_dir) {
  const auto waiting = a.deps.app_changes_waiting;
  const auto relaunch = a.deps.relaunch;
  const auto root = a.ctx.root;
  platform::Programs* programs = a.deps.programs;
  runtime::Clock* clock = &a.clock;
  std::optional<Result<void, CoreError>> started;
  try {
    started = co_await runtime::spawn_blocking([=]() -> std::optional<Result<void, CoreError>> {
      if (!(waiting ? waiting(connect_dir) : connect::has_pending_changes(connect_dir))) return std::nullopt;
      const std::vector<std::string> args{"finish-disconnects", "--after", std::to_string(::getpid())};
      return relaunch ? relaunch(root, args)
                      : platform::service::relaunch_with_systemd_run(*programs, root, args, *clock);
    });
  } catch (const std::exception& e) {
    started = fail(CoreError::other(e.what()));
  }
  if (started && *started) {
    LOG_INFO(kTarget, "waiting for open apps to close, to put them back");
  } else if (started) {
    LOG_WARN(kTarget, "open apps go back when Vurn next runs", {"error", started->error()});
  }
}

// The connected apps put back: their tasks stopped (or left behind), the apps unticked, and the
// changes apps still open wait for handed to the hidden command.
Task<void> put_connected_apps_back(Agent& a) {
  a.apps.stop_flag->store(true);
  co_await wait_for_app_tasks(a);
  const auto connect_dir = connect::connect_state_dir(a.ctx.root);
  co_await untick_connected_apps(a, connect_dir);
  co_await hand_waiting_changes_on(a, connect_dir);
}

// Before an update's restart: the ports handed to the new copy take no further connection (what
// connects waits in their backlog for that copy), and the replies in flight get until the limit to
// end, so that none is cut by the engines' stop and the exec.
Task<void> let_replies_end(Agent& a) {
  const auto& hand_over = a.ctx.hand_over;
  if (!hand_over) co_return;
  const std::size_t open = co_await hand_over->hold_for_exec();
  if (open == 0) co_return;
  LOG_INFO(kTarget, "waiting for the replies in flight to end before restarting", {"connections", open},
           {"limit_s", kRepliesInFlightLimit.count()});
  const std::size_t left = co_await hand_over->connections_ended(a.clock, a.clock.now() + kRepliesInFlightLimit);
  if (left == 0) {
    LOG_INFO(kTarget, "the replies in flight ended; restarting");
  } else {
    LOG_WARN(kTarget, "replies still in flight after the wait; restarting without them", {"connections", left},
             {"limit_s", kRepliesInFlightLimit.count()});
  }
}

// The engines, 10 s at most; whatever is left of their process groups goes.
Task<void> stop_engines(Agent& a) {
  auto stopping = runtime::spawn(a.ex, stop_engines_within(a));
  auto stopped = co_await stopping.join_for(a.clock, kStopEnginesLimit);
  if (!stopped) {
    LOG_WARN(kTarget, "engines did not stop in time; exiting anyway");
    stopping.abort();
    kill_engine_process_groups();
  }
}

// The running marker removed and its lock let go.
Task<void> remove_running_marker(Agent& a) {
  const auto marker = a.started.running_marker;
  const int fd = a.started.running_marker_fd;
  a.started.running_marker_fd = -1;
  try {
    co_await runtime::spawn_blocking([marker, fd] {
      std::error_code ec;
      std::filesystem::remove(marker, ec);
      if (fd >= 0) ::close(fd);
    });
  } catch (...) {
    LOG_WARN(kTarget, "running marker not removed",
             {"error", runtime::describe_exception(std::current_exception())});
  }
}

}  // namespace

Task<void> run_shutdown(Agent& a) {
  auto& conn = a.conn();
  if (a.serving.serve) a.serving.serve->listener.stopping.store(true);
  close_analytics(a);
  // What is still queued for Brennix, then the offline message: 3 s at most for both.
  if (conn.has_session()) co_await connection::publish_offline(conn);
  take_batch_reports(a);  // what became of the analytics batches put by now
  co_await publish_stopped_status(a);
  if (a.put_apps_back) co_await put_connected_apps_back(a);
  if (a.restart_for_update) co_await let_replies_end(a);
  co_await stop_engines(a);
  if (conn.has_session()) co_await connection::drop_session(conn, transport::zenoh::kCloseLimit);
  co_await conn.publisher.stop();
  co_await remove_running_marker(a);
}

}  // namespace vurn_core::daemon
