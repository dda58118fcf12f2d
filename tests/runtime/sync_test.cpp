/*
 * Checks the semaphore, the notifier and the cancellation token with tasks waiting on a Runtime
 * while the test thread grants, wakes or cancels. Where the outcome depends on a task already
 * being queued, the test first polls the waiting count, because spawning a task does not mean it
 * has reached its wait. Permits return to the semaphore when their owner is destroyed, so scopes
 * and containers decide when they are free.
 */
#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sync.hpp"
#include "core/runtime/time.hpp"

#include <gtest/gtest.h>

#include "tests/support/child_helpers.hpp"

#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace rt = vurn_core::runtime;
using namespace std::chrono_literals;

// Polls a condition that another thread makes true (a task reaching its wait); real time, bounded.
using vurn_test::eventually;

TEST(Semaphore, PermitMovedIntoAMessageReturnsWhenTheMessageIsDropped) {
  rt::Runtime r;
  auto sem = rt::Semaphore::create(1);
  struct Job {
    int id;
    rt::Permit permit;
  };
  auto [tx, rx] = rt::unbounded_channel<Job>();
  // Moves the sole permit into the message, so the next attempt finds none.
  ASSERT_TRUE(tx.send(Job{1, *sem->try_acquire()}));
  EXPECT_FALSE(sem->try_acquire().has_value());
  // Someone waits for the permit meanwhile.
  auto waiter = rt::spawn(r, sem->acquire());
  {
    auto job = rx.try_recv();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->permit.count(), 1u);
  }  // the handled job is dropped here
  auto got = rt::block_on(r, waiter.join());
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->count(), 1u);
}

TEST(Semaphore, WaitersAreServedInArrivalOrderEvenWhenSmallerOnesCouldGo) {
  rt::Runtime r;
  auto sem = rt::Semaphore::create(0);
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<rt::Permit> held;
  auto take = [&](std::size_t n, std::string name) -> rt::Task<void> {
    auto p = co_await sem->acquire(n);
    std::lock_guard lk(mu);
    order.push_back(name + (p ? "" : "!"));
    // Keeps the permits beyond the task's end. If "big" gave its three back on finishing, "small"
    // would be served at once and the check between them would fail.
    if (p) held.push_back(std::move(*p));
  };
  auto big = rt::spawn(r, take(3, "big"));
  ASSERT_TRUE(eventually([&] { return sem->waiting() == 1; }));
  auto small = rt::spawn(r, take(1, "small"));
  ASSERT_TRUE(eventually([&] { return sem->waiting() == 2; }));
  // One permit would satisfy "small", but "big" is first in line and needs three.
  sem->add_permits(1);
  EXPECT_FALSE(sem->try_acquire().has_value());  // a queued waiter is never overtaken
  // Makes three in total, all of which go to "big", so "small" still waits for the next one.
  sem->add_permits(2);
  (void)rt::block_on(r, big.join());
  EXPECT_FALSE(small.is_finished());
  sem->add_permits(1);
  (void)rt::block_on(r, small.join());
  EXPECT_EQ(order, (std::vector<std::string>{"big", "small"}));
}

TEST(Semaphore, AcquireManyAndTimedOutAcquireLeaksNothing) {
  rt::Runtime r;
  rt::ManualClock clock;
  auto sem = rt::Semaphore::create(3);
  auto p = sem->try_acquire(2);
  ASSERT_TRUE(p);
  auto body = [&]() -> rt::Task<bool> {
    auto got = co_await rt::timeout(clock, 30s, sem->acquire(2));
    co_return got.has_value();
  };
  auto h = rt::spawn(r, body());
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(30s);
  EXPECT_FALSE(rt::block_on(r, h.join()).value());
  // Of 3 permits 2 are held; the timed-out request for 2 must leave the remaining 1 free.
  EXPECT_EQ(sem->available(), 1u);
  p->release();
  EXPECT_EQ(sem->available(), 3u);
  auto three = sem->try_acquire(3);
  ASSERT_TRUE(three);
  // Splitting turns 3 into 2 and 1; dropping the single one makes exactly 1 available again.
  auto one = three->split(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(three->count(), 2u);
  one.reset();
  EXPECT_EQ(sem->available(), 1u);
}

TEST(Semaphore, CloseWakesWaitersWithNothing) {
  rt::Runtime r;
  auto sem = rt::Semaphore::create(0);
  auto h = rt::spawn(r, sem->acquire());
  // The task may or may not be waiting yet; either way it must end with an empty result.
  sem->close();
  auto got = rt::block_on(r, h.join());
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  // After closing, even a request for zero permits is refused.
  EXPECT_FALSE(sem->try_acquire(0).has_value());
}

TEST(Notify, OneWakeUpIsStoredAndOnlyOne) {
  rt::Runtime r;
  rt::Notify n;
  n.notify_one();
  n.notify_one();
  rt::block_on(r, n.notified());  // the stored wake-up
  rt::NotifiedArm arm(n);
  EXPECT_FALSE(arm.poll());  // the second notify was not stored beside the first
}

TEST(Notify, NotifyWaitersReleasesEveryCurrentWaiterAndStoresNothing) {
  rt::Runtime r;
  rt::Notify n;
  auto a = rt::spawn(r, n.notified());
  auto b = rt::spawn(r, n.notified());
  // Both must be queued first: the wake-up is not stored, so a task arriving later would wait
  // forever.
  ASSERT_TRUE(eventually([&] { return n.cell().waiting() == 2; }));
  n.notify_waiters();
  (void)rt::block_on(r, a.join());
  (void)rt::block_on(r, b.join());
  rt::NotifiedArm later(n);
  EXPECT_FALSE(later.poll());
}

TEST(CancellationToken, ChildrenFollowTheParentNotTheOtherWay) {
  rt::Runtime r;
  rt::CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();
  // Cancelled in the middle of the tree, so it must reach down to the grandchild but neither up to
  // the root nor across to the sibling.
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
  auto waiting = rt::spawn(r, sibling.cancelled());
  root.cancel();
  EXPECT_TRUE(rt::block_on(r, waiting.join()).has_value());
  EXPECT_TRUE(root.child().is_cancelled());  // a child of a cancelled token starts cancelled
}
