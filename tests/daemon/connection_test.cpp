// The Brennix connection on the manual clock: the reconnect back-off, the quiet first 30 s of a
// run of failures, the router watchdog, and the device that Brennix no longer knows.

#include "tests/daemon/agent_harness.hpp"
#include "core/daemon/ipc/server.hpp"
#include "core/foundation/log.hpp"
#include "core/telemetry/log_forward.hpp"

namespace {

using namespace vurn_test;
using namespace std::chrono_literals;
using vurn_core::log::Capture;
using vurn_core::log::Level;

TEST(BrennixConnection, FailedAttemptsBackOffTwoFourEightSixteenThenThirty) {
  Capture cap;
  AgentHarness h;
  h.write_session(h.session());
  h.zenoh.fail_opens("router refused");
  h.start();
  ASSERT_TRUE(eventually([&] { return h.zenoh.opened().size() == 1; })) << "the start-up attempt";
  std::size_t attempts = 1;
  for (auto gap : {2s, 4s, 8s, 16s, 30s, 30s}) {
    h.advance(gap - 1ms);
    ASSERT_TRUE(h.idle());
    EXPECT_EQ(h.zenoh.opened().size(), attempts) << "not before " << gap.count() << " s";
    h.advance(1ms);
    ASSERT_TRUE(eventually([&] { return h.zenoh.opened().size() == attempts + 1; })) << "after " << gap.count() << " s";
    ++attempts;
  }
  // The attempts at 0, 2, 6, 14 s are quiet; from 30 s into the run they warn.
  // The last attempt's line is written after its open returns: wait for it.
  EXPECT_TRUE(eventually([&] { return cap.count(Level::Warn, "zenoh connect failed; will retry") == 3u; }));
  EXPECT_EQ(cap.count(Level::Info, "zenoh connect failed; will retry"), 4u);
  EXPECT_EQ(cap.count(Level::Warn, "zenoh connect failed; will retry"), 3u);

  // A successful open resets the delay: after the next loss the first retry is 2 s away again.
  h.zenoh.fail_opens(std::nullopt);
  h.advance(30s);
  ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d1/status").has_value(); }));
  EXPECT_TRUE(h.stop());
}

// An inbox that cannot be had costs no work while the clock stands still: a refused subscription
// drops the session and the attempts back off as failed ones do; a subscription that ends is
// logged once, its session dropped as the watchdog does, and the next attempt comes 2 s later.
TEST(BrennixConnection, AFailingInboxReconnectsOnTheScheduleInsteadOfSpinning) {
  struct Case {
    const char* what;
    bool refuse;
    std::vector<std::chrono::seconds> gaps;
    const char* warning;
  };
  for (const auto& c : {Case{"refused", true, {2s, 4s, 8s, 16s, 30s, 30s}, "command subscription failed"},
                        Case{"ended", false, {2s, 2s, 2s, 2s}, "command stream error"}}) {
    Capture cap;
    AgentHarness h;
    h.write_session(h.session());
    if (c.refuse) h.zenoh.fail_subscribes("not allowed");
    else h.zenoh.end_subscriptions(true);
    h.start();
    ASSERT_TRUE(eventually([&] { return cap.count(Level::Warn, c.warning) == 1 && h.zenoh.closes() == 1; })) << c.what;
    std::size_t attempts = 1;
    auto still = [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(h.zenoh.opened().size(), attempts) << c.what << ": no attempt while the clock stands";
      EXPECT_EQ(h.zenoh.closes(), attempts) << c.what;
      EXPECT_EQ(cap.count(Level::Warn, c.warning), attempts) << c.what << ": logged once per session";
    };
    still();
    for (auto gap : c.gaps) {
      h.advance(gap - 1ms);
      ASSERT_TRUE(h.idle());
      EXPECT_EQ(h.zenoh.opened().size(), attempts) << c.what << ": not before " << gap.count() << " s";
      h.advance(1ms);
      ASSERT_TRUE(eventually([&] { return cap.count(Level::Warn, c.warning) == attempts + 1 && h.zenoh.closes() == attempts + 1; }))
          << c.what << ": after " << gap.count() << " s";
      ++attempts;
      still();
    }
    EXPECT_TRUE(h.stop());
  }
}

TEST(BrennixConnection, WatchdogDropsASessionWithoutRouterAfterThirtySecondsOnly) {
  Capture cap;
  AgentHarness h;
  h.write_session(h.session());
  h.start();
  ASSERT_TRUE(eventually([&] { return h.zenoh.opened().size() == 1; }));
  ASSERT_TRUE(h.idle()) << "the round at start saw the router";
  // 25 s without a router, then back: no warning. Each move waits for the round the last one made
  // due, so every 5 s round sees the router as it was then.
  h.zenoh.set_router_up(false);
  for (int i = 0; i < 5; ++i) h.advance(5s);
  ASSERT_TRUE(h.idle());
  h.zenoh.set_router_up(true);
  h.advance(5s);
  ASSERT_TRUE(h.idle());
  EXPECT_EQ(cap.count(Level::Warn, "no connection to Brennix's router for 30 seconds; reconnecting"), 0u);
  // Down for good: the round 30 s after the first one that saw it offline drops the session.
  h.zenoh.set_router_up(false);
  for (int i = 0; i < 6; ++i) h.advance(5s);
  ASSERT_TRUE(h.idle());
  EXPECT_EQ(cap.count(Level::Warn, "no connection to Brennix's router for 30 seconds; reconnecting"), 0u);
  h.advance(5s);
  ASSERT_TRUE(eventually([&] { return h.zenoh.closes() == 1; }));
  EXPECT_EQ(cap.count(Level::Warn, "no connection to Brennix's router for 30 seconds; reconnecting"), 1u);
  EXPECT_EQ(h.zenoh.opened().size(), 1u) << "the next attempt waits 2 s";
  h.zenoh.set_router_up(true);
  h.advance(2s);
  ASSERT_TRUE(eventually([&] { return h.zenoh.opened().size() == 2; }));
  EXPECT_TRUE(h.stop());
}

// A lost session whose close never returns holds the loop 3 s at most: the watchdog's drop gives
// the close its bound, and the reconnect follows on its schedule.
TEST(BrennixConnection, ALostSessionThatWillNotCloseHoldsTheLoopThreeSecondsOnly) {
  Capture cap;
  AgentHarness h;
  h.start_connected();
  ASSERT_TRUE(h.idle()) << "the round at start saw the router";
  h.zenoh.hang_close(true);
  h.zenoh.set_router_up(false);
  for (int i = 0; i < 7; ++i) h.advance(5s);
  ASSERT_TRUE(eventually([&] {
    return cap.count(Level::Warn, "no connection to Brennix's router for 30 seconds; reconnecting") == 1;
  }));
  h.advance_to_just_before(3s);
  EXPECT_EQ(h.zenoh.closes(), 0u) << "the close is given its 3 s";
  h.clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return h.zenoh.closes() == 1; })) << "then the session is dropped all the same";
  h.zenoh.hang_close(false);
  h.zenoh.set_router_up(true);
  h.advance(2s);
  EXPECT_TRUE(eventually([&] { return h.zenoh.opened().size() == 2; })) << "and the next attempt comes 2 s later";
  EXPECT_TRUE(h.stop());
}

