// Dialect translation on the road of a request: a Claude app's streamed request through the Claude
// gateway to a cloud provider that speaks only chat completions comes back as Anthropic events,
// with keep-alive pings on the controllable clock; the same request to the local engine comes back
// in the client's dialect unchanged; Claude Code's tools reach the local engine in schemas it can
// compile and cloud providers as written; a Responses client's stream to such a provider comes back as
// Responses events, also when the provider's stream breaks off, and ends at the provider's end
// marker, not at its close.

#include "tests/serve/fixture.hpp"

#include "core/serve/dialects.hpp"
#include "core/serve/gateway.hpp"
#include "tests/support/built.hpp"
#include "tests/support/files.hpp"

namespace serve_test {
namespace {

using vurn_test::FakeReply;
namespace gw = vurn_core::serve::anthropic::gateway;

constexpr std::string_view kPing = "event: ping\ndata: {\"type\": \"ping\"}\n\n";


std::string ev(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

FakeReply event_stream(std::vector<std::string> chunks) {
  FakeReply r;
  r.streamed = true;
  r.content_type = "text/event-stream";
  r.chunks = std::move(chunks);
  return r;
}

std::filesystem::path fs_path(std::string_view below_tests) {
  return std::filesystem::path(vurn_test::built::test_source_dir()) / below_tests;
}

class Dialects : public ServeTest {
 protected:
  Dialects() {
    auto state = std::make_shared<serve::ServingState>();
    state->models = {{"m1", "Model One", std::nullopt}};
    proxy.ctx->admission.serving_state.store(state);
    auto n = std::make_shared<int>(0);
    proxy.ctx->dialects.translators = serve::dialect_translators(clock, proxy.ctx->dialects.tool_call_extras, [n] {
      char buf[13];
      std::snprintf(buf, sizeof buf, "%012d", ++*n);
      return std::string("aaaaaaaa-bbbb-4ccc-8ddd-") + buf;
    });
  }

  // The Claude gateway in front of the proxy, serving the one model m1.
  std::string start_gateway() {
    gw::GatewayOptions options;
    options.port = 0;
    options.clock = &vurn_core::runtime::Clock::system();
    options.serve_port = proxy.port;
    options.served_models = [] {
      gw::OfferedModel m1;
      m1.name = "m1";
      return std::vector<gw::OfferedModel>{m1};
    };
    auto g = gw::ClaudeGateway::start(rt.executor(), options);
    EXPECT_TRUE(g.has_value());
    if (!g) return {};
    gateway = std::move(*g);
    return "http://127.0.0.1:" + std::to_string(gateway->local_address().port);
  }

  static Send claude_request() {
    Send s;
    s.path = "/v1/messages";
    s.body = R"({"model":"claude-sonnet-5","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})";
    s.headers = {{"Content-Type", "application/json"}, {"anthropic-version", "2023-06-01"}, {"x-api-key", "app-key"}};
    return s;
  }

  std::unique_ptr<gw::ClaudeGateway> gateway;
};

TEST_F(Dialects, AClaudeStreamThroughTheGatewayToAChatOnlyProviderComesBackAsAnthropicEventsWithPings) {
  route(R"("default":)" + key_dest("deepseek", "ds-chat"));
  FakeReply r = event_stream({
      "data: {\"id\":\"c9\",\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"Hi\"}}]}\n\n",
      "data: {\"id\":\"c9\",\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"function\":"
      "{\"name\":\"read\",\"arguments\":\"{\\\"p\\\":\"}}]}}]}\n\n",
      "data: {\"id\":\"c9\",\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"1}\"}}]},"
      "\"finish_reason\":\"tool_calls\"}],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2}}\n\ndata: [DONE]\n\n",
  });
  r.hold_chunks = true;
  cloud.script({r});
  const std::string base = start_gateway();
  ASSERT_FALSE(base.empty());

