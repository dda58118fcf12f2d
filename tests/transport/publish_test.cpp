/*
 * Tests the path from the transport settings to the puts on the wire, using a fake network in
 * place of a real router. The config tests need no session and check values and error texts only.
 * The others share a fixture whose open() fills an optional transport through the fake's opener;
 * the publish functions then send through it, and the fake records the keys and payloads to
 * compare. The async calls are driven by block_on or spawn on the fixture's runtime, and time
 * comes from a manual clock wherever a key or a deadline depends on it.
 */
#include "core/transport/publish.hpp"
#include "core/foundation/version.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"

#include "tests/support/fake_zenoh.hpp"

#include <gtest/gtest.h>

namespace rt = vurn_core::runtime;
namespace tp = vurn_core::transport;
namespace zn = vurn_core::transport::zenoh;
namespace msg = vurn_core::transport::messages;
using namespace std::chrono_literals;

namespace {

zn::TransportConfig transport_config(std::string user = "", std::string password = "") {
  return {"zenoh", {"tls/brennix.example:7447", "tcp/127.0.0.1:7447"}, std::move(user), std::move(password)};
}

// Members are destroyed in reverse order, so the transport goes first, while the fake network and
// the runtime it was opened with still exist. Keep it declared last. It starts out empty, and a
// test that needs a session calls open() first.
struct Fixture : ::testing::Test {
  rt::Runtime runtime;
  vurn_test::FakeZenoh net;
  tp::MaybeTransport transport;

  void open(zn::Routes routes = {}) {
    auto r = rt::block_on(runtime, zn::open_transport(transport_config(), "d1", std::move(routes), net.opener()));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    transport = std::move(*r);
  }
};

using Publish = Fixture;
using Lifecycle = Fixture;

}  // namespace

TEST(ZenohConfig, BuiltFromTheTransportSettings) {
  auto plain = zn::build_zenoh_config(transport_config());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->mode, "client");
  EXPECT_EQ(plain->endpoints, (std::vector<std::string>{"tls/brennix.example:7447", "tcp/127.0.0.1:7447"}));
  EXPECT_FALSE(plain->multicast_scouting);
  EXPECT_FALSE(plain->user.has_value());
  EXPECT_FALSE(plain->password.has_value());

  // The quote in the user name and the space in the password must come back unchanged.
  auto auth = zn::build_zenoh_config(transport_config("dev\"1", "p w"));
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->user, "dev\"1");
  EXPECT_EQ(auth->password, "p w");

  // Half a pair of credentials is an error and does not fall back to an anonymous session.
  const char* incomplete = "zenoh: incomplete usrpwd credentials: both username and password are required";
  EXPECT_EQ(zn::build_zenoh_config(transport_config("u", "")).error().text(), incomplete);
  EXPECT_EQ(zn::build_zenoh_config(transport_config("", "p")).error().text(), incomplete);
  EXPECT_EQ(zn::build_zenoh_config({"zenoh", {}, "", ""}).error().text(), "zenoh: no router endpoints configured");
}

TEST(ZenohConfig, RefusedSettingsSayWhy) {
  zn::config::Config c;
  // Values are passed as JSON5 text, so a string needs its own quotes. This one parses and is then
  // refused as a mode; the bare word client in the last check already fails as JSON5, even though
  // client is the supported mode.
  EXPECT_EQ(c.insert_json5("mode", "\"peer\"").error().text(), "zenoh: unsupported mode `peer`: this client runs in client mode only");
  EXPECT_EQ(c.insert_json5("connect/endpoints", "[1]").error().text(),
            "zenoh: invalid value for `connect/endpoints`: expected an array of strings");
  EXPECT_EQ(c.insert_json5("listen/endpoints", "[]").error().text(), "zenoh: unknown configuration key `listen/endpoints`");
  EXPECT_EQ(c.insert_json5("mode", "client").error().text(), "zenoh: invalid JSON5 value for `mode`");
}

