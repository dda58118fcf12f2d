// The 5 s upkeep round: connected apps, the router watchdog, log trimming, models whose port
// another program holds, load times, catalogue names, the status, the confirmation of a fresh
// update, and a nudge of the engine worker.

#include <algorithm>
#include <atomic>
#include <set>

#include "core/daemon/mod.hpp"
#include "core/connect/mod.hpp"
#include "core/daemon/agent.hpp"
#include "core/daemon/claude_gateway.hpp"
#include "core/daemon/engine_events.hpp"
#include "core/daemon/status/catalogue_names.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/atomic.hpp"
#include "core/platform/update.hpp"
#include "core/foundation/root.hpp"
#include "core/runtime/runtime.hpp"
#include "core/telemetry/device.hpp"
#include "core/telemetry/log_trim.hpp"

namespace vurn_core::daemon {

using runtime::Task;
using state::desired::PipelineKind;

namespace {

constexpr std::chrono::seconds kLogTrimEvery{60};
constexpr const char* kMetricsTarget = "vurn_core::daemon::metrics";

// One read of the app changes that wait for their apps to close; empty when none can be read.
std::vector<connect::Pending> check_waiting_app_changes(const std::filesystem::path& connect_dir) {
  return connect::read_pending_changes(connect_dir);
}

Task<void> foreign_port_holders(Agent& a) {
  auto& st = a.st();
  // A model that is starting, loading or loaded holds its port itself: asking about it would
  // restart the engine every 30 s.
  std::vector<std::string> names;
  for (const auto& [id, entry] : st.models.runtime.load_states) {
    if (entry.state == status::ModelState::Starting || entry.state == status::ModelState::Loading ||
        entry.state == status::ModelState::Loaded)
      continue;
    names.push_back(entry.alias);
  }
  std::set<std::string> held;
  try {
    const auto root = a.ctx.root;
    held = co_await runtime::spawn_blocking([root, names] { return connect::models_with_bound_ports(root, names); });
  } catch (...) {
    held.clear();
  }
  std::map<std::string, std::uint8_t> next;
  for (const auto& m : held) {
    auto it = st.port_holders_seen.find(m);
    const std::uint8_t count = it == st.port_holders_seen.end() ? 0 : it->second;
    next[m] = count == 255 ? 255 : static_cast<std::uint8_t>(count + 1);
  }
  st.port_holders_seen = std::move(next);
  std::optional<std::string> candidate;
  for (const auto& [m, count] : st.port_holders_seen) {
    if (count >= 2) {
      candidate = m;
      break;
    }
  }
  const auto now = a.clock.now();
  auto& last_restart = st.models.last_free_port_restart;
  if (!candidate || (last_restart && now - *last_restart < kFreePortRestartGap)) co_return;
  last_restart = now;
  st.port_holders_seen.clear();
  LOG_INFO("vurn_core::daemon", "another program holds this model's port; starting the model engine again on free ports",
           {"model", *candidate});
  (void)send_reconcile_request(a.reconcile_tx(), ReconcileRequest{ReconcileRequest::RestartEngine{st.desired, "llm"}});
}

// The gateway follows the apps, and the status shows the new revision.
Task<void> note_app_configuration_changed(Agent& a) {
  co_await update_claude_gateway(a);
  ++a.st().connect_revision;
  a.publish_status();
}

// Collects a finished pass over connected apps (true when it changed app configuration), or
// starts one when a waiting change is due: not seen before, or due again within a second.
Task<bool> connected_app_upkeep(Agent& a) {
  auto& st = a.st();
  if (st.app_upkeep_task) {
    if (!st.app_upkeep_task->is_finished()) co_return false;
    auto task = std::move(*st.app_upkeep_task);
    st.app_upkeep_task.reset();
    auto done = co_await task.join();
    if (!done) {
      LOG_WARN(kMetricsTarget, "checking waiting app changes failed", {"error", done.error().message});
      co_return false;
    }
    st.waiting_changes_seen = std::move(done->seen);
    co_return done->changed;
  }
  const auto& calls = a.deps.app_upkeep;
  std::vector<connect::Pending> waiting;
  try {
    auto fetch = [read = calls.read_pending_changes, dir = connect::connect_state_dir(a.ctx.root)] {
      return read ? read(dir) : check_waiting_app_changes(dir);
    };
    waiting = co_await runtime::spawn_blocking(std::move(fetch));
  } catch (...) {
    waiting.clear();
  }
  if (waiting.empty()) {
    st.waiting_changes_seen.clear();
    co_return false;
  }
  const auto now = a.clock.now();
  const bool due = std::any_of(waiting.begin(), waiting.end(), [&](const connect::Pending& c) {
    auto it = st.waiting_changes_seen.find(connect::pending_change_key(c));
    return it == st.waiting_changes_seen.end() || it->second <= now + std::chrono::seconds(1);
  });
  if (!due) co_return false;
  auto pass = [check = calls.check_connected_apps, apps = calls.apps, engine = calls.engine,
               dir = connect::connect_state_dir(a.ctx.root),
               seen = st.waiting_changes_seen, tools = st.connected_tools,
               up_to_date = st.connected_tools == st.connected_tools_seen, stop = st.stop_flag,
               clock = &a.clock]() mutable {
    if (check) return check(dir, std::move(seen), std::move(tools), up_to_date, stop);
    return connect::check_connected_apps(*apps, dir, *engine, tools, up_to_date, std::move(seen), stop, *clock);
  };
  st.app_upkeep_task.emplace(runtime::spawn(a.ex, runtime::spawn_blocking(std::move(pass))));
  co_return false;
}

// One connected-tools update on the blocking pool, with the 60 s lock deadline, reported back to
// the loop as a request.
Task<void> run_connected_tools_updater(Agent& a, std::vector<connect::OfferedModel> list) {
  const auto& calls = a.deps.app_upkeep;
  auto tx = a.ctx.request_tx;
  const auto deadline = a.clock.now() + std::chrono::seconds(60);
  auto pass = [update = calls.update_connected_apps_to_serving, apps = calls.apps, engine = calls.engine,
               dir = connect::connect_state_dir(a.ctx.root), list, stop = a.st().stop_flag, deadline,
               clock = &a.clock] {
    connect::DeadlineScope limit(deadline, *clock);
    if (update) return update(dir, list, stop);
    return connect::update_connected_apps_to_serving(*apps, dir, *engine, list, stop, *clock);
  };
  connect::ServingUpdate outcome;
  try {
    outcome = co_await runtime::spawn_blocking(std::move(pass));
  } catch (const std::exception& e) {
    LOG_WARN(kMetricsTarget, "updating connected tools failed", {"error", std::string(e.what())});
    outcome = connect::ServingUpdate{false, true, false};
  }
  (void)co_await tx.send(AgentRequest{AgentRequest::AppListUpdated{std::move(list), outcome.changed, outcome.failed,
                                                                   outcome.paused}});
}

bool wants_nudge(const DaemonState& st) {
  for (const auto& e : st.desired.pipelines) {
    if (!e.installed) continue;
    const auto k = e.pipeline.kind();
    if (k == PipelineKind::ImageClassifier || k == PipelineKind::AudioClassifier) return true;
    if (e.pipeline.has_serving()) return true;
  }
  return !state::desired::backup_serving_names(st.desired).empty();
}

}  // namespace

std::optional<std::uint64_t> run_log_trim_task(const std::filesystem::path& root,
                                              telemetry::device::StorageReader& storage) {
  telemetry::health::run_log_trim(logs_dir(root));
  platform::sweep_stale_temp_siblings(root);
  return storage.available_bytes();
}

Task<void> trim_logs_if_due(Agent& a, bool force) {
  auto& st = a.st();
  const auto now = a.clock.now();
  if (!force && st.last_log_trim && (now < *st.last_log_trim || now - *st.last_log_trim < kLogTrimEvery)) co_return;
  const auto root = a.ctx.root;
  std::optional<std::optional<std::uint64_t>> measured;
  try {
    measured = co_await runtime::spawn_blocking([root, storage = st.storage] { return run_log_trim_task(root, *storage); });
  } catch (...) {
    measured.reset();
  }
  st.last_log_trim = now;
  if (measured) {
    st.free_disk_bytes = *measured;
    st.engines->note_free_disk_bytes(*measured);
  }
}

void maybe_start_tools_update(Agent& a, bool engine_ready) {
  auto& st = a.st();
  if (st.tools_update_task && !st.tools_update_task->is_finished()) return;
  const auto now = a.clock.now();
  const bool due = st.connected_tools_next_update && *st.connected_tools_next_update <= now;
  if (st.connected_tools == st.connected_tools_seen && !due) return;
  if (!engine_ready) {
    LOG_DEBUG(kMetricsTarget, "connected apps wait for the engine to run every serving model");
    return;
  }
  st.tools_update_task.emplace(runtime::spawn(a.ex, run_connected_tools_updater(a, st.connected_tools)));
}

Task<void> run_upkeep_round(Agent& a) {
  auto& st = a.st();
  // 1-2. Waiting app changes, and apps whose session ended.
  if (co_await connected_app_upkeep(a)) co_await note_app_configuration_changed(a);
  bool ended_changed = false;
  try {
    const auto& upkeep = a.deps.app_upkeep;
    auto ended = [calls = upkeep.disconnect_apps_of_ended_sessions, apps = upkeep.apps, procs = upkeep.procs,
                  dir = connect::connect_state_dir(a.ctx.root)] {
      return calls ? calls(dir) : connect::disconnect_ended_sessions(*apps, dir, *procs);
    };
    ended_changed = co_await runtime::spawn_blocking(std::move(ended));
  } catch (...) {
    ended_changed = false;
  }
  if (ended_changed) co_await note_app_configuration_changed(a);
  // 3. Router watchdog.
  if (co_await connection::watch_control_connection(a.conn())) {
    a.requeue_analytics();
    bool unknown = co_await connection::check_device_known(a.conn(), st, a.ctx.headless);
    co_await a.note_device_known(unknown);
    a.publish_status();
  }
  // 4-6.
  co_await trim_logs_if_due(a, false);
  co_await foreign_port_holders(a);
  if (st.models.runtime.load_times_changed) {
    st.models.runtime.load_times_changed = false;
    const auto root = a.ctx.root;
    auto times = st.models.runtime.load_times;
    try {
      co_await runtime::spawn_blocking([root, times] { lifecycle::model_runtime::save_load_times(root, times); });
    } catch (...) {
    }
  }
  // 7. Catalogue names.
  status::start_catalogue_names_fetch(st, st.control_client, a.ctx.request_tx, a.conn().has_session(), a.ex, a.clock);
  // 8. Held-back interrupted downloads.
  if (st.models.downloads.resume_downloads_at && a.clock.now() >= st.models.downloads.resume_downloads_at->at) {
    st.models.downloads.resume_downloads_at.reset();
    co_await lifecycle::model_downloads::resume_interrupted_downloads(st.models.downloads, st.desired, st.control_client,
                                                                  st.session && !st.device_unknown, true);
  }
  // 9-10.
  a.publish_status();
  if (a.update_confirm_ticks > 0 && --a.update_confirm_ticks == 0) (void)platform::update::confirm_update_healthy(a.ctx.root);
  // 11. Nudge.
  if (wants_nudge(st)) {
    (void)send_reconcile_request(a.reconcile_tx(), ReconcileRequest{ReconcileRequest::BringInLine{st.desired}});
  }
}

}  // namespace vurn_core::daemon
