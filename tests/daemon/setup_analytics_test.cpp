// The setup page's events in the running agent: the setup attempt is kept on disk while it runs,
// and its analytics events are queued only with the workspace's consent.

#include "core/connect/change_log.hpp"
#include "core/connect/connect_folder.hpp"
#include "core/foundation/root.hpp"
#include "core/lifecycle/model_files.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/support/pipelines.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;
using R = dm::AgentRequest;

TEST(SetupAnalytics, EventsFollowTheAttemptAndTheConsent) {
  struct Case {
    const char* name;
    bool consent;
    std::vector<std::string> queued;
  };
  const Case cases[] = {
      {"consent given", true, {"vurn_setup_opened", "device_setup_path_selected", "device_setup_deferred"}},
      {"no consent", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHarness h;
    h.write_session(h.session());
    h.write_consent(c.consent);
    h.zenoh.fail_opens("router refused");  // no router: queued events stay in the queue
    h.start();
    const auto attempt = vc::setup_attempt_path(h.root());

    h.send(R{R::SetupOpened{}});
    ASSERT_TRUE(eventually([&] { return fs::exists(attempt); })) << "the attempt is kept whether or not it is recorded";
    h.send(R{R::SetupPathSelected{"somewhere"}});  // not a setup path: ignored
    h.send(R{R::SetupPathSelected{"cloud"}});
    h.send(R{R::SetupPathSelected{"cloud"}});  // unchanged: no second event
    ASSERT_TRUE(eventually([&] { return slurp(attempt).find("\"cloud\"") != std::string::npos; }));
    h.send(R{R::SetupLeft{true}});
    ASSERT_TRUE(eventually([&] { return !fs::exists(attempt); }));
    for (const char* name : {"vurn_setup_opened", "device_setup_path_selected", "device_setup_deferred"}) {
      const bool wanted = std::find(c.queued.begin(), c.queued.end(), name) != c.queued.end();
      EXPECT_EQ(h.analytics_events(name), wanted ? 1u : 0u) << name;
    }
    EXPECT_TRUE(h.stop());
  }
}

TEST(SetupAnalytics, AReadyLocalModelEndsTheAttemptOnTheNextTelemetryRound) {
  AgentHarness h;
  h.write_session(h.session());
  vc::state::desired::DesiredState desired;
  desired.pipelines.push_back({language_model("p1", "m.gguf", "chat"), false, false});
  h.write_consent(true, desired);
  put(vc::models_dir(h.root()) / "m.gguf", std::string(4096, 'x'));
  ASSERT_TRUE(vc::lifecycle::model_files::write_size_marker(vc::models_dir(h.root()) / "m.gguf"));
  h.zenoh.fail_opens("router refused");  // no router: queued events stay in the queue
  h.start();
  h.send(R{R::SetupOpened{}});
  const auto attempt = vc::setup_attempt_path(h.root());
  ASSERT_TRUE(eventually([&] { return fs::exists(attempt); }));
  ASSERT_TRUE(h.idle());
  EXPECT_TRUE(fs::exists(attempt)) << "no model is ready yet";
  // The engine serves the model: it is idle, that is ready.
  h.job(dm::JobEvent{dm::JobEvent::EnginesChanged{{vc::engines::EngineHealth{.kind = "llm", .running = true, .models = {"chat"}}}}});
  ASSERT_TRUE(eventually([&] { return !h.status().models.empty() && h.status().models[0].state == vc::status::ModelState::Idle; }));
  ASSERT_TRUE(h.idle());
  h.advance(dm::kDefaultTelemetryPeriod);
  EXPECT_TRUE(eventually([&] { return h.analytics_events("device_setup_ready") == 1; }));
  EXPECT_FALSE(fs::exists(attempt));
  EXPECT_TRUE(h.stop());
}

// The connection's 30 s tick moves the app-change records this process made into the saved
// analytics queue, also while no telemetry round is due.
TEST(SetupAnalytics, TheConnectionTickQueuesTheAppChangesBetweenRounds) {
  AgentHarness h;
  vc::state::desired::DesiredState desired;
  desired.telemetry_interval_secs = 600;
  h.write_consent(true, desired);
  h.start_connected();
  ASSERT_TRUE(h.idle());
  vc::connect::AppChange change;
  change.at = 1'800'000'000;
  change.change_id = "c1";
  change.app = "codex";
  vc::connect::store_change_record(h.deps.app_upkeep.engine->changes, vc::connect::connect_state_dir(h.root()),
                                   change);
  for (int i = 0; i < 5; ++i) h.advance(std::chrono::seconds(5));
  ASSERT_TRUE(h.idle());
  EXPECT_EQ(h.analytics_events("connected_app_change_requested"), 0u) << "before the tick";
  h.advance(std::chrono::seconds(5));
  ASSERT_TRUE(h.idle());
  EXPECT_EQ(h.analytics_events("connected_app_change_requested"), 1u);
  EXPECT_TRUE(h.stop());
}

// Leaving a setup that this agent holds no attempt for leaves the attempt file another process
// wrote alone.
TEST(SetupAnalytics, LeavingWithoutAnAttemptLeavesTheFile) {
  AgentHarness h;
  h.write_session(h.session());
  h.start();
  ASSERT_TRUE(eventually([&] { return h.status().edition == "desktop"; }));
  const auto attempt = vc::setup_attempt_path(h.root());
  put(attempt, R"({"id":"a1","started_ms":1})");
  h.send(R{R::SetupLeft{false}});
  h.send(R{R::ShowWindow{}});
  ASSERT_TRUE(eventually([&] { return h.channels->show_window_rx.borrow() == 1u; })) << "both requests handled";
  EXPECT_EQ(slurp(attempt), R"({"id":"a1","started_ms":1})");
  EXPECT_TRUE(h.stop());
}

}  // namespace
