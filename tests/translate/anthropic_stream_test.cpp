// Chat-completions event streams translated into Anthropic events, compared byte for byte.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/translate/anthropic.hpp"
#include "core/translate/openai_chat/extras.hpp"

namespace {

using vurn_core::translate::anthropic::AnthropicReplyTranslator;
namespace chat = vurn_core::translate::openai_chat;

// Plays a whole stream through a fresh translator in reads of slice bytes and returns everything
// written, the closing events included. An empty input makes no feed call at all, just finish. The
// slice must be above zero or the loop would not advance. The extras store belongs to the caller
// and outlives the translator, so a test can look into it afterwards.
std::string translate(std::string_view input, std::size_t slice, chat::ToolCallExtras& extras) {
  AnthropicReplyTranslator t{"claude-x", true, extras};
  std::string out;
  for (std::size_t i = 0; i < input.size(); i += slice) t.feed(input.substr(i, slice), out);
  // Has to follow the last feed: a stream that stops without [DONE], such as the content_filter
  // case, still gets its closing events. After [DONE] or an upstream error it must not add a
  // second ending.
  t.finish(out);
  return out;
}

// Event stream helpers for the expectations: each spells out one wire event.
std::string ev(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}
// The usage here is zero because the counts are known only later and go out with message_delta.
// The default model is the one translate() passes to the translator. The id is pasted in
// unescaped.
std::string start(std::string_view id, std::string_view model = "claude-x") {
  return ev("message_start", R"({"type":"message_start","message":{"id":")" + std::string(id) +
                                 R"(","type":"message","role":"assistant","model":")" + std::string(model) +
                                 R"(","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})");
}
std::string text_start(int i) {
  return ev("content_block_start", R"({"type":"content_block_start","index":)" + std::to_string(i) +
                                       R"(,"content_block":{"type":"text","text":""}})");
}
// The name comes as ready JSON, quotes included, so that a call without a name can be written as
// null; the id is quoted here. The input starts as an empty object because arguments follow as
// separate deltas.
std::string tool_start(int i, std::string_view id, std::string_view name_json) {
  return ev("content_block_start", R"({"type":"content_block_start","index":)" + std::to_string(i) +
                                       R"(,"content_block":{"type":"tool_use","id":")" + std::string(id) +
                                       R"(","name":)" + std::string(name_json) + R"(,"input":{}}})");
}
// The fragment must already be JSON-escaped, since it is pasted between quotes as it is.
std::string text(int i, std::string_view escaped) {
  return ev("content_block_delta", R"({"type":"content_block_delta","index":)" + std::to_string(i) +
                                       R"(,"delta":{"type":"text_delta","text":")" + std::string(escaped) + R"("}})");
}
// A fragment need not be valid JSON alone: in the three-piece case the parts {"pa, th":"a and "}
// add up to {"path":"a"}. They are passed on as they arrive, without being joined first.
std::string args(int i, std::string_view escaped) {
  return ev("content_block_delta", R"({"type":"content_block_delta","index":)" + std::to_string(i) +
                                       R"(,"delta":{"type":"input_json_delta","partial_json":")" +
                                       std::string(escaped) + R"("}})");
}
std::string stop(int i) {
  return ev("content_block_stop", R"({"type":"content_block_stop","index":)" + std::to_string(i) + "}");
}
// Closes a reply that ended normally. The reason is the Anthropic one, already mapped: length
// appears as max_tokens and content_filter as refusal.
std::string end(std::string_view reason, int in, int out) {
  return ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":")" + std::string(reason) +
                                 R"(","stop_sequence":null},"usage":{"input_tokens":)" + std::to_string(in) +
                                 R"(,"output_tokens":)" + std::to_string(out) + "}}") +
         ev("message_stop", R"({"type":"message_stop"})");
}
// Takes the place of end() when a reply fails. An open text block gets no stop event before it, as
// the mid-stream case shows.
std::string error(std::string_view message) {
  return ev("error", R"({"type":"error","error":{"type":"api_error","message":")" + std::string(message) + R"("}})");
}

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// The case with two calls shows how blocks are numbered. Entries without an index count by
// position, so a is block 0 and b is block 1, and opening b stops block 0. The next chunk's single
// entry is position 0, so [1] goes to block 0 although that block is stopped. Text then stops
// block 1 and opens block 2, and a late fragment with index 1 still goes to block 1. Usage arrives
// after the finish reason, so message_delta has to wait for it; the later null and invalid counts
// leave 12 and 3 standing.
std::vector<Case> cases() {
  // Block numbers follow the order of opening, not the upstream index: a call with index 3 after
  // one text block becomes block 1 and, lacking an id, toolu_1. A call keeps its first id, so
  // call_new is ignored for the block opened as call_a.
  return {
      {"text fragments, unknown finish reason, done",
       "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n"
       "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
       "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{\"content\":\"lo \\\"w\\\"\\n\"}}]}\n\n"
       "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{\"content\":\"é\"}}]}\n\n"
       "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{},\"finish_reason\":\"eos\"}]}\n\n"
       "data: [DONE]\n\n",
       start("msg_c1") + text_start(0) + text(0, "Hel") + text(0, "lo \\\"w\\\"\\n") + text(0, "é") + stop(0) +
           end("end_turn", 0, 0)},
      {"reasoning text writes nothing, the answer text does",
       "data: {\"id\":\"r\",\"choices\":[{\"delta\":{\"reasoning_content\":\"let me think\"}}]}\n\n"
       "data: {\"id\":\"r\",\"choices\":[{\"delta\":{\"reasoning_content\":\" more\",\"content\":\"Yes\"}}]}\n\n"
       "data: {\"id\":\"r\",\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
       "data: [DONE]\n\n",
       start("msg_r") + text_start(0) + text(0, "Yes") + stop(0) + end("end_turn", 0, 0)},
      {"text then a tool call with arguments in three pieces",
       "data: {\"id\":\"t\",\"choices\":[{\"delta\":{\"content\":\"Looking\"}}]}\n\n"
       "data: {\"id\":\"t\",\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_a\",\"type\":"
       "\"function\",\"function\":{\"name\":\"read\",\"arguments\":\"\"}}]}}]}\n\n"
       "data: {\"id\":\"t\",\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":"
       "\"{\\\"pa\"}}]}}]}\n\n"
       "data: {\"id\":\"t\",\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":"
       "\"th\\\":\\\"a\"}}]}}]}\n\n"
       "data: {\"id\":\"t\",\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_new\",\"function\":"
       "{\"arguments\":\"\\\"}\"}}]}}]}\n\n"
       "data: {\"id\":\"t\",\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
       "data: [DONE]\n\n",
       start("msg_t") + text_start(0) + text(0, "Looking") + stop(0) + tool_start(1, "call_a", "\"read\"") +
           args(1, "{\\\"pa") + args(1, "th\\\":\\\"a") + args(1, "\\\"}") + stop(1) + end("tool_use", 0, 0)},
      {"two tool calls by position, continued by position, a late fragment, usage",
       "data: {\"id\":\"m\",\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"a\",\"function\":{\"name\":\"x\"}},"
       "{\"id\":\"b\",\"function\":{\"name\":\"y\",\"arguments\":\"{}\"}}]}}]}\n\n"
       "data: {\"id\":\"m\",\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\"[1]\"}}]}}]}\n\n"
       "data: {\"id\":\"m\",\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n"
       "data: {\"id\":\"m\",\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"arguments\":\" \"}}]}}]}\n\n"
       "data: {\"id\":\"m\",\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\n"
       "data: {\"id\":\"m\",\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\n\n"
       "data: {\"id\":\"m\",\"choices\":[],\"usage\":null}\n\n"
       "data: {\"id\":\"m\",\"choices\":[],\"usage\":{\"prompt_tokens\":-1,\"completion_tokens\":1.5}}\n\n"
       "data: [DONE]\n\n",
       start("msg_m") + tool_start(0, "a", "\"x\"") + stop(0) + tool_start(1, "b", "\"y\"") + args(1, "{}") +
           args(0, "[1]") + stop(1) + text_start(2) + text(2, "ok") + args(1, " ") + stop(2) + end("max_tokens", 12, 3)},
      {"a tool call without id or name is named by its block index",
       "data: {\"id\":\"n\",\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
       "data: {\"id\":\"n\",\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":3,\"function\":{\"arguments\":\"{\"}}]}}]}\n\n"
       "data: {\"id\":\"n\",\"choices\":[{\"delta\":{},\"finish_reason\":\"content_filter\"}]}\n\n",
       start("msg_n") + text_start(0) + text(0, "a") + stop(0) + tool_start(1, "toolu_1", "null") + args(1, "{") +
           stop(1) + end("refusal", 0, 0)},
      {"an upstream error mid-stream ends the reply with an error event",
       "data: {\"id\":\"e\",\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n\n"
       "data: {\"error\":{\"message\":\"quota \\\"exceeded\\\"\",\"code\":429}}\n\n"
       "data: {\"id\":\"e\",\"choices\":[{\"delta\":{\"content\":\"more\"}}]}\n\n"
       "data: [DONE]\n\n",
       start("msg_e") + text_start(0) + text(0, "par") + error("quota \\\"exceeded\\\"")},
      {"an error without a text message, before anything else",
       "data: {\"error\":null}\n\n", error("the cloud provider failed")},
      {"an empty reply still opens and closes the message", "", start("msg_cloud") + end("end_turn", 0, 0)},
      {"unparsable lines, comments, event names and carriage returns are skipped",
       ": keep-alive\r\nevent: chunk\r\ndata: {not json\r\ndata:   {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}  \r\n\r\n"
       "data: \"just a text\"\r\n"
       "data:[DONE]\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"after\"}}]}\r\n",
       start("msg_cloud") + text_start(0) + text(0, "x") + stop(0) + end("end_turn", 0, 0)},
      {"invalid UTF-8 inside a fragment is replaced",
       "data: {\"id\":\"u\",\"choices\":[{\"delta\":{\"content\":\"a\xff" "b\"}}]}\n",
       start("msg_u") + text_start(0) + text(0, "a\xEF\xBF\xBD" "b") + stop(0) + end("end_turn", 0, 0)},
      {"Unicode blanks around a line are trimmed too",
       "\xE2\x80\x83" "data:\xC2\xA0" "{\"id\":\"s\",\"choices\":[{\"delta\":{\"content\":\"x\"}}]}" "\xE3\x80\x80\n",
       start("msg_s") + text_start(0) + text(0, "x") + stop(0) + end("end_turn", 0, 0)},
      {"a last line without a line feed is never handled",
       "data: {\"id\":\"l\",\"choices\":[{\"delta\":{\"content\":\"x\"}}]}",
       start("msg_cloud") + end("end_turn", 0, 0)},
  };
}

