#pragma once

// The connect lock: every change to a coding app's configuration and to the records kept about
// connected apps runs under it. Two layers: an ownership record inside the process, which
// serialises threads and lets the owning thread take the lock again (nested holds count), and an
// exclusive flock on `connect.lock` in the connect folder, which serialises the agent, the command
// line and the desktop application.
//
// A blocking job with a time budget sets the calling thread's deadline for its whole run
// (DeadlineScope) with the clock it reads time on; the lock then gives up when that clock passes
// the deadline. The job hands the same deadline to runtime::process::run_with_timeout itself, so that the
// programs it runs never outlive it.

#include <filesystem>
#include <optional>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/process.hpp"

namespace vurn_core::connect {

// The whole text of the time-limit failure.
inline constexpr const char* kLockTimeLimitText = "the connected apps' records stayed locked past the time limit";

// A job's time limit: a point on the clock that the job reads its time on.
struct Deadline {
  runtime::Instant at{};
  runtime::Clock* clock = nullptr;  // never null in a set deadline
};

// This thread's deadline; none unless a job set one.
std::optional<Deadline> connect_lock_deadline() noexcept;
void set_connect_lock_deadline(std::optional<Deadline> deadline) noexcept;

// Sets this thread's deadline for the scope and puts the previous value back at its end.
class DeadlineScope {
 public:
  explicit DeadlineScope(std::optional<Deadline> deadline) noexcept : saved_(connect_lock_deadline()) {
    set_connect_lock_deadline(deadline);
  }
  DeadlineScope(runtime::Instant at, runtime::Clock& clock) noexcept
      : DeadlineScope(std::optional<Deadline>(Deadline{at, &clock})) {}
  ~DeadlineScope() { set_connect_lock_deadline(saved_); }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  std::optional<Deadline> saved_;
};

// Runs a program inside a connect job: bounded by `timeout` and never past this thread's deadline
// (on the deadline's clock) when one is set; the timeout alone runs on `clock` otherwise.
std::optional<runtime::process::ProcessOutput> run_in_connect_job(const runtime::process::Command& command,
                                                         std::chrono::nanoseconds timeout,
                                                         runtime::Clock& clock);

// Takes one hold of the connect lock for the folder: at once when this thread holds it already,
// else after the other threads of the process and then the other processes let go. Without a
// deadline it waits as long as it takes; with one, a wait for another thread ends when the lock
// is freed or the deadline's clock reaches it, and the file lock is retried every 25 ms on that
// clock until it does, then the call fails with kLockTimeLimitText. Creates the folder and the
// lock file when missing; their failures are Io. Blocks: never call it on an executor thread.
Result<void, CoreError> lock_connect_records(const std::filesystem::path& connect_dir);
// Gives up one hold taken on this thread; the last one closes the lock file and wakes every
// waiting thread.
void unlock_connect_records() noexcept;

// One hold of the connect lock for a scope: taken by the constructor, released at the end of the
// scope when it was taken. Neither copyable nor movable: a hold stays on its thread.
//
//   ConnectLock lock(dir);
//   if (!lock) return fail(lock.error());
class ConnectLock {
 public:
  explicit ConnectLock(const std::filesystem::path& connect_dir);
  ~ConnectLock();
  ConnectLock(const ConnectLock&) = delete;
  ConnectLock& operator=(const ConnectLock&) = delete;

  explicit operator bool() const noexcept { return held_; }
  // The failure when the lock was not taken.
  const CoreError& error() const noexcept { return error_; }

 private:
  bool held_ = false;
  CoreError error_;
};

// The deadline of the running job (the connect lock's), for the programs it starts.
struct ChildLimit {
  std::optional<runtime::Instant> deadline;
  runtime::Clock* clock = nullptr;
};
ChildLimit job_child_limit(runtime::Clock& fallback);

}  // namespace vurn_core::connect
