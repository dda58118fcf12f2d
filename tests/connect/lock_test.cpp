// The connect lock across threads and processes: nesting, waiting without a limit, the deadline
// on a manual clock with its 25 ms retries, and the waiters that a release wakes.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/connect/connect_test.hpp"
#include "tests/support/lock_holder.hpp"
#include "core/connect/lock.hpp"
#include "core/runtime/clock.hpp"

namespace {

using namespace connect_test;
using namespace std::chrono_literals;
using vurn_core::runtime::ManualClock;

// Whether another open file description of this process can take the flock now.
bool file_lock_free(const fs::path& dir) {
  const int fd = ::open((dir / "connect.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

template <class F>
auto on_thread(F f) {
  return std::async(std::launch::async, std::move(f));
}

// One take of the lock on this thread: "taken", or the failure's text.
std::string attempt(const fs::path& dir, const cn::JobContext& job = {}) {
  cn::ConnectLock lock(job, dir);
  return lock ? std::string("taken") : lock.error().text();
}

// One take on this thread with a deadline that has passed: a hold anywhere else refuses it at
// once, without a wait.
std::string attempt_without_waiting(const fs::path& dir) {
  ManualClock clock;
  return attempt(dir, cn::JobContext::until(clock.now(), clock));
}

// Whether another thread of the process takes the lock at once (and lets go again).
bool free_for_another_thread(const fs::path& dir) {
  return on_thread([dir] { return attempt_without_waiting(dir) == "taken"; }).get();
}

// What the holding thread finds just before it lets go: whether it takes the lock again at once
// (it still owns it) and whether the lock file is still locked.
struct Inside {
  bool taken_again = false;
  bool file_locked = false;
};

// Another thread of the process that holds the lock until released.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(const fs::path& dir) {
    done_ = on_thread([this, dir] {
      cn::ConnectLock lock({}, dir);
      holding_.set_value();
      release_.get_future().wait();
      return Inside{attempt_without_waiting(dir) == "taken", !file_lock_free(dir)};
    });
    holding_.get_future().wait();
  }
  Inside release() {
    release_.set_value();
    return done_.get();
  }

 private:
  std::promise<void> holding_, release_;
  std::future<Inside> done_;
};

TEST(ConnectLock, TheOwningThreadTakesItAgainWithoutASecondFileLock) {
  Folder f;
  EXPECT_FALSE(fs::exists(f.dir));
  {
    cn::ConnectLock outer({}, f.dir);
    ASSERT_TRUE(outer);
    EXPECT_TRUE(fs::exists(f.dir / "connect.lock"));
    {
      cn::ConnectLock inner({}, f.dir);
      ASSERT_TRUE(inner);
      EXPECT_FALSE(free_for_another_thread(f.dir));
    }
    EXPECT_FALSE(free_for_another_thread(f.dir)) << "the inner release leaves the outer hold";
    EXPECT_FALSE(file_lock_free(f.dir)) << "the first release keeps the file locked";
  }
  EXPECT_TRUE(free_for_another_thread(f.dir)) << "the second release frees it";
  EXPECT_TRUE(file_lock_free(f.dir));
}

TEST(ConnectLock, WithoutADeadlineItWaitsForAnotherProcessAsLongAsItTakes) {
  Folder f;
  fs::create_directories(f.dir);
  vurn_test::LockHolder other(f.dir / "connect.lock");
  ASSERT_TRUE(other.held());
  std::atomic<bool> taken{false};
  auto waiter = on_thread([&] {
    cn::ConnectLock lock({}, f.dir);
    taken = static_cast<bool>(lock);
  });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  other.release();
  waiter.get();
  EXPECT_TRUE(taken);
}

TEST(ConnectLock, ADeadlineRetriesEvery25MillisecondsOnItsClockAndFailsWhenItPasses) {
  Folder f;
  fs::create_directories(f.dir);
  vurn_test::LockHolder other(f.dir / "connect.lock");
  ASSERT_TRUE(other.held());
  ManualClock clock;
  const auto start = clock.now();
  std::atomic<bool> second_in{false};
  auto first = on_thread([&] { return attempt(f.dir, cn::JobContext::until(start + 110ms, clock)); });
  // A second thread of the process waits its turn behind the first, without a deadline.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  auto second = on_thread([&] {
    cn::ConnectLock lock({}, f.dir);
    second_in = static_cast<bool>(lock);
  });
  std::uint64_t naps = 0;
  while (first.wait_for(0ms) != std::future_status::ready) {
    // Moves time only once the thread sleeps again after the last move.
    if (clock.blocked_calls() == naps || clock.sleepers() == 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    ++naps;
    // The sleeps are 25 ms, and the last one ends at the deadline, never after it.
    clock.advance(std::min<vurn_core::runtime::Duration>(25ms, start + 110ms - clock.now()));
  }
  EXPECT_EQ(first.get(), cn::kLockTimeLimitText);
  EXPECT_EQ(naps, 5u);
  EXPECT_EQ(clock.now() - start, 110ms);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout) << "the second waits for the other process";
  other.release();
  second.get();
  EXPECT_TRUE(second_in);
}

