// The connect engine's passes through the agent's loop, with fake integrations over real connect
// folders: a waiting disconnect applied by the 5 s upkeep, an app connected for a session that
// ended put back, a connected Claude app starting the Claude gateway, which lists the served model,
// the connected-tools update waiting for the engine and then ticking a paused app again, the rounds
// reading a Claude app's file only after it changed, and a
// start or a shutdown that meets a connect.lock held elsewhere.

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/connect/change.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/stores.hpp"
#include "core/connect/used.hpp"
#include "core/lifecycle/model_files.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/support/fake_integration.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/proc_fixture.hpp"
#include "tests/support/raw_http.hpp"

namespace {

using namespace vurn_test;
using namespace std::chrono_literals;
using vurn_core::log::Capture;
using vurn_core::log::Level;
namespace cn = vurn_core::connect;

struct ConnectPasses : AgentHarness {
  std::filesystem::path connect_dir = cn::connect_state_dir(root());
  FakeAppsRegistry apps{root() / "home"};
  std::filesystem::path host = root() / "host";
  std::optional<ProcFixture> procs;
  // The test's own view of the apps' first uses, as the command line would read them.
  cn::UsedAppsMemo used;
  Capture cap;

  ConnectPasses() {
    std::filesystem::create_directories(host);
    procs.emplace(host);
    deps.app_upkeep.apps = std::make_shared<const cn::Registry>(apps.registry);
    deps.app_upkeep.procs = std::make_shared<cn::ProcessInspector>(host, clock);
  }
  void connect(FakeIntegration& app) {
    ASSERT_TRUE(cn::connect_app({}, app, connect_dir, used, {offered("qwen")}, {}));
  }
};

TEST(ConnectPasses, TheUpkeepAppliesAWaitingDisconnectOnceTheAppClosed) {
  ConnectPasses h;
  h.connect(*h.apps.codex);
  ASSERT_TRUE(cn::record_pending_change({}, h.connect_dir, h.deps.app_upkeep.engine->changes,
                                        cn::new_pending("codex", cn::PendingChange::disconnect(), h.clock)));
  h.start();
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(h.apps.codex->config()); }));
  // A later round collects the pass.
  ASSERT_TRUE(eventually([&] {
    if (h.idle()) h.advance(5s);
    return h.status().connect_revision >= 1;
  }));
  EXPECT_TRUE(cn::read_pending_changes(h.connect_dir).empty());
  EXPECT_EQ(h.cap.count(Level::Info, "applied once its app closed"), 1u);
}

TEST(ConnectPasses, AnAppConnectedForASessionThatEndedIsPutBack) {
  ConnectPasses h;
  h.connect(*h.apps.codex);
  h.connect(*h.apps.claude);
  h.procs->add(300, "claude", 77, {"claude"});
  h.procs->add(301, "codex", 78, {"codex"}, 'Z');  // exited, not yet reaped
  ASSERT_TRUE(cn::write_app_sessions(h.connect_dir, {{"claude", {{300, 77}}}, {"codex", {{301, 78}}}}));
  h.start();
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(h.apps.codex->config()); }));
  EXPECT_TRUE(std::filesystem::exists(h.apps.claude->config()));
  ASSERT_TRUE(eventually([&] { return h.cap.count(Level::Info, "its session ended; disconnected") == 1; }));
  const auto line = h.cap.at(Level::Info, "its session ended; disconnected");
  EXPECT_EQ(line[0].target, "vurn_core::daemon::metrics");
  EXPECT_EQ(*line[0].field("app"), "codex");
  EXPECT_EQ(cn::read_app_sessions(h.connect_dir).size(), 1u);
}

