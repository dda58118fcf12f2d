// `tessaryn run` as a process with the coding apps' stand-ins: a model whose context is unknown
// serves them, no app is pointed at a port another account holds, no other account can take the
// serving port or the Claude gateway's at either loopback address while the agent holds them, nor
// while an update restarts it, nor the gateway's when it waits for Claude's settings to name it (a
// connect, an agent's start), and a body whose value outgrows the body budget is refused on both
// ports, which serve on.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "core/facts/port_holder.hpp"
#include "core/foundation/root.hpp"
#include "core/runtime/child.hpp"
#include "tests/cli/program_run.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/daemon/apps_machine.hpp"
#include "tests/daemon/run_process.hpp"
#include "tests/support/built.hpp"
#include "tests/support/fake_apps.hpp"
#include "tests/support/fake_brennix.hpp"
#include "tests/support/fake_store.hpp"
#include "tests/support/other_account.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/squatter.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;

// A model whose file doesn't say its context serves the apps all the same once the engine runs
// it: the status says so and that the context is unknown, and the app is connected with its own
// default for it, told so, rather than asked to try again later.
TEST(RunProcess, AModelWhoseContextCantBeReadServesTheApps) {
  TempDir dir;
  AppsMachine m(dir.path());
  install_engine(m.root, "");
  const pid_t pid = m.start();
  Reaper reaper{pid};
  ASSERT_TRUE(eventually([&] { return serves_apps(m); }, std::chrono::seconds(30)))
      << slurp(vc::logs_dir(m.root) / "agent.log");
  const auto status = m.run({"status"});
  EXPECT_NE(status.out.find("context unknown"), std::string::npos) << status.out;
  const auto connected = m.run({"connect", "opencode"});
  EXPECT_EQ(connected.code, 0) << connected.err;
  EXPECT_NE(connected.err.find("chat's context size is unknown; OpenCode assumes 32K."), std::string::npos)
      << connected.err;
  EXPECT_TRUE(AppsMachine::names(m.opencode, m.serve));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// Another account holds a port the apps were pointed at when the agent starts: the serving port
// (then every app), or the Claude gateway's alone (then the Claude apps). No app is left or put
// pointed at the held port, a connect is refused saying why, the other account is sent nothing,
// and with only the gateway's port held OpenCode connects as ever.
TEST(RunProcess, AppsAreNeverPointedAtAPortAnotherAccountHolds) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  struct Case {
    const char* name;
    bool serve_port;  // held: the serving port; else the gateway's
  };
  for (const Case c : {Case{"the serving port", true}, Case{"the Claude gateway's port", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    AppsMachine m(dir.path());
    ASSERT_NE(m.serve, 0);
    install_engine(m.root, "");
    // Both apps connected by an agent that then is killed, so that they stay pointed at it.
    {
      const pid_t pid = m.start();
      Reaper reaper{pid};
      ASSERT_TRUE(eventually([&] { return serves_apps(m); }, std::chrono::seconds(30)));
      for (const char* app : {"opencode", "claude"}) {
        const auto connected = m.run({"connect", app});
        ASSERT_EQ(connected.code, 0) << app << ": " << connected.err;
      }
      ASSERT_TRUE(AppsMachine::names(m.opencode, m.serve));
      ASSERT_TRUE(AppsMachine::names(m.claude, m.gateway));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      reaper.pid = -1;
    }
    const std::uint16_t held = c.serve_port ? m.serve : m.gateway;
    // The killed agent's listeners are gone (and nothing of it holds the port) before the other
    // account takes it, and the other account holds it whenever the agent is judged by it.
    ASSERT_TRUE(eventually([&] { return vurn_core::facts::loopback_port_holders(held).free(); }))
        << "the killed agent's listener is still there";
    Squatter squatter(held, dir.path() / "squatter.log");
    ASSERT_TRUE(squatter.listening());
    ASSERT_TRUE(squatter.holds());

    const pid_t pid = m.start();
    Reaper reaper{pid};
    ASSERT_TRUE(eventually([&] { return answers(m.root); }));
    ASSERT_TRUE(squatter.holds());
    // A Claude app's request to the agent's gateway, while it listens, is answered by the agent
    // itself (through its serving proxy's own listener) or refused, and never passed to the other
    // account on the serving port.
    if (c.serve_port &&
        eventually([&] { return !http_get(m.gateway, "/v1/models").empty(); }, std::chrono::seconds(10))) {
      const auto answer =
          http_post(m.gateway, "/v1/messages",
                    R"({"model":"chat","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})");
      EXPECT_EQ(squatter.received(), "") << answer;
    }
    const std::string log = (vc::logs_dir(m.root) / "agent.log").string();
    EXPECT_TRUE(
        eventually([&] { return !AppsMachine::names(m.claude, held) && !AppsMachine::names(m.opencode, held); },
                   std::chrono::seconds(40)))
        << slurp(log);
    // The serving port was given up at the start (the listener isn't tried again): the words say
    // it was held then, which stays true once its holder has gone.
    const std::string refusal = "error: port " + std::to_string(held) +
                                (c.serve_port ? " was held by another program when Tessaryn Vurn started; "
                                              : " is held by another program; ");
    const auto claude = m.run({"connect", "claude"});
    EXPECT_EQ(claude.code, 1);
    EXPECT_TRUE(claude.err.starts_with(refusal)) << claude.err;
    // The apps are taken off the held port without waiting for the engine: OpenCode, served
    // through the serving port, connects once the model runs.
    if (!c.serve_port) ASSERT_TRUE(eventually([&] { return serves_apps(m); }, std::chrono::seconds(30)));
    const auto opencode = m.run({"connect", "opencode"});
    if (c.serve_port) {
      EXPECT_EQ(opencode.code, 1);
      EXPECT_TRUE(opencode.err.starts_with(refusal)) << opencode.err;
      EXPECT_FALSE(serves_apps(m));
    } else {
      EXPECT_EQ(opencode.code, 0) << opencode.err;
      EXPECT_TRUE(AppsMachine::names(m.opencode, m.serve));
    }
    EXPECT_FALSE(AppsMachine::names(m.claude, held));
    EXPECT_FALSE(AppsMachine::names(m.opencode, held));
    EXPECT_EQ(squatter.received(), "");
    EXPECT_TRUE(squatter.holds()) << "the other account let the port go while the agent was judged";
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
  }
}

// Another account held the serving port when the agent started and has gone since: the agent
// serves nothing there until it is restarted (the listener isn't tried again), and `status`,
// `connect` and the status the windows get say that the port was held when it started and that a
// restart serves there, never that another program holds it now.
TEST(RunProcess, AServingPortHeldAtTheStartIsSaidToHaveBeenHeldOnceItsHolderHasGone) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  TempDir dir;
  AppsMachine m(dir.path());
  ASSERT_NE(m.serve, 0);
  install_engine(m.root, "");
  auto squatter = std::make_unique<Squatter>(m.serve, dir.path() / "squatter.log");
  ASSERT_TRUE(squatter->listening());
  const pid_t pid = m.start();
  Reaper reaper{pid};
  const std::string port = std::to_string(m.serve);
  const std::string given_up = "  local API: not serving (port " + port +
                               " was held by another program when Tessaryn Vurn started; restart Tessaryn Vurn to "
                               "serve there)\n";
  // While the other account still holds it, a restart alone wouldn't serve there.
  const std::string still_held = "  local API: not serving (port " + port +
                                 " was held by another program when Tessaryn Vurn started; stop the program that "
                                 "holds port " +
                                 port + ", then restart Tessaryn Vurn)\n";
  ProgramRan status;
  ASSERT_TRUE(eventually(
      [&] {
        status = m.run({"status"});
        return status.out.find(still_held) != std::string::npos;
      },
      std::chrono::seconds(30)))
      << status.out << slurp(vc::logs_dir(m.root) / "agent.log");
  squatter.reset();
  ASSERT_TRUE(eventually([&] { return vurn_core::facts::loopback_port_holders(m.serve).free(); }))
      << "the other account's listener is still there";

  status = m.run({"status"});
  EXPECT_NE(status.out.find(given_up), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find(" is in use"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("is held by another program"), std::string::npos) << status.out;
  const std::string reason = "port " + port +
                             " was held by another program when Tessaryn Vurn started; stop that program if it "
                             "still holds the port and restart Tessaryn Vurn so that it serves there, or set "
                             "TESSARYN_SERVE_PORT to a free port";
  const auto connected = m.run({"connect", "opencode"});
  EXPECT_EQ(connected.code, 1);
  EXPECT_EQ(connected.err, "error: " + reason + "\n");
  EXPECT_FALSE(AppsMachine::names(m.opencode, m.serve));
  // The windows' Apps tab says it in place of the address to give an app.
  const std::string json = m.run({"status", "--json"}).out;
  EXPECT_TRUE(json.find("\"local_api_problem\": \"" + reason + "\"") != std::string::npos ||
              json.find("\"local_api_problem\":\"" + reason + "\"") != std::string::npos)
      << json;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// That agent on a machine of its own, ended with the test; its `pid` is -1 when it didn't start.
struct ClaudeConnected {
  TempDir dir;
  AppsMachine m{dir.path()};
  pid_t pid = start_with_claude_connected(m);
  Reaper reaper{pid};
};

// A gateway just stopped still has its listening socket for a moment: that socket is the agent's
// own, so a Claude app connected again at once is connected, round after round, and never told
// that another program holds the port.
TEST(RunProcess, ClaudeConnectsAgainRightAfterItsDisconnect) {
  ClaudeConnected agent;
  ASSERT_GT(agent.pid, 0);
  const AppsMachine& m = agent.m;
  const pid_t pid = agent.pid;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto off = m.run({"disconnect", "claude"});
    ASSERT_EQ(off.code, 0) << off.err;
    const auto on = m.run({"connect", "claude"});
    ASSERT_EQ(on.code, 0) << on.err;
    EXPECT_TRUE(AppsMachine::names(m.claude, m.gateway));
  }
  const auto status = m.run({"status"});
  EXPECT_EQ(status.out.find("held by another program"), std::string::npos) << status.out;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// Another account takes the gateway's port after the agent's gateway let it go and the agent's
// own look found it free: a connect right then is refused saying so, and Claude's settings never
// name that port, not even for the moment until the agent's next look.
TEST(RunProcess, ClaudeIsNotConnectedToAGatewayPortAnotherAccountJustTook) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  ClaudeConnected agent;
  ASSERT_GT(agent.pid, 0);
  const AppsMachine& m = agent.m;
  const pid_t pid = agent.pid;
  ASSERT_EQ(m.run({"disconnect", "claude"}).code, 0);
  // The agent's own look has found the port free again (its gateway's closing socket holds
  // nothing), so what it last saw can't stand in for a look at the port when it is taken now.
  ASSERT_TRUE(
      eventually([&] { return m.run({"status"}).out.find("held by another program") == std::string::npos; },
                 std::chrono::seconds(30)));
  // Bound as soon as the agent's gateway has closed its listener.
  Squatter squatter(m.gateway, agent.dir.path() / "squatter.log");
  ASSERT_TRUE(squatter.listening());
  const auto connected = m.run({"connect", "claude"});
  EXPECT_EQ(connected.code, 1);
  const std::string refusal = "error: port " + std::to_string(m.gateway) + " is held by another program; ";
  EXPECT_TRUE(connected.err.starts_with(refusal)) << connected.err;
  EXPECT_FALSE(AppsMachine::names(m.claude, m.gateway)) << slurp(m.claude);
  EXPECT_EQ(squatter.received(), "");
  EXPECT_TRUE(squatter.holds()) << "the other account let the port go while the agent was judged";
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// A person is given `localhost`, which a client may take to 127.0.0.1 or to [::1]: while the
// agent runs, both addresses of the serving port and of the Claude gateway's are its own, and
// another account can bind neither.
TEST(RunProcess, AnotherAccountCantBindEitherLoopbackAddressOfTheAgentsPorts) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  ClaudeConnected agent;
  ASSERT_GT(agent.pid, 0);
  const AppsMachine& m = agent.m;
  const pid_t pid = agent.pid;
  const auto status = m.run({"status"});
  EXPECT_NE(status.out.find("  local API: http://localhost:" + std::to_string(m.serve) + "/v1\n"),
            std::string::npos)
      << status.out;
  std::vector<std::string> addresses;
  for (const std::uint16_t port : {m.serve, m.gateway}) {
    for (const char* host : {"::1", "127.0.0.1"})
      addresses.push_back(std::string(host) + ":" + std::to_string(port));
  }
  OtherAccountBinder binder(addresses, agent.dir.path() / "binder.log", OtherAccountBinder::Mode::once);
  ASSERT_TRUE(binder.done());
  EXPECT_EQ(binder.got(), "") << binder.said();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// An update's restart hands the listening sockets of both ports the apps are given to the program
// it starts: another account that tries to bind either port at either loopback address, as fast as
// it can while the agent updates itself 20 times, gets none of them (and so no request of an app),
// and after each restart the new copy answers a chat on both ports.
TEST(RunProcess, AnUpdatesRestartHandsThePortsTheAppsAreGivenToTheNewCopy) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  rt::Runtime runtime{rt::RuntimeOptions{2, 0}};
  FakeBrennix brennix(runtime.executor());
  brennix.answer("GET", "/devices/agent/latest-version", FakeBrennix::Reply{200, R"({"latest_version":"2.6.0"})"});
  FakeStore store(runtime);
  Release release;
  release.program = release_running_this_agent();
  serve_release(store, release);
  TempDir dir;
  AppsMachine m(dir.path());
  m.env.insert(m.env.end(), {{"TESSARYN_API_BASE", brennix.base()},
                             {"TESSARYN_RELEASE_BASE", store.base()},
                             {"TESSARYN_VERSION_CHECK_URL", ""}});
  put(vc::root_binary_path(m.root), slurp(vurn_test::built::tessaryn()));
  fs::permissions(vc::root_binary_path(m.root), static_cast<fs::perms>(0755));
  const pid_t pid = start_with_claude_connected(m);
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  ASSERT_TRUE(AppsMachine::names(m.claude, m.gateway));
  std::vector<std::string> addresses;
  for (const std::uint16_t port : {m.serve, m.gateway}) {
    for (const char* host : {"127.0.0.1", "::1"})
      addresses.push_back(std::string(host) + ":" + std::to_string(port));
  }
  OtherAccountBinder binder(addresses, dir.path() / "binder.log", OtherAccountBinder::Mode::until_dropped);
  ASSERT_TRUE(binder.trying());
  const std::string request = R"({"model":"chat","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
  const std::string log = (vc::logs_dir(m.root) / "agent.log").string();
  for (std::size_t restart = 1; restart <= 20; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    const std::size_t started = starts_logged(m.root);
    const auto asked = m.run({"update"});
    ASSERT_EQ(asked.code, 0) << asked.err;
    ASSERT_EQ(asked.out, "updated to 2.6.0; restarting\n");
    ASSERT_TRUE(
        eventually([&] { return starts_logged(m.root) > started && answers(m.root); }, std::chrono::seconds(60)))
        << slurp(log);
    for (const auto& [port, path] :
         {std::pair{m.serve, "/v1/chat/completions"}, std::pair{m.gateway, "/v1/messages"}}) {
      std::string served;
      EXPECT_TRUE(eventually([&] { return (served = http_post(port, path, request)).starts_with("HTTP/1.1 200"); },
                             std::chrono::seconds(30)))
          << path << ": " << served << slurp(log);
    }
    ASSERT_EQ(binder.got(), "") << binder.said();
  }
  EXPECT_TRUE(AppsMachine::names(m.claude, m.gateway)) << "Claude stays pointed at the gateway it is served by";
  EXPECT_TRUE(::kill(pid, 0) == 0) << "the same process, the new program";
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  reaper.pid = -1;
}

// Claude's settings folder as a person's is: readable by every account (0755 folders, as a home
// is), so that another account can watch for the settings to name the gateway's port.
void let_other_accounts_watch_claude(const AppsMachine& m) {
  fs::create_directories(m.claude.parent_path());
  for (fs::path at = m.claude.parent_path(); at.has_relative_path(); at = at.parent_path()) {
    if (at == fs::temp_directory_path()) break;
    fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  }
}

// Another account that reads Claude's settings every millisecond until they name the gateway's
// port, then tries to bind that port every millisecond, writing down whatever it is sent.
SquatterOptions watching_claude(const AppsMachine& m) {
  SquatterOptions o;
  o.watch = m.claude;
  o.names = "127.0.0.1:" + std::to_string(m.gateway);
  return o;
}

// Claude connected by an agent that then stopped, which put Claude back to be pointed at the
// agent again at its next start; Claude's settings folder readable by every account.
struct ClaudePutBack : ClaudeConnected {
  bool stopped = stop();

  bool stop() {
    if (pid <= 0) return false;
    let_other_accounts_watch_claude(m);
    ::kill(pid, SIGTERM);
    reaper.pid = -1;
    return wait_exit(pid) == 0;
  }
};

// An agent serving the apps on a machine of its own whose Claude settings folder every account
// can read, ended with the test; its `pid` is -1 when it didn't come to serve.
struct WatchedAgent {
  TempDir dir;
  AppsMachine m{dir.path()};
  pid_t pid = start();
  Reaper reaper{pid};

  pid_t start() {
    let_other_accounts_watch_claude(m);
    return start_serving(m);
  }
};

// What Claude sends first once its settings name the gateway.
const std::string kClaudesFirstRequest =
    R"({"model":"claude-sonnet-5","max_tokens":8,"system":"the system prompt","messages":[{"role":"user","content":"hi"}]})";

// Claude's first request once its settings name the gateway (within `limit`): the agent answers
// it, and the other account that waited for the port to be named saw it named but got neither the
// port nor a byte.
void expect_claudes_first_request_is_the_agents(const AppsMachine& m, const Squatter& watcher,
                                                std::chrono::seconds limit = std::chrono::seconds(10)) {
  if (!eventually([&] { return AppsMachine::names(m.claude, m.gateway); }, limit)) {
    ADD_FAILURE() << "Claude's settings never name the gateway: " << slurp(vc::logs_dir(m.root) / "agent.log");
    return;
  }
  EXPECT_TRUE(eventually([&] { return watcher.saw_it_named(); })) << "the other account can read the settings";
  const std::string answer = http_post(m.gateway, "/v1/messages", kClaudesFirstRequest);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_FALSE(watcher.bound());
  EXPECT_EQ(watcher.received(), "");
}

// A connect raced by another account that waits for Claude's settings to name the gateway's port:
// the agent's gateway holds the port before the settings name it, so the connect succeeds with the
// agent answering Claude's first request there, or is refused with the settings naming no port.
// The other account sees the port named and never gets it, nor a byte, in 20 connects.
TEST(RunProcess, AnotherAccountWaitingForClaudesSettingsNeverGetsAConnectsRequests) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  WatchedAgent agent;
  ASSERT_GT(agent.pid, 0);
  const AppsMachine& m = agent.m;
  const pid_t pid = agent.pid;
  const fs::path dir = agent.dir.path();
  int connected_rounds = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("connect " + std::to_string(round));
    std::optional<Squatter> watcher(std::in_place, m.gateway, dir / ("watcher" + std::to_string(round)),
                                    watching_claude(m));
    ASSERT_TRUE(watcher->watching());
    const auto connected = m.run({"connect", "claude"});
    if (connected.code == 0) {
      ++connected_rounds;
      EXPECT_TRUE(AppsMachine::names(m.claude, m.gateway));
      expect_claudes_first_request_is_the_agents(m, *watcher);
    } else {
      EXPECT_FALSE(AppsMachine::names(m.claude, m.gateway)) << connected.err;
      EXPECT_FALSE(watcher->bound());
      EXPECT_EQ(watcher->received(), "");
    }
    // Ended before the disconnect lets the port go, so that it takes nothing after.
    watcher.reset();
    ASSERT_EQ(m.run({"disconnect", "claude"}).code, 0);
  }
  EXPECT_GT(connected_rounds, 0) << "no connect went as far as the race";
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// A connect while a Claude Code session is open waits for it to end: the agent's gateway holds
// the port while the change waits, so when the session ends and the agent writes the change,
// another account waiting for Claude's settings to name the port never gets it.
TEST(RunProcess, AConnectThatWaitsForClaudeCodeIsWrittenOnlyOnceTheGatewayHoldsThePort) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  WatchedAgent agent;
  ASSERT_GT(agent.pid, 0);
  AppsMachine& m = agent.m;
  const pid_t pid = agent.pid;
  const fs::path dir = agent.dir.path();
  m.apps.claude_answers(R"([{"sessionId":"s1","cwd":"/w"}])");
  m.apps.claude_has_run();
  Squatter watcher(m.gateway, dir / "watcher.log", watching_claude(m));
  ASSERT_TRUE(watcher.watching());
  const auto connected = m.run({"connect", "claude"});
  ASSERT_EQ(connected.code, 0) << connected.err;
  EXPECT_FALSE(AppsMachine::names(m.claude, m.gateway)) << "the connect waits for the session";
  EXPECT_TRUE(eventually([&] { return !http_get(m.gateway, "/v1/models").empty(); })) << "the gateway listens";
  m.apps.claude_answers("[]");  // the session ended
  expect_claudes_first_request_is_the_agents(m, watcher, std::chrono::seconds(60));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// The agent's stop puts Claude back, and its next start points Claude at the gateway again: the
