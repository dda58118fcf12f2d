#include "tests/support/eventually.hpp"
#include "tests/support/watch_peek.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sync.hpp"
#include "core/runtime/time.hpp"
#include "core/runtime/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace rt = vurn_core::runtime;
using namespace std::chrono_literals;

// ---- watch

TEST(Watch, SenderGoneWakesEveryWaitingReceiver) {
  rt::Runtime r;
  auto [tx, rx] = rt::watch<int>(0);
  auto wait_change = [](rt::WatchReceiver<int> rx) -> rt::Task<bool> { co_return co_await rx.changed(); };
  std::vector<rt::JoinHandle<bool>> hs;
  for (int i = 0; i < 3; ++i) hs.push_back(rt::spawn(r, wait_change(rx)));
  vurn_test::eventually([&] { return tx.receiver_count() >= 4; }, 1s);
  { auto gone = std::move(tx); }
  for (auto& h : hs) EXPECT_FALSE(rt::block_on(r, h.join()).value());
  EXPECT_TRUE(rx.sender_gone());
}

TEST(Watch, UnseenChangeIsDeliveredBeforeTheEndEvenAfterTheSenderLeft) {
  rt::Runtime r;
  auto [tx, rx] = rt::watch<std::string>("a");
  tx.send("b");
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rt::block_on(r, rx.changed()));
  EXPECT_EQ(rx.borrow(), "b");
  EXPECT_FALSE(rt::block_on(r, rx.changed()));
}

TEST(Watch, VersionsOfSubscribedAndCopiedReceivers) {
  auto [tx, rx] = rt::watch<int>(1);
  EXPECT_FALSE(vurn_test::has_unseen(rx));
  tx.send(2);
  auto copy = rx;               // starts where rx stands: 2 is unseen
  auto fresh = tx.subscribe();  // starts at the current version
  EXPECT_TRUE(vurn_test::has_unseen(copy));
  EXPECT_FALSE(vurn_test::has_unseen(fresh));
  EXPECT_EQ(copy.borrow_and_update(), 2);
  EXPECT_FALSE(vurn_test::has_unseen(copy));
  EXPECT_TRUE(vurn_test::has_unseen(rx));  // each receiver keeps its own mark
}

TEST(Watch, SendIfModifiedBumpsTheVersionOnlyOnChange) {
  auto [tx, rx] = rt::watch<int>(5);
  EXPECT_FALSE(tx.send_if_modified([](int& v) {
    if (v == 5) return false;
    v = 5;
    return true;
  }));
  EXPECT_FALSE(vurn_test::has_unseen(rx));
  EXPECT_TRUE(tx.send_if_modified([](int& v) {
    v = 6;
    return true;
  }));
  EXPECT_TRUE(vurn_test::has_unseen(rx));
  EXPECT_EQ(rx.borrow(), 6);
}

TEST(Watch, SendWithoutReceiversDoesNothingButReplaceStores) {
  auto [tx, rx] = rt::watch<bool>(false);
  EXPECT_EQ(tx.receiver_count(), 1u);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(true));
  EXPECT_FALSE(tx.borrow());
  tx.send_replace(true);
  EXPECT_TRUE(tx.borrow());
  auto late = tx.subscribe();
  EXPECT_TRUE(late.borrow());
  EXPECT_FALSE(vurn_test::has_unseen(late));
}

TEST(Watch, TwoChangesBeforeALookShowOnce) {
  rt::Runtime r;
  auto [tx, rx] = rt::watch<std::uint64_t>(0);
  tx.send_modify([](auto& n) { ++n; });
  tx.send_modify([](auto& n) { ++n; });
  EXPECT_TRUE(rt::block_on(r, rx.changed()));
  EXPECT_FALSE(vurn_test::has_unseen(rx));
  tx.send_modify([](auto& n) { ++n; });
  EXPECT_TRUE(vurn_test::has_unseen(rx));
}

// ---- select

