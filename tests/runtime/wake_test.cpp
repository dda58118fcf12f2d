// Wake-ups across workers under contention: every wait the kit offers is woken from other workers
// at once, again and again, and must neither miss a wake-up (the test would hang: each case is
// bounded by a generous real-time limit that only a lost wake-up reaches) nor resume a task twice
// (a second resumption of one frame is a crash, or a count off by one here). The counts are exact;
// nothing here measures time.

#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sync.hpp"
#include "core/runtime/time.hpp"
#include "core/runtime/watch.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <future>
#include <memory>
#include <vector>

namespace rt = vurn_core::runtime;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kWorkers = 4;
constexpr int kRounds = 20;

// Runs `task` on `r` and fails (instead of hanging) when it has not ended within a limit far above
// what it takes: only a task that waits for a wake-up that never comes gets there.
template <class T>
T finish(rt::Runtime& r, rt::Task<T> task) {
  auto h = rt::spawn(r.worker_executor(0), std::move(task));
  std::promise<void> done;
  auto ended = done.get_future();
  rt::spawn_detached(r.worker_executor(1), [](rt::JoinHandle<T> h, std::promise<void> p) -> rt::Task<void> {
    rt::FinishedArm end(h);
    co_await rt::select(end);
    p.set_value();
  }(h, std::move(done)));
  if (ended.wait_for(120s) != std::future_status::ready) {
    ADD_FAILURE() << "a task was never woken";
    std::abort();  // its frame would outlive the test's locals
  }
  auto res = rt::block_on(r, h.join());
  EXPECT_TRUE(res);
  if constexpr (!std::is_void_v<T>) return std::move(*res);
}

// `n` producers, one per worker in turn, each sending `each` ones through a copy of `tx`.
template <class Tx, class Send>
void spawn_producers(rt::Runtime& r, std::size_t n, int each, const Tx& tx, Send send) {
  for (std::size_t p = 0; p < n; ++p) rt::spawn_detached(r.worker_executor(p % kWorkers), send(tx, each));
}

}  // namespace

TEST(Wake, BoundedAndUnboundedChannelsLoseNoMessageBetweenWorkers) {
  rt::Runtime r{rt::RuntimeOptions{kWorkers, 0}};
  constexpr std::size_t kProducers = 8;
  constexpr int kEach = 500;
  for (int round = 0; round < kRounds; ++round) {
    // Capacity 1: every send waits for the receiver's take, so both sides wake each other.
    for (std::size_t capacity : {std::size_t{1}, std::size_t{3}}) {
      auto [tx, rx] = rt::channel<int>(capacity);
      spawn_producers(r, kProducers, kEach, tx, [](rt::Sender<int> tx, int each) -> rt::Task<void> {
        for (int i = 0; i < each; ++i) co_await tx.send(1);
      });
      { auto last = std::move(tx); }
      long got = finish(r, [](rt::Receiver<int> rx) -> rt::Task<long> {
        long sum = 0;
        while (auto v = co_await rx.recv()) sum += *v;
        co_return sum;
      }(std::move(rx)));
      ASSERT_EQ(got, long{kProducers} * kEach) << "capacity " << capacity << ", round " << round;
    }
    auto [utx, urx] = rt::unbounded_channel<int>();
    spawn_producers(r, kProducers, kEach, utx, [](rt::UnboundedSender<int> tx, int each) -> rt::Task<void> {
      for (int i = 0; i < each; ++i) {
        tx.send(1);
        if (i % 16 == 0) co_await rt::yield_now();  // lets the receiver empty the queue now and then
      }
    });
    { auto last = std::move(utx); }
    long got = finish(r, [](rt::Receiver<int> rx) -> rt::Task<long> {
      long sum = 0;
      while (auto v = co_await rx.recv()) sum += *v;
      co_return sum;
    }(std::move(urx)));
    ASSERT_EQ(got, long{kProducers} * kEach) << "unbounded, round " << round;
  }
}

