// The serving proxy's pieces on their own: the circuit breaker's states on the controllable
// clock, failure classification, the client's reply for a kept error, peer texts, body budget
// reservations.

#include <gtest/gtest.h>

#include <functional>

#include "core/http/client.hpp"
#include "core/json/json.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/clock.hpp"
#include "core/serve/admission.hpp"
#include "core/serve/bodies.hpp"
#include "core/serve/breaker.hpp"
#include "core/serve/classify.hpp"
#include "core/serve/forward.hpp"
#include "core/serve/meter.hpp"
#include "core/serve/peers.hpp"

namespace {

using namespace vurn_core::serve;
using namespace std::chrono_literals;
namespace runtime = vurn_core::runtime;
namespace policy = vurn_core::policy;

TEST(Breaker, States) {
  runtime::ManualClock clock;
  CircuitBreaker b(clock);
  const BreakerStep step{policy::Destination{policy::Destination::Key{"k", "openai", "m"}}, "r1"};
  // Two failures and a served reply: forgotten, the next failure counts as the first.
  b.record_failure("a", step, FailureClass::Outage, false, clock.now());
  b.record_failure("a", step, FailureClass::Outage, false, clock.now());
  EXPECT_TRUE(b.try_probe("a"));
  b.forget("a");
  b.record_failure("a", step, FailureClass::Outage, false, clock.now());
  EXPECT_EQ(b.entry("a")->failures, 1u);
  // The third failure holds it off for 30 s; then one probe, and the others wait again.
  b.record_failure("a", step, FailureClass::Outage, false, clock.now());
  b.record_failure("a", step, FailureClass::Outage, false, clock.now());
  EXPECT_FALSE(b.try_probe("a"));
  clock.advance(29s);
  EXPECT_FALSE(b.allows("a"));
  clock.advance(1s);
  EXPECT_TRUE(b.allows("a"));
  EXPECT_TRUE(b.allows("a"));  // asking changes nothing
  EXPECT_TRUE(b.try_probe("a"));
  EXPECT_FALSE(b.try_probe("a"));
  // A failed probe holds it off again from the probe's start.
  b.record_failure("a", step, FailureClass::Outage, false, clock.now());
  clock.advance(29s);
  EXPECT_FALSE(b.try_probe("a"));
  // A success without reset keeps the hold-off and marks it unserved.
  b.record_success("a", false);
  EXPECT_FALSE(b.allows("a"));
  EXPECT_TRUE(b.entry("a")->unserved);
  b.record_success("a", true);
  EXPECT_TRUE(b.allows("a"));
  EXPECT_EQ(b.entry("a")->failures, 0u);
}

// A breaker with nothing listed answers without looking its destinations up; however it came
// to be empty, the next failures hold a destination off as from new.
TEST(Breaker, AnEmptiedBreakerHoldsOffAgain) {
  struct Case {
    const char* name;
    std::function<void(CircuitBreaker&, runtime::ManualClock&)> empty;  // "a" has failed once
  } cases[] = {
      {"forgotten after a served reply", [](CircuitBreaker& b, runtime::ManualClock&) { b.forget("a"); }},
      {"its offline mark removed",
       [](CircuitBreaker& b, runtime::ManualClock& clock) {
         b.record_failure("a", std::nullopt, FailureClass::Outage, true, clock.now());
         EXPECT_TRUE(b.remove_marked("a"));
       }},
      {"dropped by the report after quiet time",
       [](CircuitBreaker& b, runtime::ManualClock& clock) {
         clock.advance(361s);
         (void)b.failing_destinations_report(clock.now());
       }},
  };
  const BreakerStep step{policy::Destination{policy::Destination::Key{"k", "openai", "m"}}, "r1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock;
    CircuitBreaker b(clock);
    b.record_failure("a", step, FailureClass::Outage, false, clock.now());
    c.empty(b, clock);
    ASSERT_FALSE(b.entry("a"));
    EXPECT_TRUE(b.allows("a"));
    for (int i = 0; i < 3; ++i) b.record_failure("a", step, FailureClass::Outage, false, clock.now());
    EXPECT_FALSE(b.allows("a"));
    EXPECT_FALSE(b.try_probe("a"));
    b.forget("a");
    EXPECT_TRUE(b.try_probe("a"));
    // Another destination's failure is not lost beside one forgotten.
    b.record_success("b", false);
    b.forget("a");
    EXPECT_TRUE(b.entry("b"));
  }
}

TEST(Breaker, AuthAndOfflineHoldOffAtOnce) {
  runtime::ManualClock clock;
  CircuitBreaker b(clock);
  b.record_failure("k", std::nullopt, FailureClass::Auth, false, clock.now());
  EXPECT_FALSE(b.allows("k"));
  b.record_failure("o", std::nullopt, FailureClass::Outage, true, clock.now());
  EXPECT_FALSE(b.allows("o"));
  EXPECT_EQ(b.offline_keys(), std::vector<std::string>{"o"});
  b.record_failure("o", std::nullopt, FailureClass::Outage, false, clock.now());
  EXPECT_FALSE(b.remove_marked("o"));  // the later failure cleared the mark
  b.record_failure("o", std::nullopt, FailureClass::Outage, true, clock.now());
  EXPECT_TRUE(b.remove_marked("o"));
  EXPECT_FALSE(b.entry("o"));
}

// Nothing else tells why every request skips a destination: each hold-off says which, why and
// until when, once, also when a failed probe starts it again.
TEST(Breaker, EachHoldOffIsLoggedOnce) {
  runtime::ManualClock clock{runtime::Instant{} + 1h, runtime::WallTime{std::chrono::seconds(1'900'000'000)}};
  CircuitBreaker b(clock);
  vurn_core::log::Capture cap;
  const auto held = [&] { return cap.at(vurn_core::log::Level::Warn, "destination failing; holding it off"); };
  b.record_failure("local", std::nullopt, FailureClass::Outage, false, clock.now());
  b.record_failure("local", std::nullopt, FailureClass::Outage, false, clock.now());
  EXPECT_TRUE(held().empty());
  b.record_failure("local", std::nullopt, FailureClass::Outage, false, clock.now());
  ASSERT_EQ(held().size(), 1u);
  EXPECT_EQ(*held()[0].field("destination"), "local");
  EXPECT_EQ(*held()[0].field("reason"), "outage");
  EXPECT_EQ(*held()[0].field("failures"), "3");
  EXPECT_EQ(*held()[0].field("until"), "2030-03-17T17:47:10Z");
  // An attempt that was under way when the hold-off began fails too: nothing new.
  b.record_failure("local", std::nullopt, FailureClass::Outage, false, clock.now() - 1s);
  EXPECT_EQ(held().size(), 1u);
  clock.advance(30s);
  ASSERT_TRUE(b.try_probe("local"));
  b.record_failure("local", std::nullopt, FailureClass::Outage, false, clock.now());
  ASSERT_EQ(held().size(), 2u);
  EXPECT_EQ(*held()[1].field("until"), "2030-03-17T17:47:40Z");
  // A rejected key holds a cloud model off at once, and says so.
  b.record_failure("cloud:openai:m", std::nullopt, FailureClass::Auth, false, clock.now());
  ASSERT_EQ(held().size(), 3u);
  EXPECT_EQ(*held()[2].field("reason"), "auth");
}

TEST(Breaker, ReportListsDestinationsFailingForThreeMinutes) {
  runtime::ManualClock clock{runtime::Instant{} + 1h, runtime::WallTime{std::chrono::seconds(1'900'000'000)}};
  CircuitBreaker b(clock);
  const BreakerStep step{policy::Destination{policy::Destination::Key{"k", "openai", "m"}}, std::nullopt};
  const auto t0 = clock.now();
  b.record_failure("a", step, FailureClass::Outage, false, t0);
  b.record_failure("a", step, FailureClass::Outage, false, t0 + 170s);
  b.record_failure("unplanned", std::nullopt, FailureClass::Outage, false, t0);
  clock.advance(170s);
  EXPECT_TRUE(b.failing_destinations_report(clock.now()).empty());
  b.record_failure("a", step, FailureClass::Outage, false, t0 + 185s);
  clock.advance(15s);
  auto rows = b.failing_destinations_report(clock.now());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].since, 1'900'000'000u);
  EXPECT_EQ(rows[0].failure_class, FailureClass::Outage);
  clock.advance(360s);
  EXPECT_TRUE(b.failing_destinations_report(clock.now()).empty());
  EXPECT_FALSE(b.entry("a"));
  EXPECT_TRUE(b.entry("unplanned"));  // no plan step: never listed, never dropped
}

TEST(Classify, ErrorTexts) {
  EXPECT_TRUE(is_api_key_error("Error: Invalid API Key provided"));
  EXPECT_FALSE(is_api_key_error("your key has expired"));
  const auto body = vurn_core::json::parse(R"({"temperature":1,"top_p":1,"top_k":2})");
  EXPECT_EQ(refused_setting_in_error(400, "temperature is not supported", &*body), "temperature");
  EXPECT_EQ(refused_setting_in_error(400, "top_p and top_k are unsupported", &*body), "top_p");
  EXPECT_EQ(refused_setting_in_error(422, "temperature is not supported", &*body), std::nullopt);
  const auto no_temp = vurn_core::json::parse(R"({"top_k":2})");
  EXPECT_EQ(refused_setting_in_error(400, "temperature is not supported", &*no_temp), std::nullopt);

  vurn_core::http::ClientError down{vurn_core::http::ErrorKind::other, "error sending request", {"Network is down"}, 100};
  EXPECT_TRUE(error_is_dns_failure(down));
  vurn_core::http::ClientError dns{vurn_core::http::ErrorKind::other, "x", {"dns error: no such host"}, 0};
  EXPECT_TRUE(error_is_dns_failure(dns));
  vurn_core::http::ClientError refused{vurn_core::http::ErrorKind::connection_refused, "x", {}, 111};
  EXPECT_EQ(peer_connect_failure_kind(refused), PeerTrouble::Refused);
  vurn_core::http::ClientError route{vurn_core::http::ErrorKind::other, "x", {"No route to host"}, 0};
  EXPECT_EQ(peer_connect_failure_kind(route), PeerTrouble::Blocked);
  vurn_core::http::ClientError reset{vurn_core::http::ErrorKind::other, "x", {"Connection reset by peer"}, 104};
  EXPECT_EQ(peer_connect_failure_kind(reset), PeerTrouble::Silent);
}

TEST(Classify, UpstreamErrorsInTheAnthropicForm) {
  using vurn_core::json::parse;
  using vurn_core::json::write_compact;
  auto a = classify_upstream_error(500, *parse(R"({"error":{"message":"maximum context length is 4096","code":"x"}})"));
  EXPECT_EQ(write_compact(*a),
            R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: maximum context length is 4096"}})");
  auto o = classify_upstream_error(500, *parse(R"({"error":{"message":"Overloaded","code":529}})"));
  EXPECT_EQ(write_compact(*o), R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
  EXPECT_FALSE(classify_upstream_error(500, *parse(R"({"type":"error","error":{}})")));
  EXPECT_FALSE(classify_upstream_error(500, *parse(R"({"error":"plain"})")));
  // A stream chunk: only the error event's data line changes; unparseable data stays.
  EXPECT_EQ(normalize_anthropic_error_events("event: error\ndata: {\"error\":{\"message\":\"m\"}}\n\n"),
            "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"m\"}}\n\n");
  EXPECT_FALSE(normalize_anthropic_error_events("event: error\ndata: {nope\n\n"));
}

TEST(Replies, KeptErrorsReachTheClientInItsDialect) {
  struct Case {
    const char* name;
    HeldReply held;
    bool anthropic;
    std::string body;
  };
  const std::string long_message(300, 'x');
  const Case cases[] = {
      {"plain text 429", {"text/plain", 429, "slow down"}, false,
       R"({"error":{"message":"the destination answered 429","type":"invalid_request_error"}})"},
      {"a JSON error passes unchanged", {"application/json", 500, R"({"error":{"message":"m","type":"t"}})"}, false,
       R"({"error":{"message":"m","type":"t"}})"},
      {"the first of an array", {std::nullopt, 400, R"([{"error":{"message":"first"}},{"error":{}}])"}, false,
       R"({"error":{"message":"first"}})"},
      {"a message spread over lines", {std::nullopt, 503, "{\"error\":{\"message\":7,\"x\":1}}"}, false,
       R"({"error":{"message":"the destination answered 503","type":"unavailable"}})"},
      {"an error string, white space folded", {std::nullopt, 502, "{\"error\":\"  a\\n\\n   b  \"}"}, false,
       R"({"error":{"message":"a b","type":"server_error"}})"},
      {"every Unicode space folded", {std::nullopt, 502, "{\"error\":\"a\xE1\x9A\x80\xE2\x80\xAF b\xE2\x81\x9F\"}"},
       false, R"({"error":{"message":"a b","type":"server_error"}})"},
      {"a context overflow for an Anthropic client", {"application/json", 500,
       R"({"error":{"message":"context length exceeded"}})"}, true,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: context length exceeded"}})"},
      {"already Anthropic", {"application/json", 529, R"({"type":"error","error":{"type":"overloaded_error","message":"o"}})"},
       true, R"({"type":"error","error":{"type":"overloaded_error","message":"o"}})"},
  };
  for (const auto& c : cases) {
    Reply r = unservable_request_reply(c.held, CorsContext{}, c.anthropic);
    EXPECT_EQ(r.status, c.held.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  Reply cut = unservable_request_reply({std::nullopt, 400, R"({"error":")" + long_message + R"("})"}, CorsContext{}, false);
  EXPECT_EQ(cut.body, R"({"error":{"message":")" + std::string(200, 'x') + R"(","type":"invalid_request_error"}})");
  EXPECT_EQ(context_overflow_reply(std::string(24000, 'a'), 4096).body,
            R"({"error":{"code":400,"message":"request (about 6000 tokens) exceeds the available context size (4096 tokens) of the model on this computer","type":"exceed_context_size_error"}})");
  EXPECT_TRUE(body_carries_media(R"({"image_url":"data:image/png; base64,AAAA"})"));
  EXPECT_TRUE(body_carries_media(R"({"type" : "image"})"));
  EXPECT_FALSE(body_carries_media(R"({"type":"images"})"));
}

TEST(Peers, EndpointTexts) {
  EXPECT_EQ(endpoint_host_port("http://192.168.1.5:9100"), (std::pair<std::string, std::uint16_t>{"192.168.1.5", 9100}));
  EXPECT_EQ(endpoint_host_port("https://peer.local"), (std::pair<std::string, std::uint16_t>{"peer.local", 443}));
  EXPECT_EQ(endpoint_host_port("peer:9100"), (std::pair<std::string, std::uint16_t>{"peer:9100", 8100}));
  EXPECT_EQ(peer_unreachable_message("http://10.0.0.2", PeerTrouble::Blocked),
            "couldn't reach the other computer at 10.0.0.2 on your network: if it's on, check that its firewall "
            "allows port 80 from this computer.");
}

TEST(Admission, BudgetAndReservations) {
  EXPECT_EQ(body_budget_kib(64ull << 20), 262144u);
  EXPECT_EQ(body_budget_kib(100ull << 20), 409600u);
  EXPECT_EQ(body_budget_kib(UINT64_MAX), UINT64_MAX / 1024);  // 4 x limit saturates
  auto budget = runtime::Semaphore::create(8);
  for (auto [bytes, kib] : {std::pair<std::uint64_t, std::size_t>{0, 1}, {1, 1}, {1024, 1}, {1025, 2}}) {
    auto p = reserve_body_memory(*budget, bytes);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->count(), kib) << bytes;
  }
  EXPECT_EQ(reserve_body_memory(*budget, 9 * 1024).error(), BodyReadError::Busy);
  EXPECT_EQ(reserve_body_memory(*budget, 4294967296ull * 1024).error(), BodyReadError::TooLarge);
  EXPECT_EQ(parse_content_length("+100"), 100u);
  EXPECT_EQ(parse_content_length(" 7\t"), 7u);
  for (const char* bad : {"-1", "abc", "", "+", "18446744073709551616"}) EXPECT_FALSE(parse_content_length(bad)) << bad;
}

// A client's header value is visible ASCII exactly when each byte is a tab or 0x20-0x7E, for every
// byte at every place of values about the eight-byte steps of the check.
TEST(Admission, VisibleAsciiIsEveryByteWhereverItStands) {
  EXPECT_TRUE(is_visible_ascii(""));
  for (std::size_t len = 1; len <= 26; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string value(len, '~');
        value[at] = static_cast<char>(byte);
        const bool visible = byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
        if (is_visible_ascii(value) != visible) {
          ADD_FAILURE() << "length " << len << " at " << at << ": byte " << byte;
          return;
        }
      }
    }
  }
  // A tab among visible bytes, in a word the fast look does not pass.
  EXPECT_TRUE(is_visible_ascii("application/json;\tcharset=utf-8"));
  EXPECT_FALSE(is_visible_ascii(std::string_view("text/event-stream\0", 18)));
}

// Every way of cutting a stream into chunks: whole, at each single point, and byte by byte.
std::vector<std::vector<std::string_view>> cuts_of(std::string_view text) {
  std::vector<std::vector<std::string_view>> out{{text}};
  for (std::size_t at = 1; at < text.size(); ++at) out.push_back({text.substr(0, at), text.substr(at)});
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(text.substr(i, 1));
  out.push_back(bytes);
  return out;
}

// The re-cut chat stream gives the same bytes wherever the destination's reads cut its events,
// a tool call's name cut between two chunks included.
TEST(ChatStream, TheSameOutputWhereverTheStreamIsCut) {
  const std::string stream =
      "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"call_1\",\"function\":{\"name\":\"f\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\"{}\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"done\"}}]}\n\n"
      "data: [DONE]\n\n";
  const std::string expected =
      "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"call_1\",\"function\":{\"name\":\"f\"},\"index\":0}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\"{}\"},\"index\":0}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"done\"}}]}\n\n"
      "data: [DONE]\n\n";
  for (const auto& chunks : cuts_of(stream)) {
    SCOPED_TRACE(chunks.size() == 2 ? "cut at " + std::to_string(chunks[0].size()) : std::to_string(chunks.size()));
    ChatStreamBody body(nullptr);
    std::string out;
    for (auto c : chunks) {
      std::string piece(c);
      body.feed(piece);
      out += piece;
    }
    body.finish(out);
    ASSERT_EQ(out, expected);
  }
}

// Lines held across reads are joined to the next chunk's lines wherever there is room: in front
// of the chunk, in the held part's storage, or in new storage when neither has any. Each way
// gives the same whole lines, and a chunk's storage handed back for the next bytes (as the relay
// does) keeps nothing of what it held.
TEST(ChatStream, HeldLinesJoinTheNextChunkWhateverRoomTheStringsHave) {
  std::string stream;
  for (int i = 0; i < 60; ++i) {
    stream += "data: {\"choices\":[{\"delta\":{\"content\":\"" +
              std::string(static_cast<std::size_t>(i * 7 % 50), 'x') + "\"}}]}\n\n";
  }
  struct Case {
    const char* name;
    std::size_t size_seed;  // chunk sizes cycle through seed-derived lengths
    bool recycle;           // each output's storage takes the next chunk's bytes
    std::size_t room;       // spare capacity each chunk is given
  } cases[] = {
      {"exact chunks, nothing handed back", 37, false, 0},
      {"exact chunks, storage handed back", 53, true, 0},
      {"chunks with a little room", 91, false, 8},
      {"long chunks handed back", 211, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatStreamBody body(nullptr);
    std::string out;
    std::string spent;
    for (std::size_t at = 0, k = 0; at < stream.size(); ++k) {
      const std::size_t n = std::min(stream.size() - at, c.size_seed / 2 + (k * c.size_seed) % c.size_seed);
      std::string piece;
      if (c.recycle) piece.swap(spent);
      piece.clear();
      if (!c.recycle) piece.reserve(n + c.room);
      piece.append(stream, at, n);
      at += n;
      body.feed(piece);
      ASSERT_TRUE(piece.empty() || piece.back() == '\n') << piece;
      out += piece;
      spent = std::move(piece);
    }
    body.finish(out);
    EXPECT_EQ(out, stream);
  }
}

// The finished-request record reads the same usage and counts wherever the stream is cut.
TEST(Meter, TheSameRecordWhereverTheStreamIsCut) {
  struct Case {
    const char* name;
    std::string stream;
    std::optional<std::uint64_t> prompt, completion;
    const char* source;
  } cases[] = {
      {"chat with usage",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n"
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2}}\n\ndata: [DONE]\n\n",
       7, 2, "usage"},
      {"chat counted",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\n\ndata: [DONE]\n\n",
       std::nullopt, 3, "delta_count"},
      {"anthropic",
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":5}}}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"x\"}}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"y\"}}\n\n"
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
       5, 2, "delta_count"},
      {"responses",
       "data: {\"type\":\"response.created\"}\n\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"}\n\n"
       "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":4,\"output_tokens\":1}}}\n\n",
       4, 1, "usage"},
  };
  runtime::ManualClock clock;
  for (const auto& c : cases) {
    for (const auto& chunks : cuts_of(c.stream)) {
      SCOPED_TRACE(std::string(c.name) + ": " + std::to_string(chunks.size()) + " chunks, first " +
                   std::to_string(chunks[0].size()));
      MeteredBody meter(RequestMeter{"m1", nullptr, 0, true}, "local", clock.wall_now(), clock.now(), clock);
      for (auto piece : chunks) meter.chunk(piece);
      const FinishedRequest r = meter.record();
      ASSERT_EQ(r.prompt_tokens, c.prompt);
      ASSERT_EQ(r.completion_tokens, c.completion);
      ASSERT_EQ(r.token_source, c.source);
    }
  }
}

// A reply that is not an event stream gives the same record when it comes whole, as the proxy
// hands over a reply of a declared length, as when it comes piece by piece.
TEST(Meter, AWholeReplyReadsAsItsPieces) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::uint64_t> prompt, completion;
  } cases[] = {
      {"chat usage", R"({"id":"c","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})", 3, 4},
      {"anthropic usage, cache counted in",
       R"({"type":"message","usage":{"input_tokens":2,"cache_read_input_tokens":5,"output_tokens":6}})", 7, 6},
      {"responses usage", R"({"response":{"usage":{"input_tokens":1,"output_tokens":9}}})", 1, 9},
      {"no usage", R"({"id":"c","choices":[{"message":{"content":"the \"usage\" of words"}}]})", std::nullopt,
       std::nullopt},
      {"not JSON", "usage: \"usage\"", std::nullopt, std::nullopt},
      {"an unreadable count", R"({"usage":{"prompt_tokens":-1,"completion_tokens":2}})", std::nullopt, std::nullopt},
  };
  runtime::ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeteredBody whole(RequestMeter{"m1", nullptr, 0, false}, "local", clock.wall_now(), clock.now(), clock);
    whole.whole(c.body);
    const FinishedRequest w = whole.record();
    EXPECT_EQ(w.prompt_tokens, c.prompt);
    EXPECT_EQ(w.completion_tokens, c.completion);
    EXPECT_EQ(w.token_source, "usage");
    for (const auto& chunks : cuts_of(c.body)) {
      MeteredBody pieces(RequestMeter{"m1", nullptr, 0, false}, "local", clock.wall_now(), clock.now(), clock);
      for (auto piece : chunks) pieces.chunk(piece);
      const FinishedRequest p = pieces.record();
      ASSERT_EQ(p.prompt_tokens, w.prompt_tokens) << chunks.size() << " pieces";
      ASSERT_EQ(p.completion_tokens, w.completion_tokens) << chunks.size() << " pieces";
    }
  }
}

}  // namespace
