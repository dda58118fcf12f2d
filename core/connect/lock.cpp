#include "core/connect/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/connect/files.hpp"
#include "core/runtime/runtime.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// A retry step of the file lock while a deadline applies, and the longest real-time nap of a
// thread waiting for another thread under a deadline: the deadline's clock may be one that moves
// by hand, so the waiter looks at it again at least this often.
constexpr runtime::Duration kRetryStep = 25ms;

// The flock on connect.lock belongs to the open file, which every thread of the process shares:
// the ownership record that keeps two threads apart (the desktop shell's and the agent's alike) is
// therefore the process's.
struct ConnectLockState {
  std::mutex mu;
  std::condition_variable freed;
  std::optional<std::thread::id> owner;
  std::uint64_t depth = 0;
  int lock_file = -1;
  // The owner's hold's kept texts found whole: each text file's path and stamp.
  std::vector<std::pair<std::string, FileStamp>> checked;
};

ConnectLockState& lock_state() {
  static ConnectLockState state;
  return state;
}

CoreError time_limit_error() { return CoreError::other(kLockTimeLimitText); }

void close_fd(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

// Opens (creating when missing) the folder's lock file and takes its flock, within the deadline.
Result<int, CoreError> take_file_lock(const fs::path& connect_dir, const std::optional<Deadline>& deadline) {
  auto opened = open_lock_file(connect_dir, "connect.lock");
  if (!opened) return fail(std::move(opened).error());
  const int fd = *opened;
  for (;;) {
    if (::flock(fd, deadline ? LOCK_EX | LOCK_NB : LOCK_EX) == 0) return fd;
    const int err = errno;
    if (err == EINTR) continue;
    if (!deadline || err != EWOULDBLOCK) {
      close_fd(fd);
      return fail(CoreError::io_errno(err));
    }
    // Another process holds it. The deadline is looked at before each sleep, and no sleep runs
    // past it: the last try comes when the clock has reached it.
    runtime::Clock& clock = *deadline->clock;
    const runtime::Instant now = clock.now();
    if (now >= deadline->at) {
      close_fd(fd);
      return fail(time_limit_error());
    }
    clock.block_until(std::min(now + kRetryStep, deadline->at));
  }
}

}  // namespace

Result<void, CoreError> lock_connect_records(const fs::path& connect_dir,
                                             const std::optional<Deadline>& deadline) {
  assert(!runtime::Runtime::on_worker_thread() && "the connect lock is taken on blocking threads only");
  const auto me = std::this_thread::get_id();
  ConnectLockState& st = lock_state();
  {
    std::unique_lock lk(st.mu);
    if (st.owner == me) {
      ++st.depth;
      return {};
    }
    while (st.owner) {
      if (!deadline) {
        st.freed.wait(lk);
        continue;
      }
      const runtime::Instant now = deadline->clock->now();
      if (now >= deadline->at) return fail(time_limit_error());
      st.freed.wait_for(lk, std::min<runtime::Duration>(deadline->at - now, kRetryStep));
    }
    st.owner = me;
    st.depth = 1;
  }
  // The mutex is free while this thread works with the file: other threads wait on `freed`.
  auto fd = take_file_lock(connect_dir, deadline);
  std::lock_guard lk(st.mu);
  if (!fd) {
    st.owner.reset();
    st.depth = 0;
    st.freed.notify_all();
    return fail(std::move(fd).error());
  }
  close_fd(st.lock_file);
  st.lock_file = *fd;
  return {};
}

void unlock_connect_records() noexcept {
  ConnectLockState& st = lock_state();
  std::lock_guard lk(st.mu);
  assert(st.depth > 0 && st.owner == std::this_thread::get_id() && "the connect lock is released by its owner");
  const std::uint64_t depth = st.depth;
  if (st.depth > 0) --st.depth;
  if (depth <= 1) {
    close_fd(st.lock_file);
    st.lock_file = -1;
    st.owner.reset();
    st.depth = 0;
    st.checked.clear();
    st.freed.notify_all();
  }
}

void note_kept_text_checked(const fs::path& file, const FileStamp& stamp) {
  ConnectLockState& st = lock_state();
  std::lock_guard lk(st.mu);
  if (st.owner != std::this_thread::get_id() || st.lock_file < 0) return;
  for (auto& [path, noted] : st.checked) {
    if (path != file.native()) continue;
    noted = stamp;
    return;
  }
  st.checked.emplace_back(file.native(), stamp);
}

bool kept_text_checked(const fs::path& file, const FileStamp& stamp) {
  ConnectLockState& st = lock_state();
  std::lock_guard lk(st.mu);
  if (st.owner != std::this_thread::get_id() || st.lock_file < 0) return false;
  return std::any_of(st.checked.begin(), st.checked.end(),
                     [&](const auto& c) { return c.first == file.native() && c.second == stamp; });
}

ConnectLock::ConnectLock(const JobContext& job, const fs::path& connect_dir) {
  if (job.lock) {
    held_ = true;  // the job's hold covers this scope
    return;
  }
  auto taken = lock_connect_records(connect_dir, job.deadline);
  held_ = taken_ = taken.has_value();
  if (!held_) error_ = std::move(taken).error();
}

ConnectLock::~ConnectLock() {
  if (taken_) unlock_connect_records();
}

std::optional<runtime::process::ProcessOutput> run_in_connect_job(const JobContext& job,
                                                                  const runtime::process::Command& command,
                                                                  std::chrono::nanoseconds timeout,
                                                                  runtime::Clock& clock) {
  if (const auto& deadline = job.deadline) {
    return runtime::process::run_with_timeout(command, timeout, *deadline->clock, deadline->at);
  }
  return runtime::process::run_with_timeout(command, timeout, clock);
}

ChildLimit job_child_limit(const JobContext& job, runtime::Clock& fallback) {
  if (const auto& d = job.deadline; d && d->clock) return {d->at, d->clock};
  return {std::nullopt, &fallback};
}

}  // namespace vurn_core::connect
