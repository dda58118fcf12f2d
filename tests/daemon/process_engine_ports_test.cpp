// `tessaryn run` as a process while another account (uid 65534) listens on a port of the agent's
// engines: a model's port while the model isn't loaded, or the port of the model-swapping proxy or
// of the speech-to-text server after that server died. That account is sent no prompt and no
// engine key, and the client gets the agent's refusal, never the other account's answer; the model
// then serves from a port of its own again.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "core/engines/llm/config.hpp"
#include "core/engines/llm/engine.hpp"
#include "core/engines/stt.hpp"
#include "core/foundation/root.hpp"
#include "core/store/claim.hpp"
#include "tests/daemon/run_process.hpp"
#include "tests/support/built.hpp"
#include "tests/support/fake_engines.hpp"
#include "tests/support/other_account.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/squatter.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;
namespace llm = vurn_core::engines::llm;
namespace stt = vurn_core::engines::stt;

constexpr const char* kPrompt = "the owner's own words 7d1c";

std::string chat() {
  return http_post(g_port, "/v1/chat/completions",
                   std::string(R"({"model":"chat","max_tokens":8,"messages":[{"role":"user","content":")") +
                       kPrompt + R"("}]})");
}

// A WAV upload to the serving port's speech-to-text route, the prompt in its audio.
std::string transcribe() { return http_transcribe(g_port, kPrompt); }

// The port the engine's configuration gives the model "chat", when it gives one.
std::optional<std::uint16_t> chat_port(const fs::path& root) {
  const auto models = llm::config::read_swap_config_models(root);
  const auto* chat = models ? models->find("chat") : nullptr;
  return chat ? llm::config::proxy_port(*chat) : std::nullopt;
}

// The agent serving the stand-in engine's "chat", its models' ports counted from a base outside the
// ephemeral range, and with `speech_port` the stand-in speech-to-text server's "speech" there too;
// started by `launcher` when given (pidfd_refused's, under whose filter it is then seen to run);
// -1, with the agent ended, when it doesn't serve.
pid_t start_engine_agent(const fs::path& root, std::uint16_t speech_port = 0, const std::string& swap_modes = "",
                         const std::vector<std::string>& launcher = {}) {
  const std::uint16_t base = free_port_run(4);
  if (base == 0) return -1;
  if (speech_port == 0) {
    install_engine(root, swap_modes);
  } else {
    vc::state::desired::DesiredState desired;
    desired.pipelines.push_back({language_model("p1", "chat.gguf", "chat"), false, false});
    desired.pipelines.push_back({transcriber("p2", "speech.bin", "speech", speech_port), false, false});
    install_engine(root, "", "", desired);
    install_fake_engine(stt::whisper_server_program(root));
    put(vc::store::speech_engine_dir(root) / ".artifact-sha256", "00");
    put(vc::store::speech_engine_dir(root) / ".artifact-build", "linux-x64-cpu");
  }
  const pid_t pid =
      start_agent(root, 0, nullptr, -1, {{"TESSARYN_LLAMA_SERVER_BASE_PORT", std::to_string(base)}}, launcher);
  Reaper reaper{pid};
  if (pid > 0 && eventually([&] { return http_get(g_port, "/healthz").starts_with("HTTP/1.1 200"); }) &&
      (launcher.empty() || runs_filtered(pid)) &&
      eventually([&] { return !http_get(g_backend, "/health").empty(); }) &&
      eventually([&] { return chat_port(root).has_value(); })) {
    reaper.pid = -1;
    return pid;
  }
  return -1;
}

// What the other account was sent holds neither the prompt nor the engine key's header.
void expect_nothing_of_the_owners(const Squatter& squatter) {
  EXPECT_FALSE(squatter.was_sent(kPrompt)) << squatter.received();
  EXPECT_FALSE(squatter.was_sent("Bearer ")) << squatter.received();
  EXPECT_FALSE(squatter.was_sent("Authorization")) << squatter.received();
}

