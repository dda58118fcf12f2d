// The upkeep round's connected-app pass on the manual clock: it starts only for a waiting change
// that is due, runs beside the loop, and a pass that changed app configuration switches the
// Claude gateway, raises the connect revision and publishes the status. Shutdown gives running
// app tasks 3 s before it puts the apps back.

#include <atomic>
#include <condition_variable>
#include <stdexcept>

#include "core/foundation/log.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/watch_peek.hpp"

namespace {

using namespace vurn_test;
using namespace std::chrono_literals;
using vurn_core::log::Capture;
using vurn_core::log::Level;
namespace cn = vurn_core::connect;

// The connect engine's stand-in: one waiting change, a pass the test can hold, and a Claude app
// that a changing pass connects.
struct FakeConnect {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t reads = 0, passes = 0, returned = 0;
  bool hold = false;
  bool honour_stop = false;  // a held pass ends once the agent shuts down
  std::optional<std::string> fail;
  cn::ConnectedAppsCheck answer;
  std::atomic<bool> claude{false};
  std::shared_ptr<std::atomic<bool>> stop;  // as the last pass got it

  std::size_t read_count() {
    std::lock_guard lk(mu);
    return reads;
  }
  std::size_t pass_count() {
    std::lock_guard lk(mu);
    return passes;
  }
  std::size_t returned_count() {
    std::lock_guard lk(mu);
    return returned;
  }
  bool stopping() {
    std::lock_guard lk(mu);
    return stop && stop->load();
  }
  void release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
  dm::AppUpkeepCalls calls() {
    dm::AppUpkeepCalls c;
    c.read_pending_changes = [this](const std::filesystem::path&) {
      std::lock_guard lk(mu);
      ++reads;
      cn::Pending waiting;
      waiting.tool = "claude";
      waiting.change = cn::PendingChange::connect(std::nullopt);
      return std::vector<cn::Pending>{waiting};
    };
    c.check_connected_apps = [this](const std::filesystem::path&, cn::NextChecks, std::vector<cn::OfferedModel>, bool,
                                    cn::StopFlag flag) {
      std::unique_lock lk(mu);
      ++passes;
      stop = flag;
      while (hold && !(honour_stop && flag->load())) cv.wait_for(lk, 1ms);
      ++returned;
      if (fail) throw std::runtime_error(*fail);
      if (answer.changed) claude = true;
      return answer;
    };
    c.claude_app_connected = [this](const std::filesystem::path&) { return claude.load(); };
    return c;
  }
};

struct Upkeep : AgentHarness {
  FakeConnect connect;
  PortHold taken;  // the gateway cannot bind: its start is seen in one WARN line
  Capture cap;