// Reads of 1 byte split the two bytes of é and the pairs of carriage return and line feed, so
// lines must be gathered before they are decoded; replacing invalid UTF-8 read by read would spoil
// é.
TEST(AnthropicStream, GoldenStreamsInAnySlicing) {
  chat::ToolCallExtras extras;
  for (const Case& c : cases()) {
    for (std::size_t slice : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      EXPECT_EQ(translate(c.input, slice, extras), c.expected) << c.name << " (reads of " << slice << " bytes)";
    }
  }
}

// Extra content is filed under the id the client sees, because that is the id a later request
// names. The text opens block 0, so the call without an id is block 1 and is stored as toolu_1;
// the second call brings its own id, call_g. No [DONE] is needed, and single line feeds are
// enough.
TEST(AnthropicStream, ExtraContentIsStoredUnderTheRecordedId) {
  chat::ToolCallExtras extras;
  std::string input =
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"name\":\"f\"},"
      "\"extra_content\":{\"google\":{\"thought_signature\":\"sig1\"}}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"call_g\","
      "\"extra_content\":{\"google\":{\"thought_signature\":\"sig2\"}}}]}}]}\n";
  translate(input, 5, extras);
  // The lookup uses the generated id, although the upstream never sent one.
  EXPECT_EQ(vurn_core::json::write_compact(chat::tool_call_extra(extras, "toolu_1")),
            R"({"google":{"thought_signature":"sig1"}})");
  EXPECT_EQ(vurn_core::json::write_compact(chat::tool_call_extra(extras, "call_g")),
            R"({"google":{"thought_signature":"sig2"}})");
}

