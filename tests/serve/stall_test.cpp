// The stall watchdog on the controllable clock: what counts as the model producing output, when
// the watch arms, the reply cut off after 90 s of silence with the event of the client's dialect,
// the unload request reaching the engine, and the model left loaded once it keeps stalling.

#include "tests/serve/fixture.hpp"

#include "core/serve/stall.hpp"

namespace serve_test {
namespace {

using vurn_test::chat_stream_reply;
using vurn_test::FakeReply;

TEST(StallProgress, WhatShowsTheModelProducing) {
  struct Case {
    std::string text;
    bool progress;
  };
  const std::vector<Case> cases = {
      {R"(data: {"choices":[{"delta":{"content":"Hi"}}]})", true},
      {R"(data: {"choices":[{"delta":{"c0ntent":"Hi"}}]})", false},
      {R"(data: {"choices":[{"delta":{"content":""}}]})", false},
      {R"(data: {"choices":[{"delta":{"role":"assistant"}}]})", false},
      {R"(data: {"choices":[],"usage":{"prompt_tokens":3}})", false},
      {R"(data: {"choices":[{"delta":{"reasoning_content":"hmm"}}]})", true},
      {R"(data: {"choices":[{"delta":{"reasoning_content":""}}]})", false},
      {R"(data: {"choices":[{"delta":{"tool_calls":[]}}]})", true},
      {R"(data: {"choices":[{"text":"x"}]})", true},
      {R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})", true},
      {R"(data: {"type":"content_block_delta","delta":{"partial_json":""}})", false},
      {R"(data: {"type":"response.output_text.delta","delta":"a"})", true},
      {R"(data: {"type":"response.output_text.delta","delta":""})", false},
      {"data: [DONE]", false},
      {"event: x\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\r\n", true},
      {R"(: data {"choices":[{"delta":{"content":"Hi"}}]})", false},
      // The members around the ones it is judged by are read past, and still must be JSON.
      {R"(data: {"id":"c1","model":"m","choices":[{"index":0,"delta":{"content":"Hi"}}],"created":1})", true},
      {R"(data: {"id":"c1","choices":[{"delta":{"content":"Hi"}}],"model":"m",})", false},
      {R"(data: {"id":"c1","choices":[{"delta":{"content":"Hi"}}],"usage":{"x":tru}})", false},
      {R"(data: {"usage":{"completion_tokens":1},"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})", true},
      {R"(data: ["choices"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(serve::sse_line_shows_progress(c.text), c.progress) << c.text;
  // A judgement a reply's two probes share gives each line its own verdicts, whichever probe asks
  // first and whatever line was judged before it: each line asked once, after another one was
  // judged; then each asked by both probes.
  serve::LineJudgement shared;
  shared.join();
  for (const auto& c : cases) EXPECT_EQ(serve::sse_line_shows_progress(c.text, &shared), c.progress) << c.text;
  for (std::size_t k = cases.size(); k-- > 0;) {
    const auto& c = cases[k];
    EXPECT_EQ(serve::sse_shows_output(c.text, &shared), serve::sse_shows_output(c.text)) << c.text;
    EXPECT_EQ(serve::sse_line_shows_progress(c.text, &shared), c.progress) << c.text;
  }
}

TEST(StallWatchArming, ArmsOnOutputOrAfterSixtyFourKiB) {
  runtime::ManualClock clock;
  const std::string role = "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n";
  const std::string out = "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n";

  // A long wait before the first output never arms the watch.
  serve::StallWatch slow({}, clock);
  slow.frame(role);
  clock.advance(std::chrono::minutes(5));
  slow.frame(": still reading the prompt\n\n");
  EXPECT_FALSE(slow.deadline());
  slow.frame(out);
  ASSERT_TRUE(slow.deadline());
  EXPECT_EQ(*slow.deadline(), clock.now() + 90s);
  clock.advance(10s);
  slow.frame(role);  // any data moves the deadline once armed
  EXPECT_EQ(*slow.deadline(), clock.now() + 90s);

  // A line split across frames is judged when its line feed arrives.
  serve::StallWatch split({}, clock);
  split.frame(out.substr(0, 20));
  EXPECT_FALSE(split.deadline());
  split.frame(out.substr(20));
  EXPECT_TRUE(split.deadline());
  // So is the part of a line that follows whole lines in a frame.
  serve::StallWatch carried({}, clock);
  carried.frame(role + out.substr(0, 20));
  EXPECT_FALSE(carried.deadline());
  carried.frame(out.substr(20));
  EXPECT_TRUE(carried.deadline());

  // Invalid UTF-8 in the inspected lines is no progress.
  serve::StallWatch bad({}, clock);
  bad.frame("data: {\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}\n\n");
  EXPECT_FALSE(bad.deadline());

  // No recognisable output: armed at the 64 KiB mark.
  serve::StallWatch roles({}, clock);
  std::size_t sent = 0;
  while (sent + role.size() < serve::kStallProbeLimit) {
    roles.frame(role);
    sent += role.size();
  }
  EXPECT_FALSE(roles.deadline());
  roles.frame(role);
  EXPECT_TRUE(roles.deadline());
}

TEST(StallHistoryRule, ThreeStallsWithinTenMinutes) {
  serve::StallHistory h;
  runtime::Instant t{std::chrono::hours(1)};
  EXPECT_EQ(h.record("m", t), 0u);
  EXPECT_EQ(h.record("m", t + 100s), 1u);
  EXPECT_EQ(h.record("other", t + 100s), 0u);
  EXPECT_EQ(h.record("m", t + 200s), 2u);
  EXPECT_EQ(h.record("m", t + 599s), 3u);  // the fourth is not unloaded
  EXPECT_EQ(h.record("m", t + 600s), 3u);  // the first has just gone: still 3 earlier
  EXPECT_EQ(h.record("m", t + 1300s), 0u);  // ten quiet minutes later
}

TEST(StallEvent, InTheClientsDialect) {
  const std::string m =
      "\"The model stopped responding partway through its reply, so Tessaryn Vurn ended the reply and is restarting "
      "the model. Try again.\"";
  EXPECT_EQ(serve::stalled_reply_event(serve::ReplyDialect::ChatCompletions),
            "data: {\"error\":{\"message\":" + m + ",\"type\":\"server_error\",\"code\":\"model_stalled\"}}\n\n");
  EXPECT_EQ(serve::stalled_reply_event(serve::ReplyDialect::AnthropicMessages),
            "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":" + m + "}}\n\n");
  EXPECT_EQ(serve::stalled_reply_event(serve::ReplyDialect::Responses),
            "event: response.failed\ndata: {\"type\":\"response.failed\",\"response\":{\"status\":\"failed\",\"error\":"
            "{\"code\":\"server_error\",\"message\":" + m + "}}}\n\n");
  EXPECT_EQ(serve::unload_address(8151, "org/m 1"), "http://127.0.0.1:8151/api/models/unload/org%2Fm%201");
}

class Stalls : public ServeTest {
 protected:
  Stalls() {
    auto state = std::make_shared<serve::ServingState>();
    state->models = {{"org/m1", "Model One", std::nullopt}};
    proxy.ctx->admission.serving_state.store(state);
    proxy.ctx->metering.stats = true;
  }
  void SetUp() override {
    ServeTest::SetUp();
    route(std::string(R"("default":)") + kDevice);
  }
  static Send chat(std::string path = "/v1/chat/completions") {
    Send s;
    s.path = std::move(path);
    s.body = R"({"model":"org/m1","stream":true})";
    return s;
  }
  // Streams one content chunk, then stays silent until released.
  void script_stalling_stream() {
    FakeReply r = chat_stream_reply(3, "one");
    r.hold_chunks = true;
    engine.script({r, FakeReply{.chunks = {"{}"}}});
  }
  std::vector<vurn_test::SeenRequest> unloads() const {
    std::vector<vurn_test::SeenRequest> out;
    for (auto& r : engine.requests()) {
      if (r.target.starts_with("/api/models/unload/")) out.push_back(r);
    }
    return out;
  }
};

TEST_F(Stalls, NinetySilentSecondsEndTheReplyAndUnloadTheModel) {
  script_stalling_stream();
  Stream s = run(open_stream(client, proxy.url(), chat()));
  ASSERT_EQ(s.status, 200);
  ASSERT_NE(s.first.find("\"one\""), std::string::npos);
  clock.advance(89s);
  engine.release();  // 89 s of silence are tolerated
  EXPECT_NE(run(next_bytes(s.response)).find("\"one\""), std::string::npos);
  clock.advance(89s);
  EXPECT_TRUE(unloads().empty());
  clock.advance(1s);
  EXPECT_EQ(run(rest(s.response)), serve::stalled_reply_event(serve::ReplyDialect::ChatCompletions));
  ASSERT_TRUE(eventually([&] { return unloads().size() == 1; }));
  const auto u = unloads()[0];
  EXPECT_EQ(u.method, "POST");
  EXPECT_EQ(u.target, "/api/models/unload/org%2Fm1");
  EXPECT_EQ(u.headers.get("authorization"), "Bearer engine-key-1");
  EXPECT_TRUE(u.body.empty());
}

TEST_F(Stalls, TheEventFollowsTheClientsDialect) {
  std::size_t round = 0;
  for (auto [path, dialect] : {std::pair{"/v1/messages", serve::ReplyDialect::AnthropicMessages},
                               std::pair{"/v1/responses", serve::ReplyDialect::Responses}}) {
    SCOPED_TRACE(path);
    FakeReply r;
    r.streamed = true;
    r.content_type = "text/event-stream";
    r.hold_chunks = true;
    r.chunks = {"event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"a\"}}\n\n",
                "data: {}\n\n"};
    engine.script({r, FakeReply{.chunks = {"{}"}}});
    Stream s = run(open_stream(client, proxy.url(), chat(path)));
    ASSERT_EQ(s.status, 200);
    clock.advance(90s);
    const std::string tail = run(rest(s.response));
    EXPECT_TRUE(tail.ends_with(serve::stalled_reply_event(dialect))) << tail;
    ++round;
    ASSERT_TRUE(eventually([&] { return unloads().size() == round; }));  // before the engine's next script
  }
}

TEST_F(Stalls, AModelThatKeepsStallingStaysLoaded) {
  for (int i = 0; i < 4; ++i) {
    script_stalling_stream();
    Stream s = run(open_stream(client, proxy.url(), chat()));
    ASSERT_EQ(s.status, 200);
    clock.advance(90s);
    EXPECT_EQ(run(rest(s.response)), serve::stalled_reply_event(serve::ReplyDialect::ChatCompletions)) << i;
    if (i < 3) ASSERT_TRUE(eventually([&] { return unloads().size() == static_cast<std::size_t>(i + 1); })) << i;
  }
  // The fourth stall within 600 s still ends the reply, but sends no unload.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(unloads().size(), 3u);
}

TEST_F(Stalls, NotWatchedBeforeTheFirstOutput) {
  FakeReply r;
  r.streamed = true;
  r.content_type = "text/event-stream";
  r.hold_chunks = true;
  r.chunks = {"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n",
              "data: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n\ndata: [DONE]\n\n"};
  engine.script({r});
  Stream s = run(open_stream(client, proxy.url(), chat()));
  ASSERT_EQ(s.status, 200);
  clock.advance(300s);  // five minutes reading the prompt
  engine.release();
  EXPECT_NE(run(rest(s.response)).find("\"late\""), std::string::npos);
  EXPECT_TRUE(unloads().empty());
}

}  // namespace
}  // namespace serve_test