// A model that isn't loaded leaves its port free; another account that takes it is sent nothing of
// the owner's, the client is told by the agent that the port is held, and the model is moved to a
// free port, where it answers again from the engine (whatever the other account's answer made of
// the model's state). The agent started by `launcher` when given.
void another_account_on_a_models_port(const std::vector<std::string>& launcher) {
  TempDir dir;
  const pid_t pid = start_engine_agent(dir.path(), 0, "", launcher);
  ASSERT_GT(pid, 0) << slurp(vc::logs_dir(dir.path()) / "agent.log");
  Reaper reaper{pid};
  const std::uint16_t port = *chat_port(dir.path());
  // The engine's configuration is the owner's alone.
  const auto perms = fs::status(llm::config::swap_config_path(dir.path())).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  Squatter squatter(port, dir.path() / "squatter.log", SquatterOptions{"127.0.0.1", true, true});
  ASSERT_TRUE(squatter.listening());
  const std::string refused = chat();
  EXPECT_EQ(refused.find(kSquatterAnswer), std::string::npos) << refused;
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_NE(refused.find("another account's program listens on port " + std::to_string(port)), std::string::npos)
      << refused;
  expect_nothing_of_the_owners(squatter);

  // Moved off the held port: answered by the engine's own model server.
  std::string answered;
  EXPECT_TRUE(eventually(
      [&] {
        answered = chat();
        return answered.starts_with("HTTP/1.1 200");
      },
      std::chrono::seconds(60)))
      << answered << slurp(vc::logs_dir(dir.path()) / "agent.log");
  EXPECT_EQ(answered.find(kSquatterAnswer), std::string::npos) << answered;
  EXPECT_NE(chat_port(dir.path()), port);
  expect_nothing_of_the_owners(squatter);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

TEST(RunProcess, AnotherAccountOnAModelsPortGetsNoPromptAndNoKey) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  another_account_on_a_models_port({});
}

// As where the kernel refuses process descriptors.
TEST(RunProcessWithoutPidfd, AnotherAccountOnAModelsPortGetsNoPromptAndNoKey) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  another_account_on_a_models_port(pidfd_refused("EPERM"));
}

// An engine's server dies and another account takes its (pinned) port at once: the model-swapping
// proxy's, or the speech-to-text server's once it has transcribed. Neither the engine's watcher nor
// a request sends that account the engine key or the prompt, and the client's answer is the
// agent's own. The agent started by `launcher` when given.
void another_account_on_the_engines_port(const std::vector<std::string>& launcher) {
  struct Case {
    const char* name;
    bool speech;  // the speech-to-text server's port; else the model-swapping proxy's
  };
  for (const Case c : {Case{"the model-swapping proxy", false}, Case{"the speech-to-text server", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::uint16_t speech_port = c.speech ? free_port_run(1) : 0;
    const pid_t pid = start_engine_agent(dir.path(), speech_port, "", launcher);
    ASSERT_GT(pid, 0) << slurp(vc::logs_dir(dir.path()) / "agent.log");
    Reaper reaper{pid};
    const auto ask = c.speech ? transcribe : chat;
    if (c.speech) {
      ASSERT_TRUE(eventually([&] { return ask().starts_with("HTTP/1.1 200"); }, std::chrono::seconds(30)))
          << slurp(vc::logs_dir(dir.path()) / "agent.log");
    }
    const auto servers =
        fake_engine_pids(c.speech ? stt::whisper_server_program(dir.path()) : llm::swap_program(dir.path()));
    ASSERT_FALSE(servers.empty());
    // Bound the moment the server's listener is gone, and before the agent can start its server
    // again there: the agent is held still meanwhile, so that on a busy machine its own restart
    // can't win the port, which would leave the other account nothing to be sent.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    Squatter squatter(c.speech ? speech_port : g_backend, dir.path() / "squatter.log",
                      SquatterOptions{"127.0.0.1", true, true});
    for (pid_t p : servers) ::kill(p, SIGKILL);
    const bool taken = squatter.listening();
    ::kill(pid, SIGCONT);
    ASSERT_TRUE(taken);
    for (int i = 0; i < 3; ++i) {
      const std::string answer = ask();
      EXPECT_EQ(answer.find(kSquatterAnswer), std::string::npos) << answer;
      EXPECT_FALSE(answer.starts_with("HTTP/1.1 200")) << answer;
    }
    expect_nothing_of_the_owners(squatter);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
  }
}

TEST(RunProcess, AnotherAccountOnTheEnginesPortGetsNoPromptAndNoKey) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  another_account_on_the_engines_port({});
}

// As where the kernel refuses process descriptors.
TEST(RunProcessWithoutPidfd, AnotherAccountOnTheEnginesPortGetsNoPromptAndNoKey) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  another_account_on_the_engines_port(pidfd_refused("ENOSYS"));
}