  Stream s = run(open_stream(client, base, claude_request()));
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.content_type, "text/event-stream");
  EXPECT_EQ(s.first,
            ev("message_start",
               R"({"type":"message_start","message":{"id":"msg_c9","type":"message","role":"assistant","model":"m1","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})") +
                ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
                ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"));
  clock.advance(19s);
  clock.advance(1s);
  EXPECT_EQ(run(next_bytes(s.response)), kPing);
  cloud.release();
  cloud.release();
  EXPECT_EQ(run(rest(s.response)),
            ev("content_block_stop", R"({"type":"content_block_stop","index":0})") +
                ev("content_block_start",
                   R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"call_1","name":"read","input":{}}})") +
                ev("content_block_delta",
                   R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"p\":"}})") +
                ev("content_block_delta",
                   R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})") +
                ev("content_block_stop", R"({"type":"content_block_stop","index":1})") +
                ev("message_delta",
                   R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"input_tokens":7,"output_tokens":2}})") +
                ev("message_stop", R"({"type":"message_stop"})"));

  // The provider was asked in chat completions, with its own key and model, for a stream with usage.
  ASSERT_EQ(cloud.request_count(), 1u);
  const auto seen = cloud.requests()[0];
  EXPECT_EQ(seen.target, "/v1/chat/completions");
  EXPECT_EQ(seen.headers.get("Authorization"), std::optional<std::string_view>("Bearer sk-cloud"));
  EXPECT_EQ(seen.headers.get("x-api-key"), std::nullopt);
  EXPECT_EQ(seen.body,
            R"({"model":"ds-chat","messages":[{"role":"user","content":"hi"}],"max_tokens":64,"stream":true,"stream_options":{"include_usage":true}})");
}

// A provider whose stream goes on after its "[DONE]": the Claude app has its whole reply at once,
// and the rest of the provider's stream is read to its end, not cut, before the reply ends.
TEST_F(Dialects, WhatAProviderSendsAfterTheTranslatedReplyIsReadAndDropped) {
  route(R"("default":)" + key_dest("deepseek", "ds-chat"));
  FakeReply r = event_stream({
      "data: {\"id\":\"c9\",\"choices\":[{\"delta\":{\"content\":\"Hi\"},\"finish_reason\":\"stop\"}]}\n\n"
      "data: [DONE]\n\n",
      ": the provider's own trailer\n\n",
      "data: {\"id\":\"late\",\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n\n",
  });
  r.hold_chunks = true;
  cloud.script({r});
  Send request = claude_request();
  Stream st = run(open_stream(client, proxy.url(), request));
  ASSERT_EQ(st.status, 200);
  std::string got = st.first;
  while (got.find("message_stop") == std::string::npos) {
    const std::string more = run(next_bytes(st.response));
    if (more.empty()) break;
    got += more;
  }
  EXPECT_TRUE(got.ends_with(ev("message_stop", R"({"type":"message_stop"})"))) << got;
  cloud.release();
  cloud.release();
  EXPECT_EQ(run(rest(st.response)), "");
  EXPECT_TRUE(eventually([&] { return cloud.finished_streams() == 1; }));
  EXPECT_EQ(cloud.abandoned_streams(), 0u);
  EXPECT_EQ(cloud.request_count(), 1u);
}

// A thinking model's reasoning translates to nothing for a Claude app: however often such chunks
// come, the app has had no byte for 20 s, and gets its ping.
TEST_F(Dialects, ChunksThatTranslateToNothingDoNotPutThePingOff) {
  route(R"("default":)" + key_dest("deepseek", "ds-chat"));
  const std::string reasoning = "data: {\"id\":\"c9\",\"choices\":[{\"delta\":{\"reasoning_content\":\"hm\"}}]}\n\n";
  std::vector<std::string> chunks = {
      "data: {\"id\":\"c9\",\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"Hi\"}}]}\n\n"};
  for (int i = 0; i < 5; ++i) chunks.push_back(reasoning);
  chunks.push_back(": an SSE comment\n\n");
  chunks.push_back("data: {\"id\":\"c9\",\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n");
  FakeReply r = event_stream(chunks);
  r.hold_chunks = true;
  cloud.script({r});
  Send s = claude_request();
  Stream st = run(open_stream(client, proxy.url(), s));
  ASSERT_EQ(st.status, 200);
  ASSERT_NE(st.first.find("text_delta"), std::string::npos) << st.first;
  // Reasoning every 10 s from 5 s on, for 45 s: pings at 20 s and 40 s after the text.
  std::string seen;
  clock.advance(5s);
  cloud.release();
  clock.advance(10s);
  cloud.release();
  clock.advance(5s);
  seen += run(next_bytes(st.response));
  EXPECT_EQ(seen, kPing) << "at 20 s";
  clock.advance(5s);
  cloud.release();
  clock.advance(10s);
  cloud.release();
  clock.advance(5s);
  EXPECT_EQ(run(next_bytes(st.response)), kPing) << "at 40 s";
  clock.advance(5s);
  cloud.release();
  cloud.release();  // the comment
  cloud.release();  // the end
  const std::string tail = run(rest(st.response));
  EXPECT_EQ(tail.find("ping"), std::string::npos) << tail;
  EXPECT_NE(tail.find("message_stop"), std::string::npos) << tail;
}

