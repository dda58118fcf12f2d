// `tessaryn connect` around the agent's stop and around a disconnect, with `tessaryn run` and the
// coding apps' stand-ins as processes: a connect while the agent stops is refused, or leaves the
// app listed to be connected at the next start, and never points it at the stopped agent; a
// Claude connect refused after its hold of the gateway ends that hold, and the log says why the
// gateway listens; a Claude connect overlapping a disconnect of Claude is never refused for the
// gateway's port.

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "core/connect/connect_folder.hpp"
#include "core/connect/paused.hpp"
#include "core/daemon/ipc/server.hpp"
#include "core/foundation/root.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/cli/program_run.hpp"
#include "tests/daemon/run_process.hpp"
#include "tests/support/built.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_apps.hpp"
#include "tests/support/port_hold.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;
namespace cn = vurn_core::connect;
namespace rt = vurn_core::runtime;

// The three apps' stand-ins in a home of their own, and the agent's two ports, for the agent and
// the commands alike.
struct StopMachine {
  FakeApps apps;
  fs::path root;
  std::uint16_t serve = free_port_run(2);
  std::uint16_t gateway = static_cast<std::uint16_t>(serve + 1);
  ProgramEnv env;
  fs::path codex = apps.home() / ".codex" / "config.toml";
  fs::path claude = apps.home() / ".claude" / "settings.json";

  explicit StopMachine(fs::path r) : root(std::move(r)) {
    apps.all_installed();
    const fs::path home = apps.home();
    env = {{"HOME", home.string()},
           {"XDG_CONFIG_HOME", (home / ".config").string()},
           {"XDG_DATA_HOME", (home / ".local" / "share").string()},
           {"PATH", apps.bin().string() + ":/usr/bin:/bin"},
           {"CODEX_HOME", ""},
           {"CLAUDE_CONFIG_DIR", ""},
           {"TESSARYN_ROOT", root.string()},
           {"TESSARYN_SERVE_PORT", std::to_string(serve)},
           {"TESSARYN_CLAUDE_GATEWAY_PORT", std::to_string(gateway)}};
  }
  // A command; `at` is a folder of its own for its outputs when several run at once.
  ProgramRan run(const std::vector<std::string>& args, const ProgramEnv& more = {},
                 const fs::path& at = {}) const {
    ProgramEnv all = env;
    all.insert(all.end(), more.begin(), more.end());
    const fs::path dir = at.empty() ? root : at;
    fs::create_directories(dir);
    return run_tessaryn(args, all, dir);
  }
  pid_t start() const { return start_agent(root, serve, nullptr, -1, env); }
  std::string log() const { return slurp(vurn_core::logs_dir(root) / "agent.log"); }
  std::size_t logged(const std::string& line) const {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
    return n;
  }
  bool serves_apps() const {
    const std::string out = run({"status", "--json"}).out;
    return out.find("\"serves_apps\":true") != std::string::npos ||
           out.find("\"serves_apps\": true") != std::string::npos;
  }
  // Whether an app's file names 127.0.0.1 at `port`.
  static bool names(const fs::path& file, std::uint16_t port) {
    return fs::exists(file) && slurp(file).find("127.0.0.1:" + std::to_string(port)) != std::string::npos;
  }
};

// The agent on the machine once it serves the apps, its engine's stand-in started with `modes`;
// -1, with the agent ended, when it doesn't come to that.
pid_t start_serving(const StopMachine& m, const std::string& modes = "") {
  if (m.serve == 0) {
    ADD_FAILURE() << "no two free ports for the agent and the Claude gateway";
    return -1;
  }
  install_engine(m.root, modes);
  const pid_t pid = m.start();
  Reaper reaper{pid};
  if (!eventually([&] { return m.serves_apps(); }, std::chrono::seconds(30))) {
    ADD_FAILURE() << "no app served: " << m.log();
    return -1;
  }
  reaper.pid = -1;
  return pid;
}

const std::string kStopping = std::string("error: ") + std::string(vurn_core::kProductName) +
                              " is stopping, so Codex wasn't pointed at it; connect it again once " +
                              std::string(vurn_core::kProductName) + " runs\n";

