#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace rt = vurn_core::runtime;
using namespace std::chrono_literals;

namespace {

struct SetOnExit {
  std::atomic<bool>* flag;
  ~SetOnExit() { flag->store(true); }
};

}  // namespace

TEST(Runtime, WorkerCountIsTheUsableCpusCappedAtFour) {
  // The count follows the CPUs the process may run on, not the machine's: a runtime built on a
  // thread limited to k CPUs has min(k, 4) workers.
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &saved)) cpus.push_back(c);
  }
  for (std::size_t k : {std::size_t{1}, std::size_t{2}, cpus.size()}) {
    if (k > cpus.size()) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < k; ++i) CPU_SET(cpus[i], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    {
      rt::Runtime r;
      EXPECT_EQ(r.worker_threads(), std::min<std::size_t>(k, 4)) << k << " usable CPUs";
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  }
}

TEST(Runtime, DefaultWorkerCountFromTheParallelism) {
  struct Case {
    std::optional<std::size_t> parallelism;
    std::size_t workers;
  } cases[] = {{std::nullopt, 4}, {1, 1}, {3, 3}, {4, 4}, {64, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(rt::default_worker_threads(c.parallelism), c.workers) << c.parallelism.value_or(0);
  }
}

TEST(Runtime, LatestJobRunsOneAtATimeAndOnlyTheNewestThatWaited) {
  // A save under way, three more handed in meanwhile: the first runs to its end, then only the
  // newest of the three, never beside it nor before it.
  rt::Runtime r(rt::RuntimeOptions{.worker_threads = 1});
  rt::LatestJob saves;
  std::mutex mu;
  std::vector<int> ran;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> started, release;
  auto released = release.get_future().share();
  auto job = [&](int n, bool hold) {
    return [&, n, hold] {
      if (running.fetch_add(1) != 0) overlapped = true;
      if (hold) {
        started.set_value();
        released.wait();
      }
      {
        std::lock_guard lk(mu);
        ran.push_back(n);
      }
      running.fetch_sub(1);
    };
  };
  saves.submit(job(1, true));
  started.get_future().wait();
  for (int n : {2, 3, 4}) saves.submit(job(n, false));
  release.set_value();
  rt::block_on(r, saves.flush());
  EXPECT_EQ(ran, (std::vector<int>{1, 4}));
  EXPECT_FALSE(overlapped);
  // Idle again: the next job runs at once.
  saves.submit(job(5, false));
  rt::block_on(r, saves.flush());
  EXPECT_EQ(ran.back(), 5);
}

TEST(Runtime, TasksAreSpreadOverTheWorkersAndEachStaysOnItsThread) {
  rt::Runtime r(rt::RuntimeOptions{.worker_threads = 3});
  // Tasks wait on each other in a ring (a channel per task, woken from other workers), on a
  // timer and on the blocking pool; each notes the thread it runs on after every wait.
  constexpr int kTasks = 6;
  std::vector<rt::Sender<int>> txs;
  std::vector<rt::Receiver<int>> rxs;
  for (int i = 0; i < kTasks; ++i) {
    auto [tx, rx] = rt::channel<int>(1);
    txs.push_back(std::move(tx));
    rxs.push_back(std::move(rx));
  }
  std::mutex mu;
  std::vector<std::set<std::thread::id>> seen(kTasks);
  auto body = [](int i, rt::Receiver<int> rx, rt::Sender<int> next, std::mutex& mu,
                 std::set<std::thread::id>& ids) -> rt::Task<int> {
    auto note = [&] {
      std::lock_guard lk(mu);
      ids.insert(std::this_thread::get_id());
    };
    note();
    int hops = 0;
    if (i == 0) (void)co_await next.send(0);
    for (;;) {
      auto v = co_await rx.recv();
      note();
      if (!v || *v >= 3 * kTasks) break;
      ++hops;
      co_await rt::sleep_for(rt::Clock::system(), std::chrono::microseconds(100));
      note();
      co_await rt::spawn_blocking([] { return 0; });
      note();
      if (!co_await next.send(*v + 1)) break;
    }
    // Returning drops `next`: the ring winds down task by task.
    co_return hops;
  };
  std::vector<rt::JoinHandle<int>> hs;
  for (int i = 0; i < kTasks; ++i) {
    hs.push_back(rt::spawn(r, body(i, std::move(rxs[i]), txs[(i + 1) % kTasks], mu, seen[i])));
  }
  txs.clear();
  int hops = 0;
  for (auto& h : hs) hops += rt::block_on(r, h.join()).value();
  EXPECT_EQ(hops, 3 * kTasks);
  std::set<std::thread::id> all;
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(seen[i].size(), 1u) << "task " << i << " changed threads";
    all.insert(seen[i].begin(), seen[i].end());
  }
  EXPECT_EQ(all.size(), 3u);
}

TEST(Runtime, BlockOnRethrowsTheTaskException) {
  rt::Runtime r;
  auto failing = []() -> rt::Task<int> {
    throw std::runtime_error("boom");
    co_return 1;
  };
  EXPECT_THROW(rt::block_on(r, failing()), std::runtime_error);
}