  Upkeep() {
    settings.claude_gateway_port = taken.port();
    deps.app_upkeep = connect.calls();
    // One telemetry round at start and none for an hour: only the upkeep round switches the gateway.
    vc::state::desired::DesiredState desired;
    desired.telemetry_interval_secs = 3600;
    EXPECT_TRUE(vc::state::desired::save_desired_state(desired, root()));
  }
  ~Upkeep() { connect.release(); }
  std::size_t reads() { return connect.read_count(); }
  std::size_t passes() { return connect.pass_count(); }
  // The loop has handled everything sent before this.
  void sync() {
    const auto before = channels->show_window_rx.borrow();
    send(dm::AgentRequest{dm::AgentRequest::ShowWindow{}});
    ASSERT_TRUE(eventually([&] { return channels->show_window_rx.borrow() != before; }));
  }
};

TEST(Upkeep, AChangingPassSwitchesTheGatewayRaisesTheRevisionAndPublishes) {
  struct Case {
    const char* name;
    rt::Duration ahead;  // when the pass wants to look at the change again, after the round at 15 s
    std::size_t passes_after_third_round;
  };
  const Case cases[] = {{"2 s ahead: not due", 2s, 1}, {"1 s ahead: due", 1s, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upkeep h;
    const auto t0 = h.clock.now();
    // The waiting change is known by its tool, part and folder.
    h.connect.answer.seen = {{"claude//", t0 + 15s + c.ahead}};
    h.connect.answer.changed = true;
    h.connect.hold = true;
    h.start();
    // Round at 0 s: the change was never seen, so a pass starts beside the loop.
    ASSERT_TRUE(eventually([&] { return h.passes() == 1; }));
    // Round at 5 s: the pass still runs; the round neither reads again nor starts another.
    h.advance(5s);
    h.sync();
    EXPECT_EQ(h.reads(), 1u);
    EXPECT_EQ(h.passes(), 1u);
    EXPECT_EQ(h.status().connect_revision, 0u);
    h.connect.release();
    // The pass is over and the loop has taken its end before the next round looks for it.
    ASSERT_TRUE(eventually([&] { return h.connect.returned_count() == 1; }));
    h.sync();
    // Round at 10 s collects it: the gateway follows the newly connected Claude app, and the
    // status shows the new revision.
    h.advance(5s);
    ASSERT_TRUE(eventually([&] { return h.status().connect_revision == 1; }));
    EXPECT_EQ(h.cap.count(Level::Warn, "Claude gateway not started"), 1u);
    EXPECT_EQ(h.reads(), 1u) << "the collecting round does not read the waiting changes";
    // Round at 15 s reads the change again; it is due only within a second of now.
    {
      std::lock_guard lk(h.connect.mu);
      h.connect.answer.changed = false;
    }
    h.advance(5s);
    ASSERT_TRUE(eventually([&] { return h.reads() == 2; }));
    h.sync();
    if (c.passes_after_third_round > 1) ASSERT_TRUE(eventually([&] { return h.passes() == 2; }));
    ASSERT_TRUE(h.idle());
    EXPECT_EQ(h.passes(), c.passes_after_third_round);
    EXPECT_EQ(h.status().connect_revision, 1u);
  }
}

TEST(Upkeep, AFailedPassIsLoggedAndTheNextRoundReadsAgain) {
  Upkeep h;
  h.connect.fail = "connect folder locked";
  h.start();
  // The pass has failed and the loop has taken its end before the next round looks for it.
  ASSERT_TRUE(eventually([&] { return h.connect.returned_count() == 1; }));
  h.sync();
  h.advance(5s);
  ASSERT_TRUE(eventually([&] { return h.cap.count(Level::Warn, "checking waiting app changes failed") == 1; }));
  const auto warn = h.cap.at(Level::Warn, "checking waiting app changes failed");
  EXPECT_EQ(warn[0].target, "vurn_core::daemon::metrics");
  EXPECT_EQ(*warn[0].field("error"), "connect folder locked");
  h.advance(5s);
  ASSERT_TRUE(eventually([&] { return h.passes() == 2; }));
  EXPECT_EQ(h.reads(), 2u);
  EXPECT_EQ(h.status().connect_revision, 0u);
}

// The 5 s beat of an idle agent (no session, nothing installed): the upkeep round and the
// telemetry round, due together, build one status snapshot between them, and a round that
// changed nothing publishes nothing. With the telemetry round an hour apart, the upkeep round
// alone still builds its one.
TEST(Upkeep, AQuietBeatBuildsOneSnapshotAndPublishesNothing) {
  struct Case {
    const char* name;
    std::uint64_t telemetry_secs;
  };
  const Case cases[] = {{"telemetry every 5 s", 5}, {"telemetry hourly", 3600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHarness h;
    std::atomic<std::uint64_t> builds{0};
    h.deps.status_builds = &builds;
    vc::state::desired::DesiredState desired;
    desired.telemetry_interval_secs = c.telemetry_secs;
    ASSERT_TRUE(vc::state::desired::save_desired_state(desired, h.root()));
    h.start();
    // Past the first rounds after start.
    for (int i = 0; i < 2; ++i) h.advance(5s);
    ASSERT_TRUE(h.idle());
    (void)h.channels->status_rx.borrow_and_update();
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE(round);
      const auto before = builds.load();
      h.advance(5s);
      ASSERT_TRUE(h.idle());
      EXPECT_EQ(builds.load() - before, 1u);
      EXPECT_FALSE(has_unseen(h.channels->status_rx)) << "an unchanged snapshot is not published";
    }
  }
}

TEST(Upkeep, ShutdownGivesARunningPassThreeSeconds) {
  struct Case {
    const char* name;
    bool honour_stop;
  };
  const Case cases[] = {{"a pass that ends on the stop flag", true}, {"a pass that ignores it", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upkeep h;
    h.connect.hold = true;
    h.connect.honour_stop = c.honour_stop;
    h.start();
    ASSERT_TRUE(eventually([&] { return h.passes() == 1; }));
    ASSERT_TRUE(h.idle());
    h.send(dm::AgentRequest{dm::AgentRequest::Shutdown{}});
    if (c.honour_stop) {
      EXPECT_TRUE(h.join()) << "the pass ended in time: no wait on the clock";
      continue;
    }
    // The stop flag is set right before the 3 s limit is taken.
    ASSERT_TRUE(eventually([&] { return h.connect.stopping(); }));
    h.advance_to_just_before(3s);
    EXPECT_FALSE(h.agent->is_finished()) << "the limit has not passed";
    h.clock.advance(1ms);
    EXPECT_TRUE(h.join());
    EXPECT_EQ(h.cap.count(Level::Debug, "app tasks still running; putting the apps back without them"), 1u);
  }
}

}  // namespace
