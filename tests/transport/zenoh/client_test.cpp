#include "core/transport/zenoh/client.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"
#include "core/transport/publish.hpp"

#include "tests/support/child_helpers.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_zenoh_router.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace rt = vurn_core::runtime;
namespace tp = vurn_core::transport;
namespace zn = vurn_core::transport::zenoh;
namespace msg = vurn_core::transport::messages;
using Router = vurn_test::TestZenohRouter;
using Bad = Router::Misbehaviour;
using namespace std::chrono_literals;

namespace {

struct ClientTest : ::testing::Test {
  // Certificate authorities of the test, removed with it.
  vurn_test::TempDir tmp;
  rt::Runtime runtime;

  std::filesystem::path ca_dir(const char* name) const { return tmp / name; }

  // Opens a client session with `endpoints`, trusting `ca` besides the system's authorities.
  vurn_core::Result<std::unique_ptr<tp::Session>, vurn_core::CoreError> open(
      std::vector<std::string> endpoints, std::optional<std::pair<std::string, std::string>> login = std::nullopt,
      const vurn_test::TestCa* ca = nullptr, rt::Clock* clock = nullptr) {
    zn::config::Config cfg;
    cfg.endpoints = std::move(endpoints);
    if (login) {
      cfg.user = login->first;
      cfg.password = login->second;
    }
    if (ca) cfg.root_ca_certificate = ca->ca_file.string();
    return rt::block_on(runtime, zn::client::open(cfg, clock ? *clock : rt::Clock::system()));
  }

  std::optional<tp::Sample> next(tp::SampleReceiver& rx) {
    auto got = rt::block_on(runtime, rt::timeout(rt::Clock::system(), 5s, rx.recv()));
    if (!got) return std::nullopt;
    return *got;
  }

  tp::SampleReceiver subscribe(tp::Session& s, const std::string& expr, Router& router, std::size_t subs) {
    auto rx = rt::block_on(runtime, s.subscribe(expr));
    EXPECT_TRUE(rx.has_value());
    EXPECT_TRUE(vurn_test::eventually([&] { return router.subscriptions().size() >= subs; }));
    return std::move(*rx);
  }

  void put(tp::Session& s, std::string key, std::string payload) {
    auto r = rt::block_on(runtime, s.put(std::move(key), std::move(payload)));
    EXPECT_TRUE(r.has_value()) << r.error().text();
  }
};

}  // namespace

// Over TCP and TLS, with and without a login, the inbox receives what a second client puts.
TEST_F(ClientTest, InboxReceivesAPutOfAnotherClient) {
  auto ca = vurn_test::TestCa::make(ca_dir("inbox"));
  const std::map<std::string, std::string> users{{"dev1", "s3cret"}};
  struct Case {
    const char* name;
    bool tls;
    bool login;
  };
  for (auto c : {Case{"tcp", false, false}, Case{"tcp, usrpwd", false, true}, Case{"tls, usrpwd", true, true}}) {
    SCOPED_TRACE(c.name);
    Router::Options o;
    if (c.tls) o.tls = ca;
    if (c.login) o.users = users;
    Router router(o);
    zn::TransportConfig settings{"zenoh", {router.locator()}, c.login ? "dev1" : "", c.login ? "s3cret" : ""};
    zn::SessionOpener opener = [&ca](const zn::config::Config& cfg) {
      auto with_ca = std::make_shared<zn::config::Config>(cfg);
      with_ca->root_ca_certificate = ca.ca_file.string();
      return [](std::shared_ptr<zn::config::Config> cfg) -> rt::Task<vurn_core::Result<std::unique_ptr<tp::Session>, vurn_core::CoreError>> {
        auto r = co_await zn::client::open(*cfg, rt::Clock::system());
        co_return r;
      }(with_ca);
    };
    auto transport = rt::block_on(runtime, zn::open_transport(settings, "d1", {}, opener));
    ASSERT_TRUE(transport.has_value()) << transport.error().text();
    EXPECT_TRUE(zn::transport_is_connected(*transport));
    auto inbox = rt::block_on(runtime, zn::subscribe_inbox(*transport));
    ASSERT_TRUE(inbox.has_value());
    ASSERT_TRUE(vurn_test::eventually([&] { return router.subscriptions().size() == 1; }));
    EXPECT_EQ(router.subscriptions()[0], "tavro/devices/d1/commands/inbox");

    auto brennix = open({router.locator()}, c.login ? std::optional(std::pair{"dev1", "s3cret"}) : std::nullopt, &ca);
    ASSERT_TRUE(brennix.has_value()) << brennix.error().text();
    put(**brennix, "tavro/devices/d1/commands/other", "not for the inbox");
    put(**brennix, "tavro/devices/d1/commands/inbox", R"({"command":"ping"})");
    auto got = next(*inbox);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (tp::Sample{"tavro/devices/d1/commands/inbox", R"({"command":"ping"})"}));
    EXPECT_EQ(router.sessions_opened(), 2u);
  }
}