// Another account (uid 65534) that waits for the next start of a model server and takes its port
// the moment the program runs: it reads the port from the server's command line, and from its
// environment when it can, and binds it and holds it, where whatever is sent there waits for it.
class StartRacer {
 public:
  StartRacer(const fs::path& server, const fs::path& log) : log_(log) {
    vc::runtime::ChildCommand c;
    c.program = "setpriv";
    c.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
              kRacer,          server.string()};
    c.stdout_target = *vc::runtime::Stdio::append_to(log);
    if (auto child = vc::runtime::spawn_child(c)) child_.emplace(std::move(*child));
  }
  ~StartRacer() {
    if (child_ && child_->signal(SIGKILL)) (void)child_->wait_blocking();
  }
  StartRacer(const StartRacer&) = delete;
  StartRacer& operator=(const StartRacer&) = delete;

  bool watching() const {
    return child_ && eventually([&] { return slurp(log_).starts_with("watching\n"); });
  }
  // What it did: "port <n>" for each port it read, "bound <n>" for each it took.
  std::string said() const { return slurp(log_); }

 private:
  static constexpr const char* kRacer = R"py(import os, re, socket, sys
server = sys.argv[1]
seen = set(int(p) for p in os.listdir("/proc") if p.isdigit())
held = []
print("watching", flush=True)
while True:
    for p in os.listdir("/proc"):
        if not p.isdigit() or int(p) in seen:
            continue
        seen.add(int(p))
        ports = []
        try:
            with open("/proc/%s/cmdline" % p, "rb") as f:
                args = f.read().replace(b"\0", b" ")
            # The server's own command line, or that of the shell that runs it; only this test's.
            if server.encode() not in args:
                continue
            ports += [int(m) for m in re.findall(rb"--port[ =](\d+)", args)]
        except OSError:
            continue
        try:
            with open("/proc/%s/environ" % p, "rb") as f:
                ports += [int(m) for m in re.findall(rb"LLAMA_ARG_PORT=(\d+)", f.read())]
        except OSError:
            pass
        for port in ports:
            print("port", port, flush=True)
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
                s.listen(16)
                held.append(s)
                print("bound", port, flush=True)
            except OSError:
                s.close()
)py";
  fs::path log_;
  std::optional<vc::runtime::Child> child_;
};

// The model's server processes that run now.
std::vector<pid_t> running_servers(const fs::path& root) {
  std::vector<pid_t> out;
  for (pid_t p : fake_engine_pids(llm::model_server_program(root)))
    if (process_alive(p)) out.push_back(p);
  return out;
}

// A chat answered 200 by the engine's own model server (the stand-in's reply).
bool served_by_the_engine(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 200") && answer.find("Hello from the fake") != std::string::npos;
}

// `tries` against the agent serving "chat", behind the stand-in proxy that trusts its child's exit
// and behind one that trusts /health alone; the agent (started by `launcher` when given) then ends
// cleanly.
void behind_each_proxy(const std::function<void(const TempDir& dir)>& tries,
                       const std::vector<std::string>& launcher = {}) {
  for (const char* modes : {"", "trust_health"}) {
    SCOPED_TRACE(std::string("llama-swap modes: ") + modes);
    TempDir dir;
    const pid_t pid = start_engine_agent(dir.path(), 0, modes, launcher);
    ASSERT_GT(pid, 0) << slurp(vc::logs_dir(dir.path()) / "agent.log");
    Reaper reaper{pid};
    tries(dir);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
  }
}

// Each start of the model's server is raced by another account that watches for it, 20 times,
// behind the stand-in proxy that trusts its child's exit and behind one that trusts /health alone:
// the port is nowhere that account can read it, so it takes nothing, is sent nothing, and every
// start serves the model.
void raced_starts(const TempDir& dir) {
  StartRacer racer(llm::model_server_program(dir.path()), dir.path() / "racer.log");
  ASSERT_TRUE(racer.watching());
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("start " + std::to_string(i));
    std::string answer = chat();
    EXPECT_TRUE(served_by_the_engine(answer)) << answer << slurp(vc::logs_dir(dir.path()) / "agent.log");
    // The server ends without a word from the proxy; the next chat starts it again.
    const auto servers = running_servers(dir.path());
    ASSERT_FALSE(servers.empty());
    for (pid_t p : servers) ::kill(p, SIGTERM);
    ASSERT_TRUE(eventually([&] { return running_servers(dir.path()).empty(); }));
  }
  const std::string said = racer.said();
  EXPECT_EQ(said.find("port"), std::string::npos) << said;
  EXPECT_EQ(said.find("bound"), std::string::npos) << said;
}

TEST(RunProcess, AStartOfAModelServerRacedByAnotherAccountStillServesAndLeaksNothing) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  behind_each_proxy(raced_starts);
}

// As where the kernel refuses process descriptors.
TEST(RunProcessWithoutPidfd, AStartOfAModelServerRacedByAnotherAccountStillServesAndLeaksNothing) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  behind_each_proxy(raced_starts, pidfd_refused("ENOSYS"));
}

