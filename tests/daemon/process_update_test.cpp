// `tessaryn run` updated by `tessaryn update` while replies stream to the apps: the restart waits
// for them to end, on the serving port and through the Claude gateway, and what an app asks while
// it waits is answered by the new copy.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "core/engines/llm/engine.hpp"
#include "core/foundation/root.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/daemon/apps_machine.hpp"
#include "tests/support/built.hpp"
#include "tests/support/fake_brennix.hpp"
#include "tests/support/fake_engines.hpp"
#include "tests/support/fake_store.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;

// One request on a connection of its own to 127.0.0.1:port, sent at once; its answer read as it
// comes (20 s at most without a byte).
class Asked {
 public:
  Asked(std::uint16_t port, const std::string& path, const std::string& body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request =
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    sent_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~Asked() { ::close(fd_); }
  Asked(const Asked&) = delete;
  Asked& operator=(const Asked&) = delete;

  bool sent() const { return sent_; }
  // Reads until `text` has come: whether it did.
  bool read_until(const std::string& text) {
    while (got_.find(text) == std::string::npos) {
      if (!read_some()) return false;
    }
    return true;
  }
  // Reads until the agent closes the connection: everything that came.
  const std::string& whole() {
    while (read_some()) {
    }
    return got_;
  }

 private:
  bool read_some() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) got_.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  }
  int fd_ = -1;
  bool sent_ = false;
  std::string got_;
};

// The apps' two ports, each with what a streamed reply there ends with.
struct AppPort {
  const char* name;
  std::uint16_t port;
  const char* path;
  const char* stream_end;
};

// Streams begun on both ports before `tessaryn update` (the engine holds each after its first event
// until the test lets it go on) end whole across the restart, which waits for them and says so; the
// requests made while it waits get the new copy's answers, completions rather than errors.
TEST(RunProcess, AnUpdatesRestartLetsTheRepliesInFlightEndAndTheNewCopyAnswersWhatCameMeanwhile) {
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
  const pid_t pid = start_with_claude_connected(m, "gate_stream");
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  const std::string log = (vc::logs_dir(m.root) / "agent.log").string();
  const std::vector<AppPort> ports = {{"the serving port", m.serve, "/v1/chat/completions", "data: [DONE]"},
                                      {"the Claude gateway", m.gateway, "/v1/messages", "message_stop"}};
  const std::string ask = R"({"model":"chat","max_tokens":8,"messages":[{"role":"user","content":"hi"}])";
  std::vector<std::unique_ptr<Asked>> streams;
  for (const AppPort& p : ports) {
    streams.push_back(std::make_unique<Asked>(p.port, p.path, ask + R"(,"stream":true})"));
    ASSERT_TRUE(streams.back()->read_until("data: ")) << p.name << ": " << streams.back()->whole();
  }
  const std::size_t started = starts_logged(m.root);

  const auto asked = m.run({"update"});
  ASSERT_EQ(asked.code, 0) << asked.err;
  ASSERT_EQ(asked.out, "updated to 2.6.0; restarting\n");
  EXPECT_TRUE(eventually(
      [&] {
        return slurp(log).find("waiting for the replies in flight to end before restarting") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << slurp(log);
  std::vector<std::unique_ptr<Asked>> meanwhile;
  for (const AppPort& p : ports) {
    meanwhile.push_back(std::make_unique<Asked>(p.port, p.path, ask + "}"));
    ASSERT_TRUE(meanwhile.back()->sent()) << p.name << ": the port takes connections while the restart waits";
  }
  open_stream_gate(vc::engines::llm::model_server_program(m.root));

  for (std::size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(ports[i].name);
    const std::string& streamed = streams[i]->whole();
    EXPECT_TRUE(streamed.starts_with("HTTP/1.1 200")) << streamed;
    EXPECT_NE(streamed.find(ports[i].stream_end), std::string::npos) << "ended whole: " << streamed;
    EXPECT_TRUE(streamed.ends_with("\r\n0\r\n\r\n")) << "its last chunk: " << streamed;
    const std::string& answered = meanwhile[i]->whole();
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 200")) << answered << slurp(log);
    EXPECT_NE(answered.find("Hello from the fake"), std::string::npos) << answered;
  }
  EXPECT_EQ(starts_logged(m.root), started + 1) << slurp(log);
  EXPECT_NE(slurp(log).find("the replies in flight ended; restarting"), std::string::npos);
  EXPECT_TRUE(::kill(pid, 0) == 0) << "the same process, the new program";
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  reaper.pid = -1;
}

}  // namespace