// start binds the gateway before Claude's settings name it, so another account waiting for that
// never gets the port, and Claude's first request is the agent's, in 20 starts.
TEST(RunProcess, AnAgentsStartPointsClaudeOnlyAtAGatewayItHolds) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  ClaudePutBack agent;
  ASSERT_TRUE(agent.stopped);
  const AppsMachine& m = agent.m;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    ASSERT_FALSE(AppsMachine::names(m.claude, m.gateway)) << "put back at the stop";
    std::optional<Squatter> watcher(std::in_place, m.gateway,
                                    agent.dir.path() / ("watcher" + std::to_string(round)), watching_claude(m));
    ASSERT_TRUE(watcher->watching());
    const pid_t pid = m.start();
    Reaper reaper{pid};
    expect_claudes_first_request_is_the_agents(m, *watcher, std::chrono::seconds(40));
    watcher.reset();
    ::kill(pid, SIGTERM);
    ASSERT_EQ(wait_exit(pid), 0);
    reaper.pid = -1;
  }
}

// Another account held the gateway's port when the agent started, so Claude was put back; once
// it lets the port go, the agent binds the gateway before it points Claude there again, and a
// second account waiting for Claude's settings to name the port never gets it.
TEST(RunProcess, ClaudeIsPointedBackOnlyOnceTheGatewayHoldsThePortASquatterLeft) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  ClaudePutBack agent;
  ASSERT_TRUE(agent.stopped);
  const AppsMachine& m = agent.m;
  std::optional<Squatter> squatter(std::in_place, m.gateway, agent.dir.path() / "squatter.log");
  ASSERT_TRUE(squatter->listening());
  const pid_t pid = m.start();
  Reaper reaper{pid};
  ASSERT_TRUE(
      eventually([&] { return m.run({"status"}).out.find("held by another program") != std::string::npos; },
                 std::chrono::seconds(30)));
  Squatter watcher(m.gateway, agent.dir.path() / "watcher.log", watching_claude(m));
  ASSERT_TRUE(watcher.watching());
  EXPECT_FALSE(AppsMachine::names(m.claude, m.gateway));
  squatter.reset();
  expect_claudes_first_request_is_the_agents(m, watcher, std::chrono::seconds(90));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// A body within the request limit whose JSON value would take more than the whole body budget
