// `tessaryn run` as a process: it starts on a temporary root, answers on its control socket,
// ends with exit code 0 on SIGTERM after its ordered shutdown (also when its engine ignores
// SIGTERM, leaving no engine process behind), and a killed run leaves the running marker for the
// next start to find.
// A start that can't run (no control socket, a read-only data folder, a full disk) says why.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/daemon/ipc/server.hpp"
#include "core/engines/llm/config.hpp"
#include "core/engines/llm/engine.hpp"
#include "core/foundation/root.hpp"
#include "core/foundation/version.hpp"
#include "core/platform/data_folder.hpp"
#include "core/state/desired.hpp"
#include "core/state/session.hpp"
#include "tests/cli/program_run.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/daemon/run_process.hpp"
#include "tests/support/built.hpp"
#include "tests/support/fake_engines.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;
namespace llm = vurn_core::engines::llm;

TEST(RunProcess, StartsServesHealthzAndStopsInOrderOnSigterm) {
  TempDir dir;
  const pid_t pid = start_agent(dir.path());
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  ASSERT_TRUE(eventually([&] { return http_get(g_port, "/healthz").starts_with("HTTP/1.1 200"); }));
  EXPECT_TRUE(answers(dir.path()));
  // It started itself again for a deeper allocator cache and kept its own name: ps, pgrep and a
  // system monitor show it as tessaryn, not as the "exe" of /proc/self/exe.
  std::string name;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
  EXPECT_EQ(name, "tessaryn");
  const auto models = http_get(g_port, "/v1/models");
  EXPECT_TRUE(models.starts_with("HTTP/1.1 200")) << models;
  EXPECT_NE(models.find("\"data\":[]"), std::string::npos) << models;
  EXPECT_TRUE(fs::exists(vc::state_dir(dir.path()) / "running"));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_FALSE(fs::exists(vc::state_dir(dir.path()) / "running"));
  const auto log = slurp(vc::logs_dir(dir.path()) / "agent.log");
  EXPECT_NE(log.find("tessaryn daemon starting"), std::string::npos);
  EXPECT_NE(log.find("not onboarded; run: "), std::string::npos);
  EXPECT_NE(log.find("terminate received; shutting down"), std::string::npos);
}

// With no user unit installed, the start's question to systemctl is answered "not-found" with exit
// status 1, as systemctl answers it: a "no", not a failure. The agent stays healthy and warns of
// nothing.
TEST(RunProcess, AServiceThatIsNotInstalledIsAnAnswerAndNoFailure) {
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path asked = dir.path() / "asked";
  put(bin / "systemctl",
      "#!/bin/sh\necho \"$*\" >> '" + asked.string() +
          "'\ncase \"$*\" in *is-enabled*)\n  echo not-found\n"
          "  echo 'Failed to get unit file state for tessaryn.service: No such file or directory' >&2\n"
          ";;\nesac\nexit 1\n");
  fs::permissions(bin / "systemctl", static_cast<fs::perms>(0755));
  const char* path = std::getenv("PATH");
  ScopedEnv on_path("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  const pid_t pid = start_agent(dir.path());
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  ASSERT_TRUE(eventually([&] { return http_get(g_port, "/healthz").starts_with("HTTP/1.1 200"); }));
  ASSERT_TRUE(
      eventually([&] { return slurp(asked).find("--user is-enabled tessaryn.service") != std::string::npos; }));
  rt::Runtime r{rt::RuntimeOptions{1, 0}};
  auto reply = rt::block_on(r, vc::daemon::ipc::call_control_socket(dir.path(), vc::status::ipc::Request{}));
  ASSERT_TRUE(reply);
  const auto* snapshot = std::get_if<vc::status::StatusSnapshot>(&reply->value);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->health.verdict, vc::telemetry::health::Verdict::Healthy);
  EXPECT_TRUE(snapshot->health.recent.empty()) << snapshot->health.recent.front().message;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
  const auto log = slurp(vc::logs_dir(dir.path()) / "agent.log");
  EXPECT_EQ(log.find("program failed"), std::string::npos) << log;
  // No warning of the start's own (the line on running without a display is another matter).
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("no display;") != std::string::npos) continue;
    EXPECT_EQ(line.find(" WARN "), std::string::npos) << line;
  }
}

