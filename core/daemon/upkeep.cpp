// The 5 s upkeep round: connected apps, the router watchdog, log trimming, models whose port
// another program holds (and those refused for it once it has gone), load times, catalogue names,
// the status, the confirmation of a fresh update, and a nudge of the engine worker.

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "core/daemon/upkeep.hpp"

#include "core/connect/connect_folder.hpp"
#include "core/connect/ports.hpp"
#include "core/connect/stores.hpp"
#include "core/daemon/engine_events.hpp"
#include "core/daemon/status/catalogue_names.hpp"
#include "core/engines/context.hpp"
#include "core/facts/port_holder.hpp"
#include "core/foundation/atomic.hpp"
#include "core/foundation/folder_watch.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/platform/update.hpp"
#include "core/runtime/runtime.hpp"
#include "core/telemetry/device.hpp"
#include "core/telemetry/log_trim.hpp"

namespace vurn_core::daemon {

using runtime::Task;
using state::desired::PipelineKind;

namespace {

constexpr std::chrono::seconds kLogTrimEvery{60};
constexpr std::chrono::hours kTempSweepEvery{1};
constexpr const char* kMetricsTarget = "vurn_core::daemon::metrics";

// One read of the app changes that wait for their apps to close; empty when none can be read.
std::vector<connect::Pending> check_waiting_app_changes(const std::filesystem::path& connect_dir) {
  return connect::read_pending_changes(connect_dir);
}

// One look at the connect folder (blocking). What can't be read counts as there: the passes then
// run and say what they find.
ConnectFolderLook read_connect_folder(const std::filesystem::path& dir) {
  ConnectFolderLook look;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return look;
  look.records = false;
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return ConnectFolderLook{};
    if (connect::is_record_file_name(it->path().filename().string())) look.records = true;
  }
  look.upkeep_work = !connect::read_pending_changes(dir).empty() || !connect::read_app_sessions(dir).empty() ||
                     connect::has_cut_short_changes(dir);
  return look;
}

// One look at each model's port (blocking): the models whose port another program holds, and the
// judgement the requests read, which the engines keep.
std::set<std::string> look_at_model_ports(const std::filesystem::path& root,
                                          const std::vector<connect::ModelAsked>& models,
                                          engines::EngineContext* engines) {
  std::map<std::uint16_t, facts::PortHolders> seen;
  const facts::PortHoldersLookup look = [&](std::uint16_t port) {
    auto it = seen.find(port);
    if (it == seen.end())
      it = seen.emplace(port, engines ? engines->port_holders(port) : facts::loopback_port_holders(port)).first;
    return it->second;
  };
  // The ports the engine published when it wrote its configuration, while it has: the file is read
  // only for an engine that published none (one an earlier run started).
  auto held = engines && engines->serves_model_ports()
                  ? connect::models_with_bound_ports(engines->model_ports(), models, look)
                  : connect::models_with_bound_ports(root, models, look);
  if (engines) engines->judge_model_ports(look);
  return held;
}

Task<void> foreign_port_holders(const UpkeepEnv& env, UpkeepRecords& a, Outbox& out) {
  // A model that is starting, loading or loaded has its own server on its port: only another
  // account's listener there holds it (that one would be sent the model's requests and the engine
  // key, and is what answered as the model). Any listener holds the port of any other model.
  std::vector<connect::ModelAsked> models;
  for (const auto& [id, entry] : a.models.runtime.load_states) {
    const bool running = entry.state == vurn_core::status::ModelState::Starting ||
                         entry.state == vurn_core::status::ModelState::Loading ||
                         entry.state == vurn_core::status::ModelState::Loaded;
    models.push_back(connect::ModelAsked{entry.alias, running});
  }
  std::set<std::string> held;
  const auto engines = a.serving.engines;
  // A running model whose port was seen held by its own watched server needs no look: no other
  // account can bind the port while that server listens, and its end drops what was seen.
  if (engines && engines->serves_model_ports()) {
    std::erase_if(models,
                  [&](const connect::ModelAsked& m) { return m.running && engines->own_server_seen(m.name); });
  }
  // No model to ask about and no model's port to judge for the requests: nothing to read, and no
  // hand-off to the blocking pool.
  if (!models.empty() || (engines && engines->model_ports_to_judge())) {
    try {
      const auto root = env.handler.root;
      held = co_await runtime::spawn_blocking(
          [root, models, engines] { return look_at_model_ports(root, models, engines.get()); });
    } catch (...) {
      held.clear();
    }
  }
  // A model refused for another account's program on its port is refused only while a look finds
  // that program on the port the model has now: once it has gone, or the model moved, the model is
  // no longer failed, and the status and the connects say so from this round on.
  const auto still_held = [&engines](const std::string& alias) {
    return engines && engines->model_port_held_by_another_account(alias).has_value();
  };
  if (lifecycle::model_runtime::drop_lifted_port_refusals(a.models.runtime, still_held))
    out.batch().load_states = true;
  std::map<std::string, std::uint8_t> next;
  for (const auto& m : held) {
    auto it = a.models.port_holders_seen.find(m);
    const std::uint8_t count = it == a.models.port_holders_seen.end() ? 0 : it->second;
    next[m] = count == 255 ? 255 : static_cast<std::uint8_t>(count + 1);
  }
  a.models.port_holders_seen = std::move(next);
  std::optional<std::string> candidate;
  for (const auto& [m, count] : a.models.port_holders_seen) {
    if (count >= 2) {
      candidate = m;
      break;
    }
  }
  // A look found another account's program where requests, and the engine key, went before: the
  // engine starts again with a new key, on free ports.
  const bool key_exposed = engines && engines->engine_key_exposed();
  const auto now = env.handler.clock->now();
  auto& last_restart = a.models.last_free_port_restart;
  if ((!candidate && !key_exposed) || (last_restart && now - *last_restart < kFreePortRestartGap)) co_return;
  last_restart = now;
  a.models.port_holders_seen.clear();
  if (candidate) {
    LOG_INFO("vurn_core::daemon",
             "another program holds this model's port; starting the model engine again on free ports",
             {"model", *candidate});
  } else {
    LOG_INFO(
        "vurn_core::daemon",
        "another account's program listened where the engine key may have gone; starting the model engine again "
        "with a new key");
  }
  out.engine_request(ReconcileRequest{ReconcileRequest::RestartEngine{a.desired, "llm"}});
}

// The gateway follows the apps, and the status shows the new revision.
void note_app_configuration_changed(UpkeepRecords& a, Outbox& out) {
  out.update_claude_gateway();
  ++a.apps.connect_revision;
  out.status();
}

// Collects a finished pass over connected apps (true when it changed app configuration), or
// starts one when a waiting change is due: not seen before, or due again within a second.
Task<bool> connected_app_upkeep(const UpkeepEnv& env, UpkeepRecords& a) {
  if (a.apps.app_upkeep_task) {
    if (!a.apps.app_upkeep_task->is_finished()) co_return false;
    auto task = std::move(*a.apps.app_upkeep_task);
    a.apps.app_upkeep_task.reset();
    auto done = co_await task.join();
    if (!done) {
      LOG_WARN(kMetricsTarget, "checking waiting app changes failed", {"error", done.error().message});
      co_return false;
    }
    a.apps.waiting_changes_seen = std::move(done->seen);
    co_return done->changed;
  }
  const auto& calls = env.calls;
  std::vector<connect::Pending> waiting;
  if (!calls.read_pending_changes) {
    const ConnectFolderLook look = co_await look_at_connect_folder(env.handler.root, a.apps);
    if (!look.upkeep_work) {
      a.apps.waiting_changes_seen.clear();
      co_return false;
    }
  }
  try {
    auto fetch = [read = calls.read_pending_changes, dir = connect::connect_state_dir(env.handler.root)] {
      return read ? read(dir) : check_waiting_app_changes(dir);
    };
    waiting = co_await runtime::spawn_blocking(std::move(fetch));
  } catch (...) {
    waiting.clear();
  }
  if (waiting.empty()) {
    a.apps.waiting_changes_seen.clear();
    co_return false;
  }
  const auto now = env.handler.clock->now();
  const bool due = std::any_of(waiting.begin(), waiting.end(), [&](const connect::Pending& c) {
    auto it = a.apps.waiting_changes_seen.find(connect::pending_change_key(c));
    return it == a.apps.waiting_changes_seen.end() || it->second <= now + std::chrono::seconds(1);
  });
  if (!due) co_return false;
  auto pass = [check = calls.check_connected_apps, apps = calls.apps, engine = calls.engine, dir = connect::connect_state_dir(env.handler.root),
               seen = a.apps.waiting_changes_seen, tools = a.apps.connected_tools,
               up_to_date = a.apps.connected_tools == a.apps.connected_tools_seen, stop = a.apps.stop_flag,
               clock = env.handler.clock]() mutable {
    if (check) return check(dir, std::move(seen), std::move(tools), up_to_date, stop);
    return connect::check_connected_apps({}, *apps, dir, *engine, tools, up_to_date, std::move(seen), stop,
                                         *clock);
  };
  a.apps.app_upkeep_task.emplace(runtime::spawn(env.executor, runtime::spawn_blocking(std::move(pass))));
  co_return false;
}

// One connected-tools update on the blocking pool, with the 60 s lock deadline, reported back to
// the loop as a request.
Task<void> run_connected_tools_updater(AppUpkeepCalls calls, std::filesystem::path root, runtime::Clock* clock,
                                       RequestSender tx, connect::StopFlag stop_flag,
                                       std::vector<connect::OfferedModel> list, bool claude_served) {
  const auto deadline = clock->now() + std::chrono::seconds(60);
  auto pass = [update = calls.update_connected_apps_to_serving, apps = calls.apps, engine = calls.engine,
               dir = connect::connect_state_dir(root), list, claude_served, stop = stop_flag, deadline, clock] {
    const auto job = connect::JobContext::until(deadline, *clock);
    if (update) return update(job, dir, list, claude_served, stop);
    return connect::update_connected_apps_to_serving(job, *apps, dir, *engine, list, stop, *clock, claude_served);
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

bool wants_nudge(const state::desired::DesiredState& desired) {
  for (const auto& e : desired.pipelines) {
    if (!e.installed) continue;
    const auto k = e.pipeline.kind();
    if (k == PipelineKind::ImageClassifier || k == PipelineKind::AudioClassifier) return true;
    if (e.pipeline.has_serving()) return true;
  }
  return !state::desired::backup_serving_names(desired).empty();
}

}  // namespace

std::optional<std::uint64_t> run_log_trim_task(const std::filesystem::path& root,
                                               telemetry::device::StorageReader& storage, bool sweep) {
  telemetry::health::run_log_trim(logs_dir(root));
  if (sweep) sweep_stale_temp_siblings(root);
  return storage.available_bytes();
}

Task<void> trim_logs_if_due(const HandlerEnv& env, TelemetryInputs& inputs, Serving& serving, bool force) {
  const auto now = env.clock->now();
  if (!force && inputs.last_log_trim && (now < *inputs.last_log_trim || now - *inputs.last_log_trim < kLogTrimEvery)) co_return;
  // A round's trim of a folder nobody wrote to since the last trim would find it as it left it.
  if (force && inputs.logs_watch) {
    const bool changed = inputs.logs_watch->look() == FolderWatch::Look::Changed;
    if (!changed && inputs.last_log_trim) co_return;
  }
  const auto root = env.root;
  const bool sweep =
      !inputs.last_temp_sweep || now < *inputs.last_temp_sweep || now - *inputs.last_temp_sweep >= kTempSweepEvery;
  std::optional<std::optional<std::uint64_t>> measured;
  try {
    measured = co_await runtime::spawn_blocking(
        [root, storage = inputs.storage, sweep] { return run_log_trim_task(root, *storage, sweep); });
  } catch (...) {
    measured.reset();
  }
  inputs.last_log_trim = now;
  if (sweep) inputs.last_temp_sweep = now;
  if (measured) {
    inputs.free_disk_bytes = *measured;
    serving.engines->note_free_disk_bytes(*measured);
  }
}

Task<ConnectFolderLook> look_at_connect_folder(const std::filesystem::path& root, Apps& apps) {
  if (!apps.connect_watch) {
    ++apps.connect_folder_changes;
    co_return ConnectFolderLook{};
  }
  switch (apps.connect_watch->look()) {
    case FolderWatch::Look::Missing:
      ++apps.connect_folder_changes;
      apps.connect_look = ConnectFolderLook{false, false};
      break;
    case FolderWatch::Look::Unchanged: break;
    case FolderWatch::Look::Changed:
      ++apps.connect_folder_changes;
      try {
        apps.connect_look = co_await runtime::spawn_blocking(
            [dir = connect::connect_state_dir(root)] { return read_connect_folder(dir); });
      } catch (...) {
        apps.connect_look = ConnectFolderLook{};
      }
      break;
  }
  co_return apps.connect_look;
}

void maybe_start_tools_update(const UpkeepEnv& env, Apps& apps, bool engine_ready) {
  if (apps.tools_update_task && !apps.tools_update_task->is_finished()) return;
  if (apps.ports_settling) return;
  const auto now = env.handler.clock->now();
  const bool due = apps.connected_tools_next_update && *apps.connected_tools_next_update <= now;
  if (apps.connected_tools == apps.connected_tools_seen && apps.held_ports == apps.held_ports_seen && !due) return;
  // Apps are taken off a port that isn't the agent's without waiting for the engine: off the
  // serving port they are offered nothing; off the gateway's alone the Claude apps go and the
  // others keep the list they were last given.
  const bool taken_off =
      (!apps.held_ports.serve || !apps.held_ports.claude) && apps.held_ports != apps.held_ports_seen;
  if (!engine_ready && !taken_off) {
    LOG_DEBUG(kMetricsTarget, "connected apps wait for the engine to run every serving model");
    return;
  }
  const auto& list = engine_ready || !apps.held_ports.serve ? apps.connected_tools : apps.connected_tools_seen;
  apps.held_ports_seen = apps.held_ports;
  apps.tools_update_task.emplace(runtime::spawn(
      env.executor, run_connected_tools_updater(env.calls, env.handler.root, env.handler.clock, env.request_tx,
                                                apps.stop_flag, list, apps.held_ports.claude)));
}

Task<void> run_app_changes_upkeep(const UpkeepEnv& env, UpkeepRecords a, Outbox& out) {
  if (co_await connected_app_upkeep(env, a)) note_app_configuration_changed(a, out);
}

Task<void> disconnect_ended_apps(const UpkeepEnv& env, UpkeepRecords a, Outbox& out) {
  bool ended_changed = false;
  // No session to watch and nothing cut short: nothing to settle or disconnect.
  if (!env.calls.disconnect_apps_of_ended_sessions) {
    const ConnectFolderLook look = co_await look_at_connect_folder(env.handler.root, a.apps);
    if (!look.upkeep_work) co_return;
  }
  try {
    const auto& upkeep = env.calls;
    auto ended = [calls = upkeep.disconnect_apps_of_ended_sessions, apps = upkeep.apps, procs = upkeep.procs,
                  engine = upkeep.engine, dir = connect::connect_state_dir(env.handler.root),
                  clock = env.handler.clock] {
      // A command killed while the agent runs, between writing an app's file and its record, is
      // settled here and not only at the next command or start: a Claude app then gets its gateway.
      const bool settled = connect::settle_cut_short_changes(dir, *clock);
      const bool ended =
          calls ? calls(dir) : connect::disconnect_ended_sessions({}, *apps, dir, engine->used, *procs);
      return settled || ended;
    };
    ended_changed = co_await runtime::spawn_blocking(std::move(ended));
  } catch (...) {
    ended_changed = false;
  }
  if (ended_changed) note_app_configuration_changed(a, out);
}

Task<void> run_upkeep_round(const UpkeepEnv& env, UpkeepRecords a, bool connected, Outbox& out) {
  const auto& root = env.handler.root;
  runtime::Clock& clock = *env.handler.clock;
  // The log trim (at most once a minute), the ports foreign programs hold, the load times.
  co_await trim_logs_if_due(env.handler, a.inputs, a.serving, false);
  co_await foreign_port_holders(env, a, out);
  if (a.models.runtime.load_times_changed) {
    a.models.runtime.load_times_changed = false;
    auto times = a.models.runtime.load_times;
    try {
      co_await runtime::spawn_blocking([root, times] { lifecycle::model_runtime::save_load_times(root, times); });
    } catch (...) {
      LOG_WARN("vurn_core::daemon", "model load times not saved",
               {"error", runtime::describe_exception(std::current_exception())});
    }
  }
  // The catalogue names of pipelines not named yet.
  status::start_catalogue_names_fetch(a.catalogue, a.device, a.desired, a.device.control_client, env.request_tx, connected,
                                      env.executor, clock);
  // Interrupted downloads held back until now.
  if (a.models.downloads.resume_downloads_at && clock.now() >= a.models.downloads.resume_downloads_at->at) {
    a.models.downloads.resume_downloads_at.reset();
    co_await lifecycle::model_downloads::resume_interrupted_downloads(a.models.downloads, a.desired, a.device.control_client,
                                                                      a.device.session && !a.device.unknown, true);
  }
  // The status, and the update counted healthy after six rounds.
  out.status();
  if (a.update_confirm_ticks > 0 && --a.update_confirm_ticks == 0) (void)platform::update::confirm_update_healthy(root);
  // A nudge to the engine worker when the desired state asks for one.
  if (wants_nudge(a.desired)) out.engine_work(ReconcileRequest{ReconcileRequest::BringInLine{a.desired}}, std::nullopt, std::nullopt);
}

}  // namespace vurn_core::daemon
