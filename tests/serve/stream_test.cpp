// Replies on their way to the client, and the guards of one attempt, on the controllable clock:
// streamed chunks pass while the destination still writes, a client that goes away drops the
// destination, Anthropic streams get a ping after 20 s of silence, and a cloud attempt with a
// usable backup gives up after 30 s without a reply head or when a probe 3 s after the send finds
// the provider gone. The request's analytics say how its reply ended.

#include "tests/serve/fixture.hpp"

#include <condition_variable>
#include <poll.h>
#include <unistd.h>
#include <thread>

#include "tests/support/port_hold.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/foundation/log.hpp"
#include "core/routing/describe.hpp"
#include "core/serve/attempts.hpp"

namespace serve_test {
namespace {

using vurn_test::chat_stream_reply;
using vurn_test::FakeReply;


class Streaming : public ServeTest {
 protected:
  Streaming() {
    auto state = std::make_shared<serve::ServingState>();
    state->models = {{"m1", "Model One", std::nullopt}};
    proxy.ctx->admission.serving_state.store(state);
  }
  static Send chat(bool stream, std::string path = "/v1/chat/completions") {
    Send s;
    s.path = std::move(path);
    s.body = std::string(R"({"model":"m1","stream":)") + (stream ? "true" : "false") + "}";
    return s;
  }
};

TEST_F(Streaming, ChunksArriveWhileTheDestinationStillWrites) {
  route(std::string(R"("default":)") + kDevice);
  FakeReply r = chat_stream_reply(3, "one");
  r.hold_chunks = true;
  engine.script({r});
  Stream s = run(open_stream(client, proxy.url(), chat(true)));
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.content_type, "text/event-stream");
  EXPECT_NE(s.first.find("\"one\""), std::string::npos);
  EXPECT_EQ(s.first.find("[DONE]"), std::string::npos);
  engine.release();
  EXPECT_NE(run(next_bytes(s.response)).find("\"one\""), std::string::npos);
  engine.release();
  engine.release();
  const std::string tail = run(rest(s.response));
  EXPECT_NE(tail.find("data: [DONE]"), std::string::npos);
}

TEST_F(Streaming, AClientThatGoesAwayDropsTheDestination) {
  proxy.ctx->metering.stats = true;  // replies are logged as they end
  vurn_core::log::Capture cap;
  route(std::string(R"("default":)") + kDevice);
  FakeReply r = chat_stream_reply(50);
  r.hold_chunks = true;
  engine.script({r});
  {
    Stream s = run(open_stream(client, proxy.url(), chat(true)));
    ASSERT_EQ(s.status, 200);
  }  // the client closes its connection here
  // The proxy notices while the destination is silent and drops its reply.
  EXPECT_TRUE(eventually([&] { return engine.abandoned_streams() == 1; }));
  EXPECT_EQ(engine.request_count(), 1u);
  EXPECT_TRUE(eventually([&] { return cap.count(vurn_core::log::Level::Info, "reply abandoned by the app") == 1; }));
  EXPECT_EQ(cap.count(vurn_core::log::Level::Info, "reply cut off: the agent is shutting down"), 0u);
}

// A destination on a raw socket that sends a whole reply with its Content-Length in two writes,
// the second once the test lets it.
class TrickledReply {
 public:
  TrickledReply(std::string first, std::string second) : first_(std::move(first)), second_(std::move(second)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~TrickledReply() {
    release();
    thread_.join();
  }
  std::uint16_t port() const { return hold_.port(); }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool first_sent() const { return first_sent_.load(); }

 private:
  void serve() {
    pollfd listening{hold_.fd(), POLLIN, 0};
    if (::poll(&listening, 1, 10000) <= 0) return;
    const int fd = ::accept(hold_.fd(), nullptr, nullptr);
    if (fd < 0) return;
    std::string in;
    char buf[4096];
    // The head and a body of its Content-Length.
    for (;;) {
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto cl = in.find("Content-Length: ");
        const std::size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
        if (in.size() >= end + 4 + len) break;
      }
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(first_.size() + second_.size()) + "\r\nConnection: close\r\n\r\n";
    const std::string start = head + first_;
    (void)::write(fd, start.data(), start.size());
    first_sent_ = true;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return released_; });
    }
    (void)::write(fd, second_.data(), second_.size());
    ::close(fd);
  }
  std::string first_, second_;
  vurn_test::PortHold hold_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<bool> first_sent_{false};
};

