// OpenAI Responses requests into chat completions, per provider row.

#include <gtest/gtest.h>

#include <string>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/policy/providers.hpp"
#include "core/translate/openai_responses.hpp"

namespace {

namespace json = vurn_core::json;
namespace responses = vurn_core::translate::openai_responses;

// Translates one body with the rules of the named provider's row. The checks are EXPECT because
// gtest's ASSERT macros need a function returning void; execution goes on to dereference both
// results, so a new case needs a body that parses and a provider name that has a row.
std::string to_chat(const std::string& body, const char* provider) {
  auto parsed = json::parse(body);
  EXPECT_TRUE(parsed) << body;
  const auto* row = vurn_core::policy::cloud_provider(provider);
  EXPECT_NE(row, nullptr) << provider;
  return json::write_compact(responses::responses_to_chat_request(*parsed, *row));
}

// One whole translation. The expected text is compared as a string, so the order of its fields
// counts as much as their values.
struct Case {
  const char* provider;
  const char* body;
  const char* expected;
};

TEST(ResponsesRequest, FieldsPerProviderRow) {
  // In the first case the namespace "files" and the tool "search" join into "files__search", both
  // in the tool list and in the tool choice, which keeps it apart from the plain "search". A
  // schema format without name or schema gets "output" and {}. In the openai case the only tool is
  // a web_search, which is dropped, and "tool_choice" and "parallel_tool_calls" go with it. The
  // choice "any" is dropped for anthropic, while an object naming an undeclared tool still becomes
  // a function choice. The effort "max" leaves no field for gemini.
  const Case cases[] = {
      // Field order of the chat request whatever the order of the Responses request; dropped fields.
      {"deepseek",
       R"({"reasoning":{"effort":"high"},"stream":true,"text":{"format":{"type":"json_schema"}},"top_p":0.9,"temperature":0.5,
           "max_output_tokens":500,"store":false,"metadata":{"a":1},"include":["x"],"parallel_tool_calls":false,
           "tool_choice":{"type":"function","name":"search","namespace":"files"},
           "tools":[{"type":"namespace","name":"files","tools":[{"type":"function","name":"search"}]},{"type":"function","name":"search"}],
           "input":"hi","instructions":"be brief","model":"gpt-x"})",
       R"({"model":"gpt-x","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],)"
       R"("tool_choice":{"type":"function","function":{"name":"files__search"}},"parallel_tool_calls":false,)"
       R"("tools":[{"type":"function","function":{"name":"files__search","description":"","parameters":{"type":"object","properties":{}}}},)"
       R"({"type":"function","function":{"name":"search","description":"","parameters":{"type":"object","properties":{}}}}],)"
       R"("max_tokens":500,"temperature":0.5,"top_p":0.9,"response_format":{"type":"json_schema","json_schema":{"name":"output","schema":{}}},)"
       R"("stream":true,"stream_options":{"include_usage":true}})"},
      // OpenAI's token-limit name; no effort for rows without an off word; strict carried.
      {"openai",
       R"({"max_output_tokens":500,"reasoning":{"effort":"low"},"tool_choice":"required","parallel_tool_calls":true,
           "tools":[{"type":"web_search"}],"text":{"format":{"type":"json_schema","name":"n","schema":{"type":"object"},"strict":true}}})",
       R"({"messages":[],"max_completion_tokens":500,"response_format":{"type":"json_schema","json_schema":{"name":"n","schema":{"type":"object"},"strict":true}}})"},
      // Mistral streams without usage; a string "true" is no stream; json_object; the text format.
      {"mistral", R"({"stream":true,"text":{"format":{"type":"json_object"}}})",
       R"({"messages":[],"response_format":{"type":"json_object"},"stream":true})"},
      {"kimi", R"({"stream":"true","text":{"format":{"type":"text"}},"tool_choice":"auto","tools":[{"type":"function","name":"f"}]})",
       R"({"messages":[],"tool_choice":"auto","tools":[{"type":"function","function":{"name":"f","description":"","parameters":{"type":"object","properties":{}}}}]})"},
      // The Anthropic row speaks chat completions for Responses clients too.
      {"anthropic", R"({"tool_choice":"any","tools":[{"type":"function","name":"f"}],"max_output_tokens":9})",
       R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","description":"","parameters":{"type":"object","properties":{}}}}],"max_tokens":9})"},
      // Google maps efforts, the off words to its lowest one.
      {"gemini", R"({"reasoning":{"effort":"minimal"}})", R"({"messages":[],"reasoning_effort":"low"})"},
      {"gemini", R"({"reasoning":{"effort":"none"}})", R"({"messages":[],"reasoning_effort":"low"})"},
      {"gemini", R"({"reasoning":{"effort":"xhigh"}})", R"({"messages":[],"reasoning_effort":"high"})"},
      {"gemini", R"({"reasoning":{"effort":"medium"}})", R"({"messages":[],"reasoning_effort":"medium"})"},
      {"gemini", R"({"reasoning":{"effort":"max"}})", R"({"messages":[]})"},
      {"qwen", R"({"reasoning":{"effort":"none"},"tool_choice":{"name":"undeclared"},"tools":[{"type":"function","name":"f"}]})",
       R"({"messages":[],"tool_choice":{"type":"function","function":{"name":"undeclared"}},"tools":[{"type":"function","function":{"name":"f","description":"","parameters":{"type":"object","properties":{}}}}]})"},
  };
  // These cases have no name, so a failure prints the provider and the request body to tell them
  // apart.
  for (const Case& c : cases) EXPECT_EQ(to_chat(c.body, c.provider), c.expected) << c.provider << " " << c.body;
}