// A reload replaces the session within the same bounds as the shutdown: 3 s for the offline
// message and 10 s for the close of a router that answers neither, then the new session opens.
TEST(BrennixConnection, AReloadReplacesASessionThatWillNotCloseWithinItsBounds) {
  AgentHarness h;
  h.start_connected();
  ASSERT_TRUE(h.idle());
  h.zenoh.hang_puts(true);
  h.zenoh.hang_close(true);
  h.send(dm::AgentRequest{dm::AgentRequest::Reload{}});
  h.advance_to_just_before(3s);
  h.zenoh.hang_puts(false);
  EXPECT_EQ(h.zenoh.opened().size(), 1u);
  h.clock.advance(1ms);
  h.advance_to_just_before(10s);
  EXPECT_EQ(h.zenoh.closes(), 0u) << "the close is given its 10 s";
  EXPECT_EQ(h.zenoh.opened().size(), 1u);
  h.clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return h.zenoh.opened().size() == 2; })) << "then the new session opens";
  EXPECT_EQ(h.zenoh.closes(), 1u);
  h.zenoh.hang_close(false);
  EXPECT_TRUE(h.stop());
}

TEST(BrennixConnection, AnUnknownDeviceStopsReconnectingUntilBrennixKnowsItAgain) {
  Capture cap;
  AgentHarness h;
  h.api = std::make_shared<FakeControlApi>(vurn_core::control::Identity{"d1", "key-secret", "http://127.0.0.1:9", std::nullopt, std::nullopt},
                                           "http://127.0.0.1:9");
  {
    auto lk = h.api->lock();
    h.api->scripts().models = {vurn_core::fail(vurn_core::CoreError::brennix_api(404, "no such device"))};
  }
  h.write_session(h.session());
  h.zenoh.fail_opens("router refused");
  h.start();
  ASSERT_TRUE(eventually([&] {
    return cap.count(Level::Warn,
                     "Brennix no longer knows this device, so its cloud keys and routing are dropped; set it up again in "
                     "the app") == 1;
  }));
  ASSERT_TRUE(eventually([&] { return h.status().edition == "desktop"; }));
  const auto opens = h.zenoh.opened().size();
  for (int i = 0; i < 3; ++i) h.advance(30s);
  ASSERT_TRUE(h.idle());
  EXPECT_EQ(h.zenoh.opened().size(), opens) << "no attempts while the device is unknown";
  EXPECT_GE(h.api->calls().size(), 3u) << "each tick asks whether Brennix knows the device";
  // Brennix answers again: the flag clears and the agent reconnects.
  {
    auto lk = h.api->lock();
    h.api->scripts().models = {vurn_core::control::Listing{}};
  }
  h.zenoh.fail_opens(std::nullopt);
  h.advance(30s);
  ASSERT_TRUE(eventually([&] { return h.zenoh.opened().size() == opens + 1; }));
  ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d1/status").has_value(); }));
  EXPECT_TRUE(h.stop());
}