// The data folders come first, owner-only: the logs folder is not made before them with the
// default mode, and folders an earlier run left open are closed to others.
TEST(RunProcess, StateAndLogsAreOwnerOnly) {
  TempDir dir;
  for (const char* folder : {"state", "logs"}) {
    fs::create_directories(dir.path() / folder);
    fs::permissions(dir.path() / folder, fs::perms(0755));
  }
  TempDir fresh;
  for (const fs::path& root : {dir.path(), fresh.path()}) {
    SCOPED_TRACE(root.string());
    const pid_t pid = start_agent(root);
    ASSERT_GT(pid, 0);
    Reaper reaper{pid};
    ASSERT_TRUE(eventually([&] { return answers(root); }));
    for (const char* folder : {"state", "logs"}) {
      EXPECT_EQ(static_cast<unsigned>(fs::status(root / folder).permissions() & fs::perms::mask), 0700u) << folder;
    }
    EXPECT_EQ(static_cast<unsigned>(fs::status(vc::logs_dir(root) / "agent.log").permissions() & fs::perms::mask),
              0600u);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
  }
}

TEST(RunProcess, AnEngineThatIgnoresSigtermIsEndedAndNoProcessIsLeft) {
  TempDir dir;
  install_engine(dir.path(), "ignore_term grandchild");
  const pid_t pid = start_agent(dir.path());
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  ASSERT_TRUE(eventually([&] { return http_get(g_port, "/healthz").starts_with("HTTP/1.1 200"); }));
  ASSERT_TRUE(wait_for_runs(llm::swap_program(dir.path()), 1)) << slurp(vc::logs_dir(dir.path()) / "agent.log");
  pid_t grandchild = -1;
  ASSERT_TRUE(eventually([&] {
    std::ifstream(llm::swap_program(dir.path()).string() + ".grandchild") >> grandchild;
    return grandchild > 0;
  }));
  const auto pids = engine_pids(dir.path());
  ASSERT_TRUE(any_alive(pids));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
  // A process the agent killed without waiting for it ends once it next runs, which on a loaded
  // machine may come a moment after the agent's exit; one never killed would sleep on.
  EXPECT_TRUE(eventually([&] { return !any_alive(pids); })) << "the engine that ignored SIGTERM is ended";
  EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); })) << "and what it started outside its group";
  EXPECT_FALSE(fs::exists(vc::state_dir(dir.path()) / "running"));
}

TEST(RunProcess, AKilledRunLeavesItsMarkerAndTheNextRunStarts) {
  TempDir dir;
  pid_t pid = start_agent(dir.path());
  ASSERT_TRUE(eventually([&] { return answers(dir.path()); }));
  ::kill(pid, SIGKILL);
  EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
  EXPECT_TRUE(fs::exists(vc::state_dir(dir.path()) / "running")) << "a crash leaves the marker";
  pid = start_agent(dir.path());
  ASSERT_TRUE(eventually([&] { return answers(dir.path()); })) << "the stale socket and marker do not stop it";
  ::kill(pid, SIGINT);
  EXPECT_EQ(wait_exit(pid), 0);
}