TEST(ConnectPasses, AConnectedClaudeAppStartsTheGatewayWhichListsTheServedModel) {
  ConnectPasses h;
  const auto port = free_port_run(1);  // named in the Claude app's settings
  h.settings.claude_gateway_port = port;
  vurn_test::put(vurn_core::models_dir(h.root()) / "qwen.gguf", std::string(4096, 'x'));
  ASSERT_TRUE(vurn_core::lifecycle::model_files::write_size_marker(vurn_core::models_dir(h.root()) / "qwen.gguf"));
  vc::state::desired::DesiredState desired;
  desired.pipelines.push_back({language_model("p1", "qwen.gguf", "qwen"), false, false});
  ASSERT_TRUE(vc::state::desired::save_desired_state(desired, h.root()));
  h.connect(*h.apps.claude);
  h.start_connected();
  ASSERT_TRUE(eventually([&] { return h.cap.count(Level::Info, "Claude gateway started: a Claude app is connected") == 1; }));
  // The telemetry rounds offer the served model (a round's own waits run on the manual clock).
  std::string reply;
  EXPECT_TRUE(eventually([&] {
    if (h.idle()) h.advance(5s);
    reply = raw_http_exchange(
        port, "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
    return reply.find("\"display_name\":\"qwen via Tessaryn\"") != std::string::npos;
  })) << reply;
  // A Claude app's Messages request through the gateway is noted as Claude's use, whatever the
  // proxy behind it answers.
  const std::string body = R"({"model":"claude-sonnet-5","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
  (void)raw_http_exchange(port, "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(eventually([&] { return h.used.was_used(h.connect_dir, "claude"); }));
  // The engine has not reported the model loaded: the connected tools wait for it.
  EXPECT_GE(h.cap.count(Level::Debug, "connected apps wait for the engine to run every serving model"), 1u);

  // The Claude app goes: the next round stops the gateway.
  ASSERT_TRUE(cn::run_disconnect({}, *h.apps.claude, h.connect_dir, h.used, std::nullopt, true));
  h.advance(5s);
  ASSERT_TRUE(eventually(
      [&] { return h.cap.count(Level::Info, "Claude gateway stopped: no Claude app is connected") == 1; }));
}

// The opens of one file since the last ask, from the kernel's notices.
class OpenCount {
 public:
  explicit OpenCount(const std::filesystem::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) (void)::inotify_add_watch(fd_, file.c_str(), IN_OPEN);
  }
  ~OpenCount() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenCount(const OpenCount&) = delete;
  OpenCount& operator=(const OpenCount&) = delete;
  bool watching() const { return fd_ >= 0; }
  std::size_t take() {
    std::size_t n = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->mask & IN_OPEN) ++n;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return n;
  }

 private:
  int fd_;
};

// Every round asks whether a Claude app is connected: while the app's file is left alone the
// rounds do not open it, and an edit that takes the agent's keys out is still noticed at the next
// round, which stops the gateway.
TEST(ConnectPasses, TheRoundsReadAClaudeAppsFileOnlyAfterItChanged) {
  ConnectPasses h;
  h.settings.claude_gateway_port = free_port_run(1);
  h.connect(*h.apps.claude);
  h.start_connected();
  ASSERT_TRUE(eventually(
      [&] { return h.cap.count(Level::Info, "Claude gateway started: a Claude app is connected") == 1; }));
  OpenCount opens(h.apps.claude->config());
  ASSERT_TRUE(opens.watching());
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(h.idle());
    h.advance(5s);
  }
  ASSERT_TRUE(h.idle());
  EXPECT_EQ(opens.take(), 0u) << "an unchanged app file is not read again each round";
  EXPECT_EQ(h.cap.count(Level::Info, "Claude gateway stopped: no Claude app is connected"), 0u);

  vurn_test::put(h.apps.claude->config(), "{}\n");  // the agent's keys are gone
  (void)opens.take();                               // the test's own write
  h.advance(5s);
  ASSERT_TRUE(eventually([&] {
    if (h.idle()) h.advance(5s);
    return h.cap.count(Level::Info, "Claude gateway stopped: no Claude app is connected") == 1;
  }));
  EXPECT_GE(opens.take(), 1u) << "a changed app file is read";
}

}  // namespace

