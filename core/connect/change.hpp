#pragma once

// The runner every change that a person asks for goes through, and the two entries of a
// connection change: the runner holds the connect lock for the whole change, compares the waiting
// changes before and after, and records the change twice (requested, then resolved, or tied to
// the waiting change it left). `connect_app` and `run_disconnect` wrap an integration's connect and
// disconnect in the lock, the recovery of changes cut short and the bookkeeping after them.
//
// Whichever of them is called first owns the connect lock for the whole change and hands the hold
// down in the job (`under_connect_lock`): the runner, when a change goes through it; the entries
// of a connection change, and the record keeping of apply.hpp, when called on their own.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/change_log.hpp"
#include "core/connect/integration.hpp"
#include "core/connect/job.hpp"
#include "core/connect/records.hpp"
#include "core/connect/used.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::connect {

using ChangeResult = Result<ChangeReport, CoreError>;

// The analytics category of a failed change: "config_write_failed" for Io, "config_unreadable" for
// JSON, an app-change error's own category, else "unknown_sanitised".
const char* change_error_category(const CoreError& error) noexcept;

// The change's error unchanged when nothing failed while putting things back; otherwise a
// categorised error "<text>; putting things back also failed (<failures joined by "; ">)".
CoreError classify_change_failure(const CoreError& error, const std::vector<std::string>& cleanup_failures);
// Whether an error's text says that putting things back also failed.
bool cleanup_also_failed(const CoreError& error);

// Runs one change under the connect lock, recorded in `log` (on its clock) as `action` from `from`
// for `app`; `change` is handed the job marked as running an app change. Returns what the change returned, or the
// lock's error (then nothing is recorded).
ChangeResult run_app_change(const JobContext& job, const std::filesystem::path& connect_dir, ChangeLog& log,
                            std::string_view app, ChangeAction action, ChangeOrigin from,
                            const std::function<ChangeResult(const JobContext&)>& change);

// `change_model` when `check` is set and the app is among the connected apps, else `connect`.
ChangeAction connect_action(const std::filesystem::path& connect_dir, std::string_view app, bool check);

// Connects through the integration under the connect lock, after the recovery of changes cut
// short (on the app's clock); the app's session record and last use are cleared after a success.
ChangeResult connect_app(const JobContext& job, const ChangeApplying& app,
                         const std::filesystem::path& connect_dir, UsedAppsMemo& used,
                         const std::vector<OfferedModel>& served, const ConnectOptions& options);
// The same for a disconnect; the session record goes only when no project list was given.
ChangeResult run_disconnect(const JobContext& job, const ChangeApplying& app,
                            const std::filesystem::path& connect_dir, UsedAppsMemo& used, const Projects& projects,
                            bool force);
// Clears the app's last use; a failure is logged and swallowed.
void forget_app_last_use(const std::filesystem::path& connect_dir, UsedAppsMemo& used, std::string_view app);

class PreparedChange;

// The disconnect of an app without parts: the file put back and one "Disconnected ..." line. Inside
// a multi-file change that read the file (`prepared`), the change's text of it is used.
ChangeResult put_back_app_config(const JobContext& job, const std::filesystem::path& connect_dir,
                                 const AppIdentity& app, const std::filesystem::path& path,
                                 const std::optional<std::filesystem::path>& home,
                                 PreparedChange* prepared = nullptr);

// The first "<folder>/<name>" that is a regular file (links followed), trying each name in turn in
// the folders of PATH (empty and relative entries skipped: a program is never found relative to the
// working folder), then the given folders under the home folder, then /opt/homebrew/bin and
// /usr/local/bin under the host root.
std::optional<std::filesystem::path> search_executable_dirs(const UserDirs& dirs, const std::vector<std::string>& names,
                                                            const std::vector<std::string>& home_dirs);

}  // namespace vurn_core::connect