// A start after a kill knows the run did not end through its shutdown: with a download left
// unfinished it counts the restart in the downloads' resume record, which a start after a clean
// end leaves alone. The engines of the killed run do not outlive it.
TEST(RunProcess, TheStartAfterAKillFindsTheRunUnclean) {
  TempDir dir;
  install_engine(dir.path(), "ignore_term");
  {
    auto d = vc::state::desired::load_desired_state(dir.path());
    ASSERT_TRUE(d);
    d->pipelines.push_back({language_model("p2", "absent.gguf", ""), false, false});
    ASSERT_TRUE(vc::state::desired::save_desired_state(*d, dir.path()));
  }
  vc::state::session::Session session;
  session.identity = {"d1", "key-secret", "http://127.0.0.1:9", std::string("box"), std::nullopt};
  const ClosedPort no_router;  // the session's router is down
  session.transport = {"zenoh", {"tcp/127.0.0.1:" + std::to_string(no_router.port())}, "", ""};
  ASSERT_TRUE(vc::state::session::write_session(session, dir.path()));
  const auto resumed = vc::state_dir(dir.path()) / "downloads-resumed";

  pid_t pid = start_agent(dir.path());
  Reaper first{pid};
  ASSERT_TRUE(eventually([&] { return answers(dir.path()); }));
  ASSERT_TRUE(wait_for_runs(llm::swap_program(dir.path()), 1));
  // The proxy answers once it has set SIGTERM aside: a kill before that would end it by the
  // parent-death signal, which it ignores from then on.
  ASSERT_TRUE(eventually([&] { return !http_get(g_backend, "/health").empty(); }));
  EXPECT_FALSE(fs::exists(resumed)) << "the first start is a clean one";
  const auto left = engine_pids(dir.path());
  ::kill(pid, SIGKILL);
  EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
  EXPECT_TRUE(any_alive(left)) << "a killed agent ends nothing";

  pid = start_agent(dir.path());
  Reaper second{pid};
  ASSERT_TRUE(eventually([&] { return answers(dir.path()); }));
  EXPECT_TRUE(eventually([&] { return fs::exists(resumed); })) << "the restart after the kill is counted";
  EXPECT_TRUE(eventually([&] { return !any_alive(left); })) << "the next start ends the engines it left"
                                                     << slurp(vc::logs_dir(dir.path()) / "agent.log");
  EXPECT_TRUE(eventually([&] { return !any_alive(left); }, std::chrono::seconds(20))) << "the next start ends the engines left";
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// Whether something listens at 127.0.0.1:port (a bind test would meet the closed connections'
// TIME_WAIT).
bool listened(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return connected;
}

// The engines of a killed agent hold none of its descriptors: its API port is free at once, and the
// next start on the same port answers /v1/models within 5 s.
TEST(RunProcess, AKilledAgentsEnginesKeepNoneOfItsPorts) {
  TempDir dir;
  install_engine(dir.path(), "ignore_term");
  pid_t pid = start_agent(dir.path());
  Reaper first{pid};
  ASSERT_TRUE(eventually([&] { return http_get(g_port, "/healthz").starts_with("HTTP/1.1 200"); }));
  ASSERT_TRUE(wait_for_runs(llm::swap_program(dir.path()), 1));
  ASSERT_TRUE(eventually([&] { return !http_get(g_backend, "/health").empty(); }));
  const std::uint16_t port = g_port;
  const auto left = engine_pids(dir.path());
  ::kill(pid, SIGKILL);
  EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
  ASSERT_TRUE(any_alive(left)) << "the engines outlive the kill";
  EXPECT_FALSE(listened(port)) << "an engine kept the agent's listening socket";

  pid = start_agent(dir.path(), port);
  Reaper second{pid};
  EXPECT_TRUE(eventually([&] { return http_get(port, "/v1/models").starts_with("HTTP/1.1 200"); }, std::chrono::seconds(5)))
      << slurp(vc::logs_dir(dir.path()) / "agent.log");
  EXPECT_TRUE(eventually([&] { return !any_alive(left); }, std::chrono::seconds(20))) << "the next start ends the engines left";
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// The engines end with a killed agent: the model-swapping proxy and the model server it started
// for a chat are gone a moment after the kill (no next start takes them away), and nothing listens
// at their ports any more.
TEST(RunProcess, AKilledAgentsEnginesEndWithItAndLetTheirPortsGo) {
  TempDir dir;
  const pid_t pid = start_serving_agent(dir.path());
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  const std::string chat = R"({"model":"chat","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
  const std::string answered = http_post(g_port, "/v1/chat/completions", chat);
  ASSERT_NE(answered.find("Hello from the fake"), std::string::npos) << answered;
  const auto servers = fake_engine_pids(llm::model_server_program(dir.path()));
  ASSERT_TRUE(any_alive(servers)) << "the chat's model server runs";
  const auto models = llm::config::read_swap_config_models(dir.path());
  const auto* model = models ? models->find("chat") : nullptr;
  const auto model_port = model ? llm::config::proxy_port(*model) : std::nullopt;
  ASSERT_TRUE(model_port);
  ASSERT_TRUE(listened(*model_port) && listened(g_backend));
  const auto engines = engine_pids(dir.path());
  ASSERT_TRUE(any_alive(engines));

  ::kill(pid, SIGKILL);
  EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return !any_alive(engines); }, std::chrono::seconds(5)))
      << "the proxy and its model server end with the agent";
  EXPECT_FALSE(listened(g_backend)) << "the proxy's port";
  EXPECT_FALSE(listened(*model_port)) << "the model server's port";
}