// A whole reply is gathered before it goes to the client; its first byte still counts when it
// came from the destination.
TEST_F(Streaming, AWholeReplyIsTimedFromItsFirstByte) {
  proxy.ctx->metering.stats = true;
  TrickledReply destination(R"({"id":"c1","object":)", R"("chat.completion","choices":[]})");
  keys.llm_port = destination.port();
  route(std::string(R"("default":)") + kDevice);
  vurn_core::log::Capture cap;
  auto f = asio::co_spawn(rt.executor(), fetch(client, proxy.url(), chat(false)), asio::use_future);
  ASSERT_TRUE(eventually([&] { return destination.first_sent(); }));
  std::this_thread::sleep_for(300ms);  // the proxy takes the first bytes in
  clock.advance(1500ms);
  destination.release();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  const Got g = f.get();
  EXPECT_EQ(g.body, R"({"id":"c1","object":"chat.completion","choices":[]})");
  ASSERT_TRUE(eventually([&] { return cap.count(vurn_core::log::Level::Info, "reply finished") == 1; }));
  const auto finished = cap.at(vurn_core::log::Level::Info, "reply finished")[0];
  EXPECT_EQ(*finished.field("first_chunk_ms"), "0");
  EXPECT_EQ(*finished.field("total_ms"), "1500");
}

// Replies one after another over the engine's kept connection, whole and streamed, long and short,
// reach the client each with its own bytes only: the storage one reply leaves takes the next.
TEST_F(Streaming, RepliesInTurnCarryOnlyTheirOwnBytes) {
  route(std::string(R"("default":)") + kDevice);
  auto whole = [](std::size_t n, char c) {
    FakeReply r;
    r.chunks = {R"({"id":"c1","object":"chat.completion","choices":[],"pad":")" + std::string(n, c) + "\"}"};
    return r;
  };
  const std::vector<FakeReply> replies = {
      whole(9000, 'a'), chat_stream_reply(300, "long"), whole(10, 'b'), chat_stream_reply(2, "x"),
      whole(5000, 'c'), chat_stream_reply(120, "mid"),  whole(20, 'd')};
  engine.script(replies);
  for (const FakeReply& r : replies) {
    std::string expected;
    for (const auto& c : r.chunks) expected += c;
    SCOPED_TRACE(expected.substr(0, 60));
    const Got g = send(chat(r.streamed));
    ASSERT_EQ(g.status, 200);
    EXPECT_EQ(g.body, expected);
  }
}

TEST_F(Streaming, AStreamCutShortReachesTheClientAsABreak) {
  route(std::string(R"("default":)") + kDevice);
  FakeReply r = chat_stream_reply(2);
  r.chunks.pop_back();  // no [DONE]
  r.cut = true;
  engine.script({r});
  Got g = send(chat(true));
  EXPECT_TRUE(g.error.has_value());
}

// The request's analytics say how its reply ended, as the client got it: an event stream only
// after its end marker is a success, whether it was cut off or ended cleanly without one; a whole
// reply is one when it ends. A reply whose head says "text/event-stream" with a parameter is a
// stream all the same.
TEST_F(Streaming, TheRequestsAnalyticsSayHowItsReplyEnded) {
  namespace analytics = vurn_core::telemetry::analytics;
  auto buffer = std::make_shared<analytics::AnalyticsBuffer>();
  analytics::set_request_analytics(*buffer, true, 1);
  proxy.ctx->metering.analytics = buffer;
  route(std::string(R"("default":)") + kDevice);
  FakeReply marked = chat_stream_reply(2);
  marked.content_type = "text/event-stream; charset=utf-8";
  FakeReply unmarked = chat_stream_reply(2);
  unmarked.chunks.pop_back();  // no [DONE]
  FakeReply cut = unmarked;
  cut.cut = true;
  unmarked.content_type = "text/event-stream; charset=utf-8";
  struct Case {
    const char* name;
    FakeReply reply;
    const char* outcome;
  };
  const Case cases[] = {
      {"a stream to its end marker", marked, R"("outcome":"succeeded")"},
      {"a stream that ends without its end marker", unmarked, R"("failure_category":"response_interrupted")"},
      {"a stream cut off", cut, R"("failure_category":"response_interrupted")"},
      {"a whole reply", FakeReply{}, R"("outcome":"succeeded")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)buffer->take();
    engine.script({c.reply});
    (void)send(chat(c.reply.streamed));
    std::string finished;
    ASSERT_TRUE(eventually([&] {
      for (const auto& e : buffer->take()) {
        if (e.event == "inference_request_finished") finished = vurn_core::json::write_compact(e.properties);
      }
      return !finished.empty();
    }));
    EXPECT_NE(finished.find(c.outcome), std::string::npos) << finished;
  }
}

TEST_F(Streaming, StreamedToolCallsGetTheirIndex) {
  route(std::string(R"("default":)") + kDevice);
  FakeReply r;
  r.streamed = true;
  r.content_type = "text/event-stream";
  // Two calls without "index", the first line split across two writes.
  r.chunks = {R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"id":"a","function":{}},)",
              R"({"id":"b","function":{}}]}}]})" "\n\n",
              R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"function":{"arguments":"x"}}]}}]})" "\n\n",
              "data: [DONE]\n\n"};
  engine.script({r});
  Got g = send(chat(true));
  EXPECT_EQ(g.body,
            R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"id":"a","function":{},"index":0},{"id":"b","function":{},"index":1}]}}]})"
            "\n\n"
            R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"function":{"arguments":"x"},"index":1}]}}]})"
            "\n\ndata: [DONE]\n\n");
}

