// Responses tools as chat function tools, the name map back, and the reply's output items.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/translate/openai_responses.hpp"

namespace {

namespace json = vurn_core::json;
namespace responses = vurn_core::translate::openai_responses;

// The text has to be valid JSON, because the parsed value is dereferenced right after the check;
// the literal null is valid and is used as a case. The check is an EXPECT because gtest's fatal
// ASSERT macros can only be used in functions that return void.
responses::ChatTools convert(const char* tools) {
  auto v = json::parse(tools);
  EXPECT_TRUE(v) << tools;
  return responses::responses_tools_to_chat(*v);
}

// Checks the conversion in both directions. The table compares the chat tools as text, then a
// smaller tool list shows what the name map stores and how chat_tool_name looks a declared tool up
// again.
TEST(ResponsesTools, ChatToolsAndUniqueNames) {
  struct Case {
    const char* tools;
    // Compared with the compact writer's output as a string, so key order counts as well as
    // content.
    const char* expected;
  };
  // A null or a bare object is not a list of tools, so both give an empty array. In the long case
  // the output follows the input order, yet files__search already makes way for the top-level
  // search that comes after it, while open keeps its plain name. The second open has no namespace
  // name to prefix and becomes open_2. Parameters that are not an object turn into an empty object
  // schema, and strict is left out. For custom tools a missing syntax is worded as "grammar", and
  // a definition that is not a string adds no note.
  const Case cases[] = {
      {"null", "[]"},
      {R"({"type":"function","name":"a"})", "[]"},
      // Repeated names get counters; a later top-level name pushes the namespaced one aside;
      // built-in and nameless tools are dropped, yet a named built-in still counts as taken.
      {R"([{"type":"namespace","name":"files","tools":[{"type":"function","name":"search","parameters":"bad"},{"type":"function","name":"open"}]},
          {"type":"function","name":"search","description":"d","strict":true,"parameters":{"type":"object","properties":{"q":{}}}},
          {"type":"function","name":"search"},{"type":"function","name":"search"},
          {"type":"web_search","name":"web"},{"type":"namespace","name":"n","tools":[{"type":"function","name":"web"},{"type":"function","name":""},7]},
          {"type":"namespace","tools":[{"type":"function","name":"open"}]},{"type":"namespace","name":"","tools":[{"type":"function","name":"search"}]}])",
       R"([{"type":"function","function":{"name":"files__search","description":"","parameters":{"type":"object","properties":{}}}},)"
       R"({"type":"function","function":{"name":"open","description":"","parameters":{"type":"object","properties":{}}}},)"
       R"({"type":"function","function":{"name":"search","description":"d","parameters":{"type":"object","properties":{"q":{}}}}},)"
       R"({"type":"function","function":{"name":"search_2","description":"","parameters":{"type":"object","properties":{}}}},)"
       R"({"type":"function","function":{"name":"search_3","description":"","parameters":{"type":"object","properties":{}}}},)"
       R"({"type":"function","function":{"name":"n__web","description":"","parameters":{"type":"object","properties":{}}}},)"
       R"({"type":"function","function":{"name":"open_2","description":"","parameters":{"type":"object","properties":{}}}},)"
       R"({"type":"function","function":{"name":"__search","description":"","parameters":{"type":"object","properties":{}}}}])"},
      // Custom tools take the single-input schema and a grammar note.
      {R"([{"type":"custom","name":"patch","description":"T","format":{"type":"grammar","syntax":"lark","definition":"D"}},
          {"type":"custom","name":"p2","format":{"type":"grammar","definition":"G"}},{"type":"custom","name":"p3","description":"T","format":{"type":"grammar","definition":5}}])",
       R"([{"type":"function","function":{"name":"patch","description":"T\n\nThe input follows this lark:\nD","parameters":{"type":"object","properties":{"input":{"type":"string","description":"The tool's input, as text."}},"required":["input"]}}},)"
       R"({"type":"function","function":{"name":"p2","description":"\n\nThe input follows this grammar:\nG","parameters":{"type":"object","properties":{"input":{"type":"string","description":"The tool's input, as text."}},"required":["input"]}}},)"
       R"({"type":"function","function":{"name":"p3","description":"T","parameters":{"type":"object","properties":{"input":{"type":"string","description":"The tool's input, as text."}},"required":["input"]}}}])"},
  };
  for (const Case& c : cases) {
    auto converted = convert(c.tools);
    EXPECT_EQ(json::write_compact(converted.tools), c.expected) << c.tools;
    // The map is keyed by chat name, so two tools sharing a name would fall into one entry and
    // make it smaller than the tool list. Equal sizes therefore show that the names are unique.
    EXPECT_EQ(converted.names.size(), converted.tools.size()) << c.tools;
  }

  auto t = convert(R"([{"type":"namespace","name":"files","tools":[{"type":"function","name":"search"}]},{"type":"function","name":"search"},{"type":"custom","name":"patch"}])");
  // An origin holds the declared name, the namespace if there was one, and whether the tool was
  // custom. The last flag later decides between a function call item and a custom tool call item.
  EXPECT_EQ(t.names.at("files__search"), (responses::ToolOrigin{"search", "files", false}));
  EXPECT_EQ(t.names.at("search"), (responses::ToolOrigin{"search", std::nullopt, false}));
  EXPECT_EQ(t.names.at("patch"), (responses::ToolOrigin{"patch", std::nullopt, true}));
  // The lookup goes from declared name and namespace to chat name. When the pair was not declared,
  // as with the namespace other or the name unknown, the result is the name as given, not an
  // error.
  EXPECT_EQ(responses::chat_tool_name(t, "search", std::string("files")), "files__search");
  EXPECT_EQ(responses::chat_tool_name(t, "search", std::nullopt), "search");
  EXPECT_EQ(responses::chat_tool_name(t, "search", std::string("other")), "search");
  EXPECT_EQ(responses::chat_tool_name(t, "unknown", std::nullopt), "unknown");
}