// Every message kind goes out on its own key with its exact body; puts that do not fit a batch
// travel as fragments both ways; a hostile id sends nothing.
TEST_F(ClientTest, PublishesEachMessageOnItsKey) {
  Router::Options o;
  o.batch_size = 1024;
  Router router(o);
  std::optional<zn::ZenohTransport> transport;
  {
    auto t = rt::block_on(runtime, zn::open_transport({"zenoh", {router.locator()}, "", ""}, "d1", {}, zn::client_opener(rt::Clock::system())));
    ASSERT_TRUE(t.has_value()) << t.error().text();
    transport = std::move(*t);
  }
  auto brennix = open({router.locator()});
  ASSERT_TRUE(brennix.has_value());
  auto all = subscribe(**brennix, "tavro/devices/d1/**", router, 1);

  rt::ManualClock clock(rt::Instant{}, rt::WallTime(std::chrono::nanoseconds(1'700'000'000'000000042LL)));
  msg::LogRecord big{std::string(5000, 'x'), "info", "daemon"};
  msg::ModelStatusMessage status;
  status.running = true;
  msg::ModelResult result;
  result.model_id = "m7";
  auto publish = [&]() -> rt::Task<bool> {
    bool ok = static_cast<bool>(co_await tp::publish_lifecycle(transport, {"online", "2.5.3"}));
    ok = ok && static_cast<bool>(co_await tp::publish_command_result(transport, "c9", {"completed", "done"}));
    ok = ok && static_cast<bool>(co_await tp::publish_model_status(transport, "m7", status));
    ok = ok && static_cast<bool>(co_await tp::publish_deploy_progress(transport, "m7", {"downloading", 5, 1, 20}));
    ok = ok && static_cast<bool>(co_await tp::publish_metrics(transport, {}, clock));
    ok = ok && static_cast<bool>(co_await tp::publish_log(transport, big));
    ok = ok && static_cast<bool>(co_await tp::publish_analytics(transport, {}));
    ok = ok && static_cast<bool>(co_await tp::publish_model_result(transport, "tavro/devices/d1/models/m7/results",
                                                                    result, clock));
    auto hostile = co_await tp::publish_model_status(transport, "m7/../../x", status);
    ok = ok && !hostile && hostile.error().text() == "zenoh: invalid key expression tavro/devices/d1/models/m7/../../x/status";
    co_return ok;
  };
  EXPECT_TRUE(rt::block_on(runtime, publish()));
  const std::pair<const char*, std::string> want[] = {
      {"tavro/devices/d1/status", R"({"status":"online","agent_version":"2.5.3"})"},
      {"tavro/devices/d1/commands/c9/result", R"({"status":"completed","output":"done"})"},
      {"tavro/devices/d1/models/m7/status", R"({"running":true})"},
      {"tavro/devices/d1/models/m7/deployment/progress",
       R"({"stage":"downloading","progress_pct":5,"bytes_done":1,"total_bytes":20})"},
      {"tavro/devices/d1/metrics/1700000000000000042", msg::to_json_text(msg::MetricsSample{})},
      {"tavro/devices/d1/logs", msg::to_json_text(big)},
      {"tavro/devices/d1/analytics", R"({"events":[]})"},
      {"tavro/devices/d1/models/m7/results/1700000000000000042", msg::to_json_text(result)},
  };
  for (const auto& [key, body] : want) {
    auto got = next(all);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(got->key, key);
    EXPECT_EQ(got->payload, body) << key;
  }
  EXPECT_EQ(router.puts().size(), 8u);

  // And back: a put too big for one batch reaches the device's subscriber in fragments.
  auto inbox = subscribe(*transport->session, "tavro/devices/d1/commands/inbox", router, 2);
  put(**brennix, "tavro/devices/d1/commands/inbox", std::string(100000, 'c'));
  auto got = next(inbox);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, std::string(100000, 'c'));
}