TEST_F(Streaming, AnthropicStreamsGetAPingAfterTwentySilentSeconds) {
  route(std::string(R"("default":)") + kDevice);
  const std::string start = "event: message_start\ndata: {\"type\":\"message_start\"}\n\n";
  FakeReply r;
  r.streamed = true;
  r.content_type = "text/event-stream";
  r.hold_chunks = true;
  r.chunks = {start, "event: error\ndata: {\"error\":{\"message\":\"overloaded now\",\"code\":529}}\n\n"};
  // The second stream stops in the middle of an event.
  FakeReply half = r;
  half.chunks = {start + "event: content_block_delta\ndata: {", "\"type\":\"content_block_delta\"}\n\n"};
  engine.script({r, half});

  Stream s = run(open_stream(client, proxy.url(), chat(true, "/v1/messages")));
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.first, start);
  clock.advance(19s);
  clock.advance(1s);
  EXPECT_EQ(run(next_bytes(s.response)), "event: ping\ndata: {\"type\": \"ping\"}\n\n");
  clock.advance(20s);
  EXPECT_EQ(run(next_bytes(s.response)), "event: ping\ndata: {\"type\": \"ping\"}\n\n");
  // Error events reach the client in the Anthropic form.
  engine.release();
  EXPECT_EQ(run(rest(s.response)),
            "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"overloaded now\"}}\n\n");

  Stream h = run(open_stream(client, proxy.url(), chat(true, "/v1/messages")));
  EXPECT_EQ(h.first, start);
  clock.advance(25s);
  engine.release();
  EXPECT_EQ(run(rest(h.response)), "event: content_block_delta\ndata: {\"type\":\"content_block_delta\"}\n\n");
}