TEST_F(Publish, EachOperationPutsItsBodyOnItsKey) {
  open();
  // The wall time ends in 5 ns so that the keys show full precision: going through milliseconds or
  // a double would lose that digit from 1700000000000000005.
  rt::ManualClock clock(rt::Instant{}, rt::WallTime(std::chrono::nanoseconds(1'700'000'000'000000005LL)));
  msg::ModelStatusMessage status;
  status.serving = false;
  msg::ModelResult result;
  result.model_id = "m";
  // The operations are awaited one after another, which fixes the order of the recorded puts and
  // lets them be compared by index.
  auto all = [&]() -> rt::Task<void> {
    EXPECT_TRUE(co_await tp::publish_lifecycle(transport, {"online", "2.5.3"}));
    EXPECT_TRUE(co_await tp::publish_command_result(transport, "c9", {"completed", "ok"}));
    EXPECT_TRUE(co_await tp::publish_model_status(transport, "m7", status));
    EXPECT_TRUE(co_await tp::publish_deploy_progress(transport, "m7", {"completed", 100, 5, 5}));
    EXPECT_TRUE(co_await tp::publish_metrics(transport, msg::MetricsSample{}, clock));
    EXPECT_TRUE(co_await tp::publish_log(transport, {"hello", "info", "daemon"}));
    EXPECT_TRUE(co_await tp::publish_analytics(transport, {}));
    // The caller passes the key up to results, and the clock's time in nanoseconds is appended as
    // the last part, as it is for metrics.
    EXPECT_TRUE(co_await tp::publish_model_result(transport, "tavro/devices/d1/models/m7/results", result, clock));
  };
  rt::block_on(runtime, all());
  auto puts = net.puts();
  // Has to be fatal, because the loop below uses the index of each put to read the eight expected
  // entries.
  ASSERT_EQ(puts.size(), 8u);
  const std::pair<const char*, std::string> want[] = {
      {"tavro/devices/d1/status", msg::to_json_text(msg::LifecycleMessage{"online", "2.5.3"})},
      {"tavro/devices/d1/commands/c9/result", R"({"status":"completed","output":"ok"})"},
      {"tavro/devices/d1/models/m7/status", R"({"serving":false})"},
      {"tavro/devices/d1/models/m7/deployment/progress", msg::to_json_text(msg::DeployProgress{"completed", 100, 5, 5})},
      {"tavro/devices/d1/metrics/1700000000000000005", msg::to_json_text(msg::MetricsSample{})},
      {"tavro/devices/d1/logs", R"({"message":"hello","severity":"info","category":"daemon"})"},
      {"tavro/devices/d1/analytics", R"({"events":[]})"},
      {"tavro/devices/d1/models/m7/results/1700000000000000005", msg::to_json_text(result)},
  };
  for (std::size_t i = 0; i < puts.size(); ++i) {
    EXPECT_EQ(puts[i].key, want[i].first);
    EXPECT_EQ(puts[i].payload, want[i].second) << want[i].first;
  }
}

// The fixture's transport is left empty here. Publishing then counts as success, so callers need
// not check for a connection first. Each later call runs only if the earlier ones succeeded, so
// the final true covers all three.
TEST_F(Publish, WithoutATransportNothingIsSent) {
  rt::ManualClock clock;
  auto none = [&]() -> rt::Task<bool> {
    bool ok = static_cast<bool>(co_await tp::publish_lifecycle(transport, {"online", "x"}));
    ok = ok && static_cast<bool>(co_await tp::publish_command_result(transport, "a/b", {"failed", "x"}));
    ok = ok && static_cast<bool>(co_await tp::publish_metrics(transport, {}, clock));
    co_return ok;
  };
  EXPECT_TRUE(rt::block_on(runtime, none()));
  EXPECT_TRUE(net.puts().empty());
}