// Covers how the flat list of input items is regrouped into chat messages. Several items can end
// up in one message, as calls do, and one item can feed two, as a tool output with an image does.
TEST(ResponsesRequest, InputItemsBecomeMessages) {
  struct InputCase {
    const char* name;
    const char* body;
    // Only the "messages" array of the result; the other fields are left to the test above.
    const char* messages;
  };
  // In the fourth case the images u1 and u2 wait until the run of tool outputs is over and then
  // share one user message, so the three tool messages stay together behind the assistant message
  // whose calls they answer. A call without arguments gets "{}", but a given empty string stays
  // empty. Custom input "+a" is wrapped as {"input":"+a"}. The later call has no assistant message
  // directly before it, so it opens one with null content, and its missing call id becomes an
  // empty string. An output of 5 gives empty content.
  const InputCase cases[] = {
      {"instructions and a leading developer message join; a later one is a user message",
       R"({"instructions":"A","input":[{"type":"reasoning","summary":[]},{"role":"developer","content":"B"},{"role":"user","content":"q"},
           {"type":"message","role":"system","content":[{"type":"input_text","text":"C"}]}]})",
       R"([{"role":"system","content":"A\n\nB"},{"role":"user","content":"q"},{"role":"user","content":"C"}])"},
      {"assistant texts joined, refusal-only and empty assistants dropped, elements that are not objects",
       R"({"input":[{"role":"assistant","content":[{"type":"output_text","text":"x"},{"type":"output_text","text":"y"}]},
           {"role":"assistant","content":[{"type":"refusal","refusal":"no"}]},{"role":"assistant","content":""},7]})",
       R"([{"role":"assistant","content":"x\n\ny"},{"role":"user","content":""}])"},
      {"user parts with an image become a list; without one (or with a file id only) plain text",
       R"({"input":[{"role":"user","content":[{"type":"input_text","text":"see"},{"type":"input_image","image_url":"data:x","detail":"high"},{"type":"input_text"}]},
           {"role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_image","file_id":"f1"}]}]})",
       R"([{"role":"user","content":[{"type":"text","text":"see"},{"type":"image_url","image_url":{"url":"data:x"}}]},{"role":"user","content":"a"}])"},
      {"calls join the assistant message before them; arguments defaults; custom input; chat names",
       R"({"tools":[{"type":"namespace","name":"files","tools":[{"type":"function","name":"search"}]},{"type":"function","name":"search"}],
           "input":[{"role":"assistant","content":"thinking"},{"type":"function_call","call_id":"c1","name":"search","namespace":"files"},
           {"type":"function_call","call_id":"c2","name":"search","arguments":""},{"type":"custom_tool_call","call_id":"c3","name":"patch","input":"+a"},
           {"type":"function_call_output","call_id":"c1","output":[{"type":"input_text","text":"r1"},{"type":"input_image","image_url":"u1"},{"type":"output_text","text":"r2"}]},
           {"type":"custom_tool_call_output","call_id":"c3","output":[{"type":"input_image","image_url":"u2"}]},
           {"type":"function_call_output","call_id":"c2","output":5},
           {"type":"function_call","name":"undeclared","arguments":"{}"},
           {"type":"item_reference","id":"x"}]})",
       R"([{"role":"assistant","content":"thinking","tool_calls":[{"id":"c1","type":"function","function":{"name":"files__search","arguments":"{}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"search","arguments":""}},{"id":"c3","type":"function","function":{"name":"patch","arguments":"{\"input\":\"+a\"}"}}]},)"
       R"({"role":"tool","tool_call_id":"c1","content":"r1\n\nr2"},{"role":"tool","tool_call_id":"c3","content":""},{"role":"tool","tool_call_id":"c2","content":""},)"
       R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"u1"}},{"type":"image_url","image_url":{"url":"u2"}}]},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"","type":"function","function":{"name":"undeclared","arguments":"{}"}}]}])"},
      {"images of a last tool output go into a user message at the end",
       R"({"input":[{"type":"function_call_output","call_id":"c","output":[{"type":"input_image","image_url":"u"}]}]})",
       R"([{"role":"tool","tool_call_id":"c","content":""},{"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}]}])"},
      {"neither instructions nor input", R"({"instructions":"","input":{"a":1}})", R"([])"},
  };
  // One row serves all the cases, since the per-provider differences are tested above. The first
  // case shows that a reasoning item does not end the leading part: the developer text "B" after
  // it still joins the instructions. In the second, the element 7 becomes a user message with
  // empty content instead of being skipped.
  const auto* row = vurn_core::policy::cloud_provider("deepseek");
  for (const InputCase& c : cases) {
    auto body = json::parse(c.body);
    ASSERT_TRUE(body) << c.name;
    auto chat = responses::responses_to_chat_request(*body, *row);
    // The lookup is dereferenced unchecked, so a translation must carry "messages" even when it is
    // empty, as in the last case, where an empty instruction string and an input object give [].
    EXPECT_EQ(json::write_compact(*chat.find("messages")), c.messages) << c.name;
  }
}

}  // namespace