TEST(BrennixConnection, ABurstOfRequestsDoesNotStarveTheTimers) {
  AgentHarness h;
  h.write_session(h.session());
  h.zenoh.fail_opens("router refused");
  h.start();
  ASSERT_TRUE(eventually([&] { return h.zenoh.opened().size() == 1; }));
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    while (flooding) h.send(vurn_core::daemon::AgentRequest{vurn_core::daemon::AgentRequest::ShowWindow{}});
  });
  ASSERT_TRUE(eventually([&] { return h.channels->show_window_rx.borrow() > 50; }));
  h.clock.advance(2s);
  EXPECT_TRUE(eventually([&] { return h.zenoh.opened().size() == 2; })) << "the retry tick is served amid the burst";
  flooding = false;
  flood.join();
  EXPECT_TRUE(h.stop());
}

}  // namespace

namespace {

TEST(TelemetryOnTheLoop, EachRoundPublishesAMetricsSampleWhileConnected) {
  AgentHarness h;
  h.write_session(h.session());
  h.start();
  ASSERT_TRUE(eventually([&] { return !h.puts_with("/metrics").empty(); })) << "the first round comes at once";
  const auto first = h.puts_with("/metrics").size();
  h.advance(5s);
  EXPECT_TRUE(eventually([&] { return h.puts_with("/metrics").size() > first; })) << "and every 5 s";
  EXPECT_NE(h.puts_with("/metrics").back().payload.find("\"cpu_usage\""), std::string::npos);
  EXPECT_TRUE(h.stop());
}

}  // namespace

