#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace rt = vurn_core::runtime;
using namespace std::chrono_literals;

namespace {

template <class T>
rt::Task<std::vector<T>> drain(rt::Receiver<T>& rx) {
  std::vector<T> got;
  for (;;) {
    auto v = co_await rx.recv();
    if (!v) break;
    got.push_back(std::move(*v));
  }
  co_return got;
}

}  // namespace

TEST(Channel, BufferedMessagesOutliveTheLastSender) {
  rt::Runtime r;
  auto [tx, rx] = rt::channel<std::string>(8);
  auto tx2 = tx;
  EXPECT_EQ(tx.try_send("a"), rt::TrySend::Sent);
  EXPECT_EQ(tx2.try_send("b"), rt::TrySend::Sent);
  EXPECT_EQ(tx.try_send("c"), rt::TrySend::Sent);
  { auto gone = std::move(tx); }
  { auto gone = std::move(tx2); }
  auto got = rt::block_on(r, drain(rx));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(rx.is_finished());
}

TEST(Channel, MessagesKeepTheirOrderAsTheBufferWrapsAndGrows) {
  // Taken and sent in turns, so that the buffer's start moves on and it grows while the messages
  // wrap around its end; then a long queue, emptied, and a short one again.
  auto [tx, rx] = rt::channel<std::string>(256);
  std::vector<std::string> sent, got;
  int next = 0;
  for (int round = 1; round <= 40; ++round) {
    for (int i = 0; i < round % 7 + 1; ++i) {
      sent.push_back(std::to_string(next++));
      ASSERT_EQ(tx.try_send(std::string(sent.back())), rt::TrySend::Sent);
    }
    for (int i = 0; i < round % 5; ++i) {
      auto v = rx.try_recv();
      if (!v) break;
      got.push_back(std::move(*v));
    }
  }
  while (auto v = rx.try_recv()) got.push_back(std::move(*v));
  EXPECT_EQ(got, sent);
  EXPECT_EQ(rx.size(), 0u);
  ASSERT_EQ(tx.try_send("last"), rt::TrySend::Sent);
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>("last"));
}

TEST(Channel, ClosedReceiverRefusesSendsButDrainsTheBuffer) {
  rt::Runtime r;
  auto [tx, rx] = rt::channel<int>(4);
  ASSERT_EQ(tx.try_send(1), rt::TrySend::Sent);
  ASSERT_EQ(tx.try_send(2), rt::TrySend::Sent);
  rx.close();
  int three = 3;
  EXPECT_EQ(tx.try_send(std::move(three)), rt::TrySend::Closed);
  EXPECT_FALSE(rt::block_on(r, tx.send(4)));
  EXPECT_TRUE(tx.is_closed());
  // The sender is still alive, yet the stream ends after the buffered two.
  EXPECT_EQ(rt::block_on(r, drain(rx)), (std::vector<int>{1, 2}));
}

TEST(Channel, FullChannelMakesSendWaitAndTrySendRefuse) {
  rt::Runtime r;
  auto [tx, rx] = rt::channel<int>(2);
  ASSERT_EQ(tx.try_send(1), rt::TrySend::Sent);
  ASSERT_EQ(tx.try_send(2), rt::TrySend::Sent);
  auto value = std::make_unique<int>(3);
  auto up = rt::channel<std::unique_ptr<int>>(1);
  ASSERT_EQ(up.first.try_send(std::make_unique<int>(0)), rt::TrySend::Sent);
  // A refused try_send leaves the value with the caller.
  EXPECT_EQ(up.first.try_send(std::move(value)), rt::TrySend::Full);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 3);

  auto third = rt::spawn(r, tx.send(3));
  auto body = [&]() -> rt::Task<std::vector<int>> {
    std::vector<int> got;
    for (int i = 0; i < 3; ++i) got.push_back(*co_await rx.recv());
    co_return got;
  };
  // The waiting third send is neither dropped nor refused: it lands once room is made.
  EXPECT_EQ(rt::block_on(r, body()), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(rt::block_on(r, third.join()).value());
}