// Runs the way back: a chat model answers with the chat name, and the item must carry the name and
// namespace that the request declared.
TEST(ResponsesItems, ToolCallItemsMapBackToTheDeclaredTools) {
  // search is declared twice at top level and once in a namespace, so the three get the chat names
  // files__search, search and search_2.
  auto request = json::parse(
      R"({"model":"gpt-x","tools":[{"type":"namespace","name":"files","tools":[{"type":"function","name":"search"}]},{"type":"function","name":"search"},{"type":"function","name":"search"},{"type":"custom","name":"patch"}]})");
  ASSERT_TRUE(request);
  auto info = responses::inspect_responses_request(*request);
  EXPECT_EQ(info.model, "gpt-x");
  struct Case {
    const char* name;
    const char* arguments;
    const char* expected;
  };
  // search_2 maps back to search and gets no namespace key, as it was declared at top level.
  // other__x was not declared, so it stays whole: a namespace comes from the map, not from
  // splitting at the underscores. For the custom tool, a string under input is unwrapped, so
  // {"input":"I"} gives I; if input is a number, or the arguments are not JSON, the whole argument
  // text becomes the input and nothing the model wrote is lost.
  const Case cases[] = {
      {"files__search", "{}", R"({"type":"function_call","id":"fc_1","status":"completed","call_id":"c","name":"search","arguments":"{}","namespace":"files"})"},
      {"search_2", "{\"q\":1}", R"({"type":"function_call","id":"fc_1","status":"completed","call_id":"c","name":"search","arguments":"{\"q\":1}"})"},
      {"other__x", "", R"({"type":"function_call","id":"fc_1","status":"completed","call_id":"c","name":"other__x","arguments":""})"},
      {"patch", "{\"input\":\"I\"}", R"({"type":"custom_tool_call","id":"fc_1","status":"completed","call_id":"c","name":"patch","input":"I"})"},
      {"patch", "{\"input\":3}", R"({"type":"custom_tool_call","id":"fc_1","status":"completed","call_id":"c","name":"patch","input":"{\"input\":3}"})"},
      {"patch", "raw text", R"({"type":"custom_tool_call","id":"fc_1","status":"completed","call_id":"c","name":"patch","input":"raw text"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::write_compact(responses::responses_tool_call_item(info, "fc_1", "c", c.name, c.arguments)), c.expected)
        << c.name;
  }
  // A request that is not an object is accepted and yields no tool names.
  EXPECT_EQ(responses::inspect_responses_request(json::Value()).tool_names.size(), 0u);
}

TEST(ResponsesItems, IdsMessagesAndReasoning) {
  // A fixed source makes the id predictable: the prefix, an underscore, then the UUID without its
  // four hyphens, which leaves 32 of the 36 characters.
  responses::UuidSource fixed = [] { return std::string("0f8e6b2c-1d3a-4b5c-9e7f-a1b2c3d4e5f6"); };
  EXPECT_EQ(responses::responses_item_id("fc", fixed), "fc_0f8e6b2c1d3a4b5c9e7fa1b2c3d4e5f6");
  auto random = responses::random_uuid_source();
  std::string a = responses::responses_item_id("msg", random), b = responses::responses_item_id("msg", random);
  EXPECT_NE(a, b);
  // regex_match must cover the whole string, so a leftover hyphen, an uppercase digit or a wrong
  // length fails here.
  EXPECT_TRUE(std::regex_match(a, std::regex("msg_[0-9a-f]{32}"))) << a;

  EXPECT_EQ(json::write_compact(responses::responses_message_item("msg_1", "")),
            R"({"type":"message","id":"msg_1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"","annotations":[]}]})");

  struct Case {
    const char* message;
    std::optional<std::string_view> reasoning;
  };
  // When both fields hold text, reasoning_content wins over reasoning, so the second case gives a.
  // A number is not taken as text, and a message that is a plain string has no fields to read;
  // both give nullopt.
  const Case cases[] = {
      {R"({"reasoning_content":"","reasoning":"r"})", "r"},
      {R"({"reasoning_content":"a","reasoning":"r"})", "a"},
      {R"({"reasoning_content":5})", std::nullopt},
      {R"({"content":"x"})", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.message);
    ASSERT_TRUE(v);
    EXPECT_EQ(responses::chat_reasoning_text(*v), c.reasoning) << c.message;
  }
}

}  // namespace