// A loaded model's server dies without a word from the proxy and another account binds its port at
// once, 20 times: the next chat is refused by the agent, and that account is sent neither the
// prompt nor the engine key. Once it has gone, the model serves again.
void deaths(const TempDir& dir) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("death " + std::to_string(i));
    std::string answer;
    ASSERT_TRUE(eventually(
        [&] {
          answer = chat();
          return served_by_the_engine(answer);
        },
        std::chrono::seconds(60)))
        << answer << slurp(vc::logs_dir(dir.path()) / "agent.log");
    const auto port = chat_port(dir.path());
    ASSERT_TRUE(port);
    const auto servers = running_servers(dir.path());
    ASSERT_FALSE(servers.empty());
    const fs::path log = dir.path() / ("squatter" + std::to_string(i) + ".log");
    Squatter squatter(*port, log, SquatterOptions{"127.0.0.1", true, true});
    ASSERT_TRUE(squatter.trying());
    for (pid_t p : servers) ::kill(p, SIGKILL);
    ASSERT_TRUE(squatter.listening());
    // Refused, or served by the engine's own server when the engine had moved the model to
    // another port meanwhile (it starts again on fresh ports after another account was seen).
    answer = chat();
    EXPECT_EQ(answer.find(kSquatterAnswer), std::string::npos) << answer;
    EXPECT_TRUE(!answer.starts_with("HTTP/1.1 200") || served_by_the_engine(answer)) << answer;
    expect_nothing_of_the_owners(squatter);
  }
}

TEST(RunProcess, AModelServersDeathLeavesAnotherAccountNothing) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  behind_each_proxy(deaths);
}

// As where the kernel refuses process descriptors: the model server's stat file, read by the
// request, finds it gone.
TEST(RunProcessWithoutPidfd, AModelServersDeathLeavesAnotherAccountNothing) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  behind_each_proxy(deaths, pidfd_refused("ENOSYS"));
}

// Where the kernel refuses process descriptors (pidfd_open fails with ENOSYS, as before Linux 5.3,
// or EPERM, as under some containers' seccomp profiles), the agent proves its model's server on the
// model's port by the server's stat file: a chat is answered by the engine's own server, and so
// are the chats after it, by that same server, started once.
TEST(RunProcessWithoutPidfd, ChatsAreAnsweredByTheModelsOwnServerStartedOnce) {
  for (const char* error : {"ENOSYS", "EPERM"}) {
    SCOPED_TRACE(error);
    TempDir dir;
    const pid_t pid = start_engine_agent(dir.path(), 0, "", pidfd_refused(error));
    ASSERT_GT(pid, 0) << slurp(vc::logs_dir(dir.path()) / "agent.log");
    Reaper reaper{pid};
    for (int i = 0; i < 5; ++i) {
      const std::string answer = chat();
      EXPECT_TRUE(served_by_the_engine(answer)) << answer << slurp(vc::logs_dir(dir.path()) / "agent.log");
    }
    const auto runs = fake_engine_runs(llm::model_server_program(dir.path()));
    EXPECT_EQ(std::count_if(runs.begin(), runs.end(),
                            [](const std::string& run) { return run.find(" --model ") != std::string::npos; }),
              1)
        << "the model's server was started again";
    EXPECT_EQ(fake_engine_pids(llm::swap_program(dir.path())).size(), 1u) << "the engine was not started again";
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
  }
}

// `tessaryn models serve chat --wait` while another account answers on the idle model's port: no
// engine key reaches it, the person is told another account holds the port, and the model is not
// said to be loaded.
void serve_and_wait_on_a_squatted_port(const TempDir& dir) {
  const std::uint16_t port = *chat_port(dir.path());
  Squatter squatter(port, dir.path() / "squatter.log", SquatterOptions{"127.0.0.1", true, true});
  ASSERT_TRUE(squatter.listening());

  vc::runtime::ChildCommand c;
  c.program = vurn_test::built::tessaryn();
  c.args = {"models", "serve", "chat", "--wait"};
  c.env = {{"TESSARYN_ROOT", dir.path().string()},
           {"HOME", (dir.path() / "home").string()},
           {"TESSARYN_API_BASE", "http://127.0.0.1:9"},
           {"NO_COLOR", "1"}};
  const fs::path out = dir.path() / "serve.out";
  c.stdout_target = *vc::runtime::Stdio::append_to(out);
  c.stderr_target = *vc::runtime::Stdio::append_to(out);
  auto cli = vc::runtime::spawn_child(c);
  ASSERT_TRUE(cli);
  auto status = cli->wait_blocking();
  ASSERT_TRUE(status);
  const std::string said = slurp(out);
  EXPECT_FALSE(status->success()) << said;
  EXPECT_NE(said.find("another account's program listens on port " + std::to_string(port)), std::string::npos)
      << said;
  EXPECT_EQ(said.find("is loaded and answering"), std::string::npos) << said;
  EXPECT_EQ(said.find("another program"), std::string::npos) << said;
  expect_nothing_of_the_owners(squatter);
}