TEST(Select, TheLoserKeepsItsMessageAndTheStartIsRandom) {
  rt::Runtime r;
  auto [atx, arx] = rt::channel<int>(4);
  auto [btx, brx] = rt::channel<int>(4);
  std::set<std::size_t> winners;
  for (int round = 0; round < 64; ++round) {
    ASSERT_EQ(atx.try_send(round), rt::TrySend::Sent);
    ASSERT_EQ(btx.try_send(round), rt::TrySend::Sent);
    auto once = [&]() -> rt::Task<std::size_t> {
      rt::RecvArm<int> a(arx);
      rt::RecvArm<int> b(brx);
      std::size_t i = co_await rt::select(a, b);
      co_return i;
    };
    std::size_t i = rt::block_on(r, once());
    ASSERT_LT(i, 2u);
    winners.insert(i);
    // Both messages of the round are still taken in order: the loser's is in its channel.
    auto& loser = i == 0 ? brx : arx;
    EXPECT_EQ(loser.try_recv(), round);
    auto& winner = i == 0 ? arx : brx;
    EXPECT_EQ(winner.try_recv(), std::nullopt);
  }
  EXPECT_EQ(winners.size(), 2u);
}

TEST(Select, WaitsForTheFirstSourceAndSkipsDisabledArms) {
  rt::Runtime r;
  rt::ManualClock clock;
  auto [tx, rx] = rt::channel<int>(1);
  rt::CancellationToken stop;
  { auto gone = std::move(tx); }  // the channel is at its end
  auto body = [&]() -> rt::Task<std::vector<std::size_t>> {
    std::vector<std::size_t> seen;
    rt::RecvArm<int> msg(rx);
    rt::CancelledArm cancelled(stop);
    rt::SleepArm nap(clock, 10s);
    for (int k = 0; k < 3; ++k) {
      std::size_t i = co_await rt::select(msg, cancelled, nap);
      seen.push_back(i);
      if (i == 0) {
        msg.disable();  // end of stream: stop waiting on it
      } else {
        break;
      }
    }
    co_return seen;
  };
  auto h = rt::spawn(r, body());
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(10s);
  EXPECT_EQ(rt::block_on(r, h.join()).value(), (std::vector<std::size_t>{0, 2}));
}

TEST(Select, AllArmsDisabledReturnsNone) {
  rt::Runtime r;
  rt::Notify n;
  auto body = [&]() -> rt::Task<std::size_t> {
    rt::NotifiedArm a(n);
    a.disable();
    std::size_t i = co_await rt::select(a);
    co_return i;
  };
  EXPECT_EQ(rt::block_on(r, body()), rt::select_none);
}

// A watch in a select's list says the select waits only while it is suspended with nothing on
// its way: a message sent or a time come ends that at once, from the thread that sent it, before
// the task runs again (its one worker is held meanwhile); and a task suspended outside the select
// is not waiting in it.
TEST(SelectWatch, WaitingOnlyWhileTheSelectIsSuspendedAndNothingWokeIt) {
  struct Case {
    const char* name;
    bool by_time;
    std::size_t index;  // the arm the select gives
  };
  for (const Case c : {Case{"a message sent", false, 0}, Case{"a time come", true, 1}}) {
    SCOPED_TRACE(c.name);
    rt::Runtime r{rt::RuntimeOptions{1, 0}};
    rt::ManualClock clock;
    rt::SelectWatch watch;
    auto [tx, rx] = rt::channel<int>(1);
    EXPECT_FALSE(watch.waiting()) << "no select yet";
    auto body = [&]() -> rt::Task<std::size_t> {
      std::size_t i = rt::select_none;
      {
        rt::RecvArm<int> msg(rx);
        rt::SleepArm nap(clock, 10s);
        i = co_await rt::select(msg, nap, watch);
      }
      co_await rt::sleep_for(clock, 1h);  // suspended outside the select
      co_return i;
    };
    auto h = rt::spawn(r, body());
    ASSERT_TRUE(vurn_test::eventually([&] { return watch.waiting(); }));
    {
      // The hold is shared with the worker: it reads `released` again after this block let go.
      struct Hold {
        std::mutex mu;
        std::condition_variable cv;
        bool holding = false, released = false;
      };
      const auto hold = std::make_shared<Hold>();
      boost::asio::post(r.worker_executor(0), [hold] {
        std::unique_lock lk(hold->mu);
        hold->holding = true;
        hold->cv.notify_all();
        hold->cv.wait(lk, [&] { return hold->released; });
      });
      std::unique_lock lk(hold->mu);
      hold->cv.wait(lk, [&] { return hold->holding; });
      EXPECT_TRUE(watch.waiting()) << "holding the worker wakes nothing";
      if (c.by_time) {
        clock.advance(10s);
      } else {
        EXPECT_EQ(tx.try_send(7), rt::TrySend::Sent);  // the worker is let go below either way
      }
      EXPECT_FALSE(watch.waiting()) << "woken, though the task has not run since";
      hold->released = true;
      hold->cv.notify_all();
    }
    ASSERT_TRUE(clock.wait_for_timer_at(clock.now() + 1h));
    EXPECT_FALSE(watch.waiting()) << "the task waits, but not in the select";
    clock.advance(1h);
    EXPECT_EQ(rt::block_on(r, h.join()).value(), c.index);
    EXPECT_FALSE(watch.waiting());
  }
}