TEST_F(Dialects, AClaudeStreamThroughTheGatewayToTheLocalEngineStaysInItsDialect) {
  route(std::string(R"("default":)") + kDevice);
  const std::string events =
      ev("message_start", R"({"type":"message_start","message":{"id":"msg_local","model":"m1"}})") +
      ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})") +
      ev("message_stop", R"({"type":"message_stop"})");
  engine.script({event_stream({events})});
  const std::string base = start_gateway();
  ASSERT_FALSE(base.empty());

  Stream s = run(open_stream(client, base, claude_request()));
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.first + run(rest(s.response)), events);
  ASSERT_EQ(engine.request_count(), 1u);
  const auto seen = engine.requests()[0];
  EXPECT_EQ(seen.target, "/v1/messages");
  EXPECT_EQ(seen.body,
            R"({"model":"m1","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(cloud.request_count(), 0u);
}

// The Responses events of a stream whose text is "Hi": the response's UUID is the `first` of the
// counting source, its message item's the next one; completed normally or broken off upstream.
std::string responses_events(int first, bool completed) {
  auto id = [](int n) {
    char buf[13];
    std::snprintf(buf, sizeof buf, "%012d", n);
    return std::string("aaaaaaaabbbb4ccc8ddd") + buf;
  };
  std::string out;
  int seq = 0;
  auto e = [&](std::string_view type, std::string_view own) {
    out += ev(type, "{" + std::string(own) + ",\"type\":\"" + std::string(type) + "\",\"sequence_number\":" +
                        std::to_string(seq++) + "}");
  };
  auto response = [&](std::string_view status, std::string_view output, std::string_view extra = "") {
    return R"("response":{"id":"resp_)" + id(first) + R"(","object":"response","created_at":1900000000,"status":")" +
           std::string(status) + R"(","model":"gpt-x","output":)" + std::string(output) + std::string(extra) + "}";
  };
  const std::string msg = "msg_" + id(first + 1);
  const std::string ref = R"("item_id":")" + msg + R"(","output_index":0)";
  const std::string item =
      R"({"type":"message","id":")" + msg +
      R"(","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Hi","annotations":[]}]})";
  e("response.created", response("in_progress", "[]"));
  e("response.in_progress", response("in_progress", "[]"));
  e("response.output_item.added",
    R"("output_index":0,"item":{"type":"message","id":")" + msg + R"(","role":"assistant","status":"in_progress","content":[]})");
  e("response.content_part.added", ref + R"(,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]})");
  e("response.output_text.delta", ref + R"(,"content_index":0,"delta":"Hi")");
  if (!completed) {
    e("response.failed",
      response("failed", "[]",
               R"(,"error":{"code":"server_error","message":"the connection to the cloud provider broke during the reply"})"));
    return out;
  }
  e("response.output_text.done", ref + R"(,"content_index":0,"text":"Hi")");
  e("response.content_part.done", ref + R"(,"content_index":0,"part":{"type":"output_text","text":"Hi","annotations":[]})");
  e("response.output_item.done", R"("output_index":0,"item":)" + item);
  e("response.completed",
    response("completed", "[" + item + "]",
             R"(,"usage":{"input_tokens":3,"input_tokens_details":{"cached_tokens":0},"output_tokens":1,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":4})"));
  return out;
}