TEST(ConnectLock, ADeadlineThatHasPassedFailsAtTheFirstRefusalWithoutSleeping) {
  Folder f;
  ManualClock clock;
  {
    // A free lock is taken however late it is.
    cn::ConnectLock lock(cn::JobContext::until(clock.now() - 1s, clock), f.dir);
    EXPECT_TRUE(lock);
  }
  vurn_test::LockHolder other(f.dir / "connect.lock");
  ASSERT_TRUE(other.held());
  auto late = on_thread([&] { return attempt(f.dir, cn::JobContext::until(clock.now(), clock)); });
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready) << "it slept on a clock that never moves";
  EXPECT_EQ(late.get(), "the connected apps' records stayed locked past the time limit");
  other.release();
  EXPECT_TRUE(free_for_another_thread(f.dir)) << "a refused file lock frees the lock in this process";
}

TEST(ConnectLock, ADeadlineWhileAnotherThreadHoldsItLeavesThatThreadsHoldAlone) {
  Folder f;
  ManualClock clock;
  HeldElsewhere holder(f.dir);
  auto denied = on_thread([&] { return attempt(f.dir, cn::JobContext::until(clock.now() + 1s, clock)); });
  EXPECT_EQ(denied.wait_for(60ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_EQ(denied.get(), cn::kLockTimeLimitText);
  EXPECT_FALSE(free_for_another_thread(f.dir)) << "the holder's hold stays";
  const auto inside = holder.release();
  EXPECT_TRUE(inside.taken_again) << "the holder still owns it";
  EXPECT_TRUE(inside.file_locked);
  EXPECT_TRUE(free_for_another_thread(f.dir)) << "its one release frees it";
}

TEST(ConnectLock, AReleaseWakesEveryWaitingThreadInTurn) {
  Folder f;
  HeldElsewhere holder(f.dir);
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(on_thread([&] {
      cn::ConnectLock lock({}, f.dir);
      const int now = ++inside;
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(2ms);
      --inside;
      ++done;
    }));
  }
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(done, 0);
  holder.release();
  for (auto& w : waiters) w.get();
  EXPECT_EQ(done, 4);
  EXPECT_EQ(most, 1) << "one holder at a time";
}

TEST(ConnectLock, AFolderThatCannotBeMadeIsAnIoErrorAndTheLockStaysFree) {
  Folder f;
  vurn_test::put(f.tmp.path() / "state", "a file where the folder goes");
  {
    cn::ConnectLock lock({}, f.dir);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind(), vurn_core::ErrorKind::Io);
  }
  EXPECT_TRUE(free_for_another_thread(f.tmp.path() / "elsewhere")) << "the failure left no hold";
  auto other = on_thread([&] { return static_cast<bool>(cn::ConnectLock({}, f.tmp.path() / "elsewhere")); });
  EXPECT_TRUE(other.get());
}

}  // namespace