TEST(AnthropicStream, SixteenMebibytesPassOneMoreByteCutsShort) {
  const std::size_t limit = vurn_core::translate::anthropic::kMaxTranslatedReply;
  chat::ToolCallExtras extras;
  const std::string cut = error("the cloud reply was too large to translate");
  {
    // One unfinished line of exactly the limit passes; the next byte cuts the reply short.
    AnthropicReplyTranslator t{"m", true, extras};
    std::string out;
    // The limit counts bytes over several reads, not per read: limit - 1 bytes and then one more
    // reach it exactly. No line is complete yet, so nothing is written.
    t.feed(std::string(limit - 1, ' '), out);
    t.feed(" ", out);
    EXPECT_EQ(out, "");
    t.feed(" ", out);
    EXPECT_EQ(out, cut);
    // Once cut short, the translator ignores further valid lines, and finish adds no closing
    // events, so the error stays the last and only event.
    t.feed("data: {\"choices\":[]}\n", out);
    t.finish(out);
    EXPECT_EQ(out, cut);
  }
  {
    // One read above the limit is refused although it holds only short lines.
    AnthropicReplyTranslator t{"m", true, extras};
    std::string out;
    std::string lines;
    while (lines.size() <= limit) lines += "data: {}\n";
    // The loop stops at the first size above the limit, at most the 9 bytes of one line too many.
    // The expected output has no message_start, so the size is checked before any line of the read
    // is handled.
    t.feed(lines, out);
    EXPECT_EQ(out, cut);
  }
  {
    AnthropicReplyTranslator t{"m", false, extras};
    std::string out;
    // Whole-reply mode has the same limit: these blanks fill it and the brace goes one over. Such
    // a body is not passed on unchanged, as other text that is not JSON is, but replaced by an
    // error object without event framing.
    t.feed(std::string(limit, ' '), out);
    t.feed("{", out);
    t.finish(out);
    EXPECT_EQ(out, R"({"type":"error","error":{"type":"api_error","message":"the cloud reply was too large to translate"}})");
  }
}

}  // namespace
