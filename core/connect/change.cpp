/*
 * Carries out connect and disconnect changes under one hold of the connect lock and records how
 * they ended. run_app_change stores a requested record, runs its callback, then compares the
 * waiting changes before and after to settle the outcome. connect_app and run_disconnect both go
 * through integration_change_held, which recovers interrupted changes before the integration runs
 * and clears the app's bookkeeping after a success. The rest supplies error categories, the
 * disconnect wording and the search for an app's program.
 */
#include "core/connect/change.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/connect/change_log.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/stores.hpp"
#include "core/connect/used.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/runtime/uuid.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

namespace {

constexpr const char* kChangeTarget = "vurn_core::connect::change";
constexpr const char* kIntegrationTarget = "vurn_core::connect::integration";
// Written into messages by classify_change_failure and searched for by cleanup_also_failed, so
// both must keep using this one text.
constexpr std::string_view kAlsoFailed = "putting things back also failed";

AppChange resolved(const Operation& op, std::string_view app, ChangeOutcome outcome,
                   std::optional<std::string> category, runtime::Clock& clock) {
  return new_app_change(op, app, AppChange::Resolved{outcome, std::move(category)}, clock);
}

// stat follows links, so a link to a regular file counts, while a folder, a dangling link or a
// path that can't be examined doesn't.
bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

const char* change_error_category(const CoreError& error) noexcept {
  switch (error.kind()) {
    case ErrorKind::Io: return "config_write_failed";
    case ErrorKind::Json: return "config_unreadable";
    case ErrorKind::AppChange: return error.category();
    default: return "unknown_sanitised";
  }
}

// The category is worked out from the first error before it is wrapped, so an Io failure still
// reports "config_write_failed" although the new error's kind is AppChange. With cleanup failures
// "a" and "b" the text ends in "(a; b)".
CoreError classify_change_failure(const CoreError& error, const std::vector<std::string>& cleanup_failures) {
  if (cleanup_failures.empty()) return error;
  std::string message = error.text();
  message += "; ";
  message += kAlsoFailed;
  message += " (";
  for (std::size_t i = 0; i < cleanup_failures.size(); ++i) {
    if (i) message += "; ";
    message += cleanup_failures[i];
  }
  message += ")";
  return CoreError::app_change(change_error_category(error), std::move(message));
}

bool cleanup_also_failed(const CoreError& error) { return error.text().find(kAlsoFailed) != std::string::npos; }

namespace {

// run_app_change under the hold of the connect lock it owns; `job` carries the hold.
ChangeResult run_change_held(const ConnectLock& /*held*/, const JobContext& job, const fs::path& connect_dir,
                             ChangeLog& log, std::string_view app, ChangeAction action, ChangeOrigin from,
                             const std::function<ChangeResult(const JobContext&)>& change) {
  runtime::Clock& clock = log.clock();
  const Operation op{runtime::new_uuid_v4(), action, from};
  store_change_record(log, connect_dir, new_app_change(op, app, AppChange::Requested{}, clock));
  // Taken before the change runs: this snapshot is what shows, afterwards, which waiting changes
  // the callback added and which it dropped.
  const auto before = read_pending_changes(connect_dir);
  // The mark goes on a copy, so the caller's job stays as it was and only the callback sees
  // in_change set.
  JobContext running = job;
  running.in_change = true;
  ChangeResult result = change(running);
  const auto after = read_pending_changes(connect_dir);
  // Comes before the result is looked at, because a change that fails may already have dropped an
  // earlier waiting change, whose operation then still needs its cancelled record.
  record_cancelled_changes(log, connect_dir, before, after);
  if (!result) {
    store_change_record(
        log, connect_dir,
        resolved(op, app, ChangeOutcome::Failed, std::string(change_error_category(result.error())), clock));
    return result;
  }
  // Three endings for a change that succeeded. True means a waiting change now carries this
  // operation, so no resolved record is stored here and its resolution comes later. False means
  // nothing is left waiting, so it counts as applied. An error means the tie couldn't be made, and
  // the operation is closed as cancelled so that it doesn't stay open; the caller still gets the
  // successful result.
  auto tied = tag_new_waiting_changes(job, connect_dir, log, app, before, op);
  if (!tied) {
    LOG_DEBUG(kChangeTarget, "waiting change not marked for the analytics", {"error", tied.error().text()});
    store_change_record(
        log, connect_dir,
        resolved(op, app, ChangeOutcome::Cancelled, std::string(change_error_category(tied.error())), clock));
  } else if (!*tied) {
    store_change_record(log, connect_dir, resolved(op, app, ChangeOutcome::Applied, std::nullopt, clock));
  }
  return result;
}

// connect_app and run_disconnect under the hold of the connect lock their caller owns: the
// recovery of changes cut short, then `change`, its report opening with what the recovery said;
// after a success the app's session record (with `forget_session`) and last use are cleared.
ChangeResult integration_change_held(const ConnectLock& held, const JobContext& job, const ChangeApplying& app,
                                     const fs::path& connect_dir, UsedAppsMemo& used, bool forget_session,
                                     const std::function<ChangeResult(const JobContext&)>& change) {
  std::vector<std::string> settled;
  // Must run before `change`, so that the integration starts from files that an interrupted change
  // no longer holds half done. What it settled is gathered for the report.
  recover_cut_short_changes_held(held, job, connect_dir, app.job_clock(), &settled);
  auto report = change(job);
  if (!report) return report;
  // Inserted at the front so that the notes read in the order things happened: recovery first,
  // then this change.
  report->notes.insert(report->notes.begin(), settled.begin(), settled.end());
  if (forget_session) {
    // A failure here is returned even though `change` has already succeeded, whereas a last use
    // that can't be cleared is only logged.
    if (auto forgot = forget_app_session(connect_dir, app.id()); !forgot) return fail(std::move(forgot).error());
  }
  forget_app_last_use(connect_dir, used, app.id());
  return report;
}

}  // namespace

ChangeResult run_app_change(const JobContext& job, const fs::path& connect_dir, ChangeLog& log,
                            std::string_view app, ChangeAction action, ChangeOrigin from,
                            const std::function<ChangeResult(const JobContext&)>& change) {
  // The callback gets the job that carries the hold, not the outer one, so that nested calls to
  // under_connect_lock find the lock already owned. Dereferencing held.lock relies on that hold
  // being set.
  return under_connect_lock(job, connect_dir, [&](const JobContext& held) {
    return run_change_held(*held.lock, held, connect_dir, log, app, action, from, change);
  });
}

// An unreadable list of connected apps falls back to Connect, so a failed lookup affects only how
// the change is labelled and never stops it.
ChangeAction connect_action(const fs::path& connect_dir, std::string_view app, bool check) {
  if (!check) return ChangeAction::Connect;
  auto apps = list_connected_apps(connect_dir);
  if (!apps) return ChangeAction::Connect;
  const bool connected =
      std::any_of(apps->begin(), apps->end(), [&](const ConnectedApp& a) { return a.tool == app; });
  return connected ? ChangeAction::ChangeModel : ChangeAction::Connect;
}

void forget_app_last_use(const fs::path& connect_dir, UsedAppsMemo& used, std::string_view app) {
  if (auto cleared = used.clear_last_use(connect_dir, app); !cleared) {
    LOG_WARN(kIntegrationTarget, "app's last use not cleared", {"app", std::string(app)},
             {"error", cleared.error().text()});
  }
}

// The stop check is made under the lock and ahead of integration_change_held, so a refused connect
// runs no recovery, calls no integration and leaves the session record and last use alone.
ChangeResult connect_app(const JobContext& job, const ChangeApplying& app, const fs::path& connect_dir,
                         UsedAppsMemo& used, const std::vector<OfferedModel>& served,
                         const ConnectOptions& options) {
  return under_connect_lock(job, connect_dir, [&](const JobContext& held) -> ChangeResult {
    // The agent put the apps back for its stop: an app pointed at it now would stay pointed at an
    // agent that has gone, with nothing to put it back.
    if (apps_put_back_for_stop(connect_dir)) {
      const std::string product(kProductName);
      return fail(CoreError::app_change("no_model_served", product + " is stopping, so " + app.display_name() +
                                                               " wasn't pointed at it; connect it again once " +
                                                               product + " runs"));
    }
    return integration_change_held(*held.lock, held, app, connect_dir, used, true, [&](const JobContext& in) {
      return app.connect_integration(in, connect_dir, served, options);
    });
  });
}

ChangeResult run_disconnect(const JobContext& job, const ChangeApplying& app, const fs::path& connect_dir,
                            UsedAppsMemo& used, const Projects& projects, bool force) {
  return under_connect_lock(job, connect_dir, [&](const JobContext& held) {
    // A record whose only damage is a kept copy of what its app's file still holds is read again
    // once that copy is mended: the put-back then restores the file as it was.
    (void)mend_damaged_records(connect_dir);
    // `!projects` is the forget_session flag: a disconnect limited to listed projects keeps the
    // app's session record, while its last use is cleared either way.
    return integration_change_held(*held.lock, held, app, connect_dir, used, !projects, [&](const JobContext& in) {
      return app.disconnect_integration(in, connect_dir, projects, force);
    });
  });
}

// undo_app_records does the work and its outcome picks the wording, so the line tells the person
// whether the old text came back, the file went, or only the added keys were taken out.
ChangeResult put_back_app_config(const JobContext& job, const fs::path& connect_dir, const AppIdentity& app,
                                 const fs::path& path, const std::optional<fs::path>& home,
                                 PreparedChange* prepared) {
  const std::string name = app.display_name();
  auto outcome = undo_app_records(job, connect_dir, app.id(), path, prepared);
  if (!outcome) return fail(std::move(outcome).error());
  const std::string shown = display_path(path, home);
  std::string line;
  switch (*outcome) {
    case UndoOutcome::TextRestored: line = "Disconnected " + name + ": restored " + shown + "."; break;
    case UndoOutcome::FileRemoved:
      line = "Disconnected " + name + ": removed " + shown + " (it didn't exist before connect).";
      break;
    case UndoOutcome::KeysRestored:
      line = "Disconnected " + name + ": removed the Tessaryn Vurn settings from " + shown +
             " (your other edits are kept).";
      break;
    // Having nothing to undo is a success with a line of its own, so disconnecting twice gives a
    // report and not an error.
    case UndoOutcome::NoRecord: line = name + " isn't connected through " + shown + "."; break;
  }
  ChangeReport report;
  report.lines.push_back(std::move(line));
  return report;
}

// Folders are gathered in order of preference before anything is looked up: PATH, then the folders
// under home, then the two fixed ones. Without a PATH or a home folder that group is left out and
// the others are still searched.
std::optional<fs::path> search_executable_dirs(const UserDirs& dirs, const std::vector<std::string>& names,
                                               const std::vector<std::string>& home_dirs) {
  std::vector<fs::path> folders;
  if (dirs.search_path) {
    std::string_view rest = *dirs.search_path;
    while (true) {
      const auto colon = rest.find(':');
      // For the last entry `colon` is npos and substr takes all that remains.
      // "/usr/bin::bin:/opt/x" splits into "/usr/bin", "", "bin" and "/opt/x", of which the first
      // and last are kept.
      const std::string_view entry = rest.substr(0, colon);
      // An empty or relative entry names the working folder: never looked in.
      if (!entry.empty() && entry.front() == '/') folders.emplace_back(entry);
      // Has to come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
      // loop would never end.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (dirs.home) {
    for (const auto& d : home_dirs) folders.push_back(*dirs.home / d);
  }
  folders.push_back(dirs.on_host("/opt/homebrew/bin"));
  folders.push_back(dirs.on_host("/usr/local/bin"));
  // Folder order outranks name order: with names "a" and "b", a "b" in the first folder wins over
  // an "a" in the second.
  for (const auto& folder : folders) {
    for (const auto& name : names) {
      fs::path candidate = folder / name;
      if (regular_file_at(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace vurn_core::connect
