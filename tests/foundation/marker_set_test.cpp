// The one-pass look for several texts: the same answer as a search per text, wherever the texts
// stand against the 16- and 32-byte blocks the pass reads, in texts of every length up to a few
// blocks, and with keys that lead to no text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/foundation/marker_set.hpp"

namespace {

using vurn_core::MarkerSet;

constexpr MarkerSet kEvents{{"\"message_start\"", '_'},
                            {"\"response.created\"", '.'},
                            {"\"content_block_delta\"", '_'},
                            {".delta\"", '.'},
                            {"\"usage\"", 'g'}};
constexpr std::string_view kEventTexts[] = {"\"message_start\"", "\"response.created\"", "\"content_block_delta\"",
                                            ".delta\"", "\"usage\""};

unsigned searched(std::string_view s) {
  unsigned bits = 0;
  for (std::size_t i = 0; i < std::size(kEventTexts); ++i) {
    if (s.find(kEventTexts[i]) != std::string_view::npos) bits |= 1u << i;
  }
  return bits;
}

TEST(MarkerSet, EventsAsTheyCome) {
  struct Case {
    const char* name;
    std::string_view text;
    unsigned found;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"a chat event", R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"g_."}}]})", 0},
      {"a start", R"({"type":"message_start","message":{"usage":{"input_tokens":3}}})", 0b10001},
      {"a delta", R"({"type":"content_block_delta","delta":{"text":"a"}})", 0b00100},
      {"responses", R"({"type":"response.output_text.delta","delta":"a"})", 0b01000},
      {"created", R"({"type":"response.created"})", 0b00010},
      {"a text alone", "\"usage\"", 0b10000},
      {"cut short at the end", R"({"type":"content_block_delt)", 0},
      {"its key at the start", ".delta\"", 0b01000},
      {"a key with nothing before it", "_start\"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kEvents.in(c.text), c.found);
    EXPECT_EQ(kEvents.any_in(c.text), c.found != 0);
  }
}

// Each text at every place in fillers of every length, among keys that lead nowhere.
TEST(MarkerSet, EveryPlaceInEveryLength) {
  const std::string_view fillers[] = {"x", "_.g", "\"usag_.del"};
  for (std::string_view filler : fillers) {
    for (std::size_t length = 0; length <= 80; ++length) {
      std::string base;
      while (base.size() < length) base += filler;
      base.resize(length);
      ASSERT_EQ(kEvents.in(base), searched(base)) << base;
      for (std::string_view text : kEventTexts) {
        for (std::size_t at = 0; at + text.size() <= length; ++at) {
          std::string s = base;
          s.replace(at, text.size(), text);
          ASSERT_EQ(kEvents.in(s), searched(s)) << s;
          ASSERT_TRUE(kEvents.any_in(s)) << s;
        }
      }
    }
  }
}

TEST(MarkerSet, EndsOfAReply) {
  constexpr MarkerSet ends{{"[DONE]", 'D'}, {"message_stop", '_'}, {"response.completed", '.'}};
  EXPECT_TRUE(ends.any_in("data: [DONE]\n\n"));
  EXPECT_TRUE(ends.any_in("event: message_stop\n"));
  EXPECT_TRUE(ends.any_in(R"(data: {"type":"response.completed"})"));
  EXPECT_FALSE(ends.any_in(R"(data: {"object":"chat.completion.chunk","finish_reason":"stop"} [DON)"));
  EXPECT_EQ(ends.in("[DONE] message_stop"), 0b011u);
}

}  // namespace