TEST(Wake, ASelectWokenByTwoArmsAtOnceResumesOnceAndTheLoserKeepsItsMessage) {
  rt::Runtime r{rt::RuntimeOptions{kWorkers, 0}};
  constexpr int kEach = 400;
  for (int round = 0; round < kRounds; ++round) {
    auto [atx, arx] = rt::channel<int>(2);
    auto [btx, brx] = rt::unbounded_channel<int>();
    rt::Notify poke;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Two producers on two other workers, and a third that only pokes: each wake-up of the
    // select may come from two or three of them at once.
    rt::spawn_detached(r.worker_executor(1), [](rt::Sender<int> tx) -> rt::Task<void> {
      for (int i = 0; i < kEach; ++i) co_await tx.send(1);
    }(std::move(atx)));
    rt::spawn_detached(r.worker_executor(2), [](rt::UnboundedSender<int> tx) -> rt::Task<void> {
      for (int i = 0; i < kEach; ++i) {
        tx.send(1);
        co_await rt::yield_now();
      }
    }(std::move(btx)));
    auto poker = rt::spawn(r.worker_executor(3), [](rt::Notify& n, std::shared_ptr<std::atomic<bool>> stop) -> rt::Task<void> {
      while (!stop->load()) {
        n.notify_one();
        co_await rt::yield_now();
      }
    }(poke, stop));
    long a = 0, b = 0, pokes = 0;
    finish(r, [](rt::Receiver<int>& arx, rt::Receiver<int>& brx, rt::Notify& poke, long& a, long& b,
                 long& pokes) -> rt::Task<void> {
      rt::RecvArm<int> ra(arx), rb(brx);
      rt::NotifiedArm np(poke);
      while (ra.enabled() || rb.enabled()) {
        const std::size_t i = co_await rt::select(ra, rb, np);
        switch (i) {
          case 0: ra.value ? void(a += *ra.value) : ra.disable(); break;
          case 1: rb.value ? void(b += *rb.value) : rb.disable(); break;
          default: ++pokes; break;
        }
      }
    }(arx, brx, poke, a, b, pokes));
    stop->store(true);
    ASSERT_TRUE(rt::block_on(r, poker.join()));
    ASSERT_EQ(a, kEach) << "round " << round;
    ASSERT_EQ(b, kEach) << "round " << round;
  }
}

TEST(Wake, AReceiveAbortedAsTheMessageArrivesEitherTakesItOrLeavesIt) {
  rt::Runtime r{rt::RuntimeOptions{kWorkers, 0}};
  constexpr int kTries = 2000;
  auto [tx, rx] = rt::channel<int>(4);
  long taken_by_aborted = 0, left = 0;
  for (int i = 0; i < kTries; ++i) {
    // The receive waits on worker 0; the send comes from worker 1 while worker 2 aborts it.
    auto got = std::make_shared<std::atomic<int>>(0);
    auto waiting = rt::spawn(r.worker_executor(0), [](rt::Receiver<int>& rx, std::shared_ptr<std::atomic<int>> got) -> rt::Task<void> {
      if (auto v = co_await rx.recv()) got->store(*v);
    }(rx, got));
    auto send = rt::spawn(r.worker_executor(1), [](rt::Sender<int>& tx) -> rt::Task<void> { co_await tx.send(1); }(tx));
    auto stop = rt::spawn(r.worker_executor(2), [](rt::JoinHandle<void> h) -> rt::Task<void> {
      h.abort();
      co_return;
    }(waiting));
    (void)rt::block_on(r, send.join());
    (void)rt::block_on(r, stop.join());
    (void)rt::block_on(r, waiting.join());  // ends either way: woken with the message, or aborted
    taken_by_aborted += got->load();
    while (rx.try_recv()) ++left;
  }
  EXPECT_EQ(taken_by_aborted + left, kTries) << "a message was lost or taken twice";
}

TEST(Wake, SendersWokenAsTheReceiverGoesEndEveryTime) {
  rt::Runtime r{rt::RuntimeOptions{kWorkers, 0}};
  for (int round = 0; round < kRounds * 10; ++round) {
    auto [tx, rx] = rt::channel<std::unique_ptr<int>>(1);
    std::vector<rt::JoinHandle<int>> senders;
    for (std::size_t w = 1; w < kWorkers; ++w) {
      senders.push_back(rt::spawn(r.worker_executor(w), [](rt::Sender<std::unique_ptr<int>> tx) -> rt::Task<int> {
        int sent = 0;
        while (co_await tx.send(std::make_unique<int>(1))) ++sent;
        co_return sent;
      }(tx)));
    }
    { auto only_copies = std::move(tx); }
    // The receiver takes a few and is destroyed on its worker while the senders wait for room.
    finish(r, [](rt::Receiver<std::unique_ptr<int>> rx, int n) -> rt::Task<void> {
      for (int i = 0; i < n; ++i) {
        if (!co_await rx.recv()) break;
      }
    }(std::move(rx), round % 7));
    for (auto& s : senders) {
      auto sent = rt::block_on(r, s.join());
      ASSERT_TRUE(sent);
    }
  }
}