TEST_F(Publish, FailuresComeBackAsZenohErrors) {
  open();
  // The id is taken by value so that the coroutine holds its own copy while it is suspended.
  auto put = [&](std::string id) -> rt::Task<vurn_core::Result<void, vurn_core::CoreError>> {
    auto r = co_await tp::publish_command_result(transport, id, {"failed", "x"});
    co_return r;
  };
  // The id goes into the key as it is, and the error quotes the whole key that resulted.
  EXPECT_EQ(rt::block_on(runtime, put("c/*")).error().text(),
            "zenoh: invalid key expression tavro/devices/d1/commands/c/*/result");
  net.fail_puts("session closed");
  EXPECT_EQ(rt::block_on(runtime, put("c1")).error().text(), "zenoh: session closed");
  // Neither the refused key nor the failed put may count as sent.
  EXPECT_TRUE(net.puts().empty());
}

TEST_F(Lifecycle, InboxDeliversCommandsInOrderAndConnectedFollowsTheRouter) {
  zn::Routes routes;
  // Replaces the default inbox key, so the subscription must follow the configured route. The
  // message on fleet/d1/other is published first and must not show up ahead of one.
  routes.inbox = "fleet/d1/in";
  open(routes);
  auto rx = rt::block_on(runtime, zn::subscribe_inbox(*transport));
  ASSERT_TRUE(rx.has_value());
  net.publish("fleet/d1/other", "no");
  net.publish("fleet/d1/in", "one");
  net.publish("fleet/d1/in", "two");
  EXPECT_EQ(rx->try_recv(), (tp::Sample{"fleet/d1/in", "one"}));
  EXPECT_EQ(rx->try_recv(), (tp::Sample{"fleet/d1/in", "two"}));
  EXPECT_FALSE(rx->try_recv().has_value());

  EXPECT_TRUE(zn::transport_is_connected(*transport));
  // The transport object stays open; only the link to the router is down, and the connected state
  // has to reflect that.
  net.set_router_up(false);
  EXPECT_FALSE(zn::transport_is_connected(*transport));
}

TEST_F(Lifecycle, OpenFailuresAreZenohErrors) {
  net.fail_opens("could not connect");
  auto r = rt::block_on(runtime, zn::open_transport(transport_config(), "d1", {}, net.opener()));
  EXPECT_EQ(r.error().text(), "zenoh: could not connect");
  auto bad = rt::block_on(runtime, zn::open_transport(transport_config("u", ""), "d1", {}, net.opener()));
  EXPECT_EQ(bad.error().text(), "zenoh: incomplete usrpwd credentials: both username and password are required");
  EXPECT_EQ(net.opened().size(), 1u);  // the incomplete credentials never reached the client
}

// A close that hangs is given up after the caller's limit or 10 s, whichever is shorter, and the
// transport is emptied either way.
TEST_F(Lifecycle, CloseIsBoundedAndDropsTheTransport) {
  rt::ManualClock clock;
  // The first value is the limit asked for and the second the wait expected: 3 s is kept, while 60
  // s is cut to 10 s.
  for (auto [limit, waited] : {std::pair{3s, 3s}, std::pair{60s, 10s}}) {
    open();
    net.hang_close(true);
    auto h = rt::spawn(runtime, zn::close_zenoh_session(transport, clock, limit));
    // The close must be asleep on the clock before time moves. Advancing earlier would let it
    // start its wait from the later time, and it would still be pending at the end.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // Stopping 1 ms short shows that the close does not give up early; the last millisecond then
    // releases it.
    clock.advance(waited - 1ms);
    EXPECT_FALSE(h.is_finished());
    clock.advance(1ms);
    EXPECT_TRUE(rt::block_on(runtime, h.join()).has_value());
    EXPECT_FALSE(transport.has_value());
  }
  net.hang_close(false);
  open();
  rt::block_on(runtime, zn::close_zenoh_session(transport, clock));
  EXPECT_FALSE(transport.has_value());
  // Two closes that hung and one that finished: an abandoned close still counts as a call to the
  // session.
  EXPECT_EQ(net.closes(), 3u);
}
