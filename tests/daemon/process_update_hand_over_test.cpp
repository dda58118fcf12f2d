// `tessaryn update` as a process, to a program that doesn't serve on the listening sockets the
// running copy hands over (an older release published again) and to one that fails at its start:
// the older program serves both ports the apps are given, and another account that tries to take
// the four addresses of those ports all through the restart gets no request of the apps, whose
// files never name a port that account holds.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/facts/port_holder.hpp"
#include "core/foundation/root.hpp"
#include "tests/daemon/apps_machine.hpp"
#include "tests/support/built.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_brennix.hpp"
#include "tests/support/fake_store.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/squatter.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;
namespace rt = vurn_core::runtime;

// An older release, as the stand-in store serves it: the agent built here, which is told of no
// socket handed over and knows no way to say it takes them, as a program from before the
// hand-over (it still holds what it was handed, as such a program would).
std::string older_release() {
  return std::string(
             "#!/bin/sh\n"
             "case \"$1\" in\n"
             "--version) echo \"tessaryn 2.6.0\"; exit 0 ;;\n"
             "takes-listeners) echo \"error: unknown command\" >&2; exit 2 ;;\n"
             "esac\n"
             "unset TESSARYN_LISTEN_FDS\n"
             "exec ") +
         vurn_test::built::tessaryn() + " \"$@\"\n";
}

// A release that answers its trial run and fails at its start.
std::string failing_release() {
  return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo \"tessaryn 9.9.9\"; exit 0; fi\nexit 3\n";
}

// A release that says it takes the listeners handed over (the agent built here answers for it)
// and fails at its start all the same.
std::string taking_and_failing_release() {
  return std::string(
             "#!/bin/sh\n"
             "case \"$1\" in\n"
             "--version) echo \"tessaryn 9.9.9\"; exit 0 ;;\n"
             "run) exit 3 ;;\n"
             "esac\n"
             "exec ") +
         vurn_test::built::tessaryn() + " \"$@\"\n";
}

// The agent on a machine of its own with Claude and OpenCode connected, an update to `release`
// (`version`) waiting in the stand-in store.
struct Updating {
  rt::Runtime runtime{rt::RuntimeOptions{2, 0}};
  FakeBrennix brennix{runtime.executor()};
  FakeStore store{runtime};
  TempDir dir;
  AppsMachine m{dir.path()};
  pid_t pid = -1;

  Updating(const std::string& version, const std::string& program) {
    brennix.answer("GET", "/devices/agent/latest-version",
                   FakeBrennix::Reply{200, R"({"latest_version":")" + version + R"("})"});
    Release release;
    release.version = version;
    release.program = program;
    serve_release(store, release);
    m.env.insert(m.env.end(), {{"TESSARYN_API_BASE", brennix.base()},
                               {"TESSARYN_RELEASE_BASE", store.base()},
                               {"TESSARYN_VERSION_CHECK_URL", ""}});
    put(vurn_core::root_binary_path(m.root), slurp(vurn_test::built::tessaryn()));
    fs::permissions(vurn_core::root_binary_path(m.root), static_cast<fs::perms>(0755));
    pid = start_with_claude_connected(m);
    if (pid > 0 && m.run({"connect", "opencode"}).code != 0) ADD_FAILURE() << "OpenCode not connected";
  }
  ~Updating() { Reaper reaper{pid}; }
  Updating(const Updating&) = delete;
  Updating& operator=(const Updating&) = delete;
};

// Sends an app's request to 127.0.0.1:port without waiting for its answer.
void send_app_request(std::uint16_t port, const std::string& prompt) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string body =
        R"({"model":"chat","max_tokens":8,"messages":[{"role":"user","content":")" + prompt + R"("}]})";
    const std::string request =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  if (fd >= 0) ::close(fd);
}

// The apps as they go on through the restart: each sends its prompt to the port its file names,
// and each look first asks who holds the port, then reads the file: a file that names a port
// another account held before it was read is a file that names it while that account holds it.
class AppsGoingOn {
 public:
  explicit AppsGoingOn(const AppsMachine& m) : m_(m), thread_([this] { run(); }) {}
  ~AppsGoingOn() { stop(); }
  AppsGoingOn(const AppsGoingOn&) = delete;
  AppsGoingOn& operator=(const AppsGoingOn&) = delete;
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // What was seen, once stopped: the files that named a port another account held.
  const std::string& faults() const { return faults_; }
  // How many times the apps have looked.
  std::size_t passes() const { return passes_.load(); }

