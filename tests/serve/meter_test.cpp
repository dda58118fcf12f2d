// Usage metering of forwarded replies: the finished-request record of streams in the three
// dialects, with and without reported usage, of a whole JSON reply, and of a stream the client
// left mid-way.

#include "tests/serve/fixture.hpp"
#include "tests/support/eventually.hpp"

#include <mutex>

#include "core/serve/meter.hpp"

namespace serve_test {
namespace {

using vurn_test::FakeReply;

// Each test scripts the fake engine's reply, sends a request through the proxy, and compares the
// usage record that comes out with the expected token counts, source and time to first output. The
// constructor hooks a callback into the proxy's metering, which queues records in `records_`;
// `wait_record` takes the oldest one out. Both sides hold `mutex_`. Take one record per request
// before sending the next, or a later check reads an earlier request's record.
class Metering : public ServeTest {
 protected:
  Metering() {
    auto state = std::make_shared<serve::ServingState>();
    state->models = {{"m1", "Model One", std::nullopt}};
    proxy.ctx->admission.serving_state.store(state);
    proxy.ctx->metering.stats = true;
    proxy.ctx->metering.finished_requests = [this](serve::FinishedRequest r) {
      std::lock_guard lock(mutex_);
      records_.push_back(std::move(r));
    };
  }
  void SetUp() override {
    ServeTest::SetUp();
    // The base set-up runs first, then the default route is set; requests for "m1" are then
    // recorded with the destination "local".
    route(std::string(R"("default":)") + kDevice);
  }
  std::optional<serve::FinishedRequest> wait_record() {
    std::optional<serve::FinishedRequest> r;
    // The result of the wait is not looked at: after 2 s without a record `r` is still empty, and
    // the caller's ASSERT_TRUE stops the test.
    vurn_test::eventually(
        [&] {
          std::lock_guard lock(mutex_);
          if (records_.empty()) return false;
          r = records_.front();
          // Taken out under the same lock as the check for empty, so that the next call waits for
          // the next request's record.
          records_.erase(records_.begin());
          return true;
        },
        2s);
    return r;
  }
  // Each event becomes a chunk of its own, framed as one `data:` line and a blank line; the chunks
  // are cleared first so that only the given events are sent.
  static FakeReply stream_of(std::vector<std::string> events) {
    FakeReply r;
    r.streamed = true;
    r.content_type = "text/event-stream";
    r.chunks.clear();
    for (auto& e : events) r.chunks.push_back("data: " + e + "\n\n");
    return r;
  }
  std::mutex mutex_;
  std::vector<serve::FinishedRequest> records_;
};

TEST_F(Metering, StreamsInEachDialect) {
  const std::string content = R"({"choices":[{"delta":{"content":"t"}}]})";
  // 41 content events make a completion of 41 where no usage is reported; the closing [DONE] is
  // not counted.
  std::vector<std::string> many(41, content);
  many.push_back("[DONE]");
  // The prompt is the sum of both counts: 10 fresh and 90 read from the cache give 100.
  const std::string start = R"({"type":"message_start","message":{"usage":{"input_tokens":10,"cache_read_input_tokens":90}}})";
  const std::string delta = R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})";
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::optional<std::uint64_t> prompt;
    std::uint64_t completion;
    const char* source;
  };
  // Reported usage wins over counting: "chat with usage" has one content event but records 40. In
  // "anthropic counted" the start event still gives the prompt of 100, while the completion comes
  // from the three deltas, so the source is "delta_count".
  const std::vector<Case> cases = {
      {"chat with usage", {content, R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":40}})", "[DONE]"}, 12, 40, "usage"},
      {"usage with a space", {content, R"({"choices":[],"usage": {"prompt_tokens":5,"completion_tokens":6}})"}, 5, 6, "usage"},
      {"chat counted", many, std::nullopt, 41, "delta_count"},
      {"anthropic with usage", {start, delta, delta, R"({"type":"message_delta","usage":{"output_tokens":25}})"}, 100, 25, "usage"},
      {"anthropic counted", {start, delta, delta, delta}, 100, 3, "delta_count"},
      {"responses with usage",
       {R"({"type":"response.created"})", R"({"type":"response.output_text.delta","delta":"a"})",
        R"({"type":"response.completed","response":{"usage":{"input_tokens":7,"output_tokens":3}}})"},
       7, 3, "usage"},
      {"responses counted",
       {R"({"type":"response.created"})", R"({"type":"response.output_text.delta","delta":"a"})",
        R"({"type":"response.output_text.delta","delta":"b"})", R"({"type":"response.completed"})"},
       std::nullopt, 2, "delta_count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.script({stream_of(c.events)});
    Send s;
    s.body = R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hello"}]})";
    Got g = send(s);
    ASSERT_EQ(g.status, 200);
    auto r = wait_record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->prompt_tokens, c.prompt);
    EXPECT_EQ(r->completion_tokens, c.completion);
    EXPECT_EQ(r->token_source, c.source);
    EXPECT_EQ(r->model, "m1");
    EXPECT_EQ(r->destination, "local");
    EXPECT_TRUE(r->streamed);
    EXPECT_TRUE(r->ttft_ms);
  }
}