// A batch taken whole: every message queued, in order, its slots given back at once, and what
// comes later in the next batch.
TEST(Channel, MessagesTakenTogetherKeepTheirOrderAndFreeTheirSlots) {
  auto [tx, rx] = rt::channel<std::string>(3);
  rt::MessageBatch<std::string> batch;
  auto take = [&] {
    std::vector<std::string> got;
    rx.take_all(batch);
    for (; !batch.empty(); batch.pop_front_keeping_storage()) got.push_back(std::move(batch.front()));
    return got;
  };
  EXPECT_EQ(take(), std::vector<std::string>{});
  for (const char* m : {"a", "b", "c"}) ASSERT_EQ(tx.try_send(m), rt::TrySend::Sent);
  EXPECT_EQ(tx.try_send("d"), rt::TrySend::Full);
  EXPECT_EQ(take(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(tx.try_send("d"), rt::TrySend::Sent);
  EXPECT_EQ(tx.try_send("e"), rt::TrySend::Sent);
  EXPECT_EQ(tx.try_send("f"), rt::TrySend::Sent);
  EXPECT_EQ(rx.size(), 3u);
  EXPECT_EQ(take(), (std::vector<std::string>{"d", "e", "f"}));
  EXPECT_EQ(rx.size(), 0u);
  rx.release_storage();
  EXPECT_EQ(tx.try_send("g"), rt::TrySend::Sent);
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>("g"));
}

TEST(Channel, WaitingSenderFailsWhenTheReceiverGoes) {
  rt::Runtime r;
  auto [tx, rx] = rt::channel<int>(1);
  ASSERT_EQ(tx.try_send(1), rt::TrySend::Sent);
  auto blocked = rt::spawn(r, tx.send(2));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(rt::block_on(r, blocked.join()).value());
}

TEST(Channel, DroppedReceiverReleasesPermitsHeldByBufferedMessages) {
  auto sem = rt::Semaphore::create(2);
  auto [tx, rx] = rt::unbounded_channel<rt::Permit>();
  ASSERT_TRUE(tx.send(*sem->try_acquire()));
  ASSERT_TRUE(tx.send(*sem->try_acquire()));
  EXPECT_EQ(sem->available(), 0u);
  { auto gone = std::move(rx); }
  EXPECT_EQ(sem->available(), 2u);
  EXPECT_FALSE(tx.send(rt::Permit()));
}

TEST(Channel, ManySendersAllArrive) {
  rt::Runtime r;
  auto [tx, rx] = rt::channel<int>(3);
  auto producer = [](rt::Sender<int> tx, int base) -> rt::Task<void> {
    for (int i = 0; i < 100; ++i) co_await tx.send(base + i);
  };
  for (int p = 0; p < 4; ++p) rt::spawn_detached(r, producer(tx, p * 1000));
  { auto gone = std::move(tx); }
  auto got = rt::block_on(r, drain(rx));
  ASSERT_EQ(got.size(), 400u);
  // Each producer's messages keep their order.
  std::vector<int> last(4, -1);
  for (int v : got) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

TEST(Oneshot, ValueOrSenderGone) {
  rt::Runtime r;
  {
    auto [tx, rx] = rt::oneshot<int>();
    EXPECT_TRUE(tx.send(5));
    EXPECT_EQ(rt::block_on(r, rx.recv()), 5);
  }
  {
    auto [tx, rx] = rt::oneshot<int>();
    auto waiting = rt::spawn(r, rx.recv());
    { auto gone = std::move(tx); }
    EXPECT_EQ(rt::block_on(r, waiting.join()).value(), std::nullopt);
  }
  {
    auto [tx, rx] = rt::oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Channel, TimedOutReceiveTakesNothing) {
  rt::Runtime r;
  rt::ManualClock clock;
  auto [tx, rx] = rt::channel<int>(4);
  auto body = [&]() -> rt::Task<bool> {
    auto v = co_await rt::timeout(clock, 3s, rx.recv());
    co_return v.has_value();
  };
  auto h = rt::spawn(r, body());
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(3s);
  auto res = rt::block_on(r, h.join());
  EXPECT_FALSE(res.value());  // the time ran out
  ASSERT_EQ(tx.try_send(9), rt::TrySend::Sent);
  EXPECT_EQ(rx.try_recv(), 9);  // and the timed-out receive did not swallow what came next
}

TEST(Channel, TimeoutWorksInACoroutineStartedWithoutAStrand) {
  rt::Runtime r;
  rt::ManualClock clock;
  auto [tx, rx] = rt::channel<int>(4);
  auto body = [&]() -> rt::Task<bool> {
    auto v = co_await rt::timeout(clock, 1s, rx.recv());
    co_return v.has_value();
  };
  auto fut = boost::asio::co_spawn(r.executor(), body(), boost::asio::use_future);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  EXPECT_FALSE(fut.get());
  ASSERT_EQ(tx.try_send(2), rt::TrySend::Sent);
  EXPECT_EQ(rx.try_recv(), 2);
}