// With its port held by another program the agent runs on, and `tessaryn status` says the API
// does not serve and why (and that the program must be stopped before a restart serves there),
// instead of an address where the other program answers.
TEST(RunProcess, StatusSaysTheLocalApiIsNotServingWhileItsPortIsTaken) {
  TempDir dir;
  PortHold other;
  ASSERT_TRUE(other.held());
  const pid_t pid = start_agent(dir.path(), other.port());
  Reaper reaper{pid};
  ASSERT_TRUE(eventually([&] { return answers(dir.path()); }));
  const ProgramEnv env = {{"TESSARYN_ROOT", dir.path().string()}, {"TESSARYN_SERVE_PORT", std::to_string(other.port())}};
  const std::string port = std::to_string(other.port());
  const std::string busy = "  local API: not serving (port " + port +
                           " was held by another program when Tessaryn Vurn started; stop the program that holds "
                           "port " +
                           port + ", then restart Tessaryn Vurn";
  ProgramRan ran;
  EXPECT_TRUE(eventually([&] {
    ran = run_tessaryn({"status"}, env, dir.path());
    return ran.out.find(busy + ")\n") != std::string::npos;
  }, std::chrono::seconds(20))) << ran.out << ran.err;
  EXPECT_EQ(ran.out.find("http://localhost:"), std::string::npos) << ran.out;
  // Its health says the tries ended, never that one is coming.
  EXPECT_NE(ran.out.find("Serving port in use; stopped trying after 5 times."), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("trying again"), std::string::npos) << ran.out;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// A development run (scripts/run) shows on its terminal the agent's own log lines as they are
// logged, as the log file has them; a command that logs to the same file meanwhile is not shown.
TEST(RunProcess, ADevelopmentRunShowsItsOwnLogLinesOnItsStandardError) {
  TempDir dir;
  const fs::path err = dir.path() / "stderr.txt";
  const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  pid_t pid = -1;
  {
    ScopedEnv dev("TESSARYN_DEV_RUN", "1");
    pid = start_agent(dir.path(), 0, nullptr, fd);
  }
  ::close(fd);
  Reaper reaper{pid};
  ASSERT_TRUE(eventually([&] { return http_get(g_port, "/healthz").starts_with("HTTP/1.1 200"); }));
  const ProgramEnv env = {{"TESSARYN_ROOT", dir.path().string()},
                          {"TESSARYN_SERVE_PORT", "nope"},
                          {"HOME", (dir.path() / "home").string()}};
  (void)run_tessaryn({"connect", "--list"}, env, dir.path());  // logs its warning to agent.log
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  const std::string shown = slurp(err);
  const std::string log = slurp(vc::logs_dir(dir.path()) / "agent.log");
  EXPECT_NE(shown.find("tessaryn daemon starting"), std::string::npos) << shown;
  EXPECT_NE(shown.find("terminate received; shutting down"), std::string::npos) << shown;
  EXPECT_NE(log.find("invalid port override"), std::string::npos) << log;
  EXPECT_EQ(shown.find("invalid port override"), std::string::npos) << shown;
}

TEST(RunProcess, TheCrashTestHookEndsRunWithDaemonFailed) {
  TempDir dir;
  put(vc::state_dir(dir.path()) / "test-crash", std::string(vc::agent_version()) + "\n");
  const pid_t pid = start_agent(dir.path());
  EXPECT_EQ(wait_exit(pid), 1);
  const auto log = slurp(vc::logs_dir(dir.path()) / "agent.log");
  EXPECT_NE(log.find("ERROR tessaryn::ui: daemon failed error=\"test-crash marker\""), std::string::npos) << log;
}

// A full disk at start (every write of bytes fails with ENOSPC): a desired.json that start-up
// leaves as it is isn't written again, so the agent starts and answers; one that start-up has to
// rewrite can't be saved, and the terminal says which file and why.
TEST(RunProcess, AFullDiskAtStartWritesOnlyAChangedDesiredStateAndSaysWhatFailed) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "a document to rewrite" : "an unchanged document");
    TempDir dir;
    const fs::path desired = vc::state::desired::desired_state_path(dir.path());
    const std::string text = vc::state::desired::render_desired_state(vc::state::desired::DesiredState{});
    put(desired, changed ? " " + text : text);
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const std::string asan = std::getenv("ASAN_OPTIONS") ? std::string(std::getenv("ASAN_OPTIONS")) + ":" : "";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(err[1], 2);
      ::setenv("LD_PRELOAD", vurn_test::built::kill_at(), 1);
      ::setenv("VURN_DISK_FULL", "1", 1);
      ::setenv("ASAN_OPTIONS", (asan + "verify_asan_link_order=0").c_str(), 1);
      ::setenv("HOME", (dir.path() / "home").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (dir.path() / "home" / ".config").c_str(), 1);
      ::setenv("TESSARYN_SERVE_PORT", std::to_string(free_port_run(1)).c_str(), 1);
      ::setenv("TESSARYN_CLAUDE_GATEWAY_PORT", std::to_string(free_port_run(1)).c_str(), 1);
      ::setenv("TESSARYN_ARTIFACT_BASE", "http://127.0.0.1:9", 1);
      ::setenv("TESSARYN_API_BASE", "http://127.0.0.1:9", 1);
      ::setenv("TESSARYN_ROOT", dir.path().c_str(), 1);
      ::execl(vurn_test::built::tessaryn(), vurn_test::built::tessaryn(), "run", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err[1]);
    Reaper reaper{pid};
    if (!changed) {
      EXPECT_TRUE(eventually([&] { return answers(dir.path()); })) << "the agent runs on a full disk";
      ::kill(pid, SIGTERM);
      EXPECT_EQ(wait_exit(pid), 0);
      EXPECT_EQ(slurp(desired), text);
    } else {
      EXPECT_EQ(wait_exit(pid), 1);
      EXPECT_EQ(slurp(desired), " " + text) << "the document is kept as it was";
    }
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    const std::string why = "desired.json couldn't be saved: the disk is full; free some space and start it again";
    if (changed) {
      EXPECT_NE(said.find("error: "), std::string::npos) << said;
      EXPECT_NE(said.find(why), std::string::npos) << said;
    } else {
      EXPECT_EQ(said.find(why), std::string::npos) << said;
    }
  }
}