TEST_F(ClientTest, WildcardSubscriptionsMatchByChunk) {
  Router router({});
  auto a = open({router.locator()});
  auto b = open({router.locator()});
  ASSERT_TRUE(a && b);
  auto one = subscribe(**a, "fleet/*/status", router, 1);
  for (const char* key : {"fleet/d1/extra/status", "fleet/status", "fleet/d2/status"}) put(**b, key, key);
  auto got = next(one);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->key, "fleet/d2/status");  // the two that do not match never came
  EXPECT_EQ(rt::block_on(runtime, (*b)->put("fleet//x", "x")).error().text(), "zenoh: invalid key expression fleet//x");
}

// Misbehaving routers and refused logins fail the open with a reason, within the open's bound.
TEST_F(ClientTest, OpenFailuresNameTheirReason) {
  auto ca = vurn_test::TestCa::make(ca_dir("failures"));
  auto other = vurn_test::TestCa::make(ca_dir("other-name"), "DNS:elsewhere.example");
  const std::map<std::string, std::string> users{{"dev1", "s3cret"}};
  struct Case {
    const char* name;
    Router::Options router;
    std::optional<std::pair<std::string, std::string>> login;
    const char* reason;
    const char* host = "127.0.0.1";
  };
  auto with = [](auto change) {
    Router::Options o;
    change(o);
    return o;
  };
  const Case cases[] = {
      {"wrong password", with([&](auto& o) { o.users = users; }), std::pair{"dev1", "guess"},
       "the router refused the session (generic)"},
      {"unknown user", with([&](auto& o) { o.users = users; }), std::pair{"dev2", "s3cret"},
       "the router refused the session (generic)"},
      {"no login for a router that wants one", with([&](auto& o) { o.users = users; }), std::nullopt,
       "the router refused the session (generic)"},
      {"login for a router without authentication", {}, std::pair{"dev1", "s3cret"},
       "the router did not offer user-password authentication"},
      {"login not confirmed", with([&](auto& o) {
         o.users = users;
         o.misbehave = Bad::SilentAuthAck;
       }),
       std::pair{"dev1", "s3cret"}, "the router did not confirm the authentication"},
      {"wrong version", with([](auto& o) { o.misbehave = Bad::WrongVersion; }), std::nullopt,
       "the router speaks protocol version 0x08, not 0x09"},
      {"unknown mandatory extension", with([](auto& o) { o.misbehave = Bad::UnknownMandatoryExtension; }),
       std::nullopt, "malformed InitAck: unknown mandatory extension 0x1e"},
      {"certificate for another address", with([&](auto& o) { o.tls = other; }), std::nullopt,
       "tls handshake failed: IP address mismatch"},
      {"certificate for another name", with([&](auto& o) { o.tls = other; }), std::nullopt,
       "tls handshake failed: hostname mismatch", "localhost"},
      {"certificate of an unknown authority", with([&](auto& o) { o.tls = other; }), std::nullopt,
       "tls handshake failed: unable to get local issuer certificate"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    Router router(c.router);
    // The last case trusts only the system's authorities.
    auto r = open({router.locator(c.host)}, c.login, i + 1 == std::size(cases) ? nullptr : (c.router.tls ? &other : &ca));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "zenoh: could not open a session: " + router.locator(c.host) + ": " + c.reason);
  }
}

// Endpoints are tried in order; the first that opens wins.
TEST_F(ClientTest, EndpointsAreTriedInOrder) {
  Router router({});
  auto r = open({"udp/127.0.0.1:7447", "tcp/127.0.0.1", router.locator()});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ((*r)->routers().size(), 1u);
  Router peer(Router::Options{.say_router = false});
  auto p = open({peer.locator()});
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE((*p)->routers().empty());  // a peer is not a router
  auto none = open({"udp/127.0.0.1:7447", "tcp/127.0.0.1"});
  EXPECT_EQ(none.error().text(),
            "zenoh: could not open a session: udp/127.0.0.1:7447: unsupported locator scheme `udp`; "
            "tcp/127.0.0.1: invalid locator address: no port");
}

TEST_F(ClientTest, SilentRouterTimesOutAfterFifteenSeconds) {
  auto ca = vurn_test::TestCa::make(ca_dir("silent"));
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "tcp");
    Router::Options o;
    o.misbehave = Bad::SilentAfterAccept;
    if (tls) o.tls = ca;
    Router router(o);
    rt::ManualClock clock;
    zn::config::Config cfg;
    cfg.endpoints = {router.locator(), router.locator("localhost")};
    cfg.root_ca_certificate = ca.ca_file.string();
    auto h = rt::spawn(runtime, zn::client::open(cfg, clock));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(14999ms);
    EXPECT_FALSE(h.is_finished());
    clock.advance(1ms);
    auto r = rt::block_on(runtime, h.join());
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().text(), "zenoh: could not open a session: " + router.locator() + ": no session within 15 s; " +
                                     router.locator("localhost") + ": not tried: no time left");
  }
}

