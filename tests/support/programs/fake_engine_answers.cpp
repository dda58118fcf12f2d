// The model server stand-in's completions: the canned reply in each route's dialect (chat
// completions, Responses, Anthropic Messages), whole or as its event stream, and the answer to a
// completion request as the real server gives it.

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "core/runtime/time.hpp"
#include "tests/support/engine_grammar.hpp"
#include "tests/support/programs/fake_engine.hpp"

namespace fake_engine {

std::optional<Route> route_of(std::string_view path) {
  if (path == "/v1/chat/completions") return Route::Chat;
  if (path == "/v1/responses") return Route::Responses;
  if (path == "/v1/messages") return Route::Messages;
  return std::nullopt;
}

namespace {

constexpr std::string_view kReplyText = "Hello from the fake";
constexpr const char* kTokens[] = {"Hello", " from", " the", " fake"};
constexpr std::uint64_t kPromptTokens = 8;

using Members = std::initializer_list<std::pair<std::string_view, json::Value>>;

std::string event(std::string_view name, Members members) {
  return "event: " + std::string(name) + "\ndata: " + json::write_compact(json::Value::object(members)) + "\n\n";
}

Completion chat_completion(const std::string& alias) {
  Completion c;
  json::Value msg = json::Value::object({{"role", "assistant"}, {"content", kReplyText}});
  json::Value choice = json::Value::object({{"index", 0}, {"message", msg}, {"finish_reason", "stop"}});
  c.whole = json::write_compact(json::Value::object({{"id", "chatcmpl-fake"},
                                                     {"object", "chat.completion"},
                                                     {"model", alias},
                                                     {"choices", json::Value::array({choice})}}));
  for (const std::string t : kTokens) {
    json::Value delta = json::Value::object({{"content", t}});
    json::Value token = json::Value::object({{"index", 0}, {"delta", delta}});
    json::Value chunk = json::Value::object({{"id", "chatcmpl-fake"},
                                             {"object", "chat.completion.chunk"},
                                             {"model", alias},
                                             {"choices", json::Value::array({token})}});
    c.events.push_back("data: " + json::write_compact(chunk) + "\n\n");
  }
  c.end = "data: [DONE]\n\n";
  return c;
}

// The Responses dialect: a response holding one message, and its stream of typed events.
Completion responses_completion(const std::string& alias) {
  auto text_part = [](std::string_view text) {
    return json::Value::object({{"type", "output_text"}, {"text", text}, {"annotations", json::Value::array()}});
  };
  auto message = [&](std::string_view status, bool filled) {
    return json::Value::object(
        {{"id", "msg_fake"},
         {"type", "message"},
         {"status", status},
         {"role", "assistant"},
         {"content", filled ? json::Value::array({text_part(kReplyText)}) : json::Value::array()}});
  };
  auto response = [&](std::string_view status, bool filled) {
    json::Value r = json::Value::object(
        {{"id", "resp_fake"},
         {"object", "response"},
         {"created_at", 1700000000},
         {"status", status},
         {"model", alias},
         {"output", filled ? json::Value::array({message("completed", true)}) : json::Value::array()}});
    if (filled) {
      r.set("usage", json::Value::object({{"input_tokens", kPromptTokens},
                                          {"output_tokens", std::size(kTokens)},
                                          {"total_tokens", kPromptTokens + std::size(kTokens)}}));
    }
    return r;
  };
  Completion c;
  c.whole = json::write_compact(response("completed", true));
  std::uint64_t n = 0;
  c.events.push_back(event(
      "response.created",
      {{"type", "response.created"}, {"sequence_number", n++}, {"response", response("in_progress", false)}}));
  c.events.push_back(event("response.output_item.added", {{"type", "response.output_item.added"},
                                                          {"sequence_number", n++},
                                                          {"output_index", 0},
                                                          {"item", message("in_progress", false)}}));
  const Members at = {{"item_id", "msg_fake"}, {"output_index", 0}, {"content_index", 0}};
  auto located = [&](std::string_view type, std::string_view member, json::Value value) {
    json::Value v = json::Value::object({{"type", type}, {"sequence_number", n++}});
    for (const auto& [k, m] : at) v.set(k, m);
    v.set(member, std::move(value));
    return "event: " + std::string(type) + "\ndata: " + json::write_compact(v) + "\n\n";
  };
  c.events.push_back(located("response.content_part.added", "part", text_part("")));
  for (const char* t : kTokens) c.events.push_back(located("response.output_text.delta", "delta", t));
  c.events.push_back(located("response.output_text.done", "text", kReplyText));
  c.events.push_back(located("response.content_part.done", "part", text_part(kReplyText)));
  c.events.push_back(event("response.output_item.done", {{"type", "response.output_item.done"},
                                                         {"sequence_number", n++},
                                                         {"output_index", 0},
                                                         {"item", message("completed", true)}}));
  c.events.push_back(event(
      "response.completed",
      {{"type", "response.completed"}, {"sequence_number", n++}, {"response", response("completed", true)}}));
  return c;
}

// The Anthropic Messages dialect: a message of one text block, and its stream of events.
Completion messages_completion(const std::string& alias) {
  auto message = [&](bool filled) {
    return json::Value::object(
        {{"id", "msg_fake"},
         {"type", "message"},
         {"role", "assistant"},
         {"model", alias},
         {"content", filled ? json::Value::array({json::Value::object({{"type", "text"}, {"text", kReplyText}})})
                            : json::Value::array()},
         {"stop_reason", filled ? json::Value("end_turn") : json::Value()},
         {"stop_sequence", json::Value()},
         {"usage", json::Value::object(
                       {{"input_tokens", kPromptTokens}, {"output_tokens", filled ? std::size(kTokens) : 0}})}});
  };
  Completion c;
  c.whole = json::write_compact(message(true));
  c.events.push_back(event("message_start", {{"type", "message_start"}, {"message", message(false)}}));
  c.events.push_back(
      event("content_block_start", {{"type", "content_block_start"},
                                    {"index", 0},
                                    {"content_block", json::Value::object({{"type", "text"}, {"text", ""}})}}));
  for (const char* t : kTokens) {
    c.events.push_back(
        event("content_block_delta", {{"type", "content_block_delta"},
                                      {"index", 0},
                                      {"delta", json::Value::object({{"type", "text_delta"}, {"text", t}})}}));
  }
  c.events.push_back(event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
  c.events.push_back(
      event("message_delta",
            {{"type", "message_delta"},
             {"delta", json::Value::object({{"stop_reason", "end_turn"}, {"stop_sequence", json::Value()}})},
             {"usage", json::Value::object({{"output_tokens", std::size(kTokens)}})}}));
  c.events.push_back(event("message_stop", {{"type", "message_stop"}}));
  return c;
}

}  // namespace

Completions completions_of(const std::string& alias) {
  return Completions{chat_completion(alias), responses_completion(alias), messages_completion(alias)};
}

namespace {

// The `gate_stream` mode's wait: until the file named like the program with ".go" appended exists.
rt::Task<void> wait_for_stream_gate() {
  std::error_code ec;
  while (!std::filesystem::exists(program_path + ".go", ec))
    co_await rt::sleep_for(rt::Clock::system(), std::chrono::milliseconds(5));
}

// Writes the completion asked for: whole, or streamed with its end marker.
rt::Task<void> write_completion(http::ServerResponse& res, const Completion& c, bool stream) {
  if (!stream) co_return co_await reply(res, 200, c.whole);
  res.headers().set("Content-Type", "text/event-stream");
  (void)co_await res.start_stream();
  for (const auto& event : c.events) {
    (void)co_await res.write_chunk(event);
    if (modes.contains("hold_stream")) {
      co_await rt::sleep_for(rt::Clock::system(), std::chrono::hours(1));
      co_return;
    }
    if (&event == &c.events.front() && modes.contains("gate_stream")) co_await wait_for_stream_gate();
  }
  if (!c.end.empty()) (void)co_await res.write_chunk(c.end);
  (void)co_await res.finish();
}

bool asks_for_stream(const json::Value& body) {
  const json::Value* s = body.find("stream");
  return s != nullptr && s->is_bool() && s->as_bool();
}

}  // namespace

rt::Task<void> answer_completion(http::ServerResponse& res, const Completions& completions, Route route,
                                 std::string_view path, const json::Value* parsed) {
  if (parsed == nullptr) {
    co_return co_await reply(res, 500,
                             R"({"error":{"code":500,"message":"[json.exception.parse_error.101] parse error",)"
                             R"("type":"server_error"}})");
  }
  if (vurn_test::engine_refuses_schemas(path, *parsed))
    co_return co_await reply(res, 400, std::string(vurn_test::kGrammarRefusal));
  co_return co_await write_completion(res, completions.on(route), asks_for_stream(*parsed));
}

}  // namespace fake_engine
