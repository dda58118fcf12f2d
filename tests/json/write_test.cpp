#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/json/json.hpp"

namespace json = vurn_core::json;

namespace {

TEST(JsonWrite, DoublesTakeTheShortestRoundTripForm) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {3.0, "3.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {12.34, "12.34"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {1.5e20, "1.5e20"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1234567890123456.0, "1234567890123456.0"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {1700000000.0, "1700000000.0"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write_compact(json::Value(c.value)), c.text) << c.text;
    auto back = json::parse(c.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->as_double(), c.value) << c.text;
  }
}

TEST(JsonWrite, FloatsAreWrittenAsFloats) {
  struct Case {
    float value;
    std::string text;
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {3.0f, "3.0"},
      {1.1f, "1.1"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {-0.5f, "-0.5"},
  };
  for (const auto& c : cases) {
    json::Value v(c.value);
    EXPECT_TRUE(v.is_single());
    EXPECT_EQ(json::write_compact(v), c.text) << c.text;
    std::string streamed;
    json::Writer(streamed).value(c.value);
    EXPECT_EQ(streamed, c.text);
  }
  // As a double the same number needs all its digits.
  EXPECT_EQ(json::write_compact(json::Value(static_cast<double>(0.1f))), "0.10000000149011612");
}

TEST(JsonWrite, NonFiniteNumbersAreNull) {
  for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(json::write_compact(json::Value::array({d, static_cast<float>(d)})), "[null,null]");
  }
}