// (256 MiB: 6 Mi empty arrays in 18 MiB of text) is refused as too large (413), and the port
// serves the next request as ever: on the serving port, and through the Claude gateway, whose own
// hold on the body is part of the budget while the serving proxy reads the value.
TEST(RunProcess, ABodyWhoseValueOutgrowsTheBudgetIsRefusedAndThePortServesOn) {
  ClaudeConnected agent;
  ASSERT_GT(agent.pid, 0);
  const AppsMachine& m = agent.m;
  const std::string request = R"({"model":"chat","max_tokens":8,"messages":[{"role":"user","content":"hi"}])";
  std::string wide = request + R"(,"extra":[[])";
  wide.reserve(wide.size() + 3 * (6u << 20) + 4);
  for (std::size_t i = 1; i < (6u << 20); ++i) wide += ",[]";
  wide += "]}";
  struct Case {
    const char* name;
    std::uint16_t port;
    const char* path;
  };
  for (const Case c : {Case{"the serving port", m.serve, "/v1/chat/completions"},
                       Case{"the Claude gateway", m.gateway, "/v1/messages"}}) {
    SCOPED_TRACE(c.name);
    const std::string refused = http_post(c.port, c.path, wide);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 413")) << refused.substr(0, 400);
    const std::string served = http_post(c.port, c.path, request + "}");
    EXPECT_TRUE(served.starts_with("HTTP/1.1 200")) << served;
  }
  ::kill(agent.pid, SIGTERM);
  EXPECT_EQ(wait_exit(agent.pid), 0);
}

}  // namespace