// The usage records read as the token record reads everywhere (an array of the six counts too; a
// count named twice or a wrong length is no record), and the first output is only one shown in
// text that is valid UTF-8 throughout.
TEST_F(Metering, UsageRecordsAndTheFirstOutputAsTheyAreRead) {
  const std::string content = R"(data: {"choices":[{"delta":{"content":"a"}}]})"
                              "\n\n";
  struct Case {
    const char* name;
    FakeReply reply;
    std::optional<std::uint64_t> prompt;
    std::optional<std::uint64_t> completion;
    const char* source;
    // No value means the record must have no first-output time; 0.0 accepts any time.
    std::optional<double> ttft_at_least;  // the clock moves 5 s before each held chunk
  };
  auto whole = [](std::string body) { return FakeReply{.chunks = {std::move(body)}}; };
  auto stream = [](std::vector<std::string> chunks, bool hold = false) {
    FakeReply r;
    r.streamed = true;
    r.content_type = "text/event-stream";
    r.chunks = std::move(chunks);
    r.hold_chunks = hold;
    return r;
  };
  // In the array, places 0 and 1 hold the chat counts, 2 and 3 the input and output counts, and 4
  // the cache reads, so 10 and 90 give a prompt of 100. A count named twice voids the whole usage,
  // the count named once included. In a stream, the event with such a usage is itself counted: one
  // content event and that one make 2.
  const std::vector<Case> cases = {
      {"a whole reply's usage as an array", whole(R"({"choices":[],"usage":[3,4,null,null,null,null]})"), 3, 4,
       "usage", std::nullopt},
      {"a Responses reply's usage as an array", whole(R"({"response":{"usage":[null,null,7,3,null,null]}})"), 7, 3,
       "usage", std::nullopt},
      {"a count named twice", whole(R"({"usage":{"prompt_tokens":1,"prompt_tokens":2,"completion_tokens":3}})"),
       std::nullopt, std::nullopt, "usage", std::nullopt},
      {"an array of five counts", whole(R"({"usage":[3,4,null,null,null]})"), std::nullopt, std::nullopt, "usage",
       std::nullopt},
      {"a message start's usage as an array",
       stream({R"(data: {"type":"message_start","message":{"usage":[null,null,10,null,90,null]}})"
               "\n\n",
               R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})"
               "\n\n"}),
       100, 1, "delta_count", 0.0},
      {"a final usage that does not read leaves the events counted",
       stream({content,
               R"(data: {"choices":[],"usage":{"completion_tokens":3,"completion_tokens":3,"prompt_tokens":1}})"
               "\n\n"}),
       std::nullopt, 2, "delta_count", 0.0},
      {"output beside bytes that are not UTF-8 is not yet the first",
       stream({": \xff\xfe\n" + content, content}, true), std::nullopt, 2, "delta_count", 5000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.script({c.reply});
    Send s;
    s.body = std::string(R"({"model":"m1","stream":)") + (c.reply.streamed ? "true" : "false") + "}";
    if (c.reply.hold_chunks) {
      Stream st = run(open_stream(client, proxy.url(), s));
      ASSERT_EQ(st.status, 200);
      // The first chunk goes out unheld, so the loop starts at 1. The clock moves before the
      // release, so the second chunk is metered at 5 s or later, which the 5000 ms bound relies
      // on.
      for (std::size_t i = 1; i < c.reply.chunks.size(); ++i) {
        clock.advance(5s);
        engine.release();
      }
      (void)run(rest(st.response));
    } else {
      ASSERT_EQ(send(s).status, 200);
    }
    auto r = wait_record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->prompt_tokens, c.prompt);
    EXPECT_EQ(r->completion_tokens, c.completion);
    EXPECT_EQ(r->token_source, c.source);
    // Both must agree on having a value before the next line dereferences the time.
    ASSERT_EQ(r->ttft_ms.has_value(), c.ttft_at_least.has_value());
    if (c.ttft_at_least) EXPECT_GE(*r->ttft_ms, *c.ttft_at_least);
  }
}

TEST_F(Metering, AWholeReplyAndAClientThatLeaves) {
  engine.script({FakeReply{.chunks = {R"({"id":"c","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})"}}});
  Got g = send();
  ASSERT_EQ(g.status, 200);
  auto whole = wait_record();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->prompt_tokens, 3u);
  EXPECT_EQ(whole->completion_tokens, 4u);
  EXPECT_FALSE(whole->streamed);
  // A reply that is not streamed has no first-output time.
  EXPECT_FALSE(whole->ttft_ms);

  FakeReply r = stream_of({R"({"choices":[{"delta":{"content":"a"}}]})", R"({"choices":[{"delta":{"content":"b"}}]})"});
  // Only the first event leaves the engine; the second is held until the release at the end.
  r.hold_chunks = true;
  engine.script({r});
  Send s;
  s.body = R"({"model":"m1","stream":true})";
  {
    Stream st = run(open_stream(client, proxy.url(), s));
    ASSERT_EQ(st.status, 200);
  }  // the client leaves mid-stream
  auto left = wait_record();
  ASSERT_TRUE(left);
  // One event had passed when the client left, so one is counted, and the record comes although
  // the stream never finished.
  EXPECT_EQ(left->completion_tokens, 1u);
  EXPECT_EQ(left->token_source, "delta_count");
  // Released only after the record is taken, so that the second event cannot raise the count to 2.
  engine.release();
}

}  // namespace
}  // namespace serve_test
