// Anthropic Messages requests into chat completions per provider row, and whole replies back.

#include <gtest/gtest.h>

#include <string>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/policy/providers.hpp"
#include "core/translate/anthropic.hpp"
#include "core/translate/openai_chat/extras.hpp"

namespace {

namespace json = vurn_core::json;
namespace anthropic = vurn_core::translate::anthropic;
namespace chat = vurn_core::translate::openai_chat;

// Translates one body for one provider row and returns compact JSON, so a case compares the
// complete text, member order and spacing included. The body must parse and the provider must be
// in the policy table, because both results are dereferenced here. Without an extras argument the
// call gets an empty store, as if no earlier reply had been seen.
std::string to_chat(const std::string& body, const char* provider, const chat::ToolCallExtras& extras = {}) {
  auto parsed = json::parse(body);
  EXPECT_TRUE(parsed) << body;
  const auto* row = vurn_core::policy::cloud_provider(provider);
  EXPECT_NE(row, nullptr) << provider;
  return json::write_compact(anthropic::anthropic_to_chat_request(*parsed, *row, extras));
}

struct RequestCase {
  const char* provider;
  const char* body;
  const char* expected;
};

// The provider row decides field names and presence: the token limit is max_tokens for deepseek
// but max_completion_tokens for openai, and a streamed mistral request gets no stream_options. For
// gemini a budget of 16385 becomes effort high. A budget that is not a number becomes low even
// beside an effort of max, so enabled thinking wins over output_config. Without thinking, xhigh is
// lowered to high, while HIGH in capitals matches nothing and writes no effort.
TEST(AnthropicRequest, TranslatesPerProviderRow) {
  // Separators differ by place: system blocks and a user's text blocks are joined by a blank line,
  // assistant text by nothing (onetwo), text in a tool result by one line feed (t1, t2). An image
  // in a tool result moves to a user message right after the tool message. Wrong shapes are
  // skipped, not refused: the message 7 disappears, messages given as an object becomes an empty
  // list, and an assistant turn holding just thinking writes no message. A message without a role
  // counts as the user's.
  const RequestCase cases[] = {
      // System blocks joined, tool result ahead of the user's text, fields in chat order.
      {"deepseek",
       R"({"model":"claude-x","top_k":5,"metadata":{},"stream":true,"stop_sequences":["END"],"top_p":0.9,"temperature":0.5,"max_tokens":100,
           "system":[{"type":"text","text":"A"},{"type":"image"},{"type":"text","text":"B"}],
           "tools":[{"name":"read","description":"reads","input_schema":{"type":"object"}},{"type":"web_search_20250305","name":"web"}],
           "tool_choice":{"type":"any","disable_parallel_tool_use":true},
           "messages":[7,{"role":"user","content":"hi"},
             {"role":"assistant","content":[{"type":"thinking","thinking":"..."},{"type":"text","text":"one"},{"type":"text","text":"two"},{"type":"tool_use","id":"call_1","name":"read","input":{"path": "a b"}}]},
             {"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"boom","is_error":true},{"type":"text","text":"go"}]}]})",
       R"({"model":"claude-x","messages":[{"role":"system","content":"A\n\nB"},{"role":"user","content":"hi"},)"
       R"({"role":"assistant","content":"onetwo","tool_calls":[{"id":"call_1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a b\"}"}}]},)"
       R"({"role":"tool","tool_call_id":"call_1","content":"Error: boom"},{"role":"user","content":"go"}],)"
       R"("tool_choice":"required","parallel_tool_calls":false,"tools":[{"type":"function","function":{"name":"read","parameters":{"type":"object"},"description":"reads"}}],)"
       R"("max_tokens":100,"temperature":0.5,"top_p":0.9,"stop":["END"],"stream":true,"stream_options":{"include_usage":true}})"},
      // OpenAI: its token-limit name; the tool choice needs a convertible tool; effort from the budget.
      {"openai",
       R"({"max_tokens":7,"tool_choice":{"type":"auto"},"tools":[{"name":"web"}],"thinking":{"type":"enabled","budget_tokens":2049},
           "messages":[{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"f"}]},{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})",
       R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
       R"({"role":"user","content":"a\n\nb"}],"max_completion_tokens":7})"},
      // Gemini takes an effort and gets extra content on every tool call (placeholder when unknown).
      {"gemini",
       R"({"thinking":{"type":"enabled","budget_tokens":16385},"stream":true,
           "messages":[{"role":"assistant","content":[{"type":"tool_use","name":"f","input":[1]}]},
             {"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":[{"type":"text","text":"t1"},{"type":"image","source":{"type":"url","url":"http://i/p.png"}},{"type":"text","text":"t2"}]}]},
             {"role":"user","content":[{"type":"text","text":"see"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA"}},{"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"x"}},{"type":"document","source":{"type":"text","data":"doc"}}]}]})",
       R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"","type":"function","function":{"name":"f","arguments":"[1]"},"extra_content":{"google":{"thought_signature":"skip_thought_signature_validator"}}}]},)"
       R"({"role":"tool","tool_call_id":"x","content":"t1\nt2"},{"role":"user","content":[{"type":"image_url","image_url":{"url":"http://i/p.png"}}]},)"
       R"({"role":"user","content":[{"type":"text","text":"see"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAA"}},{"type":"text","text":"doc"}]}],)"
       R"("stream":true,"stream_options":{"include_usage":true},"reasoning_effort":"high"})"},
      // Mistral: no stream usage, no effort; disabled thinking asks the template to stop thinking.
      {"mistral",
       R"({"stream":true,"thinking":{"type":"disabled"},"output_config":{"effort":"max"},"system":"",
           "tool_choice":{"type":"tool","name":"f"},"tools":[{"name":"f","input_schema":null}],
           "messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"x"}]},{"content":"no role"},{"role":"user"},{"role":"user","content":[{"type":"tool_result","tool_use_id":"q"}]}]})",
       R"({"messages":[{"role":"user","content":"no role"},{"role":"tool","tool_call_id":"q","content":""}],)"
       R"("tool_choice":{"type":"function","function":{"name":"f"}},"tools":[{"type":"function","function":{"name":"f","parameters":null}}],)"
       R"("stream":true,"chat_template_kwargs":{"enable_thinking":false}})"},
      // Effort without thinking, for a row that takes one; none for a row that does not.
      {"gemini", R"({"output_config":{"effort":"max"},"thinking":{"type":"enabled","budget_tokens":"big"}})",
       R"({"messages":[],"reasoning_effort":"low"})"},
      {"gemini", R"({"output_config":{"effort":"xhigh"}})", R"({"messages":[],"reasoning_effort":"high"})"},
      {"gemini", R"({"output_config":{"effort":"HIGH"},"stream":false,"messages":{}})", R"({"messages":[]})"},
      {"kimi", R"({"thinking":{"type":"enabled","budget_tokens":100000},"output_config":{"effort":"low"}})",
       R"({"messages":[]})"},
  };
  // No extras are passed, which is why the gemini tool call in the table carries the placeholder
  // signature instead of a remembered one.
  for (const auto& c : cases) EXPECT_EQ(to_chat(c.body, c.provider), c.expected) << c.provider << ": " << c.body;
}