// A link that breaks, lapses or carries something it must not is dropped: no router, the
// subscription ends, puts go nowhere but still succeed until the session is closed.
TEST_F(ClientTest, BrokenLinksAreDropped) {
  struct Case {
    const char* name;
    Bad misbehave;
    std::uint16_t batch;
    const char* error;  // nullptr: the link stays
  };
  const Case cases[] = {
      {"unknown extensions", Bad::UnknownExtensions, 65535, nullptr},
      {"close mid-frame", Bad::CloseMidFrame, 65535, "connection lost in the middle of a batch"},
      {"oversized frame", Bad::OversizedFrame, 1024, "batch of 1024 bytes is larger than the negotiated 1022"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vurn_core::log::Capture logs;
    Router::Options o;
    o.misbehave = c.misbehave;
    o.batch_size = c.batch;
    Router router(o);
    auto s = open({router.locator()});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    auto rx = rt::block_on(runtime, (*s)->subscribe("k/**"));
    ASSERT_TRUE(rx.has_value());
    if (c.error == nullptr) {
      ASSERT_TRUE(vurn_test::eventually([&] { return router.subscriptions().size() == 1; }));
      auto other = open({router.locator()});
      ASSERT_TRUE(other.has_value());
      put(**other, "k/1", "through");
      auto got = next(*rx);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->payload, "through");
      EXPECT_FALSE((*s)->routers().empty());
      continue;
    }
    EXPECT_FALSE(next(*rx).has_value());  // the stream ended
    EXPECT_TRUE((*s)->routers().empty());
    auto warned = logs.at(vurn_core::log::Level::Warn, "zenoh link dropped");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("error"), c.error);
    put(**s, "k/2", "into the void");
    rt::block_on(runtime, (*s)->close());
    EXPECT_EQ(rt::block_on(runtime, (*s)->put("k/3", "x")).error().text(), "zenoh: session closed");
  }
}

TEST_F(ClientTest, RouterGoneMeansNotConnected) {
  auto router = std::make_unique<Router>(Router::Options{});
  auto t = rt::block_on(runtime, zn::open_transport({"zenoh", {router->locator()}, "", ""}, "d1", {}, zn::client_opener(rt::Clock::system())));
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(zn::transport_is_connected(*t));
  router->stop();
  EXPECT_TRUE(vurn_test::eventually([&] { return !zn::transport_is_connected(*t); }));
  std::optional<zn::ZenohTransport> held(std::move(*t));
  rt::block_on(runtime, zn::close_zenoh_session(held, rt::Clock::system()));
  EXPECT_FALSE(held.has_value());
}