namespace {

// Another copy of the program holds connect.lock while the agent shuts down on a hangup: the
// shutdown pass gives up at its 7 s deadline on the agent's clock, the apps stay as they are, and
// the agent goes on to its end.
TEST(ConnectPasses, AShutdownWhileTheLockIsHeldElsewhereGivesUpAndGoesOn) {
  ConnectPasses h;
  h.deps.signals = true;
  // The pass that keeps the apps on what serves is another test's: here it finds nothing to do, so
  // the shutdown pass is the only one that waits for the lock.
  h.deps.app_upkeep.update_connected_apps_to_serving = [](const cn::JobContext&, const std::filesystem::path&,
                                                          std::vector<cn::OfferedModel>, bool,
                                                          cn::StopFlag) { return cn::ServingUpdate{}; };
  h.connect(*h.apps.codex);
  h.start();
  ASSERT_TRUE(h.idle());
  LockHolder other(h.connect_dir / "connect.lock");
  ASSERT_TRUE(other.held());
  const auto blocked_before = h.clock.blocked_calls();
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  ASSERT_TRUE(eventually([&] { return h.cap.count(Level::Info, "hangup received; shutting down") == 1; }));
  // The clock moves only while the untick pass sleeps between its tries at the lock, so the pass
  // meets its own 7 s deadline before the 8 s limit around it, however slowly its thread runs.
  const auto pass_ended = [&] {
    return h.cap.count(Level::Warn, "connected apps not unticked") +
               h.cap.count(Level::Warn, "connected apps not all unticked in time") >
           0;
  };
  ASSERT_TRUE(eventually([&] { return h.clock.blocked_calls() > blocked_before; }))
      << "the pass waits for the lock";
  while (!pass_ended()) {
    const auto blocked = h.clock.blocked_calls();
    h.clock.advance(100ms);
    ASSERT_TRUE(eventually([&] { return h.clock.blocked_calls() > blocked || pass_ended(); }));
  }
  ASSERT_TRUE(eventually([&] {
    h.clock.advance(100ms);
    return h.agent->is_finished();
  }));
  EXPECT_TRUE(h.join());
  const auto warned = h.cap.at(Level::Warn, "connected apps not unticked");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].field("error")->find(cn::kLockTimeLimitText), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(h.apps.codex->config())) << "nothing was put back";
  EXPECT_TRUE(cn::read_paused_apps(h.connect_dir).empty());
}

}  // namespace

namespace {

// Another copy of the program holds connect.lock while the agent starts: the recovery of changes
// cut short waits its 10 s on the agent's clock, says so, and the agent goes on starting.
TEST(ConnectPasses, AStartWhileTheLockIsHeldElsewhereGoesOnWithoutTheRecovery) {
  ConnectPasses h;
  std::filesystem::create_directories(h.connect_dir);
  LockHolder other(h.connect_dir / "connect.lock");
  ASSERT_TRUE(other.held());
  h.start();
  const auto started = [&] { return h.cap.count(Level::Info, "tessaryn daemon starting") == 1; };
  for (int i = 0; i < 90; ++i) {
    ASSERT_TRUE(h.clock.wait_for_sleepers(1));
    h.clock.advance(100ms);
  }
  EXPECT_FALSE(started()) << "the start waits for the lock first";
  ASSERT_TRUE(eventually([&] {
    h.clock.advance(100ms);
    return started();
  }));
  const auto warned = h.cap.at(Level::Warn, "app changes cut short not looked at now; they are settled before the next change");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "vurn_core::connect");
  EXPECT_EQ(*warned[0].field("error"), cn::kLockTimeLimitText);
  other.release();
  EXPECT_TRUE(h.stop());
}

}  // namespace