TEST_F(Dialects, AResponsesStreamToAChatOnlyProviderComesBackAsResponsesEvents) {
  route(R"("default":)" + key_dest("gemini", "gem-model"));
  const std::string text = "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n";
  FakeReply whole = event_stream(
      {text, "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":3,"
             "\"completion_tokens\":1}}\n\ndata: [DONE]\n\n"});
  FakeReply cut = event_stream({text});
  cut.cut = true;
  cloud.script({whole, cut});

  Send s;
  s.path = "/v1/responses";
  s.body = R"({"model":"gpt-x","input":"hi","stream":true,"store":false})";
  Got g = send(s);
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.header("content-type"), "text/event-stream");
  EXPECT_EQ(g.body, responses_events(1, true));
  EXPECT_EQ(cloud.requests()[0].target, "/v1/chat/completions");
  EXPECT_EQ(cloud.requests()[0].body,
            R"({"model":"gem-model","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})");

  // The provider's stream breaks off: the client's stream ends with "response.failed".
  Got b = send(s);
  ASSERT_EQ(b.status, 200);
  EXPECT_EQ(b.error, std::nullopt);
  EXPECT_EQ(b.body, responses_events(3, false));
}

// A provider that keeps its connection open after its "[DONE]": the Responses client has its
// whole stream, to its end, at once, without waiting for the provider to close; the rest of the
// provider's reply is left unread.
TEST_F(Dialects, AResponsesStreamEndsAtTheProvidersDoneWhileItsConnectionStaysOpen) {
  route(R"("default":)" + key_dest("gemini", "gem-model"));
  FakeReply r =
      event_stream({"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"
                    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{"
                    "\"prompt_tokens\":3,\"completion_tokens\":1}}\n\ndata: [DONE]\n\n",
                    ": the provider's own trailer\n\n"});
  r.hold_chunks = true;
  cloud.script({r});
  Send s;
  s.path = "/v1/responses";
  s.body = R"({"model":"gpt-x","input":"hi","stream":true,"store":false})";
  Stream st = run(open_stream(client, proxy.url(), s));
  ASSERT_EQ(st.status, 200);
  auto tail = asio::co_spawn(rt.executor(), rest(st.response), asio::use_future);
  // Real time bounds only a failing run: the provider is let go then, so the test ends.
  const bool ended = tail.wait_for(5s) == std::future_status::ready;
  if (!ended) cloud.release();
  ASSERT_TRUE(ended) << "the client's reply waited for the provider to close";
  EXPECT_EQ(st.first + tail.get(), responses_events(1, true));
  cloud.release();
}

TEST_F(Dialects, NativeDialectsAndLocalDestinationsAreNotTranslated) {
  struct Case {
    const char* name;
    std::string route;
    std::string path;
    vurn_test::FakeProvider* destination;
  };
  const std::string reply = R"({"id":"x","object":"response","output":[]})";
  const Case cases[] = {
      {"Responses to OpenAI", R"("default":)" + key_dest("openai", "gpt-5"), "/v1/responses", &cloud},
      {"Responses to the local engine", std::string(R"("default":)") + kDevice, "/v1/responses", &engine},
      {"Messages to Anthropic", R"("default":)" + key_dest("anthropic", "claude-real"), "/v1/messages", &cloud},
  };
  for (const Case& c : cases) {
    route(c.route);
    c.destination->script({FakeReply{.chunks = {reply}}});
    Send s;
    s.path = c.path;
    s.body = R"({"model":"m1","input":"hi"})";
    Got g = send(s);
    ASSERT_EQ(g.status, 200) << c.name;
    EXPECT_EQ(g.body, reply) << c.name;
    const auto seen = c.destination->requests().back();
    EXPECT_EQ(seen.target, c.path) << c.name;
    EXPECT_NE(seen.body.find("\"input\":\"hi\""), std::string::npos) << c.name << ": " << seen.body;
  }
}

// Claude Code's request as it sends it, tools included: one of its tools allows a script of half a
// megabyte, which the local engine's grammar compiler refuses for the whole request.
TEST_F(Dialects, ClaudeCodeToolsReachTheLocalEngineInSchemasItCompilesAndCloudsAsWritten) {
  const std::string recorded = vurn_test::slurp(fs_path("fixtures/claude_code/messages_with_tools.json"));
  auto original = vurn_core::json::parse(recorded);
  ASSERT_TRUE(original) << "the recorded request";
  engine.set_rule(vurn_test::refuses_schemas_it_cannot_compile());
  const std::string anthropic_events = ev("message_start", R"({"type":"message_start","message":{"id":"msg_1"}})") +
                                       ev("message_stop", R"({"type":"message_stop"})");
  engine.script({event_stream({anthropic_events})});
  const std::string base = start_gateway();
  ASSERT_FALSE(base.empty());
  Send s = claude_request();
  s.body = recorded;

  // The local engine: the same request but for the model and the one limit it cannot compile.
  route(std::string(R"("default":)") + kDevice);
  Stream local = run(open_stream(client, base, s));
  EXPECT_EQ(local.status, 200) << local.first;
  EXPECT_EQ(local.first + run(rest(local.response)), anthropic_events);
  ASSERT_EQ(engine.request_count(), 1u);
  auto to_engine = vurn_core::json::parse(engine.requests()[0].body);
  ASSERT_TRUE(to_engine) << engine.requests()[0].body;
  vurn_core::json::Value expected = vurn_core::json::plain(*original);
  expected.set("model", "m1");
  ASSERT_EQ(expected.pointer("/tools/2/input_schema/properties/script")->erase("maxLength"), 1u);
  EXPECT_EQ(vurn_core::json::write_compact(*to_engine), vurn_core::json::write_compact(expected));

  // Cloud providers: the schemas as Claude Code wrote them, in either dialect.
  const vurn_core::json::Value& tools = *original->find("tools");
  struct Case {
    const char* name;
    std::string destination;
    vurn_test::FakeReply reply;
  };
  const Case cases[] = {
      {"Anthropic", key_dest("anthropic", "claude-real"), event_stream({anthropic_events})},
      {"a chat-only provider", key_dest("deepseek", "ds-chat"), vurn_test::chat_stream_reply(1, "ok")},
  };
  for (const Case& c : cases) {
    route(R"("default":)" + c.destination);
    cloud.script({c.reply});
    Stream st = run(open_stream(client, base, s));
    EXPECT_EQ(st.status, 200) << c.name << ": " << st.first;
    (void)run(rest(st.response));
    auto sent = vurn_core::json::parse(cloud.requests().back().body);
    ASSERT_TRUE(sent) << c.name;
    const vurn_core::json::Value* sent_tools = sent->find("tools");
    ASSERT_NE(sent_tools, nullptr) << c.name;
    if (std::string_view(c.name) == "Anthropic") {
      EXPECT_EQ(*sent_tools, tools) << c.name;
      continue;
    }
    // Translated: each function tool carries its input schema unchanged; the provider-side web
    // search has no schema and is not sent.
    ASSERT_EQ(sent_tools->size(), 3u) << c.name;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(*(*sent_tools)[i].pointer("/function/parameters"), *tools[i].find("input_schema")) << c.name << " " << i;
    }
  }
  EXPECT_EQ(engine.request_count(), 1u);
}

// A chat-completions client's tools (Codex, OpenCode) go to the local engine in the same fitted
// form, the rest of the request as the client sent it.
TEST_F(Dialects, ChatToolsToTheLocalEngineAreFittedToo) {
  engine.set_rule(vurn_test::refuses_schemas_it_cannot_compile());
  engine.script({FakeReply{.chunks = {R"({"id":"c1","choices":[]})"}}});
  route(std::string(R"("default":)") + kDevice);
  Send s;
  s.body = R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":)"
           R"({"name":"apply_patch","parameters":{"type":"object","properties":{"patch":{"type":"string","maxLength":1048576}}}}}]})";
  Got g = send(s);
  EXPECT_EQ(g.status, 200) << g.body;
  ASSERT_EQ(engine.request_count(), 1u);
  EXPECT_EQ(engine.requests()[0].body,
            R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":)"
            R"({"name":"apply_patch","parameters":{"type":"object","properties":{"patch":{"type":"string"}}}}}]})");
}

}  // namespace
}  // namespace serve_test