namespace {

TEST(TelemetryOnTheLoop, ANewIntervalStartsOnePeriodAfterTheChange) {
  AgentHarness h;
  vurn_core::state::desired::DesiredState desired;
  desired.telemetry_interval_secs = 60;
  ASSERT_TRUE(vurn_core::state::desired::save_desired_state(desired, h.root()));
  h.write_session(h.session());
  h.start();
  auto rounds = [&] { return h.puts_with("/metrics").size(); };
  ASSERT_TRUE(eventually([&] { return rounds() == 1; })) << "the first round comes at once";
  h.advance(55s);
  h.advance(5s);
  ASSERT_TRUE(eventually([&] { return rounds() == 2; })) << "then every 60 s";

  h.inbox(R"({"type":"UPDATE_AGENT_CONFIG","id":"cfg","agent_config":{"schema_version":3,
    "transport":{"kind":"zenoh","endpoints":["tcp/127.0.0.1:7447"],"username":"","password":""},
    "telemetry":{"interval_seconds":120}}})");
  ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d1/commands/cfg/result").has_value(); }));
  h.advance(60s);
  h.advance(55s);
  h.send(dm::AgentRequest{dm::AgentRequest::ShowWindow{}});  // a round after the timers' ticks
  ASSERT_TRUE(eventually([&] { return h.channels->show_window_rx.borrow() == 1; }));
  EXPECT_EQ(rounds(), 2u) << "not at once, and not on the old 60 s period";
  h.advance(5s);
  EXPECT_TRUE(eventually([&] { return rounds() == 3; })) << "120 s after the change";
  EXPECT_TRUE(h.stop());
}

}  // namespace

namespace {

// The log-record source: the agent's own lines reach Brennix's log key, masked, while connected.
TEST(LoopSources, OwnLogLinesGoToBrennixMaskedWhileConnected) {
  namespace vlog = vurn_core::log;
  namespace fwd = vurn_core::telemetry::log_forward;
  AgentHarness h;
  h.log_forwarder = std::make_shared<fwd::LogForwarder>(h.clock);
  vlog::set_observer(fwd::log_forwarding_observer(h.log_forwarder));
  h.write_session(h.session());
  h.start();
  ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d1/status").has_value(); }));
  ASSERT_TRUE(h.idle());
  LOG_WARN("vurn_core::daemon", "disk check failed", {"password", "pw-123"});
  const std::string want = R"({"message":"disk check failed password=***","severity":"warning","category":"execution"})";
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : h.puts_with("/logs"))
      if (p.payload == want) return true;
    return false;
  }));
  for (const auto& p : h.puts_with("/logs")) EXPECT_EQ(p.payload.find("pw-123"), std::string::npos) << p.payload;
  EXPECT_EQ(h.puts_with("/logs").front().key, "tavro/devices/d1/logs");
  EXPECT_TRUE(h.stop());
  vlog::set_observer({});
}

// A backlog of commands on the inbox does not hold up the request queue: a request that comes in
// behind thousands of them is served while most of them still wait. Both are queued while the
// agent's workers are held, so the whole backlog is there when the loop next looks.
TEST(LoopSources, ABacklogOnTheInboxDoesNotStarveTheRequests) {
  Capture cap;
  AgentHarness h;
  h.write_session(h.session());
  h.start();
  ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d1/status").has_value(); }));
  ASSERT_TRUE(h.idle());
  constexpr std::size_t kBacklog = 3000;
  constexpr const char* kServed = "serve toggle for unknown pipeline";
  {
    WorkersHeld held(h.runtime);
    for (std::size_t i = 0; i < kBacklog; ++i) h.inbox(R"({"type":"STOP_SERVING","pipeline_id":"nope"})");
    ASSERT_EQ(h.channels->ui_request_tx.try_send(dm::AgentRequest{dm::AgentRequest::SetServing{"nope", true}}),
              rt::TrySend::Sent);
  }
  // Thousands of commands, each logged: the limits leave room for a slow machine.
  ASSERT_TRUE(eventually([&] { return cap.count(Level::Warn, kServed) == 1; }, 60s));
  std::size_t before = 0;
  for (const auto& r : cap.records()) {
    if (r.message == kServed) break;
    if (r.message == "command: stop serving nope") ++before;
  }
  EXPECT_LT(before, kBacklog / 2) << "the request waited for the backlog";
  EXPECT_TRUE(eventually([&] { return cap.count(Level::Info, "command: stop serving nope") == kBacklog; }, 60s))
      << "and the backlog is served too";
  EXPECT_TRUE(h.stop());
}