namespace {

// Codex was unticked while nothing served, and a connect of Claude Desktop that names no model
// waits from the last run. Once the engine runs the served model, the telemetry round starts the
// connected-tools update, which ticks Codex again on that model, and the upkeep then makes the
// waiting connect with it.
TEST(ConnectPasses, APausedAppIsTickedAgainOnceTheEngineRunsTheServedModel) {
  ConnectPasses h;
  h.connect(*h.apps.codex);
  ASSERT_TRUE(cn::record_pending_change(
      {}, h.connect_dir, h.deps.app_upkeep.engine->changes,
      cn::new_pending_for_part("claude", "desktop", cn::PendingChange::connect(std::nullopt), h.clock)));
  auto unticked =
      cn::sync_apps_with_serving({}, h.apps.registry, h.connect_dir, h.deps.app_upkeep.engine->unticked, {});
  ASSERT_TRUE(unticked);
  ASSERT_FALSE(std::filesystem::exists(h.apps.codex->config()));
  ASSERT_EQ(cn::read_paused_apps(h.connect_dir).size(), 1u);
  vurn_test::put(vurn_core::models_dir(h.root()) / "qwen.gguf", std::string(4096, 'x'));
  ASSERT_TRUE(vurn_core::lifecycle::model_files::write_size_marker(vurn_core::models_dir(h.root()) / "qwen.gguf"));
  vc::state::desired::DesiredState desired;
  desired.pipelines.push_back({language_model("p1", "qwen.gguf", "qwen"), false, false});
  ASSERT_TRUE(vc::state::desired::save_desired_state(desired, h.root()));
  h.start_connected();
  const auto ticked = [&] { return h.cap.count(Level::Info, "ticked again now Vurn serves") == 1; };
  // While the engine has not reported the model running, the apps wait.
  ASSERT_TRUE(eventually([&] {
    if (h.idle()) h.advance(5s);
    return h.cap.count(Level::Debug, "connected apps wait for the engine to run every serving model") >= 1;
  }));
  EXPECT_FALSE(ticked());
  EXPECT_EQ(cn::read_pending_changes(h.connect_dir).size(), 1u) << "no model is offered to the pass yet";
  h.job(dm::JobEvent{dm::JobEvent::EnginesChanged{
      {vc::engines::EngineHealth{.kind = "llm", .running = true, .models = {"qwen"}}}}});
  h.engine_event(vurn_core::engines::EngineEvent{vurn_core::engines::EngineEvent::ModelStates{{{"qwen", vurn_core::engines::EngineModelState::Starting}}}});
  h.engine_event(vurn_core::engines::EngineEvent{vurn_core::engines::EngineEvent::ModelStates{{{"qwen", vurn_core::engines::EngineModelState::Ready}}}});
  ASSERT_TRUE(eventually([&] {
    if (h.idle()) h.advance(5s);
    return ticked();
  }));
  const auto line = h.cap.at(Level::Info, "ticked again now Vurn serves");
  EXPECT_EQ(line[0].target, "vurn_core::daemon::metrics");
  EXPECT_EQ(*line[0].field("tool"), "codex");
  ASSERT_TRUE(std::filesystem::exists(h.apps.codex->config()));
  EXPECT_NE(vurn_test::slurp(h.apps.codex->config()).find("\"qwen\""), std::string::npos);
  EXPECT_TRUE(cn::read_paused_apps(h.connect_dir).empty());
  EXPECT_TRUE(eventually([&] { return h.status().connect_revision >= 1; })) << "the report raised the app changes";
  ASSERT_TRUE(eventually([&] {
    if (h.idle()) h.advance(5s);
    return cn::read_pending_changes(h.connect_dir).empty();
  }));
  ASSERT_TRUE(std::filesystem::exists(h.apps.claude->config()));
  EXPECT_NE(vurn_test::slurp(h.apps.claude->config()).find("\"qwen\""), std::string::npos);
  EXPECT_EQ(h.cap.count(Level::Info, "applied once its app closed"), 1u);
}

}  // namespace
