#pragma once

// The connect lock: every change to a coding app's configuration and to the records kept about
// connected apps runs under it. Two layers: an ownership record inside the process, which
// serialises threads and lets the owning thread take the lock again (nested holds count), and an
// exclusive flock on `connect.lock` in the connect folder, which serialises the agent, the command
// line and the desktop application.
//
// One hold a job: the step that owns the lock for a job takes it (`under_connect_lock`) and hands
// the hold down in the job's `JobContext`; the steps it calls go on under that hold, and a
// `ConnectLock` made for such a job takes none. A hold is taken again on the same thread (and
// counted) only where a step is given a job that does not carry the hold its thread has: a
// person's command that takes the lock for a look and then calls a step with a job of its own.
//
// A blocking job with a time budget carries its deadline in its `JobContext`, with the clock it
// reads time on; the lock then gives up when that clock passes the deadline, and the programs the
// job runs (run_in_connect_job, job_child_limit) never outlive it.

#include <filesystem>
#include <optional>

#include "core/connect/files.hpp"
#include "core/connect/job.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/process.hpp"

namespace vurn_core::connect {

// The whole text of the time-limit failure.
inline constexpr const char* kLockTimeLimitText = "the connected apps' records stayed locked past the time limit";

// Runs a program inside a connect job: bounded by `timeout` and never past the job's deadline
// (on the deadline's clock) when it has one; the timeout alone runs on `clock` otherwise.
std::optional<runtime::process::ProcessOutput> run_in_connect_job(const JobContext& job,
                                                                  const runtime::process::Command& command,
                                                                  std::chrono::nanoseconds timeout,
                                                                  runtime::Clock& clock);

// Takes one hold of the connect lock for the folder: at once when this thread holds it already,
// else after the other threads of the process and then the other processes let go. Without a
// deadline (the job's) it waits as long as it takes; with one, a wait for another thread ends when the lock
// is freed or the deadline's clock reaches it, and the file lock is retried every 25 ms on that
// clock until it does, then the call fails with kLockTimeLimitText. Creates the folder and the
// lock file when missing; their failures are Io. Blocks: never call it on an executor thread.
Result<void, CoreError> lock_connect_records(const std::filesystem::path& connect_dir,
                                             const std::optional<Deadline>& deadline);
// Gives up one hold taken on this thread; the last one closes the lock file and wakes every
// waiting thread.
void unlock_connect_records() noexcept;

// The kept texts (records.hpp) found whole under this thread's hold of the connect lock, by their
// text files as they stood then: a text file that still stands so when it is read again under
// the same hold is not hashed again. Forgotten when the last hold is given back; without a hold
// nothing is noted and nothing found.
void note_kept_text_checked(const std::filesystem::path& file, const FileStamp& stamp);
bool kept_text_checked(const std::filesystem::path& file, const FileStamp& stamp);

// The connect lock for a scope: the job's hold when it carries one (nothing is taken or given
// back); otherwise one hold taken by the constructor and released at the end of the scope. A hold
// it takes is not handed down: the steps the scope calls with `job` take their own, so a step that
// calls others owns the lock with `under_connect_lock` instead. Neither copyable nor movable: a
// hold stays on its thread.
//
//   ConnectLock lock(job, dir);
//   if (!lock) return fail(lock.error());
class ConnectLock {
 public:
  ConnectLock(const JobContext& job, const std::filesystem::path& connect_dir);
  ~ConnectLock();
  ConnectLock(const ConnectLock&) = delete;
  ConnectLock& operator=(const ConnectLock&) = delete;

  explicit operator bool() const noexcept { return held_; }
  // The failure when the lock was not taken.
  const CoreError& error() const noexcept { return error_; }

 private:
  bool held_ = false;
  bool taken_ = false;  // a hold of its own, given back by the destructor
  CoreError error_;
};

// Runs `run(held_job)` under the connect lock. The job's own hold when it carries one (its owner's);
// otherwise this call owns the lock: it takes one hold for the folder (failing as ConnectLock
// fails) and hands `run` the job carrying it, so that the steps `run` calls, and the ConnectLocks
// they make, take no other.
//
//   return under_connect_lock(job, dir, [&](const JobContext& held) { return change(*held.lock, held); });
template <class F>
auto under_connect_lock(const JobContext& job, const std::filesystem::path& connect_dir, F&& run)
    -> decltype(run(job)) {
  if (job.lock) return run(job);
  ConnectLock lock(job, connect_dir);
  if (!lock) return fail(lock.error());
  JobContext held = job;
  held.lock = &lock;
  return run(static_cast<const JobContext&>(held));
}

// The deadline of the job, for the programs it starts; on `fallback` when it has none.
struct ChildLimit {
  std::optional<runtime::Instant> deadline;
  runtime::Clock* clock = nullptr;
};
ChildLimit job_child_limit(const JobContext& job, runtime::Clock& fallback);

}  // namespace vurn_core::connect