// The outcome line counts what the client was given, whatever the reply's stages did to the
// destination's bytes: re-cut lines, tool calls given their index, pings, a whole reply gathered.
TEST_F(Streaming, TheOutcomeLineCountsTheBytesTheClientWasGiven) {
  proxy.ctx->metering.stats = true;
  route(std::string(R"("default":)") + kDevice);
  struct Case {
    std::string name;
    std::string path;
    FakeReply reply;
    bool ping = false;  // the destination falls silent for 20 s after its first chunk
  };
  FakeReply stream;
  stream.streamed = true;
  stream.content_type = "text/event-stream";
  FakeReply cut_lines = stream;
  cut_lines.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {\"cho",
                      "ices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n", "data: [DONE]\n\n"};
  FakeReply tool_calls = stream;
  tool_calls.chunks = {R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"id":"a","function":{}}]}}]})"
                       "\n\n",
                       "data: [DONE]\n\n"};
  FakeReply anthropic = stream;
  anthropic.hold_chunks = true;
  anthropic.chunks = {"event: message_start\ndata: {\"type\":\"message_start\"}\n\n",
                      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"};
  FakeReply unsized;
  unsized.streamed = true;
  unsized.chunks = {R"({"id":"c1","object":)", R"("chat.completion","choices":[]})"};
  const std::vector<Case> cases = {
      {"chat lines cut across chunks", "/v1/chat/completions", cut_lines},
      {"a tool call given its index", "/v1/chat/completions", tool_calls},
      {"an Anthropic stream with a ping", "/v1/messages", anthropic, true},
      {"a whole reply of a declared length", "/v1/chat/completions", FakeReply{}},
      {"a whole reply without a length", "/v1/chat/completions", unsized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vurn_core::log::Capture cap;
    engine.script({c.reply});
    Stream s = run(open_stream(client, proxy.url(), chat(c.reply.streamed, c.path)));
    ASSERT_EQ(s.status, 200);
    std::string body = s.first;
    if (c.ping) {
      clock.advance(20s);
      const std::string ping = run(next_bytes(s.response));
      EXPECT_EQ(ping, "event: ping\ndata: {\"type\": \"ping\"}\n\n");
      body += ping;
    }
    if (c.reply.hold_chunks) {
      for (std::size_t i = 1; i < c.reply.chunks.size(); ++i) engine.release();
    }
    body += run(rest(s.response));
    ASSERT_TRUE(eventually([&] { return cap.count(vurn_core::log::Level::Info, "reply finished") == 1; }));
    const auto finished = cap.at(vurn_core::log::Level::Info, "reply finished")[0];
    EXPECT_EQ(*finished.field("bytes"), std::to_string(body.size())) << body;
  }
}

class AttemptGuards : public Streaming {
 protected:
  void SetUp() override {
    Streaming::SetUp();
    route(R"("default":)" + key_dest() + R"(,"default_backups":[{"kind":"device","model":"m1"}])");
    FakeReply held;
    held.hold_head = true;
    cloud.script({held});
    engine.script({FakeReply{.chunks = {R"({"id":"local"})"}}});
  }
  std::string cloud_key() const {
    return routing::destination_key(routing::Placement{
        vurn_core::policy::Destination{vurn_core::policy::Destination::Key{"k", "openai", "gpt-x"}}, std::nullopt,
        std::nullopt,
        routing::PlacementTarget{routing::PlacementTarget::Cloud{"gpt-x", "sk-cloud", vurn_core::policy::cloud_provider("openai")}},
        0});
  }
  // Sends, then moves the clock by `total` in one-second steps; the reply if it came by then.
  // With `probe_connects`, the step to the probe's moment waits until the probe has connected,
  // so that later steps cannot run out its connect limit while the connection is on its way.
  std::optional<Got> send_for(Send s, runtime::Duration total, std::function<void()> once_seen = {},
                              bool probe_connects = false) {
    auto f = asio::co_spawn(rt.executor(), fetch(client, proxy.url(), std::move(s)), asio::use_future);
    EXPECT_TRUE(eventually([&] { return cloud.request_count() > 0; }));
    if (once_seen) once_seen();
    for (runtime::Duration d{}; d < total; d += 1s) {
      if (f.wait_for(5ms) == std::future_status::ready) break;
      if (!probe_connects || d + 1s != serve::kProbeDelay) {
        clock.advance(1s);
        continue;
      }
      // The probe, asleep until now, sets its connect limit on the clock and takes it away again
      // once connected.
      const auto registered = clock.registrations();
      const auto sleeping = clock.sleepers();
      clock.advance(1s);
      EXPECT_TRUE(eventually([&] { return clock.registrations() > registered && clock.sleepers() < sleeping; }))
          << "the probe did not connect";
    }
    if (f.wait_for(200ms) == std::future_status::ready) return f.get();
    pending_ = std::move(f);
    return std::nullopt;
  }
  Got finish_pending() {
    EXPECT_EQ(pending_.wait_for(5s), std::future_status::ready);
    return pending_.get();
  }
  std::future<Got> pending_;
};

TEST_F(AttemptGuards, AStreamedCloudRequestWithABackupWaitsThirtySecondsForAHead) {
  auto g = send_for(chat(true), 29s, {}, true);
  EXPECT_FALSE(g) << "given up before 30 s";
  clock.advance(1s);
  Got got = finish_pending();
  EXPECT_EQ(got.body, R"({"id":"local"})");
  EXPECT_EQ(got.header("x-tessaryn-destination"), "local");
  auto entry = proxy.ctx->placement.breaker->entry(cloud_key());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->failures, 1u);
}

TEST_F(AttemptGuards, NoAnswerLimitWithoutStreamOrWithoutBackup) {
  auto g = send_for(chat(false), 40s, {}, true);
  EXPECT_FALSE(g);
  cloud.release();
  EXPECT_EQ(finish_pending().body, R"({"id":"c1","object":"chat.completion","choices":[]})");

  route(R"("default":)" + key_dest());
  g = send_for(chat(true), 40s);
  EXPECT_FALSE(g);
  cloud.release();
  EXPECT_EQ(finish_pending().status, 200);
}

TEST_F(AttemptGuards, AProbeThreeSecondsAfterTheSendFindsTheProviderGone) {
  vurn_test::ScopedEnv empty("HTTPS_PROXY", "");  // set but empty: the probe still runs
  auto g = send_for(chat(false), 2s, [&] { cloud.stop_listening(); });
  EXPECT_FALSE(g) << "probed before 3 s";
  clock.advance(1s);
  Got got = finish_pending();
  EXPECT_EQ(got.body, R"({"id":"local"})");
  auto entry = proxy.ctx->placement.breaker->entry(cloud_key());
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->offline);
}

TEST_F(AttemptGuards, NoProbeWhileAProxyIsConfigured) {
  vurn_test::ScopedEnv set("all_proxy", "http://127.0.0.1:9");
  auto g = send_for(chat(false), 10s, [&] { cloud.stop_listening(); });
  EXPECT_FALSE(g);
  cloud.release();
  EXPECT_EQ(finish_pending().status, 200);
}

}  // namespace
}  // namespace serve_test