// ---- time

TEST(Sleep, ManualClockWakesOnlyDueSleepers) {
  rt::Runtime r;
  rt::ManualClock clock;
  auto h30 = rt::spawn(r, rt::sleep_for(clock, 30s));
  auto h300 = rt::spawn(r, rt::sleep_for(clock, 300s));
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(29s);
  EXPECT_FALSE(h30.is_finished());
  clock.advance(1s);
  (void)rt::block_on(r, h30.join());
  EXPECT_FALSE(h300.is_finished());
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(270s);
  (void)rt::block_on(r, h300.join());
  EXPECT_EQ(clock.sleepers(), 0u);
}

// An alarm moved while a task waits on it: the task wakes at the moved time, not at one set
// earlier or later, and not by time at all once the alarm is unset; stop wakes it at once.
TEST(Alarm, TheWaitingTaskWakesAtTheTimeSetLast) {
  struct Case {
    const char* name;
    std::function<void(rt::Alarm&, rt::Instant start)> move;  // while the task waits on 10 s
    std::chrono::seconds wakes_after;                          // 0: never by time
  } cases[] = {
      {"moved earlier", [](rt::Alarm& a, rt::Instant t) { a.set_earlier(t + 4s); }, 4s},
      {"a later time is no earlier", [](rt::Alarm& a, rt::Instant t) { a.set_earlier(t + 20s); }, 10s},
      {"set later", [](rt::Alarm& a, rt::Instant t) { a.set(t + 20s); }, 20s},
      {"unset", [](rt::Alarm& a, rt::Instant) { a.set(std::nullopt); }, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime r;
    rt::ManualClock clock;
    const rt::Instant start = clock.now();
    rt::Alarm alarm(clock);
    alarm.set(start + 10s);
    // The alarm comes in as a parameter, kept in the coroutine's frame: a capture would live in the
    // lambda, which is gone once the task is spawned.
    auto wait_on = [](rt::Alarm& a) -> rt::Task<void> {
      rt::AlarmArm due(a);
      co_await rt::select(due);
    };
    auto waiter = rt::spawn(r, wait_on(alarm));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    c.move(alarm, start);
    for (int s = 1; s <= 30; ++s) {
      clock.advance(1s);
      if (std::chrono::seconds(s) == c.wakes_after) break;
      std::this_thread::sleep_for(1ms);
      EXPECT_FALSE(waiter.is_finished()) << "woke after " << s << " s";
    }
    if (c.wakes_after == 0s) {
      EXPECT_EQ(clock.sleepers(), 0u);
      alarm.stop();
    }
    (void)rt::block_on(r, waiter.join());
    EXPECT_EQ(clock.sleepers(), 0u);
  }
}

// Once stopped, an alarm never touches its clock again, so the clock may go first.
TEST(Alarm, AStoppedAlarmOutlivesItsClock) {
  auto clock = std::make_unique<rt::ManualClock>();
  rt::Alarm alarm(*clock);
  alarm.set(clock->now() + 1s);
  alarm.stop();
  EXPECT_TRUE(alarm.stopped());
  clock.reset();
  alarm.set(std::nullopt);
  alarm.set_earlier(rt::Instant{});
}  // the alarm goes after its clock

TEST(Sleep, SystemClockSleepsForReal) {
  rt::Runtime r;
  auto& clock = rt::Clock::system();
  const auto t0 = clock.now();
  rt::block_on(r, rt::sleep_for(clock, 20ms));
  EXPECT_GE(clock.now() - t0, 20ms);
}

// The system clock keeps the registrations of every thread in one place: tasks on several
// workers whose short sleeps come and go beside long limits that are armed and called off (as a
// request's time limits are) each wake no sooner than their deadline, and every one wakes.
TEST(Sleep, SystemClockWakesEverySleeperOnEveryWorker) {
  rt::Runtime r(rt::RuntimeOptions{.worker_threads = 3});
  auto& clock = rt::Clock::system();
  auto sleeper = [&clock](int k) -> rt::Task<int> {
    int early = 0;
    for (int i = 0; i < 20; ++i) {
      const auto d = std::chrono::microseconds(200 + 150 * ((k + i) % 5));
      const auto t0 = clock.now();
      rt::SleepArm limit(clock, 30s);  // called off once the short sleep wins
      rt::SleepArm nap(clock, t0 + d);
      const std::size_t which = co_await rt::select(limit, nap);
      if (which != 1 || clock.now() - t0 < d) ++early;
    }
    co_return early;
  };
  std::vector<rt::JoinHandle<int>> hs;
  for (int k = 0; k < 12; ++k) hs.push_back(rt::spawn(r, sleeper(k)));
  for (auto& h : hs) EXPECT_EQ(rt::block_on(r, h.join()).value(), 0);
}

TEST(Interval, MissedTickBehaviours) {
  struct Case {
    rt::MissedTick missed;
    std::chrono::seconds late;
    std::vector<int> ticks;  // seconds after start, taken at once after being late
    int next;                // the next deadline, seconds after start
  };
  const Case cases[] = {
      {rt::MissedTick::Burst, 35s, {10, 20, 30}, 40},
      {rt::MissedTick::Delay, 35s, {10}, 45},
      {rt::MissedTick::Skip, 35s, {10}, 40},
      {rt::MissedTick::Burst, 30s, {10, 20, 30}, 40},
      {rt::MissedTick::Delay, 30s, {10}, 40},
      {rt::MissedTick::Skip, 30s, {10}, 40},
      // On time: every behaviour keeps the plain schedule.
      {rt::MissedTick::Delay, 10s, {10}, 20},
      {rt::MissedTick::Skip, 10s, {10}, 20},
  };
  for (const auto& c : cases) {
    rt::ManualClock clock;
    const auto start = clock.now();
    rt::Interval iv(clock, 10s, c.missed);
    ASSERT_EQ(iv.try_tick(), start);  // the first tick is due at once
    EXPECT_EQ(iv.try_tick(), std::nullopt);
    clock.advance(c.late);
    std::vector<int> got;
    while (auto t = iv.try_tick()) {
      got.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(*t - start).count()));
    }
    EXPECT_EQ(got, c.ticks) << "behaviour " << static_cast<int>(c.missed) << " late " << c.late.count();
    EXPECT_EQ(iv.next_deadline() - start, std::chrono::seconds(c.next))
        << "behaviour " << static_cast<int>(c.missed) << " late " << c.late.count();
  }
}

TEST(Interval, AwaitedTicksFollowTheManualClock) {
  rt::Runtime r;
  rt::ManualClock clock;
  rt::Interval iv(clock, 30s, rt::MissedTick::Skip, clock.now() + 30s);
  auto ticker = [&]() -> rt::Task<int> {
    int n = 0;
    for (int i = 0; i < 3; ++i) {
      co_await iv.tick();
      ++n;
    }
    co_return n;
  };
  auto h = rt::spawn(r, ticker());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(30s);
  }
  EXPECT_EQ(rt::block_on(r, h.join()).value(), 3);
}

TEST(Timeout, FinishedInTimeReturnsTheValue) {
  rt::Runtime r;
  rt::ManualClock clock;
  auto [tx, rx] = rt::oneshot<int>();
  tx.send(4);
  auto body = [&]() -> rt::Task<std::optional<std::optional<int>>> {
    auto v = co_await rt::timeout(clock, 5s, rx.recv());
    co_return v;
  };
  auto v = rt::block_on(r, body());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 4);
}
