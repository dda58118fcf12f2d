// `tessaryn run` updated by `tessaryn update` while replies stream to the apps: the restart waits
// for them to end, on the serving port and through the Claude gateway, and what an app asks while
// it waits is answered by the new copy.

#include <gtest/gtest.h>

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
#include "tests/support/held_connection.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;

// One request for a connection of its own to 127.0.0.1, sent whole at once.
std::string request_on_own_connection(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Everything that came until the agent closed the connection (20 s at most without a byte).
const std::string& whole(HeldConnection& c) {
  c.read_to_end();
  return c.got;
}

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
  std::vector<std::unique_ptr<HeldConnection>> streams;
  for (const AppPort& p : ports) {
    streams.push_back(std::make_unique<HeldConnection>(p.port, 20));
    ASSERT_TRUE(streams.back()->send(request_on_own_connection(p.path, ask + R"(,"stream":true})"))) << p.name;
    ASSERT_TRUE(streams.back()->read_until("data: ")) << p.name << ": " << whole(*streams.back());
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
  std::vector<std::unique_ptr<HeldConnection>> meanwhile;
  for (const AppPort& p : ports) {
    meanwhile.push_back(std::make_unique<HeldConnection>(p.port, 20));
    ASSERT_TRUE(meanwhile.back()->send(request_on_own_connection(p.path, ask + "}")))
        << p.name << ": the port takes connections while the restart waits";
  }
  open_stream_gate(vc::engines::llm::model_server_program(m.root));

  for (std::size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(ports[i].name);
    const std::string& streamed = whole(*streams[i]);
    EXPECT_TRUE(streamed.starts_with("HTTP/1.1 200")) << streamed;
    EXPECT_NE(streamed.find(ports[i].stream_end), std::string::npos) << "ended whole: " << streamed;
    EXPECT_TRUE(streamed.ends_with("\r\n0\r\n\r\n")) << "its last chunk: " << streamed;
    const std::string& answered = whole(*meanwhile[i]);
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