// `tessaryn run` on `root` to its end: the exit code and what it said on standard error. Its
// serving port never answered /healthz when `never_served`.
struct RunEnd {
  int code = -1;
  std::string said;
  bool never_served = true;
};
RunEnd run_to_its_end(const fs::path& root) {
  int err[2];
  if (::pipe(err) != 0) return {};
  const pid_t pid = start_agent(root, 0, nullptr, err[1]);
  ::close(err[1]);
  Reaper reaper{pid};
  RunEnd end;
  int status = 0;
  const bool ended = eventually(
      [&] {
        if (http_get(g_port, "/healthz").starts_with("HTTP/1.1 200")) end.never_served = false;
        return ::waitpid(pid, &status, WNOHANG) == pid;
      },
      std::chrono::seconds(20));
  if (ended) end.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  char buf[4096];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) end.said.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  return end;
}

// A start that can't make its control socket (a path longer than a Unix socket address holds) ends
// with exit 1 and the reason on standard error; it never serves.
TEST(RunProcess, AStartWithoutItsControlSocketEndsSayingWhy) {
  TempDir dir;
  const fs::path root = dir.path() / std::string(110, 'r');
  const RunEnd end = run_to_its_end(root);
  EXPECT_EQ(end.code, 1) << end.said;
  EXPECT_TRUE(end.never_served);
  EXPECT_NE(end.said.find("error: " + vc::control_socket_path(root).string() +
                          " is too long a path for the control socket (107 bytes at most); start it with a "
                          "shorter data folder\n"),
            std::string::npos)
      << end.said;
  EXPECT_FALSE(fs::exists(vc::state_dir(root) / "running")) << "no marker of a run that never was";
}