// Follows extra content through a full round: the reply translation stores it under the call id,
// the next request names call_9 again, and the request translation puts the stored object back on
// that call. The tool_use block itself carries no signature, so the shared store is the one link
// between the two.
TEST(AnthropicRequest, RememberedExtraContentGoesBackOnTheCall) {
  chat::ToolCallExtras extras;
  auto reply = json::parse(
      R"({"id":"r1","choices":[{"message":{"content":null,"tool_calls":[{"id":"call_9","function":{"name":"f","arguments":"{}"},"extra_content":{"google":{"thought_signature":"real"}}}]},"finish_reason":"tool_calls"}]})");
  ASSERT_TRUE(reply);
  // Called for its side effect on extras, so the returned message is dropped. It has to run before
  // the request is translated, or call_9 would still be unknown.
  anthropic::chat_completion_to_anthropic_message(*reply, "m", extras);
  EXPECT_EQ(to_chat(R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"call_9","name":"f","input":{}}]}]})",
                    "gemini", extras),
            R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"call_9","type":"function","function":{"name":"f","arguments":"{}"},"extra_content":{"google":{"thought_signature":"real"}}}]}]})");
}

struct ReplyCase {
  const char* reply;
  const char* expected;
};

// Missing or badly typed fields get defaults instead of failing the reply. An absent id gives
// msg_cloud, finish reason eos or none at all gives end_turn, and a prompt count of -3 is reported
// as 0. Tool arguments arrive as text and are parsed into input: "[1,2]" becomes a list, "not
// json" falls back to an empty object, and arguments that are already an object are taken as they
// are. The numeric id 7 becomes an empty string.
TEST(AnthropicReply, WholeRepliesBecomeOneMessage) {
  chat::ToolCallExtras extras;
  const ReplyCase cases[] = {
      {R"({"id":"chatcmpl-1","choices":[{"message":{"role":"assistant","content":"Hi"},"finish_reason":"eos"}],"usage":{"prompt_tokens":5,"completion_tokens":1}})",
       R"({"id":"msg_chatcmpl-1","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":1}})"},
      {R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{\"k\":1}"}},{"function":{"arguments":"not json"}},{"id":"c","function":{"name":"g","arguments":"[1,2]"}},{"id":7,"function":{"name":null,"arguments":{"o":true}}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":-3}})",
       R"({"id":"msg_cloud","type":"message","role":"assistant","model":"claude-x","content":[{"type":"tool_use","id":"a","name":"f","input":{"k":1}},{"type":"tool_use","id":"","name":null,"input":{}},{"type":"tool_use","id":"c","name":"g","input":[1,2]},{"type":"tool_use","id":"","name":null,"input":{"o":true}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
      {R"({"id":"x"})",
       R"({"id":"msg_x","type":"message","role":"assistant","model":"claude-x","content":[],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
  };
  for (const auto& c : cases) {
    // Reads of 3 bytes cut through keys, numbers and escapes, while 1048576 bytes take a whole
    // body at once. Both must give the same text.
    for (std::size_t slice : {std::size_t{3}, std::size_t{1} << 20}) {
      // The false argument selects whole-reply mode; the event stream tests pass true. A
      // translator gathers a single reply, so each slicing starts with a fresh one.
      anthropic::AnthropicReplyTranslator t{"claude-x", false, extras};
      std::string out;
      std::string_view in = c.reply;
      for (std::size_t i = 0; i < in.size(); i += slice) t.feed(in.substr(i, slice), out);
      // Nothing may be written before finish: whether the body is JSON is known only after its
      // last byte, and output already sent could not be taken back.
      EXPECT_EQ(out, "");
      t.finish(out);
      EXPECT_EQ(out, c.expected) << c.reply;
    }
  }
  // A body that is not JSON reaches the client unchanged; an empty one stays empty.
  for (const char* body : {"<html>bad gateway</html>", "{\"cut\":", ""}) {
    // The body with "cut" is a truncated object and so counts as not JSON. The empty body differs
    // from an empty event stream, which still opens and closes a message.
    anthropic::AnthropicReplyTranslator t{"m", false, extras};
    std::string out;
    t.feed(body, out);
    t.finish(out);
    EXPECT_EQ(out, body);
  }
}

}  // namespace

namespace {

// The thinking type is looked at first. Enabled is left alone whatever the effort; disabled sets
// enable_thinking to false in chat_template_kwargs, keeping other members such as a, but changes
// nothing when that member is a list. Otherwise a known effort becomes a budget: low 1024, medium
// 4096, xhigh 32768, max -1.
TEST(AnthropicRequest, ThinkingForTheLocalEngine) {
  struct Case {
    const char* body;
    const char* expected;  // null: unchanged
  };
  // Position counts, since texts are compared: an existing thinking member is replaced where it
  // stands, a missing one is added at the end of the body.
  const Case cases[] = {
      {R"({"thinking":{"type":"enabled","budget_tokens":5},"output_config":{"effort":"high"}})", nullptr},
      {R"({"thinking":{"type":"disabled"},"model":"m"})",
       R"({"thinking":{"type":"disabled"},"model":"m","chat_template_kwargs":{"enable_thinking":false}})"},
      {R"({"chat_template_kwargs":{"a":1,"enable_thinking":true},"thinking":{"type":"disabled"}})",
       R"({"chat_template_kwargs":{"a":1,"enable_thinking":false},"thinking":{"type":"disabled"}})"},
      {R"({"thinking":{"type":"disabled"},"chat_template_kwargs":[1]})", nullptr},
      {R"({"thinking":{"type":"adaptive"},"output_config":{"effort":"low"},"x":1})",
       R"({"thinking":{"type":"enabled","budget_tokens":1024},"output_config":{"effort":"low"},"x":1})"},
      {R"({"output_config":{"effort":"medium"}})",
       R"({"output_config":{"effort":"medium"},"thinking":{"type":"enabled","budget_tokens":4096}})"},
      {R"({"thinking":7,"output_config":{"effort":"xhigh"}})",
       R"({"thinking":{"type":"enabled","budget_tokens":32768},"output_config":{"effort":"xhigh"}})"},
      {R"({"output_config":{"effort":"max"}})",
       R"({"output_config":{"effort":"max"},"thinking":{"type":"enabled","budget_tokens":-1}})"},
      {R"({"output_config":{"effort":"extreme"}})", nullptr},
      {R"({"output_config":"high"})", nullptr},
      {R"([{"thinking":{"type":"disabled"}}])", nullptr},
  };
  for (const Case& c : cases) {
    auto body = json::parse(c.body);
    ASSERT_TRUE(body) << c.body;
    auto adjusted = anthropic::local_thinking_adjustment(*body);
    // A missing result, not an equal copy, is the sign for "no change", so a returned duplicate of
    // the input would fail here.
    if (c.expected == nullptr) {
      EXPECT_FALSE(adjusted) << c.body;
    } else {
      ASSERT_TRUE(adjusted) << c.body;
      EXPECT_EQ(json::write_compact(*adjusted), c.expected) << c.body;
    }
  }
}

}  // namespace