// The update-check timer: one check at start and one every 6 hours, for an onboarded device only
// (the stand-in update service answers none, which is logged at DEBUG only).
TEST(LoopSources, TheUpdateCheckRunsAtStartAndEverySixHoursWhenOnboarded) {
  for (bool onboarded : {true, false}) {
    SCOPED_TRACE(onboarded);
    Capture cap;
    AgentHarness h;
    vurn_core::state::desired::DesiredState desired;
    desired.telemetry_interval_secs = 3600;
    ASSERT_TRUE(vurn_core::state::desired::save_desired_state(desired, h.root()));
    if (onboarded) h.write_session(h.session());
    h.start();
    ASSERT_TRUE(h.idle());
    const std::size_t at_start = onboarded ? 1 : 0;
    auto checks = [&] { return cap.count(Level::Debug, "update check failed"); };
    ASSERT_TRUE(eventually([&] { return checks() == at_start; }));
    h.advance(vurn_core::daemon::kUpdateCheckPeriod - 5s);
    h.advance(4s);
    ASSERT_TRUE(h.idle());
    EXPECT_EQ(checks(), at_start) << "not before 6 hours";
    h.advance(1s);
    EXPECT_TRUE(eventually([&] { return checks() == 2 * at_start; }));
    h.send(dm::AgentRequest{dm::AgentRequest::ShowWindow{}});
    ASSERT_TRUE(eventually([&] { return h.channels->show_window_rx.borrow() == 1; }));
    EXPECT_EQ(checks(), 2 * at_start);
    EXPECT_EQ(cap.count(Level::Info, "update available"), 0u);
    EXPECT_TRUE(h.stop());
  }
}

}  // namespace

namespace {

// A put that never finishes holds up only the messages behind it: the loop goes on with its other
// sources, so a control-socket client is answered and what it asks for is carried out.
TEST(BrennixConnection, AStalledPublishHoldsUpNeitherTheLoopNorTheControlSocket) {
  Capture cap;
  AgentHarness h;
  h.deps.control_socket = true;
  h.start_connected();
  ASSERT_TRUE(h.idle());
  h.zenoh.hang_puts(true);
  h.inbox(R"({"type":"STATUS","id":"stalled"})");
  ASSERT_TRUE(eventually([&] { return h.zenoh.hung_puts() == 1; })) << "the command's result waits on its put";

  auto call = [&](vurn_core::status::ipc::Request r) {
    return rt::block_on(h.runtime, vurn_core::daemon::ipc::call_control_socket(h.root(), std::move(r)));
  };
  auto status = call({vurn_core::status::ipc::Request::Status{}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(std::holds_alternative<vurn_core::status::StatusSnapshot>(status->value));
  auto shown = call({vurn_core::status::ipc::Request::ShowWindow{}});
  ASSERT_TRUE(shown && shown->is_ok());
  EXPECT_TRUE(eventually([&] { return h.channels->show_window_rx.borrow() == 1u; })) << "the loop carried it out";
  h.inbox(R"({"type":"STATUS","id":"behind"})");
  ASSERT_TRUE(eventually([&] { return cap.count(Level::Info, "command: status requested") == 2; }));
  ASSERT_TRUE(h.idle());
  EXPECT_EQ(h.zenoh.hung_puts(), 1u) << "the next result waits behind the stalled one";
  EXPECT_FALSE(h.put_on("tavro/devices/d1/commands/behind/result"));

  // The shutdown gives the queue and the goodbye their 3 s, then drops the session and its puts.
  h.send(dm::AgentRequest{dm::AgentRequest::Shutdown{}});
  h.advance_to_just_before(3s);
  EXPECT_FALSE(h.agent->is_finished());
  h.clock.advance(1ms);
  EXPECT_TRUE(h.join());
  EXPECT_EQ(h.zenoh.hung_puts(), 0u) << "the stalled put was cancelled with its session";
  EXPECT_FALSE(h.put_on("tavro/devices/d1/commands/stalled/result"));
}

}  // namespace