// A data folder used before and then mounted read-only: the start can't write its running marker
// (nor its socket), so it ends with exit 1 and says why, rather than looking alive; a second start
// does the same instead of running beside a first.
TEST(RunProcess, AReadOnlyDataFolderEndsTheStartSayingWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "a read-only mount needs root";
  TempDir dir;
  const fs::path root = dir.path() / "root";
  const pid_t first = start_agent(root);
  {
    Reaper reaper{first};
    ASSERT_TRUE(eventually([&] { return answers(root); }));
    ::kill(first, SIGTERM);
    ASSERT_EQ(wait_exit(first), 0);
  }
  const std::string quoted = "'" + root.string() + "'";
  ASSERT_EQ(std::system(("mount --bind " + quoted + " " + quoted).c_str()), 0);
  struct Unmount {
    std::string quoted;
    ~Unmount() { (void)std::system(("umount " + quoted).c_str()); }
  } unmount{quoted};
  ASSERT_EQ(std::system(("mount -o remount,bind,ro " + quoted).c_str()), 0);
  for (int start = 0; start < 2; ++start) {
    const RunEnd end = run_to_its_end(root);
    EXPECT_EQ(end.code, 1) << end.said;
    EXPECT_TRUE(end.never_served);
    EXPECT_NE(end.said.find("error: Tessaryn Vurn can't write " + (vc::state_dir(root) / "running").string() +
                            ": the data folder is read-only; make " + root.string() +
                            " writable for this account and start it again\n"),
              std::string::npos)
        << end.said;
  }
}

// An install an earlier version made has no record of its program: the agent that runs as that
// program records it at start (so that `uninstall` knows it for ours); another program's start
// records nothing.
TEST(RunProcess, TheInstalledProgramOfAnEarlierInstallIsRecordedByItsOwnStart) {
  for (const bool installed_copy : {true, false}) {
    SCOPED_TRACE(installed_copy ? "the installed copy" : "another program");
    TempDir dir;
    const fs::path root = dir.path() / "root";
    put(vc::root_binary_path(root), "#!/bin/sh\n");
    ProgramEnv extra;
    // The installed copy as a portable image stands for it.
    if (installed_copy) extra.push_back({"APPIMAGE", vc::root_binary_path(root).string()});
    const pid_t pid = start_agent(root, 0, nullptr, -1, extra);
    Reaper reaper{pid};
    ASSERT_TRUE(eventually([&] { return answers(root); }));
    ::kill(pid, SIGTERM);
    ASSERT_EQ(wait_exit(pid), 0);
    EXPECT_EQ(vc::platform::data_folder::is_installed_program(root), installed_copy);
  }
}

