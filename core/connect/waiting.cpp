/*
 * Walks the stored list of waiting changes, applies the connects and disconnects that can go
 * ahead, and hands due updates back to the caller unapplied. The walk runs over a snapshot; before
 * a change is applied, it is looked up by id in the list read again under the connect lock and the
 * pending lock, and afterwards that list is written without it. The two public forms differ only
 * in whether next check times limit how often an app is asked. A disconnect needs no offered
 * model, so the finishing call runs the same walk with an empty offer.
 */
#include "core/connect/waiting.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "core/connect/change_log.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/session_memo.hpp"
#include "core/foundation/log.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "vurn_core::connect";

// A wall clock before 1970 gives 0, not a negative count wrapped to a huge unsigned one.
std::uint64_t unix_ns(runtime::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// A connect that names a model waits for that model; one that names none (Claude Desktop's, or a
// connect given no --model) waits for any model, and its app picks one as a connect does.
bool connect_can_be_made(const ChangePlanning& app, const std::vector<OfferedModel>& offered,
                         const std::optional<std::string>& model) {
  if (!model) return app.models_available(offered);
  return find_offered(offered, *model) != nullptr;
}

Result<std::vector<Pending>, CoreError> apply_closed(const JobContext& job, const Registry& apps,
                                                     const fs::path& connect_dir, EngineState& state,
                                                     const std::vector<OfferedModel>& offered,
                                                     NextChecks* next_checks, runtime::Instant now) {
  std::vector<Pending> done;
  for (Pending entry : read_pending_changes(connect_dir)) {
    // When the only offered model is a route entry, a connect that names a model is pointed at
    // "route", whatever name was stored. Only this copy changes, so the stored entry keeps its
    // name if it has to go on waiting.
    if (offered.size() == 1 && offered.front().route_entry && entry.change.kind == PendingChange::Kind::Connect &&
        entry.change.model) {
      entry.change.model = "route";
    }
    const Integration* app = apps.find(entry.tool);
    if (!app) {
      auto removed = remove_pending_changes(job, connect_dir, state.changes, {entry.id});
      if (!removed) return fail(std::move(removed).error());
      continue;
    }
    // `continue` in here goes on to the next entry. These tests come before the next check time is
    // set, so an entry held back for want of a model does not push its own check back.
    switch (entry.change.kind) {
      case PendingChange::Kind::Disconnect:
        break;
      case PendingChange::Kind::Update:
        if (!app->models_available(offered)) continue;
        break;
      case PendingChange::Kind::Connect:
        if (!connect_can_be_made(*app, offered, entry.change.model)) continue;
        break;
    }
    if (next_checks) {
      const std::string key = pending_change_key(entry);
      auto it = next_checks->find(key);
      // The second of slack admits a caller that wakes slightly early: with a check due at 15 s, a
      // call at 14 s goes ahead and one at 13 s is skipped. The next time is set before the app is
      // asked, so an app found open also rests for a full interval.
      if (it != next_checks->end() && it->second > now + 1s) continue;
      (*next_checks)[key] = now + app->recheck_interval(entry.part);
    }
    if (entry.part) {
      const bool closed =
          entry.dir ? app->part_closed_for(job, connect_dir, *entry.part, fs::path(*entry.dir) / "settings.json")
                    : app->part_closed(job, connect_dir, entry.part);
      if (!closed) continue;
    }
    // The entry stays in the stored list; returning it only tells the caller that the update is
    // due.
    if (entry.change.kind == PendingChange::Kind::Update) {
      done.push_back(std::move(entry));
      continue;
    }
    // Both locks are taken afresh for each entry, the connect lock first, and held to the end of
    // the iteration, so the list read below is still current when it is written back.
    ConnectLock connect_lock(job, connect_dir);
    if (!connect_lock) return fail(connect_lock.error());
    // Stopping here is not an error: the entries finished so far are returned and the others stay
    // in the list.
    if (is_folder_unticked(state.unticked, connect_dir)) return done;
    auto pending_lock = lock_pending_changes(connect_dir);
    if (!pending_lock) return fail(std::move(pending_lock).error());
    auto list = read_pending_for_rewrite(connect_dir);
    if (!list) return fail(std::move(list).error());
    // The snapshot was read without these locks, so the entry may have been applied or withdrawn
    // since; then there is nothing to do.
    auto stored = std::find_if(list->begin(), list->end(), [&](const Pending& p) { return p.id == entry.id; });
    if (stored == list->end()) continue;
    // The change is applied before its entry is removed, so a stop between the two leaves the
    // entry to be tried again instead of losing it. A failure is logged, keeps the entry and does
    // not hold up the others.
    auto applied = app->apply_waiting_change(job, connect_dir, offered, entry);
    if (!applied) {
      LOG_WARN(kTarget, "waiting change not applied", {"tool", entry.tool}, {"error", applied.error().text()});
      continue;
    }
    std::vector<Pending> next;
    for (auto& p : *list) {
      if (p.id != entry.id) next.push_back(p);
    }
    if (auto written = write_pending_changes(connect_dir, next); !written) return fail(std::move(written).error());
    if (entry.operation) {
      // Several entries can share one operation, which is recorded as applied only when its last
      // entry leaves the list: with two entries, the first to finish records nothing.
      const bool still_waiting = std::any_of(next.begin(), next.end(), [&](const Pending& p) {
        return p.operation && p.operation->id == entry.operation->id;
      });
      if (!still_waiting) {
        store_change_record(state.changes, connect_dir,
                            new_app_change(*entry.operation, entry.tool,
                                           AppChange::Resolved{ChangeOutcome::Applied, std::nullopt},
                                           state.changes.clock()));
      }
    }
    LOG_INFO(kTarget, "applied once its app closed", {"tool", entry.tool});
    done.push_back(std::move(entry));
  }
  return done;
}

}  // namespace

