/*
 * Runs the agent's three upkeep passes over connected apps: applying changes that waited for an
 * app to close, putting back apps whose session ended, and bringing the apps in line with the
 * models on offer. The first and third open a session memo around their work, share the engine
 * state and finish through `refresh_connected_apps`, which reports files as updated, waiting or
 * failed. The second works under the connect lock instead. Errors are logged and turned into
 * result flags, so one failed step seldom ends a pass, and the stop flag is looked at between the
 * larger steps.
 */
#include "core/connect/upkeep.hpp"

#include <algorithm>
#include <set>

#include "core/connect/apps.hpp"
#include "core/connect/change.hpp"
#include "core/connect/change_log.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/refresh.hpp"
#include "core/connect/session_memo.hpp"
#include "core/connect/stores.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vurn_core::daemon::metrics";

// A null flag counts as not stopping.
bool stopping(const StopFlag& stop) { return stop && stop->load(); }

std::string file_name_of(const fs::path& path) { return path.filename().string(); }

std::uint64_t unix_seconds(runtime::Clock& clock) {
  // A wall clock set before 1970 gives 0 rather than a huge unsigned number.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

ConnectedAppsCheck check_connected_apps(const JobContext& outer, const Registry& apps, const fs::path& connect_dir,
                                        EngineState& state, const std::vector<OfferedModel>& offered,
                                        bool up_to_date, NextChecks seen, const StopFlag& stop,
                                        runtime::Clock& clock) {
  // The check times go back as they came, so a stopped pass loses none of them.
  if (stopping(stop)) return ConnectedAppsCheck{std::move(seen), false};
  return with_session_memo(outer, [&](const JobContext& job) {
    // A failure here is logged and the pass goes on, since applying the changes doesn't depend on
    // it.
    if (auto aged = check_waiting_change_age(job, connect_dir, state.changes, unix_seconds(clock)); !aged) {
      LOG_DEBUG(kTarget, "waiting app changes not checked for their age", {"error", aged.error().text()});
    }
    const auto now = clock.now();
    // Taken before the changes are applied and compared afterwards: a different count means
    // session listings began or stopped failing meanwhile, which is reported as a change even if
    // no file was touched.
    const auto probes = state.claude_sessions.changes();
    // The same list goes to the apply step and to the refresh below, so models the apps weren't
    // yet brought in line with reach neither.
    const std::vector<OfferedModel> models = up_to_date ? offered : std::vector<OfferedModel>{};
    std::vector<Pending> done;
    if (auto applied = apply_closed_app_changes(job, apps, connect_dir, state, models, seen, now); applied) {
      done = std::move(*applied);
    } else {
      LOG_WARN(kTarget, "waiting app changes not applied", {"error", applied.error().text()});
    }
    // An applied update is not counted here, because it only asks for a model list to be written.
    // It counts further down, once a file was rewritten or its waiting entry is to be removed.
    bool changed = std::any_of(done.begin(), done.end(),
                               [](const Pending& p) { return p.change.kind != PendingChange::Kind::Update; }) ||
                   state.claude_sessions.changes() != probes;
    // The refresh writes the files, so it runs only when something was applied. If it fails as a
    // whole, no waiting update is removed and a later pass can try again.
    if (!done.empty() && !stopping(stop)) {
      auto refreshed = refresh_connected_apps(job, apps, connect_dir, state, models, clock);
      if (!refreshed) {
        LOG_WARN(kTarget, "waiting updates not written; trying again", {"error", refreshed.error().text()});
      } else {
        for (const auto& f : refreshed->failed) {
          LOG_WARN(kTarget, "waiting update not written; trying again", {"file", file_name_of(f.app.path)},
                   {"error", f.error.text()});
        }
        // The apps whose files still need the update: their waiting updates stay.
        std::vector<std::pair<std::string, std::optional<std::string>>> still;
        for (const auto& a : refreshed->waiting) still.emplace_back(a.tool, a.part);
        for (const auto& f : refreshed->failed) still.emplace_back(f.app.tool, f.app.part);
        std::vector<std::string> ids;
        for (const auto& p : done) {
          // Other kinds of change are not removed here; this list is for updates whose apps appear
          // in neither the waiting nor the failed files.
          if (p.change.kind != PendingChange::Kind::Update) continue;
          if (is_waiting_change_unlisted(still, p)) ids.push_back(p.id);
        }
        if (auto removed = remove_pending_changes(job, connect_dir, state.changes, ids); !removed) {
          LOG_WARN(kTarget, "waiting updates not cleared", {"error", removed.error().text()});
        }
        if (!refreshed->updated.empty() || !ids.empty()) changed = true;
      }
    }
    // Read again from disk because the steps above may have removed changes. Check times whose
    // change is gone are dropped, which keeps `seen` from growing over many passes.
    std::set<std::string> keys;
    for (const auto& p : read_pending_changes(connect_dir)) keys.insert(pending_change_key(p));
    for (auto it = seen.begin(); it != seen.end();) it = keys.count(it->first) ? std::next(it) : seen.erase(it);
    return ConnectedAppsCheck{std::move(seen), changed};
  });
}

bool disconnect_ended_sessions(const JobContext& job, const Registry& apps, const fs::path& connect_dir,
                               UsedAppsMemo& used, const ProcessInspector& procs) {
  // Held until the function returns, so the session list and the disconnects based on it fall
  // under one lock. Without the lock nothing is checked in this call.
  ConnectLock lock(job, connect_dir);
  if (!lock) {
    LOG_DEBUG(kTarget, "session connections not checked", {"error", lock.error().text()});
    return false;
  }
  std::vector<std::string> ended;
  for (const auto& session : read_app_sessions(connect_dir)) {
    // One live process is enough to keep the connection. A session stored without any processes
    // counts as ended.
    const bool alive = std::any_of(session.processes.begin(), session.processes.end(),
                                   [&](const Proc& p) { return procs.process_alive(p); });
    if (!alive) ended.push_back(session.app);
  }
  bool disconnected = false;
  for (const auto& id : ended) {
    const Integration* app = apps.find(id);
    // With no integration there is nothing that could put the settings back, so just the record is
    // dropped. This does not count as a disconnect in the result.
    if (!app) {
      (void)forget_app_session(connect_dir, id);
      continue;
    }
    // A failure is logged and the loop moves on, so one stubborn app doesn't hold up the others.
    auto done = run_disconnect(job, *app, connect_dir, used, std::nullopt, true);
    if (done) {
      LOG_INFO(kTarget, "its session ended; disconnected", {"app", id});
      disconnected = true;
    } else {
      LOG_WARN(kTarget, "its session ended, but it wasn't disconnected; trying again", {"app", id},
               {"error", done.error().text()});
    }
  }
  return disconnected;
}

ServingUpdate update_connected_apps_to_serving(const JobContext& outer, const Registry& apps,
                                               const fs::path& connect_dir, EngineState& state,
                                               const std::vector<OfferedModel>& offered, const StopFlag& stop,
                                               runtime::Clock& clock, bool claude_served) {
  ServingUpdate out;
  if (stopping(stop)) return out;
  // The apps ticked again and the files rewritten read the apps' own lists and files (Codex's
  // built-in catalog is about a megabyte of JSON): what they took goes back once all is written,
  // with the files a change keeps of them until its end.
  const GivingBackMemory giving_back;
  return with_session_memo(outer, [&](const JobContext& job) {
    // Ticking comes before the refresh, so that the refresh works on the apps that are connected
    // now. An error here marks the result as failed but doesn't skip the refresh.
    if (auto synced = sync_apps_with_serving(job, apps, connect_dir, state.unticked, offered, claude_served);
        !synced) {
      LOG_WARN(kTarget, "connected apps not updated to what serves", {"error", synced.error().text()});
      out.failed = true;
    } else {
      for (const auto& app : *synced) {
        const AppDescriptor* d = descriptor_for_app(app.tool);
        // These branches only choose the log text: the gateway reason goes first, then the lack of
        // models, and whatever remains was ticked again.
        if (!claude_served && d && d->needs_claude_gateway) {
          LOG_INFO(kTarget, "unticked while the port it is pointed at isn't the agent's", {"tool", app.tool});
        } else if (offered.empty()) {
          LOG_INFO(kTarget, "unticked until a model serves", {"tool", app.tool});
        } else {
          LOG_INFO(kTarget, "ticked again now Vurn serves", {"tool", app.tool});
        }
      }
      out.changed = !synced->empty();
    }
    // With no models on offer, `paused` stays false whatever the pause state is.
    out.paused = !offered.empty() && apps_are_paused(connect_dir);
    // Stopping here still returns what the sync changed or failed to do.
    if (stopping(stop)) return out;
    auto refreshed = refresh_connected_apps(job, apps, connect_dir, state, offered, clock);
    if (!refreshed) {
      LOG_WARN(kTarget, "connected tools not updated", {"error", refreshed.error().text()});
      out.failed = true;
      return out;
    }
    for (const auto& u : refreshed->updated) {
      LOG_INFO(kTarget, "updated a connected tool's models", {"file", file_name_of(u.path)});
    }
    for (const auto& f : refreshed->failed) {
      LOG_WARN(kTarget, "connected tool not updated", {"file", file_name_of(f.app.path)}, {"error", f.error.text()});
    }
    // A file that is still waiting counts as a change as well, although it hasn't been written.
    if (!refreshed->updated.empty() || !refreshed->waiting.empty()) out.changed = true;
    if (!refreshed->failed.empty()) out.failed = true;
    return out;
  });
}

}  // namespace vurn_core::connect
