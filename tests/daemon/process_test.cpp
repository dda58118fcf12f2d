// `tessaryn run` as a process: it starts on a temporary root, answers on its control socket,
// ends with exit code 0 on SIGTERM after its ordered shutdown, and a killed run leaves the running
// marker for the next start to find.

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent_harness.hpp"
#include "support/port_hold.hpp"
#include "vurn_core/daemon/ipc/server.hpp"
#include "vurn_core/root.hpp"
#include "vurn_core/version.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;

// A plain HTTP GET to 127.0.0.1:port: the whole answer, or empty when nothing answered.
std::string http_get(std::uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::write(fd, req.data(), req.size());
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::uint16_t g_port = 0;

// Ends an agent a failed test left running.
struct Reaper {
  pid_t pid = -1;
  ~Reaper() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

pid_t start_agent(const fs::path& root) {
  g_port = free_port();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TESSARYN_SERVE_PORT", std::to_string(g_port).c_str(), 1);
    ::setenv("TESSARYN_ROOT", root.c_str(), 1);
    ::setenv("TESSARYN_API_BASE", "http://127.0.0.1:9", 1);
    ::setenv("TESSARYN_ARTIFACT_BASE", "http://127.0.0.1:9", 1);
    ::execl(VURN_TESSARYN_BINARY, VURN_TESSARYN_BINARY, "run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

bool answers(const fs::path& root) {
  rt::Runtime r{rt::RuntimeOptions{1, 0}};
  auto reply = rt::block_on(r, vc::daemon::ipc::call_control_socket(root, vc::daemon::ipc::Request{}));
  return reply && std::holds_alternative<vc::daemon::status::StatusSnapshot>(reply->value);
}

int wait_exit(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 10000; ++i) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST(RunProcess, StartsServesHealthzAndStopsInOrderOnSigterm) {
  TempDir dir;
  const pid_t pid = start_agent(dir.path());
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  ASSERT_TRUE(soon([&] { return http_get(g_port, "/healthz").starts_with("HTTP/1.1 200"); }));
  EXPECT_TRUE(answers(dir.path()));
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

TEST(RunProcess, AKilledRunLeavesItsMarkerAndTheNextRunStarts) {
  TempDir dir;
  pid_t pid = start_agent(dir.path());
  ASSERT_TRUE(soon([&] { return answers(dir.path()); }));
  ::kill(pid, SIGKILL);
  EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
  EXPECT_TRUE(fs::exists(vc::state_dir(dir.path()) / "running")) << "a crash leaves the marker";
  pid = start_agent(dir.path());
  ASSERT_TRUE(soon([&] { return answers(dir.path()); })) << "the stale socket and marker do not stop it";
  ::kill(pid, SIGINT);
  EXPECT_EQ(wait_exit(pid), 0);
}

TEST(RunProcess, TheCrashTestHookEndsRunWithDaemonFailed) {
  TempDir dir;
  put(vc::state_dir(dir.path()) / "test-crash", std::string(vc::agent_version()) + "\n");
  const pid_t pid = start_agent(dir.path());
  EXPECT_EQ(wait_exit(pid), 1);
  const auto log = slurp(vc::logs_dir(dir.path()) / "agent.log");
  EXPECT_NE(log.find("ERROR tessaryn::ui: daemon failed error=\"test-crash marker\""), std::string::npos) << log;
}

}  // namespace