TEST(Runtime, SpawnBlockingRunsOffTheWorkersAndReturnsItsValue) {
  rt::Runtime r;
  auto body = [&]() -> rt::Task<bool> {
    auto worker = std::this_thread::get_id();
    auto job = [] { return std::this_thread::get_id(); };
    auto pool_thread = co_await rt::spawn_blocking(job);
    auto thrower = []() -> int { throw std::runtime_error("job failed"); };
    bool rethrown = false;
    try {
      co_await rt::spawn_blocking(thrower);
    } catch (const std::runtime_error&) {
      rethrown = true;
    }
    co_return pool_thread != worker && rethrown && rt::Runtime::current() == &r;
  };
  EXPECT_TRUE(rt::block_on(r, body()));
}

TEST(Runtime, ManyBlockingJobsRunSideBySide) {
  // Eight jobs that each wait for all the others can only finish when they run at once.
  rt::Runtime r;
  std::atomic<int> arrived{0};
  auto body = [&]() -> rt::Task<int> {
    std::vector<rt::JoinHandle<int>> hs;
    for (int i = 0; i < 8; ++i) {
      auto one = [&arrived]() -> rt::Task<int> {
        auto job = [&arrived] {
          arrived.fetch_add(1);
          while (arrived.load() < 8) std::this_thread::yield();
          return 1;
        };
        int v = co_await rt::spawn_blocking(job);
        co_return v;
      };
      hs.push_back(rt::spawn(co_await boost::asio::this_coro::executor, one()));
    }
    int sum = 0;
    for (auto& h : hs) sum += (co_await h.join()).value();
    co_return sum;
  };
  EXPECT_EQ(rt::block_on(r, body()), 8);
}

TEST(Task, AbortCancelsTheWaitAndUnwinds) {
  rt::Runtime r;
  auto [tx, rx] = rt::channel<int>(4);
  std::atomic<bool> unwound{false};
  auto waiting = [](rt::Receiver<int> rx, std::atomic<bool>* unwound) -> rt::Task<int> {
    SetOnExit guard{unwound};
    auto v = co_await rx.recv();
    co_return v.value_or(-1);
  };
  auto h = rt::spawn(r, waiting(std::move(rx), &unwound));
  EXPECT_FALSE(h.is_finished());
  h.abort();
  auto res = rt::block_on(r, h.join());
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().cancelled());
  EXPECT_TRUE(unwound.load());
  EXPECT_TRUE(h.is_finished());
  // The receiver went with the task: the channel is closed for senders.
  EXPECT_TRUE(tx.is_closed());
}

TEST(Task, FailureIsReportedWithItsText) {
  rt::Runtime r;
  auto failing = []() -> rt::Task<void> {
    throw std::runtime_error("disk on fire");
    co_return;
  };
  auto h = rt::spawn(r, failing());
  auto res = rt::block_on(r, h.join());
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, rt::JoinErrorKind::Failed);
  EXPECT_EQ(res.error().message, "disk on fire");
}

TEST(Task, JoinWithDeadlineOnTheManualClock) {
  rt::Runtime r;
  rt::ManualClock clock;
  rt::Notify go;
  auto worker = [](rt::Notify& go) -> rt::Task<int> {
    co_await go.notified();
    co_return 7;
  };
  auto h = rt::spawn(r, worker(go));
  auto wait5 = [&]() -> rt::Task<bool> {
    auto res = co_await h.join_for(clock, 5s);
    co_return res.has_value();
  };
  auto waiter = rt::spawn(r, wait5());
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(4s);
  clock.advance(1s);
  EXPECT_FALSE(rt::block_on(r, waiter.join()).value());  // timed out
  EXPECT_FALSE(h.is_finished());
  // The handle is still usable after the deadline passed.
  go.notify_one();
  auto again = [&]() -> rt::Task<int> {
    auto res = co_await h.join_for(clock, 5s);
    co_return res ? res->value() : -1;
  };
  EXPECT_EQ(rt::block_on(r, again()), 7);
}

TEST(Runtime, DroppedWhileTasksWaitLeavesLateWakeUpsHarmless) {
  auto [tx, rx] = rt::channel<int>(1);
  rt::ManualClock clock;
  {
    rt::Runtime r;
    // Each task marks its start; a worker stops only between handlers, so a task that has
    // started is suspended in its wait when the runtime goes.
    std::atomic<int> started{0};
    auto napping = [](rt::Clock& c, std::atomic<int>& s) -> rt::Task<void> {
      s.fetch_add(1);
      co_await rt::sleep_for(c, 30ms);
    };
    auto reading = [](rt::Receiver<int> rx, std::atomic<int>& s) -> rt::Task<void> {
      s.fetch_add(1);
      (void)co_await rx.recv();
    };
    auto a = rt::spawn(r, napping(clock, started));
    auto b = rt::spawn(r, reading(std::move(rx), started));
    while (started.load() < 2) std::this_thread::yield();
  }
  // The waiting tasks went with their runtime: the sleeper left the clock and the reader's
  // receiver is closed, so nothing is woken late.
  EXPECT_EQ(clock.sleepers(), 0u);
  clock.advance(60ms);
  EXPECT_EQ(tx.try_send(1), rt::TrySend::Closed);
}
