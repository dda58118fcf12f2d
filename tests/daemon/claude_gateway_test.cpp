// The Claude gateway switch on the manual clock: one start while a Claude app is connected, one
// stop when the last one goes, and a gateway whose port is taken tried again once a minute. The
// gateway lists the coding-app records newest on their watch; started through the agent's seam
// with a filled list, it carries a Claude app's requests through the serving proxy to the engine.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "tests/serve/fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/daemon/claude_gateway.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/watch.hpp"

namespace {

namespace cg = vurn_core::daemon::claude_gateway;
namespace rt = vurn_core::runtime;
namespace vlog = vurn_core::log;
using namespace std::chrono_literals;
using vurn_test::eventually;

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The reply to GET /v1/models from the gateway at `port`, read until it closes (5 s at most).
std::string list_models(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

TEST(ClaudeGatewaySwitch, StartsStopsAndHoldsOffAfterAFailedStart) {
  rt::Runtime runtime{rt::RuntimeOptions{1, 0}};
  rt::ManualClock clock;
  std::optional<vurn_test::PortHold> taken(std::in_place);
  const auto port = taken->port();
  vurn_core::facts::Settings settings;
  settings.claude_gateway_port = port;
  auto [apps_tx, apps_rx] = rt::watch<cg::AppRecordsPtr>(std::make_shared<const cg::AppRecords>());
  auto real = cg::gateway_starter(runtime.executor(), apps_rx, clock, settings,
                                  vurn_core::serve::new_request_body_budget(settings.max_request_bytes));
  std::size_t attempts = 0;
  const cg::StartGateway start = [&] {
    ++attempts;
    return real();
  };
  cg::GatewayPtr running;
  std::optional<rt::Instant> not_before;
  vlog::Capture cap;
  auto lines = [&](const char* message) {
    return cap.count(vlog::Level::Info, message) + cap.count(vlog::Level::Warn, message);
  };

  // Port taken: one failure, then nothing for 60 s, then one attempt a minute.
  struct Step {
    rt::Duration after;
    std::size_t attempts;
  };
  for (const auto& step : {Step{0s, 1}, Step{1s, 1}, Step{58s, 1}, Step{1s, 2}, Step{59s, 2}, Step{1s, 3}}) {
    clock.advance(step.after);
    cg::switch_claude_gateway(running, not_before, true, clock.now(), start);
    EXPECT_EQ(attempts, step.attempts) << "at " << (clock.now() - rt::Instant{}).count();
  }
  EXPECT_EQ(lines("Claude gateway not started"), 3u);
  EXPECT_FALSE(running);

  // The port is free again: started at the next attempt, and only once.
  taken.reset();
  cg::switch_claude_gateway(running, not_before, true, clock.now(), start);
  EXPECT_EQ(attempts, 3u) << "still held off";
  clock.advance(60s);
  cg::switch_claude_gateway(running, not_before, true, clock.now(), start);
  cg::switch_claude_gateway(running, not_before, true, clock.now(), start);
  EXPECT_EQ(attempts, 4u);
  ASSERT_TRUE(running);
  EXPECT_EQ(lines("Claude gateway started: a Claude app is connected"), 1u);
  EXPECT_TRUE(accepts(port));
  EXPECT_EQ(list_models(port).find("qwen via Tessaryn"), std::string::npos);
  vurn_core::connect::OfferedModel qwen;
  qwen.name = "qwen";
  apps_tx.send_replace(std::make_shared<const cg::AppRecords>(cg::AppRecords{qwen}));
  EXPECT_NE(list_models(port).find("qwen via Tessaryn"), std::string::npos) << list_models(port);

  // The last Claude app goes: one stop, and the port no longer accepts.
  cg::switch_claude_gateway(running, not_before, false, clock.now(), start);
  cg::switch_claude_gateway(running, not_before, false, clock.now(), start);
  EXPECT_FALSE(running);
  EXPECT_EQ(lines("Claude gateway stopped: no Claude app is connected"), 1u);
  EXPECT_TRUE(eventually([&] { return !accepts(port); }));
  const auto logged = cap.records().size();
  cg::switch_claude_gateway(running, not_before, false, clock.now(), start);
  EXPECT_EQ(cap.records().size(), logged) << "no app and no gateway: nothing logged";
}

// The Claude gateway as the agent starts it (its starter over the coding-app records' watch),
// with one served model on the list, in front of a serving proxy whose route is this computer's
// engine: a Claude app's create, stream, tool and count requests reach the engine under the
// served name, in the app's dialect, without the app's key.
class GatewayThroughTheSeam : public serve_test::ServeTest {
 protected:
  GatewayThroughTheSeam() {
    auto state = std::make_shared<vurn_core::serve::ServingState>();
    state->models = {{"qwen3", "Qwen 3", 40960}};
    proxy.ctx->admission.serving_state.store(state);
  }

  serve_test::Got claude(const std::string& path, const std::string& body) {
    serve_test::Send s;
    s.path = path;
    s.body = body;
    s.headers = {{"Content-Type", "application/json"},
                 {"x-api-key", "sk-ant-app-key"},
                 {"anthropic-version", "2023-06-01"},
                 {"User-Agent", "claude-cli/2.1"}};
    return run(fetch(client, "http://127.0.0.1:" + std::to_string(gateway_port), s));
  }

  // The gateway as the agent starts it, listing qwen3 and reaching the proxy through the proxy's
  // own listener, never by the serving port's number: nothing listens there.
  void start_gateway(vurn_core::facts::Settings settings = {}) {
    settings.claude_gateway_port = gateway_port;
    settings.serve_port = serving_port.port();
    vurn_core::connect::OfferedModel qwen;
    qwen.name = "qwen3";
    qwen.display_name = "Qwen 3";
    qwen.context = 40960;
    qwen.tools = true;
    apps.first.send_replace(std::make_shared<const cg::AppRecords>(cg::AppRecords{qwen}));
    cg::switch_claude_gateway(
        running, not_before, true, clock.now(),
        cg::gateway_starter(rt.executor(), apps.second, clock, settings, proxy.ctx->admission.request_body_budget,
                            nullptr, [ctx = proxy.ctx] { return ctx->listener.own_port.load(); }));
    ASSERT_TRUE(running);
  }

  // Named in the settings before the gateway starts.
  std::uint16_t gateway_port = vurn_test::free_port_run(1);
  const vurn_test::ClosedPort serving_port;
  std::pair<rt::WatchSender<cg::AppRecordsPtr>, rt::WatchReceiver<cg::AppRecordsPtr>> apps =
      rt::watch<cg::AppRecordsPtr>(std::make_shared<const cg::AppRecords>());
  cg::GatewayPtr running;
  std::optional<rt::Instant> not_before;
};

TEST_F(GatewayThroughTheSeam, AClaudeAppsRequestsReachTheEngine) {
  route(std::string(R"("default":)") + kDevice);
  start_gateway();
  ASSERT_TRUE(running);

  EXPECT_NE(list_models(gateway_port).find("Qwen 3 via Tessaryn"), std::string::npos) << list_models(gateway_port);

  const std::string message = R"({"id":"msg_1","type":"message","role":"assistant","model":"qwen3",)"
                              R"("content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn"})";
  const std::string events = "event: message_start\ndata: {\"type\":\"message_start\"}\n\n"
                             "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  vurn_test::FakeReply stream;
  stream.streamed = true;
  stream.content_type = "text/event-stream";
  stream.chunks = {events};
  const std::string tool_use = R"({"id":"msg_2","type":"message","role":"assistant","model":"qwen3",)"
                               R"("content":[{"type":"tool_use","id":"t1","name":"read","input":{"p":1}}],)"
                               R"("stop_reason":"tool_use"})";
  engine.script({vurn_test::FakeReply{.chunks = {message}}, stream, vurn_test::FakeReply{.chunks = {tool_use}},
                 vurn_test::FakeReply{.chunks = {R"({"input_tokens":9})"}}});

  const std::string tools = R"("tools":[{"name":"read","description":"reads","input_schema":{"type":"object"}}])";
  struct Case {
    const char* name;
    std::string path;
    std::string sent;
    std::string forwarded;
    std::string answer;
  };
  const Case cases[] = {
      {"create", "/v1/messages",
       R"({"model":"claude-sonnet-5","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"qwen3","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})", message},
      {"stream", "/v1/messages",
       R"({"model":"claude-sonnet-5","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"qwen3","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})", events},
      {"tools", "/v1/messages",
       R"({"model":"claude-opus-5","max_tokens":64,)" + tools + R"(,"messages":[{"role":"user","content":"read"}]})",
       R"({"model":"qwen3","max_tokens":64,)" + tools + R"(,"messages":[{"role":"user","content":"read"}]})", tool_use},
      {"count_tokens", "/v1/messages/count_tokens",
       R"({"model":"claude-sonnet-5","messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"qwen3","messages":[{"role":"user","content":"hi"}]})", R"({"input_tokens":9})"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const serve_test::Got g = claude(c.path, c.sent);
    ASSERT_EQ(g.status, 200) << g.body;
    EXPECT_EQ(g.body, c.answer);
    ASSERT_EQ(engine.request_count(), ++n);
    const auto seen = engine.requests().back();
    EXPECT_EQ(seen.target, c.path);
    EXPECT_EQ(seen.body, c.forwarded);
    EXPECT_FALSE(seen.headers.get("x-api-key"));
    EXPECT_EQ(seen.headers.get("Authorization"), std::optional<std::string_view>("Bearer engine-key-1"));
  }
  EXPECT_EQ(cloud.request_count(), 0u);
}

// A body that can never be taken is refused as too large through the gateway, as the serving
// proxy refuses it reached directly, whether its length is declared or it comes chunked: one over
// the request limit (the gateway refuses it itself), and one within the limit whose JSON value
// would take more than the whole body budget (256 MiB: 6 Mi empty arrays in 18 MiB of text), which
// the proxy refuses while the gateway holds the body's share of the same budget. Bodies that fit
// go through either way, before and after.
TEST_F(GatewayThroughTheSeam, ABodyThatCanNeverFitIsTooLargeNotBusy) {
  route(std::string(R"("default":)") + kDevice);
  constexpr std::uint64_t kLimit = 20u << 20;
  proxy.ctx->settings.max_request_bytes = kLimit;
  vurn_core::facts::Settings settings;
  settings.max_request_bytes = kLimit;
  start_gateway(settings);
  const std::string message = R"({"id":"msg_1","type":"message","role":"assistant","model":"qwen3",)"
                              R"("content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn"})";
  engine.script({vurn_test::FakeReply{.chunks = {message}}});

  const std::string request =
      R"({"model":"claude-sonnet-5","max_tokens":8,"messages":[{"role":"user","content":"hi"}])";
  std::string over = request + R"(,"pad":")";
  over += std::string(kLimit + 1 - over.size() - 2, 'x') + "\"}";
  std::string wide = request + R"(,"extra":[[])";
  wide.reserve(wide.size() + 3 * (6u << 20) + 4);
  for (std::size_t i = 1; i < (6u << 20); ++i) wide += ",[]";
  wide += "]}";
  ASSERT_EQ(over.size(), kLimit + 1);
  ASSERT_LT(wide.size(), kLimit);
  const std::string too_large =
      R"x({"type":"error","error":{"type":"request_too_large","message":"the request is larger than Tessaryn Vurn takes (20 MiB)"}})x";

  struct Case {
    const char* name;
    const std::string& body;
    int status;
    const std::string& answer;
  };
  const std::string fits = request + "}";
  const Case cases[] = {{"fits", fits, 200, message},
                        {"over the limit", over, 413, too_large},
                        {"a value larger than the budget", wide, 413, too_large},
                        {"fits after them", fits, 200, message}};
  for (const bool chunked : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (chunked ? ", chunked" : ", with its length"));
      serve_test::Send s;
      s.path = "/v1/messages";
      s.body = c.body;
      s.headers = {{"Content-Type", "application/json"}, {"anthropic-version", "2023-06-01"}};
      s.chunked = chunked;
      const serve_test::Got g = run(fetch(client, "http://127.0.0.1:" + std::to_string(gateway_port), s), 60s);
      EXPECT_EQ(g.status, c.status) << g.body << g.error.value_or("");
      EXPECT_EQ(g.body, c.answer);
      EXPECT_EQ(g.header("content-type"), std::optional<std::string_view>("application/json"));
    }
  }
  EXPECT_EQ(engine.request_count(), 4u) << "only the bodies that fit reach the engine";
}

}  // namespace
