// The tool-call extra content memory and the usage record.

#include <gtest/gtest.h>

#include <string>

#include "core/json/parse.hpp"
#include "core/json/record.hpp"
#include "core/json/write.hpp"
#include "core/translate/openai_chat/extras.hpp"

namespace {

namespace json = vurn_core::json;
namespace chat = vurn_core::translate::openai_chat;

// Compact JSON that a lookup gives when nothing is remembered for the id. The restore test splices
// it unescaped into an expected request, so it must stay valid JSON without spaces.
constexpr const char* kPlaceholder = R"({"google":{"thought_signature":"skip_thought_signature_validator"}})";

// Compares values as JSON text, so a remembered string keeps its quotes and the number 1 reads as
// 1.
std::string lookup(const chat::ToolCallExtras& m, const std::string& id) {
  return json::write_compact(chat::tool_call_extra(m, id));
}

TEST(ToolCallExtras, KeepsTheLatest4096IdsByFirstInsertion) {
  chat::ToolCallExtras m;
  // An empty id is not kept: the lookup below gives the placeholder, not 1.
  chat::remember_tool_call_extra(m, "", json::Value(1));
  EXPECT_EQ(lookup(m, ""), kPlaceholder);

  chat::remember_tool_call_extra(m, "id0", json::Value("first"));
  // With "id0" from the line above, this fills exactly 4096 places, "id0" to "id4095".
  for (int i = 1; i < 4096; ++i) chat::remember_tool_call_extra(m, "id" + std::to_string(i), json::Value(i));
  chat::remember_tool_call_extra(m, "id0", json::Value("second"));  // keeps its first place
  EXPECT_EQ(lookup(m, "id0"), "\"second\"");
  // The 4097th distinct id pushes out "id0", although its value was just replaced. If a rewrite
  // renewed the place, "id1" would go instead.
  chat::remember_tool_call_extra(m, "id4096", json::Value(4096));
  EXPECT_EQ(lookup(m, "id0"), kPlaceholder);
  EXPECT_EQ(lookup(m, "id1"), "1");
  EXPECT_EQ(lookup(m, "id4096"), "4096");
  EXPECT_EQ(lookup(chat::ToolCallExtras{}, "id1"), kPlaceholder) << "each memory is its own";
}

TEST(ToolCallExtras, RestoresOnlyAssistantCallsWithoutExtraContent) {
  chat::ToolCallExtras m;
  chat::remember_tool_call_extra(m, "k", json::object({{"google", json::object({{"thought_signature", "s"}})}}));
  auto request = json::parse(
      R"({"messages":[{"role":"user","tool_calls":[{"id":"k"}]},{"role":"assistant","tool_calls":[{"id":"k"},{"id":"k","extra_content":null},{"id":5},"x"]},{"role":"assistant","tool_calls":{}}]})");
  ASSERT_TRUE(request);
  // Changes the request in place. An "extra_content" of null counts as present and stays; the id 5
  // is not a string and gets the placeholder; "x" and a "tool_calls" object are left alone.
  chat::restore_tool_call_extras(m, *request);
  EXPECT_EQ(json::write_compact(*request),
            std::string(R"({"messages":[{"role":"user","tool_calls":[{"id":"k"}]},{"role":"assistant","tool_calls":[{"id":"k","extra_content":{"google":{"thought_signature":"s"}}},{"id":"k","extra_content":null},{"id":5,"extra_content":)") +
                kPlaceholder + R"(},"x"]},{"role":"assistant","tool_calls":{}}]})");
}

TEST(Usage, ReadsObjectsAndSixValueArrays) {
  struct Case {
    const char* text;
    bool readable;
    // Positional order of the fields: prompt_tokens is first, input_tokens third, output_tokens
    // fourth and cache_read_input_tokens fifth. Null and missing both read as empty.
    chat::Usage usage;
  };
  const Case cases[] = {
      {R"({"prompt_tokens":7})", true, {7, {}, {}, {}, {}, {}}},
      {R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":null,"other":"x"})",
       true, {{}, {}, 1, 2, 3, {}}},
      {R"([1,2,null,null,5,18446744073709551615])", true, {1, 2, {}, {}, 5, 18446744073709551615ull}},
      {R"({"prompt_tokens":-1})", false, {}},
      {R"({"prompt_tokens":1.5})", false, {}},
      {R"({"prompt_tokens":1,"prompt_tokens":2})", false, {}},
      {R"([1,2,3,4,5])", false, {}},
      {R"([1,2,3,4,5,6,7])", false, {}},
      {R"("12")", false, {}},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto u = json::read_as<chat::Usage>(*v);
    // Stops the test on a mismatch, so the dereference below happens only when a value was read.
    ASSERT_EQ(static_cast<bool>(u), c.readable) << c.text;
    if (c.readable) EXPECT_EQ(*u, c.usage) << c.text;
  }
}

}  // namespace