// Codex connects launched one every 10 ms from now, each with a folder of its own for its outputs.
std::vector<std::future<ProgramRan>> connects_every_10ms(const StopMachine& m, int count,
                                                         const std::string& group) {
  std::vector<std::future<ProgramRan>> runs;
  for (int i = 0; i < count; ++i) {
    const fs::path at = m.root / "runs" / (group + std::to_string(i));
    runs.push_back(std::async(std::launch::async, [&m, at] { return m.run({"connect", "codex"}, {}, at); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return runs;
}

// 21 connects of Codex in the 200 ms after the agent's SIGTERM. The agent is held in its stop
// after its apps went back (its engine ignores SIGTERM, which the stop waits 10 s for), so that the
// eleven connects launched once its log says Codex went back certainly reach an agent that has put
// its apps back and still answers: each is refused saying so. The ten before may come before the
// put-back (then it puts Codex back too) or after it. None leaves config.toml naming the stopped
// agent, and Codex, listed in paused.json, is connected again at the next start.
TEST(RunProcess, ACodexConnectWhileTheAgentStopsNeverLeavesCodexPointedAtTheStoppedAgent) {
  TempDir dir;
  StopMachine m(dir.path());
  const pid_t pid = start_serving(m, "ignore_term");
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  const auto first = m.run({"connect", "codex"});
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_TRUE(StopMachine::names(m.codex, m.serve));

  ::kill(pid, SIGTERM);
  auto before = connects_every_10ms(m, 10, "before");
  ASSERT_TRUE(eventually([&] { return m.logged("unticked until Vurn serves again tool=codex") == 1; },
                         std::chrono::seconds(10)))
      << m.log();
  auto after = connects_every_10ms(m, 11, "after");
  for (auto& run : before) {
    const ProgramRan r = run.get();
    EXPECT_TRUE(r.code == 0 || (r.code == 1 && r.err == kStopping)) << r.code << ": " << r.err;
  }
  for (auto& run : after) {
    const ProgramRan r = run.get();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, kStopping);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(wait_exit(pid), 0);
  reaper.pid = -1;
  EXPECT_FALSE(StopMachine::names(m.codex, m.serve)) << slurp(m.codex);
  EXPECT_TRUE(cn::is_app_paused_everywhere(cn::connect_state_dir(m.root), "codex"));

  // The next start connects Codex again, and takes connects as before.
  const pid_t again = start_serving(m);
  ASSERT_GT(again, 0);
  Reaper second{again};
  EXPECT_TRUE(eventually([&] { return StopMachine::names(m.codex, m.serve); }, std::chrono::seconds(30)))
      << m.log();
  const auto connect = m.run({"connect", "codex"});
  EXPECT_EQ(connect.code, 0) << connect.err;
  ::kill(again, SIGTERM);
  EXPECT_EQ(wait_exit(again), 0);
  second.pid = -1;
}

// `connect claude` cut at each file operation in turn from the first one at which Claude Code's
// settings name the gateway (its record may not be written yet), and the agent stopped at once:
// after its stop nothing holds the gateway's port, and settings.json doesn't name it, whether the
// stop or the agent's own round settled the cut change first. Claude is listed to come back, and
// the next start points it at the gateway again, which answers.
TEST(RunProcess, AClaudeConnectCutShortIsPutBackByTheAgentsStopAndComesBackAtItsNextStart) {
  TempDir dir;
  StopMachine m(dir.path());
  const std::string original = "{\n  \"theme\": \"dark\"\n}\n";
  put(m.claude, original);
  pid_t pid = start_serving(m);
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  int named_cuts = 0;
  bool finished = false;
  for (int n = 1; n < 200 && !finished && named_cuts < 6; ++n) {
    SCOPED_TRACE("cut at " + std::to_string(n));
    // A model the connect can point Claude at, also right after a start.
    ASSERT_TRUE(eventually([&] { return m.serves_apps(); }, std::chrono::seconds(30))) << m.log();
    const auto cut =
        m.run({"connect", "claude"}, {{"LD_PRELOAD", built::kill_at()}, {"VURN_KILL_AT", std::to_string(n)}});
    finished = cut.code == 0;
    ASSERT_TRUE(finished || cut.code == 77) << cut.code << ": " << cut.err;
    if (finished || !StopMachine::names(m.claude, m.gateway)) continue;
    ++named_cuts;
    ::kill(pid, SIGTERM);
    ASSERT_EQ(wait_exit(pid), 0);
    reaper.pid = -1;
    EXPECT_EQ(slurp(m.claude), original);
    EXPECT_TRUE(cn::is_app_paused_everywhere(cn::connect_state_dir(m.root), "claude")) << m.log();
    pid = start_serving(m);
    ASSERT_GT(pid, 0);
    reaper.pid = pid;
    EXPECT_TRUE(eventually([&] { return StopMachine::names(m.claude, m.gateway); }, std::chrono::seconds(30)))
        << m.log();
    EXPECT_TRUE(eventually([&] { return !http_get(m.gateway, "/v1/models").empty(); }));
    const auto off = m.run({"disconnect", "claude"});
    ASSERT_EQ(off.code, 0) << off.err;
    ASSERT_EQ(slurp(m.claude), original);
  }
  EXPECT_GE(named_cuts, 3) << "too few cuts after Claude Code's settings were written";
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  reaper.pid = -1;
}

// A Claude connect refused after it had the agent hold the gateway (for a model that doesn't
// serve here): the hold ends with the refusal, so the gateway stops at once
// rather than listening two minutes with no Claude app, and the log says why it listened.
TEST(RunProcess, AClaudeConnectRefusedAfterItsHoldLetsTheGatewayStopAtOnce) {
  TempDir dir;
  StopMachine m(dir.path());
  const pid_t pid = start_serving(m);
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  const auto refused = m.run({"connect", "claude", "--model", "nosuch"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.starts_with("error: ")) << refused.err;
  ASSERT_TRUE(eventually([&] {
    return m.logged("Claude gateway started: a connect is pointing a Claude app at it") == 1;
  })) << m.log();
  EXPECT_EQ(m.logged("Claude gateway started: a Claude app is connected"), 0u) << m.log();
  // Told at once: well within the two minutes a hold that is never ended lasts.
  EXPECT_TRUE(eventually([&] { return m.logged("Claude gateway stopped: no Claude app is connected") == 1; },
                         std::chrono::seconds(10)))
      << m.log();
  EXPECT_EQ(http_get(m.gateway, "/v1/models"), "");
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  reaper.pid = -1;
}

// How many changes of its apps the agent on `root` has taken in, by its status (the gateway is
// brought in line with them before the status says so); none when it doesn't answer.
std::optional<std::uint64_t> connect_revision(const fs::path& root) {
  rt::Runtime r{rt::RuntimeOptions{1, 0}};
  auto reply =
      rt::block_on(r, vurn_core::daemon::ipc::call_control_socket(root, vurn_core::status::ipc::Request{}));
  if (!reply) return std::nullopt;
  const auto* status = std::get_if<vurn_core::status::StatusSnapshot>(&reply->value);
  if (!status) return std::nullopt;
  return status->connect_revision;
}

// 200 rounds of a Claude connect overlapping a disconnect of Claude, each made certain: the connect
// has had the agent hold the gateway while Claude was connected and is held at its wait for the
// connect lock while the whole disconnect runs and the agent takes it in; only then does the
// connect go on. No connect is refused for the gateway's port, each round ends whole (Claude's
// settings name the gateway, which answers), and the gateway never stopped: the log says each
// time that the connect kept it.
TEST(RunProcess, AClaudeConnectOverlappingADisconnectIsNeverRefusedForTheGatewaysPort) {
  TempDir dir;
  StopMachine m(dir.path());
  const pid_t pid = start_serving(m);
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  const auto first = m.run({"connect", "claude"});
  ASSERT_EQ(first.code, 0) << first.err;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path pause = dir.path() / ("pause-" + std::to_string(round));
    auto connect = std::async(std::launch::async, [&] {
      return m.run({"connect", "claude"},
                   {{"LD_PRELOAD", built::pause_at_lock()}, {"VURN_PAUSE_AT_LOCK", pause.string()}},
                   dir.path() / "connect-run");
    });
    ASSERT_TRUE(eventually([&] { return fs::exists(pause.string() + ".waiting"); }, std::chrono::seconds(20)));
    const auto before = connect_revision(m.root);
    ASSERT_TRUE(before);
    const auto off = m.run({"disconnect", "claude"});
    ASSERT_EQ(off.code, 0) << off.err;
    ASSERT_TRUE(eventually([&] { return connect_revision(m.root).value_or(0) > *before; }));
    put(pause.string() + ".go", "");
    const ProgramRan on = connect.get();
    ASSERT_EQ(on.code, 0) << on.err;
    EXPECT_EQ(on.err.find("isn't listening on the Claude gateway's port"), std::string::npos) << on.err;
    ASSERT_TRUE(StopMachine::names(m.claude, m.gateway)) << slurp(m.claude);
    ASSERT_NE(http_get(m.gateway, "/v1/models"), "");
  }
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  reaper.pid = -1;
  EXPECT_EQ(m.logged("Claude gateway listens on: a connect is pointing a Claude app at it"),
            static_cast<std::size_t>(kRounds));
  EXPECT_EQ(m.logged("Claude gateway stopped: no Claude app is connected"), 0u);
}

}  // namespace