// A writable data folder where something stands in the place of the running marker or the
// control socket: the start ends with exit 1 and names what is in the way, not the folder's rights.
TEST(RunProcess, WhatStandsInTheWayOfTheMarkerOrTheSocketIsSaid) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& state)> place;
    std::string said;  // after "error: Tessaryn Vurn can't make <file>: "
    const char* file;
  };
  const std::vector<Case> cases = {
      {"a folder in the socket's place (one with a file in it, which the start doesn't clear)",
       [](const fs::path& state) { put(state / "tessaryn.sock" / "notes.txt", "mine"); },
       "a folder is in its place; move that folder out of the way and start it again", "tessaryn.sock"},
      {"a link in the marker's place",
       [](const fs::path& state) { fs::create_symlink(state / "elsewhere", state / "running"); },
       "a link is in its place, and it doesn't write through links there; remove the link and start it again",
       "running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(vc::state_dir(root));
    c.place(vc::state_dir(root));
    const RunEnd end = run_to_its_end(root);
    EXPECT_EQ(end.code, 1) << end.said;
    EXPECT_TRUE(end.never_served);
    EXPECT_NE(end.said.find("error: Tessaryn Vurn can't make " + (vc::state_dir(root) / c.file).string() + ": " +
                            c.said + "\n"),
              std::string::npos)
        << end.said;
    EXPECT_EQ(end.said.find("writable"), std::string::npos) << end.said;
  }
}

// `tessaryn run` with a serving port that can't be taken says so on standard error as it starts,
// with the port it serves on instead, and runs; a port of 0 is a port, and nothing is said.
TEST(RunProcess, AServingPortThatIsNotAPortIsToldAsRunStarts) {
  struct Case {
    const char* value;
    bool told;
  };
  for (const Case c : {Case{"abc", true}, Case{"70000", true}, Case{"0", false}}) {
    SCOPED_TRACE(c.value);
    TempDir dir;
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t pid = start_agent(dir.path(), 0, c.value, err[1]);
    ::close(err[1]);
    Reaper reaper{pid};
    EXPECT_TRUE(eventually([&] { return answers(dir.path()); })) << "the agent runs";
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    const std::string line =
        std::string("TESSARYN_SERVE_PORT=") + c.value + " isn't a port (0 to 65535); 8100 is used\n";
    const auto at = said.find(line);
    EXPECT_EQ(at != std::string::npos, c.told) << said;
    if (at != std::string::npos) EXPECT_EQ(said.find(line, at + 1), std::string::npos) << "said once: " << said;
  }
}

// Each stop signal ends `tessaryn run` through the ordered shutdown, with its own line and exit
// code 0.
TEST(RunProcess, EachStopSignalEndsRunInOrder) {
  struct Case {
    int signal;
    const char* line;
  };
  for (const auto& c : {Case{SIGINT, "interrupt received; shutting down"}, Case{SIGTERM, "terminate received; shutting down"},
                        Case{SIGHUP, "hangup received; shutting down"}}) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    const pid_t pid = start_agent(dir.path());
    ASSERT_GT(pid, 0);
    Reaper reaper{pid};
    ASSERT_TRUE(eventually([&] { return answers(dir.path()); }));
    ASSERT_EQ(::kill(pid, c.signal), 0);
    EXPECT_EQ(wait_exit(pid), 0);
    const auto log = slurp(vc::logs_dir(dir.path()) / "agent.log");
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(vc::state_dir(dir.path()) / "running"));
    EXPECT_FALSE(answers(dir.path())) << "nothing answers on the control socket";
  }
}

}  // namespace
