#pragma once

// Waiting app changes: `pending.json` in the connect folder holds the changes that wait for
// their app to close, in the order they were added. Every writer takes `pending.lock` (an
// exclusive flock, across threads and processes), reads the list again under it, writes the new
// list atomically (an empty list deletes the file) and then reports the operations whose waiting
// changes disappeared, unless the writer's job is an app change (`JobContext::in_change`), whose runner
// reports them itself.
//
// Readers take no lock and never fail: a missing or unreadable list reads as empty. A list that
// does not parse is moved aside by the next writer as `pending.damaged`, so that the changes it
// held are kept for a person to look at instead of being written over.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/change_log.hpp"
#include "core/connect/job.hpp"
#include "core/connect/records.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::connect {

// The held flock of `pending.lock`; closing the handle (the end of its life) releases it.
class PendingLock {
 public:
  PendingLock() = default;
  explicit PendingLock(int fd) noexcept;
  PendingLock(PendingLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  PendingLock& operator=(PendingLock&& o) noexcept;
  PendingLock(const PendingLock&) = delete;
  PendingLock& operator=(const PendingLock&) = delete;
  ~PendingLock();

 private:
  int fd_ = -1;
};

// Whether this thread holds pending.lock now. A second take on the holding thread would wait for
// ever; it is refused instead.
bool pending_lock_held_here() noexcept;

// Creates the folder (0777 before the umask) and `pending.lock` (0666 before the umask) when
// missing and takes the exclusive flock, waiting as long as it takes. Failures are Io. Blocks:
// never call it on an executor thread.
Result<PendingLock, CoreError> lock_pending_changes(const std::filesystem::path& connect_dir);

// ---- Reading ------------------------------------------------------------------------------------

std::vector<Pending> read_pending_changes(const std::filesystem::path& connect_dir);
// The app's entries, in file order.
std::vector<Pending> pending_changes_for_app(const std::filesystem::path& connect_dir, std::string_view app);
// Whether the app has a waiting connect.
bool pending_change_for_app(const std::filesystem::path& connect_dir, std::string_view app);
// Whether any app has a waiting disconnect.
bool has_pending_changes(const std::filesystem::path& connect_dir);

// Whether `stored` takes the slot of `wanted`: the same app, the same part (both none or equal),
// and the folders agree (either has none, or both name the same folder). The kind of change is
// not compared.
bool same_waiting_slot(const Pending& wanted, const Pending& stored);

// ---- Writing (each under pending.lock) ------------------------------------------------------------

// Writes the list as it is (owner-only); an empty list deletes the file. Callers hold the lock.
Result<void, CoreError> write_pending_changes(const std::filesystem::path& connect_dir,
                                              const std::vector<Pending>& list);
// Adds a waiting change in place of every stored one of its slot, at the end.
Result<void, CoreError> record_pending_change(const JobContext& job, const std::filesystem::path& connect_dir,
                                              ChangeLog& log, const Pending& change);
// Removes every entry of the app; whether any was removed. No list: nothing is locked or written.
Result<bool, CoreError> cancel_pending_change(const JobContext& job, const std::filesystem::path& connect_dir,
                                              ChangeLog& log, std::string_view app);
// Removes the entries in the slot of (app, part, folder); whether any was removed. No list:
// nothing is locked or written.
Result<bool, CoreError> clear_pending_change(const JobContext& job, const std::filesystem::path& connect_dir,
                                             ChangeLog& log, std::string_view app,
                                             const std::optional<std::string>& part,
                                             const std::optional<std::string>& folder);
// Removes the entries whose id is listed; an empty list of ids touches nothing.
Result<bool, CoreError> remove_pending_changes(const JobContext& job, const std::filesystem::path& connect_dir,
                                               ChangeLog& log, const std::vector<std::string>& ids);
// Replaces the app's entries by `saved`, in its order, at the end.
Result<void, CoreError> restore_pending_changes(const JobContext& job, const std::filesystem::path& connect_dir,
                                                ChangeLog& log, std::string_view app,
                                                const std::vector<Pending>& saved);

// The list as a writer reads it under the lock: a list that does not parse is moved aside as
// `pending.damaged` (with a warning) and reads as empty; a file that cannot be read is an error,
// so that nothing is written over it.
Result<std::vector<Pending>, CoreError> read_pending_for_rewrite(const std::filesystem::path& connect_dir);

// ---- Ties between waiting changes and operations ------------------------------------------------

// Gives `operation` to the app's waiting changes that the current change created (ids not in
// `before`, not updates), under pending.lock; true when any was tagged. The caller holds the
// connect lock.
Result<bool, CoreError> tag_new_waiting_changes(const JobContext& job, const std::filesystem::path& connect_folder,
                                                ChangeLog& log, std::string_view app,
                                                const std::vector<Pending>& before, const Operation& operation);

// Unties the operations of waiting changes that began to wait at least 7 days before `now` (Unix
// seconds), from every entry they are on, and reports each as cancelled with "timed_out". The
// waiting changes themselves stay. Takes the connect lock and then pending.lock; nothing when no
// list exists.
Result<void, CoreError> check_waiting_change_age(const JobContext& job,
                                                 const std::filesystem::path& connect_folder, ChangeLog& log,
                                                 std::uint64_t now);

}  // namespace vurn_core::connect