 private:
  void run() {
    while (!done_) {
      for (const auto& [file, port] : {std::pair{m_.opencode, m_.serve}, std::pair{m_.claude, m_.gateway}}) {
        const bool others = vurn_core::facts::loopback_port_holders(port).by_another_account();
        if (!AppsMachine::names(file, port)) continue;
        if (others && faults_.find(file.string()) == std::string::npos)
          faults_ += file.string() + " named " + std::to_string(port) + " while another account held it\n";
        send_app_request(port, kPrompt);
      }
      ++passes_;
      // Not a wait for anything: the apps' pace, which leaves the agent's restart some of the machine.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  const AppsMachine& m_;
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> passes_{0};
  std::string faults_;
  std::thread thread_;

 public:
  static constexpr const char* kPrompt = "THE OWNERS PROMPT";
};

// An update to an older program, which doesn't serve on listening sockets handed to it: it is
// handed none, so that it binds both ports itself and answers a chat on each, and the apps put
// back for the restart are connected to it again.
TEST(UpdateRestartProcess, AnOlderProgramUpdatedToServesBothPortsItBindsItself) {
  Updating u("2.6.0", older_release());
  ASSERT_GT(u.pid, 0);
  const AppsMachine& m = u.m;
  const std::string log = (vurn_core::logs_dir(m.root) / "agent.log").string();
  const auto asked = m.run({"update"});
  ASSERT_EQ(asked.code, 0) << asked.err;
  ASSERT_EQ(asked.out, "updated to 2.6.0; restarting\n");
  ASSERT_TRUE(eventually([&] { return starts_logged(m.root) > 1 && answers(m.root); }, std::chrono::seconds(60)))
      << slurp(log);
  const std::string request = R"({"model":"chat","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
  for (const auto& [port, path] :
       {std::pair{m.serve, "/v1/chat/completions"}, std::pair{m.gateway, "/v1/messages"}}) {
    std::string served;
    EXPECT_TRUE(eventually([&] { return (served = http_post(port, path, request)).starts_with("HTTP/1.1 200"); },
                           std::chrono::seconds(30)))
        << path << ": " << served << slurp(log);
  }
  EXPECT_NE(slurp(log).find("the new program doesn't take the listening sockets over"), std::string::npos);
  EXPECT_TRUE(eventually(
      [&] { return AppsMachine::names(m.claude, m.gateway) && AppsMachine::names(m.opencode, m.serve); },
      std::chrono::seconds(30)))
      << "connected again to the program that serves them: " << slurp(log);
  EXPECT_TRUE(::kill(u.pid, 0) == 0) << "the same process, the older program";
  ::kill(u.pid, SIGTERM);
  EXPECT_EQ(wait_exit(u.pid), 0);
}

// Another account tries to take both ports at both loopback addresses, from before `update` until
// well after the restart, while the apps go on sending their prompts to what their files name: to
// an older program, to one that fails at its start and to one that says it takes the listeners and
// fails at its start all the same (no copy of the agent is left then) it gets no request of the
// apps, and no app file names a port it holds.
TEST(UpdateRestartProcess, AnotherAccountGetsNoAppsRequestWhenTheNewProgramTakesNoListenersOrFails) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  struct Case {
    const char* name;
    const char* version;
    std::string program;
    bool agent_stays;
    const char* logged;  // why the apps were put back
  };
  const char* not_taken = "the new program doesn't take the listening sockets over";
  const std::vector<Case> cases = {
      {"older program", "2.6.0", older_release(), true, not_taken},
      {"program that fails at its start", "9.9.9", failing_release(), false, not_taken},
      {"program that takes the listeners and fails at its start", "9.9.9", taking_and_failing_release(), false,
       "the updated program isn't serving the apps' ports; the apps are put back before the ports are let go"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Updating u(c.version, c.program);
    ASSERT_GT(u.pid, 0);
    const AppsMachine& m = u.m;
    std::vector<std::unique_ptr<Squatter>> others;
    for (const std::uint16_t port : {m.serve, m.gateway}) {
      for (const char* host : {"127.0.0.1", "::1"}) {
        others.push_back(std::make_unique<Squatter>(
            port, u.dir.path() / ("other-" + std::string(host) + "-" + std::to_string(port) + ".log"),
            SquatterOptions{.address = host, .tries = 6000}));
        ASSERT_TRUE(others.back()->trying());
      }
    }
    AppsGoingOn apps(m);
    const auto asked = m.run({"update"});
    ASSERT_EQ(asked.code, 0) << asked.err;
    ASSERT_EQ(asked.out, "updated to " + std::string(c.version) + "; restarting\n");
    if (c.agent_stays) {
      EXPECT_TRUE(
          eventually([&] { return starts_logged(m.root) > 1 && answers(m.root); }, std::chrono::seconds(60)));
    } else {
      EXPECT_EQ(wait_exit(u.pid), 3) << "the failed copy's own end";
      u.pid = -1;
    }
    // With no copy left, the other account holds all four addresses; the apps look again after that.
    for (const auto& other : others) {
      if (!c.agent_stays) EXPECT_TRUE(other->listening());
    }
    const std::size_t seen = apps.passes();
    EXPECT_TRUE(eventually([&] { return apps.passes() >= seen + 3; }));
    apps.stop();
    EXPECT_TRUE(eventually([&] {
      return slurp(vurn_core::logs_dir(m.root) / "agent.log").find(c.logged) != std::string::npos;
    })) << slurp(vurn_core::logs_dir(m.root) / "agent.log");
    EXPECT_EQ(apps.faults(), "");
    for (const auto& other : others) EXPECT_FALSE(other->was_sent(AppsGoingOn::kPrompt)) << other->received();
    if (u.pid > 0) {
      ::kill(u.pid, SIGTERM);
      EXPECT_EQ(wait_exit(u.pid), 0);
      u.pid = -1;
    }
  }
}

}  // namespace