TEST(Wake, EveryWatchReceiverSeesTheLastVersion) {
  rt::Runtime r{rt::RuntimeOptions{kWorkers, 0}};
  constexpr int kVersions = 300;
  for (int round = 0; round < kRounds; ++round) {
    auto [tx, rx] = rt::watch(0);
    std::vector<rt::JoinHandle<int>> readers;
    for (std::size_t k = 0; k < 2 * kWorkers; ++k) {
      readers.push_back(rt::spawn(r.worker_executor(k % kWorkers), [](rt::WatchReceiver<int> rx) -> rt::Task<int> {
        int last = rx.borrow_and_update();
        while (last != kVersions) {
          const bool more = co_await rx.changed();
          if (!more) break;
          last = rx.borrow();
        }
        co_return last;
      }(rx)));
    }
    finish(r, [](rt::WatchSender<int> tx) -> rt::Task<void> {
      for (int v = 1; v <= kVersions; ++v) {
        tx.send_replace(v);
        if (v % 8 == 0) co_await rt::yield_now();
      }
    }(std::move(tx)));
    for (auto& reader : readers) {
      auto last = rt::block_on(r, reader.join());
      ASSERT_TRUE(last);
      ASSERT_EQ(*last, kVersions) << "round " << round;
    }
  }
}

TEST(Wake, SemaphoreNotifyAndTimersWokenFromEveryWorker) {
  rt::Runtime r{rt::RuntimeOptions{kWorkers, 0}};
  auto sem = rt::Semaphore::create(2);
  auto held = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  constexpr int kTasks = 16, kEach = 200;
  std::vector<rt::JoinHandle<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(rt::spawn(r.worker_executor(static_cast<std::size_t>(t) % kWorkers),
                              [](std::shared_ptr<rt::Semaphore> sem, std::shared_ptr<std::atomic<int>> held,
                                 std::shared_ptr<std::atomic<int>> most, int t) -> rt::Task<void> {
                                for (int i = 0; i < kEach; ++i) {
                                  auto p = co_await sem->acquire(1);
                                  if (!p) co_return;
                                  const int now = held->fetch_add(1) + 1;
                                  int seen = most->load();
                                  while (now > seen && !most->compare_exchange_weak(seen, now)) {
                                  }
                                  // Some holders sleep on the real clock, so timers fire beside the grants.
                                  if ((i + t) % 5 == 0) co_await rt::sleep_for(rt::Clock::system(), 100us);
                                  held->fetch_sub(1);
                                }
                              }(sem, held, most, t)));
  }
  finish(r, [](std::vector<rt::JoinHandle<void>>& tasks) -> rt::Task<void> {
    for (auto& t : tasks) (void)co_await t.join();
  }(tasks));
  EXPECT_LE(most->load(), 2) << "more holders than permits";
  EXPECT_EQ(sem->available(), 2u);

  // notify_waiters releases every waiter that began before it, however many workers they are on.
  for (int round = 0; round < kRounds * 5; ++round) {
    rt::Notify n;
    std::vector<rt::JoinHandle<void>> waiters;
    for (std::size_t k = 0; k < 3 * kWorkers; ++k) {
      waiters.push_back(rt::spawn(r.worker_executor(k % kWorkers), n.notified()));
    }
    finish(r, [](rt::Notify& n, std::vector<rt::JoinHandle<void>>& waiters) -> rt::Task<void> {
      // Keep releasing until every waiter got through: one that registered late needs a later call.
      for (;;) {
        n.notify_waiters();
        bool all = true;
        for (auto& w : waiters) all = all && w.is_finished();
        if (all) co_return;
        co_await rt::yield_now();
      }
    }(n, waiters));
  }
}

TEST(Wake, AReceiverThatWaitsForABatchIsWokenByItsLastMessageOrTheEnd) {
  // One worker: a wake-up posted by a send runs before anything the test posts after it.
  rt::Runtime r{rt::RuntimeOptions{1, 0}};
  auto [tx, rx] = rt::channel<int>(8);
  rx.wake_when_queued(3);
  auto st = rx.state();
  auto taken = std::make_shared<std::atomic<int>>(0);
  auto receiver = rt::spawn(r, [](rt::Receiver<int> rx, std::shared_ptr<std::atomic<int>> taken) -> rt::Task<void> {
    while (co_await rx.recv()) taken->fetch_add(1);
  }(std::move(rx), taken));
  auto seen = [&] {
    return rt::block_on(r, [](std::shared_ptr<std::atomic<int>> t) -> rt::Task<int> { co_return t->load(); }(taken));
  };
  ASSERT_TRUE(vurn_test::eventually([&] { return st->waiting() == 1; }));
  ASSERT_EQ(tx.try_send(1), rt::TrySend::Sent);
  ASSERT_EQ(tx.try_send(2), rt::TrySend::Sent);
  EXPECT_EQ(seen(), 0) << "woken before the batch was full";
  ASSERT_EQ(tx.try_send(3), rt::TrySend::Sent);
  EXPECT_EQ(seen(), 3);
  ASSERT_EQ(tx.try_send(4), rt::TrySend::Sent);
  { auto last = std::move(tx); }  // the end wakes it with one message queued
  ASSERT_TRUE(rt::block_on(r, receiver.join()));
  EXPECT_EQ(taken->load(), 4);
}