std::string pending_change_key(const Pending& entry) {
  return entry.tool + "/" + entry.part.value_or("") + "/" + entry.dir.value_or("");
}

Pending new_pending(std::string tool, PendingChange change, runtime::Clock& clock) {
  // Two entries made within one tick of the wall clock still get two ids. The process's: an id
  // names the pid, so it must differ between every writer in the process, whichever agent runs it.
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t ns = unix_ns(clock);
  std::uint64_t prev = last.load();
  while (true) {
    // Takes the clock's value if it is past the last one handed out, else the last plus one: after
    // 500, a clock still at 500 gives 501, and one set back to 400 then gives 502. A failed
    // exchange reloads `prev`, and the choice is made again.
    const std::uint64_t next = ns > prev ? ns : prev + 1;
    if (last.compare_exchange_weak(prev, next)) {
      ns = next;
      break;
    }
  }
  Pending p;
  p.id = std::to_string(ns) + "-" + std::to_string(::getpid());
  p.tool = std::move(tool);
  p.change = std::move(change);
  p.since = ns / 1000000000ull;
  return p;
}

Pending new_pending_for_part(std::string tool, std::string part, PendingChange change, runtime::Clock& clock) {
  Pending p = new_pending(std::move(tool), std::move(change), clock);
  p.part = std::move(part);
  return p;
}

Pending pending_with_dir(Pending entry, std::optional<std::string> dir) {
  entry.dir = std::move(dir);
  return entry;
}

Result<std::vector<Pending>, CoreError> apply_closed_app_changes(const JobContext& outer, const Registry& apps,
                                                                 const fs::path& connect_dir, EngineState& state,
                                                                 const std::vector<OfferedModel>& offered) {
  return with_session_memo(outer, [&](const JobContext& job) {
    return apply_closed(job, apps, connect_dir, state, offered, nullptr, runtime::Instant{});
  });
}

Result<std::vector<Pending>, CoreError> apply_closed_app_changes(const JobContext& outer, const Registry& apps,
                                                                 const fs::path& connect_dir, EngineState& state,
                                                                 const std::vector<OfferedModel>& offered,
                                                                 NextChecks& next_checks, runtime::Instant now) {
  return with_session_memo(outer, [&](const JobContext& job) {
    return apply_closed(job, apps, connect_dir, state, offered, &next_checks, now);
  });
}

std::optional<std::chrono::seconds> waiting_disconnect_recheck(const Registry& apps, const fs::path& connect_dir) {
  using std::chrono::seconds;
  std::optional<seconds> shortest;
  for (const auto& p : read_pending_changes(connect_dir)) {
    if (p.change.kind != PendingChange::Kind::Disconnect) continue;
    const Integration* app = apps.find(p.tool);
    if (!app) continue;
    const seconds wait = app->recheck_interval(p.part);
    // The shortest interval wins, so with waits of 15 s and 5 s the caller looks again after 5 s.
    if (!shortest || wait < *shortest) shortest = wait;
  }
  return shortest;
}

Result<std::optional<std::chrono::seconds>, CoreError> finish_waiting_disconnects(const JobContext& job,
                                                                                  const Registry& apps,
                                                                                  const fs::path& connect_dir,
                                                                                  EngineState& state) {
  ConnectLock lock(job, connect_dir);
  if (!lock) return fail(lock.error());
  // Only disconnects are applied with no model offered: waiting connects and updates stay.
  auto applied = apply_closed_app_changes(job, apps, connect_dir, state, {});
  if (!applied) return fail(std::move(applied).error());
  // Read after the walk, so it counts disconnects whose app is still open as well as those that
  // failed and were only logged.
  return waiting_disconnect_recheck(apps, connect_dir);
}

}  // namespace vurn_core::connect