// Keep-alives go out every 2.5 s; a router silent for its 10 s lease is no longer known.
TEST_F(ClientTest, KeepAlivesAndTheRoutersLease) {
  Router::Options o;
  o.misbehave = Bad::MuteAfterOpen;
  Router router(o);
  rt::ManualClock clock;
  auto s = open({router.locator()}, std::nullopt, nullptr, &clock);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->routers().size(), 1u);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(2499ms);
  EXPECT_EQ(router.keep_alives_received(), 0u);
  clock.advance(1ms);
  EXPECT_TRUE(vurn_test::eventually([&] { return router.keep_alives_received() == 1; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(7499ms);
  EXPECT_EQ((*s)->routers().size(), 1u);
  clock.advance(1ms);
  EXPECT_TRUE((*s)->routers().empty());
  rt::block_on(runtime, (*s)->close());
}

// A keep-alive goes out once nothing was sent for 2.5 s, counted from the last send, and a router
// that sent nothing for its 10 s lease is dropped then, counted from the last receipt; neither
// waits for a tick of its own.
TEST_F(ClientTest, KeepAlivesFollowTheLastSendAndTheLeaseTheLastReceipt) {
  Router::Options o;
  o.keep_alive = std::chrono::hours(1);  // the router sends nothing of its own
  Router router(o);
  rt::ManualClock clock;
  vurn_core::log::Capture logs;
  auto s = open({router.locator()}, std::nullopt, nullptr, &clock);
  auto other = open({router.locator()});
  ASSERT_TRUE(s && other);
  auto rx = subscribe(**s, "k/*", router, 1);  // a send at 0 s
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Moves the clock by `d`; when that reaches a time the session waits for, until it waits again.
  auto step = [&](rt::Duration d, bool due) {
    const auto armed = clock.registrations();
    clock.advance(d);
    if (due) ASSERT_TRUE(vurn_test::eventually([&] { return clock.registrations() > armed; }));
  };
  step(1s, false);
  put(**other, "k/1", "at one second");  // the last receipt: 1 s
  ASSERT_TRUE(next(rx).has_value());
  step(1499ms, false);
  EXPECT_EQ(router.keep_alives_received(), 0u);
  step(1ms, true);  // 2.5 s
  EXPECT_TRUE(vurn_test::eventually([&] { return router.keep_alives_received() == 1; }));
  step(500ms, false);
  put(**s, "k/2", "at three seconds");  // the last send: 3 s
  step(2000ms, true);  // 5 s: only 2 s since that send
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(router.keep_alives_received(), 1u);
  step(500ms, true);  // 5.5 s
  EXPECT_TRUE(vurn_test::eventually([&] { return router.keep_alives_received() == 2; }));
  step(2500ms, true);  // 8 s
  step(2500ms, true);  // 10.5 s
  EXPECT_TRUE(vurn_test::eventually([&] { return router.keep_alives_received() == 4; }));
  step(499ms, false);  // 10.999 s
  EXPECT_EQ(logs.count(vurn_core::log::Level::Warn, "zenoh link dropped"), 0u);
  EXPECT_EQ((*s)->routers().size(), 1u);
  clock.advance(1ms);  // 11 s: 10 s after the last receipt
  ASSERT_TRUE(vurn_test::eventually([&] { return logs.count(vurn_core::log::Level::Warn, "zenoh link dropped") == 1; }));
  EXPECT_EQ(*logs.at(vurn_core::log::Level::Warn, "zenoh link dropped")[0].field("error"), "the router's lease expired");
  EXPECT_FALSE(next(rx).has_value());  // the subscription ended with the link
  rt::block_on(runtime, (*s)->close());
}

// Some peers send the fragments of a message on the best-effort channel, numbered on that channel,
// while their frames stay reliable: both channels' messages arrive, each whole, in order.
TEST_F(ClientTest, FragmentsOnTheBestEffortChannelAreReassembled) {
  Router::Options o;
  o.misbehave = Bad::BestEffortFragments;
  o.batch_size = 1024;
  Router router(o);
  auto s = open({router.locator()});
  auto other = open({router.locator()});
  ASSERT_TRUE(s && other);
  auto rx = subscribe(**s, "k/*", router, 1);
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"k/1", "one"}, {"k/2", std::string(3000, 'b')}, {"k/3", "three"}, {"k/4", std::string(5000, 'd')}};
  for (const auto& [key, payload] : sent) put(**other, key, payload);
  for (const auto& [key, payload] : sent) {
    auto got = next(rx);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(got->key, key);
    EXPECT_EQ(got->payload, payload) << key;
  }
  EXPECT_FALSE((*s)->routers().empty());
}

// Frames seen before are dropped; a fragmented message above the limit drops the link.
TEST_F(ClientTest, RepeatedFramesAndOversizedMessages) {
  vurn_core::log::Capture logs;
  Router::Options o;
  o.misbehave = Bad::RepeatFrames;
  o.batch_size = 1024;
  Router router(o);
  zn::config::Config cfg;
  cfg.endpoints = {router.locator()};
  auto s = rt::block_on(runtime, zn::client::open(cfg, rt::Clock::system(), {.max_message = 4000}));
  auto other = open({router.locator()});
  ASSERT_TRUE(s && other);
  auto rx = subscribe(**s, "k/*", router, 1);
  put(**other, "k/1", "one");
  put(**other, "k/2", std::string(3000, 'b'));  // fragments, each sent twice
  put(**other, "k/3", "three");
  put(**other, "k/4", std::string(5000, 'd'));  // above the limit of 4000
  for (const char* key : {"k/1", "k/2", "k/3"}) {  // each once, in order
    auto got = next(rx);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(got->key, key);
  }
  EXPECT_FALSE(next(rx).has_value());  // the oversized message dropped the link
  EXPECT_TRUE((*s)->routers().empty());
  // What was let go is in the debug log, with why.
  const auto dropped = logs.at(vurn_core::log::Level::Debug, "zenoh message dropped");
  ASSERT_FALSE(dropped.empty());
  EXPECT_EQ(*dropped[0].field("channel"), "reliable");
  EXPECT_EQ(*dropped[0].field("reason"), "its sequence number came before");
}