TEST(RunProcess, ServeAndWaitOnASquattedPortSaysAnotherAccountAndSendsNoKey) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  behind_each_proxy([](const TempDir& dir) { serve_and_wait_on_a_squatted_port(dir); });
}

// A command of the program on the agent's root, as the person runs it: whether it succeeded, and
// what it said on both its outputs.
std::pair<bool, std::string> run_command(const fs::path& root, const std::vector<std::string>& args) {
  vc::runtime::ChildCommand c;
  c.program = vurn_test::built::tessaryn();
  c.args = args;
  c.env = {{"TESSARYN_ROOT", root.string()},
           {"HOME", (root / "home").string()},
           {"TESSARYN_API_BASE", "http://127.0.0.1:9"},
           {"NO_COLOR", "1"}};
  const fs::path out = root / "command.out";
  fs::remove(out);
  c.stdout_target = *vc::runtime::Stdio::append_to(out);
  c.stderr_target = *vc::runtime::Stdio::append_to(out);
  auto cli = vc::runtime::spawn_child(c);
  if (!cli) return {false, "not started"};
  auto status = cli->wait_blocking();
  return {status && status->success(), slurp(out)};
}

// `models serve chat --wait` refused while another account answers on the idle model's port, and
// `connect` refused with it; then that account goes (its port let go, or the agent moved the model
// off it while it stays): within an upkeep round `status` names neither the failure nor that
// account, and `connect opencode` points OpenCode at the agent.
TEST(RunProcess, AModelRefusedForAnotherAccountsPortIsNoLongerFailedOnceThatAccountHasGone) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "the model moved off the held port" : "the other account let the port go");
    TempDir dir;
    const pid_t pid = start_engine_agent(dir.path());
    ASSERT_GT(pid, 0) << slurp(vc::logs_dir(dir.path()) / "agent.log");
    Reaper reaper{pid};
    const std::uint16_t port = *chat_port(dir.path());
    std::optional<Squatter> squatter;
    squatter.emplace(port, dir.path() / "squatter.log", SquatterOptions{"127.0.0.1", true, true});
    ASSERT_TRUE(squatter->listening());
    const auto [served, serve_said] = run_command(dir.path(), {"models", "serve", "chat", "--wait"});
    EXPECT_FALSE(served) << serve_said;
    EXPECT_NE(serve_said.find("another account's program listens on port " + std::to_string(port)),
              std::string::npos)
        << serve_said;
    const auto [refused, refused_said] = run_command(dir.path(), {"connect", "opencode"});
    // Refused with it, unless the agent had moved the model already (its rounds saw the port held
    // twice while the commands ran, as on a loaded machine): its configuration then names another
    // port.
    if (chat_port(dir.path()) == port) {
      EXPECT_FALSE(refused) << refused_said;
      EXPECT_NE(refused_said.find("didn't load"), std::string::npos) << refused_said;
    }
    expect_nothing_of_the_owners(*squatter);
    if (moved) {
      // The agent moves the model once its rounds have seen the port held.
      ASSERT_TRUE(eventually([&] { return chat_port(dir.path()) != port; }, std::chrono::seconds(60)))
          << slurp(vc::logs_dir(dir.path()) / "agent.log");
    } else {
      squatter.reset();
    }
    // An upkeep round (every 5 s) on from here, and the status it publishes: the round itself is
    // counted on the controllable clock by the agent's own tests; without the mend it never comes.
    std::string status_said;
    EXPECT_TRUE(eventually(
        [&] {
          status_said = run_command(dir.path(), {"status"}).second;
          return status_said.find("model chat") != std::string::npos &&
                 status_said.find("failed") == std::string::npos &&
                 status_said.find("another account") == std::string::npos;
        },
        std::chrono::seconds(30)))
        << status_said;
    EXPECT_EQ(status_said.find("not running"), std::string::npos) << status_said;
    const auto [connected, connect_said] = run_command(dir.path(), {"connect", "opencode"});
    EXPECT_TRUE(connected) << connect_said;
    EXPECT_EQ(connect_said.find("didn't load"), std::string::npos) << connect_said;
    EXPECT_NE(connect_said.find("Connected OpenCode"), std::string::npos) << connect_said;
    if (squatter) expect_nothing_of_the_owners(*squatter);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
  }
}

}  // namespace
