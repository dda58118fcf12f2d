// The publisher's queue: puts in the order the loop queued them, on the session each was queued
// for; a dropped session takes its queued messages and its stalled put with it. Analytics batches
// are reported back in the same order.

#include "core/daemon/publisher.hpp"
#include "core/runtime/runtime.hpp"
#include "core/transport/zenoh.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/fake_zenoh.hpp"

#include <gtest/gtest.h>

namespace {

namespace rt = vurn_core::runtime;
namespace tp = vurn_core::transport;
namespace msg = vurn_core::transport::messages;
namespace ta = vurn_core::telemetry::analytics;
using vurn_core::daemon::Publication;
using vurn_core::daemon::Publisher;
using vurn_test::eventually;
using namespace std::chrono_literals;

struct Queue : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{2, 0}};
  rt::ManualClock clock;
  vurn_test::FakeZenoh net;

  tp::MaybeTransport open() {
    auto r = rt::block_on(runtime, tp::zenoh::open_transport({"zenoh", {"tcp/127.0.0.1:7447"}, "", ""}, "d1", {},
                                                             net.opener()));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  static Publication::Message result(const std::string& cid) {
    return Publication::CommandResult{cid, msg::CommandResult{"completed", cid}};
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& p : net.puts()) out.push_back(p.key);
    return out;
  }
  static std::string key(const std::string& cid) { return "tavro/devices/d1/commands/" + cid + "/result"; }

  static Publication::Message batch(std::uint64_t id) {
    ta::Event e = ta::emit_analytics_event("b" + std::to_string(id), std::chrono::system_clock::time_point{}, {});
    return Publication::Analytics{ta::BatchToSend{id, {std::move(e)}}};
  }
  // A round's batches and their end.
  static void queue_round(Publisher& publisher, const tp::MaybeTransport& session, std::vector<std::uint64_t> ids) {
    for (auto id : ids) EXPECT_TRUE(publisher.publish(session, batch(id)));
    EXPECT_TRUE(publisher.publish(session, Publication::AnalyticsEnd{}));
  }
  // The reports that are in, as words.
  std::vector<std::string> reports(Publisher& publisher) {
    std::vector<std::string> out;
    while (auto r = publisher.batch_reports().try_recv()) {
      if (auto* taken = std::get_if<ta::BatchTaken>(&*r)) {
        out.push_back("taken " + std::to_string(taken->id));
        EXPECT_EQ(taken->at, clock.now());
      } else if (auto* lost = std::get_if<ta::BatchNotSent>(&*r)) {
        out.push_back("not sent " + std::to_string(lost->id));
      } else {
        out.push_back(std::get<ta::BatchesEnd>(*r).taken ? "end, taken" : "end");
      }
    }
    return out;
  }
};

TEST_F(Queue, AnalyticsBatchesAreReportedInOrder) {
  using Words = std::vector<std::string>;
  Publisher publisher(clock);
  publisher.start(runtime.executor());
  auto session = open();
  EXPECT_FALSE(publisher.publish(std::nullopt, batch(9))) << "no session: not queued, the caller keeps it";

  queue_round(publisher, session, {1, 2});
  EXPECT_TRUE(rt::block_on(runtime, publisher.flush(3s)));
  EXPECT_EQ(reports(publisher), (Words{"taken 1", "taken 2", "end, taken"}));
  EXPECT_EQ(net.puts().back().key, "tavro/devices/d1/analytics");

  // A failed put gives up the rest of its round, and only its round.
  net.fail_puts("link down");
  queue_round(publisher, session, {3, 4});
  EXPECT_TRUE(rt::block_on(runtime, publisher.flush(3s)));
  EXPECT_EQ(reports(publisher), (Words{"not sent 3", "not sent 4", "end"}));
  net.fail_puts(std::nullopt);
  queue_round(publisher, session, {5});
  EXPECT_TRUE(rt::block_on(runtime, publisher.flush(3s)));
  EXPECT_EQ(reports(publisher), (Words{"taken 5", "end, taken"}));
  EXPECT_EQ(net.puts().size(), 3u);

  // The session goes while a put stalls: the stalled batch and the one behind it are not sent,
  // and the round's end still comes.
  net.hang_puts(true);
  queue_round(publisher, session, {6, 7});
  ASSERT_TRUE(eventually([&] { return net.hung_puts() == 1; }));
  EXPECT_TRUE(reports(publisher).empty());
  net.hang_puts(false);
  rt::block_on(runtime, publisher.session_dropped());
  EXPECT_TRUE(rt::block_on(runtime, publisher.flush(3s)));
  EXPECT_EQ(reports(publisher), (Words{"not sent 6", "not sent 7", "end"}));
  EXPECT_EQ(net.puts().size(), 3u);
  rt::block_on(runtime, publisher.stop());
}

TEST_F(Queue, PutsInQueueOrderAndGivesUpWhatADroppedSessionStillHad) {
  Publisher publisher(clock);
  auto session = open();
  publisher.publish(session, result("a"));  // queued before the task starts
  publisher.start(runtime.executor());
  publisher.publish(session, result("b"));
  publisher.publish(std::nullopt, result("none"));  // no session, nothing to put
  EXPECT_TRUE(rt::block_on(runtime, publisher.flush(3s)));
  EXPECT_EQ(keys(), (std::vector<std::string>{key("a"), key("b")}));

  net.hang_puts(true);
  publisher.publish(session, result("stalled"));
  publisher.publish(session, result("behind"));
  ASSERT_TRUE(eventually([&] { return net.hung_puts() == 1; }));
  auto flushed = rt::spawn(runtime, publisher.flush(3s));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(3s);
  EXPECT_FALSE(rt::block_on(runtime, flushed.join()).value()) << "a flush waits 3 s at most";

  net.hang_puts(false);
  rt::block_on(runtime, publisher.session_dropped());
  EXPECT_EQ(net.hung_puts(), 0u) << "the stalled put is cancelled";
  auto next = open();
  publisher.publish(next, result("c"));
  EXPECT_TRUE(rt::block_on(runtime, publisher.flush(3s)));
  EXPECT_EQ(keys(), (std::vector<std::string>{key("a"), key("b"), key("c")})) << "what waited for the old session is gone";
  rt::block_on(runtime, publisher.stop());
}

TEST_F(Queue, AFullQueueDropsNewMessagesInsteadOfWaiting) {
  Publisher publisher(clock, 2);
  auto session = open();
  for (const char* cid : {"a", "b", "c"}) publisher.publish(session, result(cid));
  EXPECT_EQ(publisher.queued(), 2u);
  publisher.start(runtime.executor());
  EXPECT_TRUE(rt::block_on(runtime, publisher.flush(3s)));
  EXPECT_EQ(keys(), (std::vector<std::string>{key("a"), key("b")}));
  rt::block_on(runtime, publisher.stop());
}

}  // namespace