TEST(JsonWrite, IntegersAcrossTheirRange) {
  EXPECT_EQ(json::write_compact(json::Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(json::write_compact(json::Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(json::write_compact(json::Value(std::numeric_limits<std::int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(json::write_compact(json::Value(static_cast<std::uint8_t>(255))), "255");
  EXPECT_EQ(json::write_compact(json::Value(-1)), "-1");
}

TEST(JsonWrite, StringsEscapeOnlyWhatMustBe) {
  struct Case {
    std::string value;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x1b[0m", "\"\\u001b[0m\""},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 <>&'", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 <>&'\""},
      {"a long text of more than thirty-two bytes with a \"quote\" in it",
       "\"a long text of more than thirty-two bytes with a \\\"quote\\\" in it\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write_compact(json::Value(c.value)), c.text);
    auto back = json::parse(c.text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->as_string(), c.value);
  }
}

// The quoting of error messages goes through the same escaper with its own forms.
TEST(JsonWrite, MessageQuotingNamesControlCharacters) {
  struct Case {
    std::string value;
    std::string text;
  };
  const Case cases[] = {
      {"plain caf\xc3\xa9", "\"plain caf\xc3\xa9\""},
      {"q\"b\\s\n\r\t", "\"q\\\"b\\\\s\\n\\r\\t\""},
      {std::string("\x00\x01\x1f\x7f\b\f", 6), "\"\\0\\u{1}\\u{1f}\\u{7f}\\u{8}\\u{c}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::quoted_text(c.value), c.text);
}

// The escaper reads a text in blocks and writes it through a buffer of about a kilobyte: a byte
// to escape lands right wherever it stands against a block or the buffer's end, in both quotings.
TEST(JsonWrite, EscapesLandRightAnywhereInALongText) {
  struct Case {
    char byte;
    std::string json;     // its form in a JSON string
    std::string message;  // its form in a quoted message
  };
  const Case cases[] = {
      {'"', "\\\"", "\\\""},    {'\\', "\\\\", "\\\\"},        {'\n', "\\n", "\\n"},
      {'\b', "\\b", "\\u{8}"},  {'\x01', "\\u0001", "\\u{1}"}, {'\x1f', "\\u001f", "\\u{1f}"},
      {'\0', "\\u0000", "\\0"}, {'\x7f', "\x7f", "\\u{7f}"},   {'/', "/", "/"},
  };
  const std::string filler = "plain words and caf\xc3\xa9 ";
  for (std::size_t length : {15, 16, 17, 31, 32, 33, 1000, 1024, 2100}) {
    std::string text;
    while (text.size() < length) text += filler;
    text.resize(length);
    for (std::size_t at : {0, 1, 14, 15, 16, 17, 31, 32, 997, 1000, 1001, 1002, 1003, 1008, 1016, 1023, 2099}) {
      if (at >= length) continue;
      for (const auto& c : cases) {
        std::string value = text;
        value[at] = c.byte;
        // The text quoted with `form` where the byte stands.
        auto quoted_with = [&](const std::string& form) {
          std::string q = "\"";
          q.append(text, 0, at).append(form).append(text, at + 1).append("\"");
          return q;
        };
        EXPECT_EQ(json::write_compact(json::Value(value)), quoted_with(c.json))
            << "length " << length << ", at " << at;
        EXPECT_EQ(json::quoted_text(value), quoted_with(c.message)) << "length " << length << ", at " << at;
      }
    }
  }
  // Texts of nothing but escapes, whose escaped forms outgrow the buffer many times over.
  for (std::size_t length : {1, 170, 171, 172, 511, 512, 513, 3000}) {
    for (const auto& c : cases) {
      std::string json_text = "\"", message = "\"";
      for (std::size_t i = 0; i < length; ++i) json_text += c.json, message += c.message;
      EXPECT_EQ(json::write_compact(json::Value(std::string(length, c.byte))), json_text + "\"") << length;
      EXPECT_EQ(json::quoted_text(std::string(length, c.byte)), message + "\"") << length;
    }
  }
}

// Two escapes anywhere in a text long enough to be read in stretches: every pair of places in
// its first 150 bytes (stretches and their 16-byte runs start and end there), one escape short
// and one long, in either order, both quotings.
TEST(JsonWrite, TwoEscapesLandRightAtAnyPairOfPlaces) {
  const std::string filler = "plain words and caf\xc3\xa9 ";
  std::string text;
  while (text.size() < 230) text += filler;
  text.resize(230);
  struct Case {
    char first, second;
    std::string json_first, json_second, message_first, message_second;
  };
  const Case cases[] = {{'\n', '\x01', "\\n", "\\u0001", "\\n", "\\u{1}"},
                        {'\x1f', '"', "\\u001f", "\\\"", "\\u{1f}", "\\\""},
                        {'\x7f', '\\', "\x7f", "\\\\", "\\u{7f}", "\\\\"}};
  for (const auto& c : cases) {
    for (std::size_t a = 0; a < 150; ++a) {
      for (std::size_t b = a + 1; b < 150; ++b) {
        std::string value = text;
        value[a] = c.first;
        value[b] = c.second;
        auto quoted_with = [&](const std::string& first, const std::string& second) {
          std::string q = "\"";
          q.append(text, 0, a).append(first).append(text, a + 1, b - a - 1).append(second).append(text, b + 1);
          return q + "\"";
        };
        ASSERT_EQ(json::write_compact(json::Value(value)), quoted_with(c.json_first, c.json_second))
            << "at " << a << " and " << b;
        ASSERT_EQ(json::quoted_text(value), quoted_with(c.message_first, c.message_second))
            << "at " << a << " and " << b;
      }
    }
  }
}

json::Value sample() {
  return json::Value::object({
      {"version", "2.5.3"},
      {"engines", json::Value::array()},
      {"device", nullptr},
      {"models", json::Value::array({json::Value::object({{"pipeline_id", "p1"}, {"pct", 7}}),
                                     json::Value::object()})},
      {"flags", json::Value::array({true, false})},
      {"ratio", 0.5},
  });
}

TEST(JsonWrite, PrettyIsByteExact) {
  EXPECT_EQ(json::write_pretty(sample()),
            "{\n"
            "  \"version\": \"2.5.3\",\n"
            "  \"engines\": [],\n"
            "  \"device\": null,\n"
            "  \"models\": [\n"
            "    {\n"
            "      \"pipeline_id\": \"p1\",\n"
            "      \"pct\": 7\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"flags\": [\n"
            "    true,\n"
            "    false\n"
            "  ],\n"
            "  \"ratio\": 0.5\n"
            "}");
  EXPECT_EQ(json::write_compact(sample()),
            R"({"version":"2.5.3","engines":[],"device":null,"models":[{"pipeline_id":"p1","pct":7},{}],"flags":[true,false],"ratio":0.5})");
  EXPECT_EQ(json::write_pretty(json::Value::object()), "{}");
  EXPECT_EQ(json::write_pretty(json::Value::array()), "[]");
  EXPECT_EQ(json::write_pretty(json::Value(1)), "1");
  EXPECT_EQ(json::write_pretty(json::Value::array({json::Value::array()})), "[\n  []\n]");
}

TEST(JsonWrite, StreamingWriterMatchesTheTree) {
  for (auto style : {json::Style::Compact, json::Style::Pretty}) {
    std::string out;
    json::Writer w(out, style);
    w.begin_object().member("version", "2.5.3").key("engines").begin_array().end_array();
    w.member("device", nullptr).key("models").begin_array();
    w.begin_object().member("pipeline_id", std::string("p1")).member("pct", 7).end_object();
    w.begin_object().end_object();
    w.end_array().key("flags").begin_array().value(true).value(false).end_array();
    w.member("ratio", 0.5).end_object();
    std::string tree;
    json::write(sample(), tree, style);
    EXPECT_EQ(out, tree);
  }
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  std::optional<int> none, some = 4;
  w.begin_array().value(none).value(some).value(json::Value::object({{"a", 1}})).end_array();
  EXPECT_EQ(out, "[\n  null,\n  4,\n  {\n    \"a\": 1\n  }\n]");

  std::string lists;
  json::Writer(lists).begin_object().member("ids", std::vector<std::string>{"a", "b"}).member(
      "none", std::vector<int>{}).member("n", std::vector<std::optional<std::uint16_t>>{1, std::nullopt}).end_object();
  EXPECT_EQ(lists, R"({"ids":["a","b"],"none":[],"n":[1,null]})");
}

// A Writer over a Value builds the value whose text the same calls write, numbers' forms included.
TEST(JsonWrite, WriterIntoAValueBuildsTheSameDocument) {
  auto write = [](json::Writer& w) {
    w.begin_object().member("version", "2.5.3").key("engines").begin_array().end_array();
    w.member("device", nullptr).key("models").begin_array();
    w.begin_object().member("pipeline_id", std::string("p1")).member("pct", 7).end_object();
    w.begin_object().end_object();
    w.end_array().key("flags").begin_array().value(true).value(false).end_array();
    w.member("ratio", 0.5).optional_member("none", std::optional<int>()).optional_member("one", std::optional<int>(1));
    w.member("f", 1e14f).key("e").value_exponent_sign(1e20).member("neg", -3).key("raw").raw(R"({"a":[1]})");
    w.end_object();
  };
  std::string text;
  json::Writer tw(text);
  write(tw);
  json::Value tree;
  json::Writer vw(tree);
  write(vw);
  EXPECT_EQ(json::write_compact(tree), text);
  EXPECT_EQ(text,
            R"({"version":"2.5.3","engines":[],"device":null,"models":[{"pipeline_id":"p1","pct":7},{}],"flags":[true,false],"ratio":0.5,"one":1,"f":1e14,"e":1e+20,"neg":-3,"raw":{"a":[1]}})");
}

TEST(JsonWrite, RoundTripsThroughText) {
  const std::string texts[] = {
      R"({"a":[1,-2,3.5,"x\n\u0001",true,false,null],"b":{"c":{"d":[]}},"e":18446744073709551615})",
      R"([{"kind":"device","model":"m"},{"kind":"key","id":"k"}])",
      R"("just a string")",
  };
  for (const auto& t : texts) {
    auto v = json::parse(t);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(json::write_compact(*v), t);
    auto again = json::parse(json::write_pretty(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
  }
}

// Setting one member in the text: the rest keeps its bytes, and the text reads as the value would
// with the member set.
TEST(JsonWrite, WithMemberReplacesOnlyThatMember) {
  struct Case {
    const char* text;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {R"({"model":"a","messages":[{"model":"inner"}]})", R"({"model":"m\"1","messages":[{"model":"inner"}]})"},
      {R"( { "stream" : true , "model" : {"x":[1,"}"]} } )", R"( { "stream" : true , "model" : "m\"1" } )"},
      {R"({"model":12.5e3})", R"({"model":"m\"1"})"},
      {R"({"messages":[],"n":null})", R"({"messages":[],"n":null,"model":"m\"1"})"},
      {R"({ })", R"({ "model":"m\"1"})"},
      {R"({"a":"x\"model\":1","model":false})", R"({"a":"x\"model\":1","model":"m\"1"})"},
      // Left to the value: a key with an escape, the key twice, no object.
      {R"({"mod\u0065l":"a"})", std::nullopt},
      {R"({"model":"a","model":"b"})", std::nullopt},
      {R"(["model"])", std::nullopt},
      {R"({"model":"a"} x)", std::nullopt},
  };
  const json::Value model("m\"1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = json::with_member(c.text, "model", model);
    EXPECT_EQ(out, c.out);
    if (!out) continue;
    json::Value expected = *json::parse(c.text);
    expected.set("model", model);
    auto read = json::parse(*out);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(*read == expected);
  }
}

}  // namespace
