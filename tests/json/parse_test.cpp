#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace json = vurn_core::json;

namespace {

std::string error_text(std::string_view text) {
  auto r = json::parse(text);
  if (r) return "parsed: " + json::write_compact(*r);
  return r.error().text();
}

struct ErrorCase {
  std::string input;
  std::string text;
};

TEST(JsonParse, ErrorTextsAndPositions) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"  }", "expected value at line 1 column 3"},
      {"[1,2] x", "trailing characters at line 1 column 7"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"\"Status\"\n\"x\"", "trailing characters at line 2 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e999", "number out of range at line 1 column 8"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"[\n1,\n2 x]", "expected `,` or `]` at line 3 column 3"},
      {"{\r\n  \"a\": [1,\r\n  ]\r\n}", "trailing comma at line 3 column 3"},
      {"[+1]", "expected value at line 1 column 2"},
      {"[.5]", "expected value at line 1 column 2"},
      {"[NaN]", "expected value at line 1 column 2"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"{} \x0b", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.input), c.text) << "input: " << c.input;
  }
}

TEST(JsonParse, InvalidUtf8InStringsIsRefused) {
  const ErrorCase cases[] = {
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"ab\xc3\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xc3\x28\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},          // overlong
      {"\"\xe0\x80\xaf\"", "invalid unicode code point at line 1 column 3"},      // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},      // surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},  // above U+10FFFF
      {"\"\xf0\x9f\x98\"", "invalid unicode code point at line 1 column 2"},      // cut short
      {"\"\x80\"", "invalid unicode code point at line 1 column 2"},
      {"{\"k\xfe\":1}", "invalid unicode code point at line 1 column 4"},
      {"[\"0123456789abcdef0123456789abcdef\xff\"]", "invalid unicode code point at line 1 column 35"},
      {"\"x\\n\xff\"", "invalid unicode code point at line 1 column 5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.input), c.text) << "input: " << c.input;
  }
  // Valid multi-byte text of every length reads back unchanged.
  std::string ok = "\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf\"";
  auto v = json::parse(ok);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->as_string(), ok.substr(1, ok.size() - 2));
}

// The first byte that is not UTF-8 is found wherever it falls in a long run of ASCII (the scan
// reads such runs a word and a block of four words at a time), and a character of every length
// at any place in the run is read as valid.
TEST(JsonParse, InvalidUtf8IsFoundAtEveryPlaceInALongAsciiRun) {
  const std::string run(100, 'a');
  for (std::size_t at = 0; at < run.size(); ++at) {
    for (std::string_view bad : {"\xff", "\xc3\x28", "\xed\xa0\x80", "\xf0\x9f\x98"}) {
      std::string text = run;
      text.insert(at, bad);
      const std::size_t found = json::find_invalid_utf8(text);
      // A cut-short or broken sequence is reported at its first byte that is out of place.
      const std::size_t expected = at + (bad[0] == '\xff' ? 0 : (bad[0] == '\xf0' ? 3 : 1));
      EXPECT_EQ(found, expected) << "at " << at << ", " << bad.size() << " bytes";
    }
    for (std::string_view good : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
      std::string text = run;
      text.insert(at, good);
      EXPECT_EQ(json::find_invalid_utf8(text), std::string_view::npos) << "at " << at;
    }
  }
}

TEST(JsonParse, NestingUpTo128IsAccepted) {
  for (char open : {'[', '{'}) {
    auto nest = [&](int depth) {
      std::string s;
      for (int i = 0; i < depth; ++i) s += open == '[' ? "[" : "{\"a\":";
      s += "1";
      for (int i = 0; i < depth; ++i) s += open == '[' ? "]" : "}";
      return s;
    };
    EXPECT_TRUE(json::parse(nest(128))) << open;
    auto r = json::parse(nest(129));
    ASSERT_FALSE(r);
    std::size_t column = open == '[' ? 129 : 128 * 5 + 1;
    EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column " + std::to_string(column));
  }
}

TEST(JsonParse, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    json::Kind kind;
    bool negative;
    std::string written;
  };
  const Case cases[] = {
      {"0", json::Kind::Integer, false, "0"},
      {"4096", json::Kind::Integer, false, "4096"},
      {"4096.0", json::Kind::Float, false, "4096.0"},
      {"40e2", json::Kind::Float, false, "4000.0"},
      {"1E2", json::Kind::Float, false, "100.0"},
      {"-1", json::Kind::Integer, true, "-1"},
      {"18446744073709551615", json::Kind::Integer, false, "18446744073709551615"},
      {"9223372036854775807", json::Kind::Integer, false, "9223372036854775807"},
      {"-9223372036854775808", json::Kind::Integer, true, "-9223372036854775808"},
      {"18446744073709551616", json::Kind::Float, false, "1.8446744073709552e19"},
      {"-9223372036854775809", json::Kind::Float, false, "-9.223372036854776e18"},
      {"123456789012345678901234567890", json::Kind::Float, false, "1.2345678901234568e29"},
      {"-0", json::Kind::Float, false, "-0.0"},
      {"-0.0", json::Kind::Float, false, "-0.0"},
      {"1e-400", json::Kind::Float, false, "0.0"},
      {"0.1", json::Kind::Float, false, "0.1"},
      {"2.5e-3", json::Kind::Float, false, "0.0025"},
      {"1.7976931348623157e308", json::Kind::Float, false, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().text();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(v->is_negative(), c.negative) << c.text;
    EXPECT_EQ(json::write_compact(*v), c.written) << c.text;
  }
  auto max = json::parse("18446744073709551615");
  EXPECT_EQ(max->as_u64(), 18446744073709551615ull);
  EXPECT_FALSE(max->is_i64());
  auto min = json::parse("-9223372036854775808");
  EXPECT_EQ(min->as_i64(), INT64_MIN);
  EXPECT_FALSE(min->is_u64());
}

TEST(JsonParse, StringsAndEscapes) {
  struct Case {
    std::string text;
    std::string value;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("abc")", "abc"},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
      {R"("\u20ac")", "\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("x\u0000y")", std::string("x\0y", 3)},
      {R"("a long string without any escapes at all, longer than sixteen bytes")",
       "a long string without any escapes at all, longer than sixteen bytes"},
      {R"("a long string with an escape at the end, longer than 32 bytes\n")",
       "a long string with an escape at the end, longer than 32 bytes\n"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().text();
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(v->as_string(), c.value) << c.text;
  }
}

// A string reads the same wherever it ends: close to the end of the text, or with blanks after
// it. Strings of 0 to 40 bytes with an escape, a control character, a valid or an invalid
// multi-byte character at every place give the same value or the same error either way, in
// texts both shorter and longer than 16 bytes.
TEST(JsonParse, StringsReadTheSameCloseToTheEndOfTheText) {
  const std::string odd[] = {"\\n", "\\u00e9", "\x01", "\xc3\xa9", "\xff", "\xe2\x82", "\""};
  auto outcome = [](const std::string& text) {
    auto r = json::parse(text);
    return r ? "value " + json::write_compact(*r) : "error " + r.error().text();
  };
  std::size_t checked = 0;
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string plain = std::string(n, 'k');
    std::vector<std::string> contents = {plain};
    for (const auto& o : odd) {
      for (std::size_t i = 0; i <= n; ++i) contents.push_back(plain.substr(0, i) + o + plain.substr(i));
    }
    for (const auto& c : contents) {
      for (const std::string& doc : {"\"" + c + "\"", "[\"" + c + "\"]", "{\"" + c + "\":1}", "{\"a\":\"" + c + "\"}"}) {
        const std::string spaced = doc + std::string(40, ' ');
        EXPECT_EQ(outcome(doc), outcome(spaced)) << testing::PrintToString(doc);
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 5000u);
  // And the values themselves, short and long, plain and not, at the very end of the text.
  EXPECT_EQ(json::parse("[\"ab\"]")->elements()[0].as_string(), "ab");
  EXPECT_EQ(json::parse("\"abcdefgh\"")->as_string(), "abcdefgh");
  EXPECT_EQ(json::parse("{\"k\":\"abcdefghi\"}")->find("k")->as_string(), "abcdefghi");
  EXPECT_EQ(json::parse("{\"k\":\"\xc3\xa9t\xc3\xa9\"}")->find("k")->as_string(), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(json::parse("[\"a\\tb\"]")->elements()[0].as_string(), "a\tb");
}

TEST(JsonParse, ObjectsKeepOrderAndRepeatedMembers) {
  auto v = json::parse(R"( {"b":1, "a":2, "b":3} )");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ(v->members()[0].key(), "b");
  EXPECT_EQ(v->members()[1].key(), "a");
  EXPECT_EQ(v->members()[2].key(), "b");
  EXPECT_EQ(v->find("b")->as_u64(), 3u);
  EXPECT_EQ(v->find("a")->as_u64(), 2u);
  EXPECT_EQ(v->find("c"), nullptr);
  EXPECT_EQ(json::write_compact(*v), R"({"b":1,"a":2,"b":3})");
}

TEST(JsonParse, ValuesRememberWhereTheyStood) {
  const std::string text = R"({"a":[1,2],"bb":"xy","c":{}, "d":true})";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->begin_offset(), 0u);
  EXPECT_EQ(v->end_offset(), text.size());
  auto ms = v->members();
  EXPECT_EQ(ms[0].name.end_offset(), 4u);   // after "a"
  EXPECT_EQ(ms[0].value.begin_offset(), 5u);
  EXPECT_EQ(ms[0].value.end_offset(), 10u);
  EXPECT_EQ(ms[0].value[0].end_offset(), 7u);
  EXPECT_EQ(ms[1].name.end_offset(), 15u);
  EXPECT_EQ(ms[1].value.end_offset(), 20u);
  EXPECT_EQ(ms[2].value.begin_offset(), 25u);
  EXPECT_EQ(ms[2].value.end_offset(), 27u);
  EXPECT_EQ(ms[3].value.end_offset(), text.size() - 1);
  EXPECT_TRUE(v->has_position());
  json::Value copy = json::plain(*v);
  EXPECT_FALSE(copy.has_position());
  EXPECT_FALSE(copy.members()[0].value[0].has_position());
  EXPECT_EQ(copy, *v);
}

TEST(JsonParse, PrefixStopsAfterTheValue) {
  std::size_t end = 0;
  auto v = json::parse_prefix("  [1] tail", end);
  ASSERT_TRUE(v);
  EXPECT_EQ(end, 5u);
  EXPECT_TRUE(json::check_trailing("[1] \t\r\n", 3));
  auto t = json::check_trailing("[1] x", 3);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "trailing characters at line 1 column 5");
}

}  // namespace

namespace {

const std::string kSample =
    "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"caf\xc3\xa9 \\\"quoted\\\"\\n\\u00e9\\ud83d\\ude00 "
    "and a long tail of text past thirty-two bytes\"}],\"n\":[0,-1,2.5e-3,18446744073709551615,true,false,null],"
    "\"o\":{}}";

TEST(JsonParse, EveryCutOfADocumentFailsCleanly) {
  ASSERT_TRUE(json::parse(kSample));
  for (std::size_t n = 0; n < kSample.size(); ++n) {
    std::string_view cut(kSample.data(), n);
    auto r = json::parse(cut);
    ASSERT_FALSE(r) << "prefix of " << n << " bytes parsed";
    EXPECT_LE(r.error().offset, n);
    EXPECT_GE(r.error().line, 1u);
  }
}

TEST(JsonParse, ChangedBytesNeverBreakTheParser) {
  // Each byte replaced by a handful of troublesome ones: the parse either fails with a position
  // inside the text, or gives a value that writes and reads back the same.
  const unsigned char replacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', 'e', '.', ' ',
                                        '\n', 0x00, 0x1f, 0x80, 0xc3, 0xed, 0xff};
  for (std::size_t i = 0; i < kSample.size(); ++i) {
    for (unsigned char c : replacements) {
      std::string text = kSample;
      text[i] = static_cast<char>(c);
      auto r = json::parse(text);
      if (!r) {
        EXPECT_LE(r.error().offset, text.size());
        continue;
      }
      auto again = json::parse(json::write_compact(*r));
      ASSERT_TRUE(again) << text;
      EXPECT_EQ(*again, *r) << text;
    }
  }
}

// Picking members builds exactly the members asked for and refuses exactly what the whole parse
// refuses, with the same error.
void expect_picked_agrees(std::string_view text) {
  constexpr std::string_view names[] = {"messages", "o", "a"};
  auto whole = json::parse(text);
  auto picked = json::parse_picked(text, names);
  ASSERT_EQ(static_cast<bool>(whole), static_cast<bool>(picked)) << text;
  if (!whole) {
    EXPECT_EQ(picked.error().text(), whole.error().text()) << text;
    return;
  }
  if (!whole->is_object()) {
    EXPECT_EQ(*picked, *whole) << text;
    return;
  }
  ASSERT_TRUE(picked->is_object()) << text;
  std::vector<json::Member> expected;
  for (const auto& m : whole->members()) {
    if (std::find(std::begin(names), std::end(names), m.key()) != std::end(names)) expected.push_back(m);
  }
  const auto got = picked->members();
  ASSERT_EQ(got.size(), expected.size()) << text;
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << text;
}

TEST(JsonParse, PickingMembersKeepsTheParsersStrictness) {
  for (const char* text : {"{\"a\":1,\"b\":[1,{\"a\":2}],\"a\":{\"x\":null}}", "{\"b\":{\"c\":1e400}}",
                           "{\"b\":\"\\ud800\"}", "{\"b\":[1,]}", "{\"b\":\"\xff\"}", "[{\"a\":1}]", "7",
                           "{\"b\":1} x", "{\"b\" 1}", "{\"a\\u0041\":1}"}) {
    expect_picked_agrees(text);
  }
  for (std::size_t n = 0; n <= kSample.size(); ++n) expect_picked_agrees(std::string_view(kSample.data(), n));
  const unsigned char replacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', 'e', '\n', 0x00, 0x80, 0xff};
  for (std::size_t i = 0; i < kSample.size(); ++i) {
    for (unsigned char c : replacements) {
      std::string text = kSample;
      text[i] = static_cast<char>(c);
      expect_picked_agrees(text);
    }
  }
  // Only the picked members are there.
  auto picked = json::parse_picked(R"({"model":"m","usage":{"prompt_tokens":3},"choices":[{"text":"long"}]})",
                                   std::array<std::string_view, 1>{"usage"});
  ASSERT_TRUE(picked);
  EXPECT_EQ(json::write_compact(*picked), R"({"usage":{"prompt_tokens":3}})");
}

// Parsing texts in turn into one arena reads each as parse_picked does, with the same errors;
// a copy of an arena value's part outlives the arena's next parses, and a text that needs far
// more room than the one before still reads whole.
TEST(JsonParse, AnArenaReadsEachTextAsPickingDoes) {
  constexpr std::string_view names[] = {"messages", "o", "a"};
  std::string large = "{\"a\":[";
  for (int i = 0; i < 3000; ++i) large += "\"a string of more than eight bytes\",18446744073709551616,";
  large += "{}]}";
  std::vector<std::string> texts = {kSample,
                                    large,
                                    "{\"a\":\"\\ud800\"}",
                                    "{\"a\":[1,]}",
                                    "[{\"a\":1}]",
                                    "7",
                                    "{\"b\":1} x",
                                    "{\"a\":-18446744073709551617, \"o\":{\"k\":\"a long string\"}}",
                                    large,
                                    kSample,
                                    "\"\""};
  for (std::size_t n = 0; n <= kSample.size(); n += 7) texts.push_back(kSample.substr(0, n));
  json::ParseArena arena;
  json::Value kept;
  std::string kept_text;
  for (const auto& text : texts) {
    auto picked = json::parse_picked(text, names);
    auto in_arena = json::parse_picked(text, names, arena);
    ASSERT_EQ(static_cast<bool>(in_arena), static_cast<bool>(picked)) << text;
    if (!picked) {
      EXPECT_EQ(in_arena.error().text(), picked.error().text()) << text;
      continue;
    }
    EXPECT_EQ(**in_arena, *picked) << text;
    EXPECT_EQ(json::write_compact(**in_arena), json::write_compact(*picked)) << text;
    EXPECT_EQ((*in_arena)->end_offset(), picked->end_offset()) << text;
    // The copy made from the parse before is still whole.
    if (!kept_text.empty()) {
      auto again = json::parse_picked(kept_text, names);
      ASSERT_TRUE(again);
      EXPECT_EQ(kept, *again);
    }
    kept = **in_arena;
    kept_text = text;
  }
}

}  // namespace

namespace {

// An allowance of a fixed number of bytes that notes what it was asked.
struct FixedAllowance final : json::ParseAllowance {
  std::size_t bound;
  std::vector<std::size_t> asked;
  explicit FixedAllowance(std::size_t b) : bound(b) {}
  std::size_t extend(std::size_t used) override {
    asked.push_back(used);
    return bound;
  }
};

std::string repeated(std::string_view open, std::string_view item, std::size_t n, std::string_view close) {
  std::string out(open);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += item;
  }
  return out += close;
}

// What a value costs is counted as it is built, whatever its shape, and the parse stops as soon as
// the count passes what the allowance gives: a wide document never gets far past its bound.
TEST(JsonParse, AnAllowanceBoundsWhatTheValueTakes) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t bound;
    bool parses;
  };
  const std::string wide = repeated("[", "[]", 100000, "]");
  const std::string members = repeated("{", R"("k":{})", 1, "") + repeated(",", R"("a":[1])", 50000, "}");
  const std::string text = R"({"content":")" + std::string(200000, 'a') + R"("})";
  const Case cases[] = {
      {"scalars and short strings take only their array", "[1,true,null,\"short\"]", 128, true},
      {"a wide array within its bound", wide, 8 << 20, true},
      {"a wide array past its bound", wide, 1 << 20, false},
      {"many members past their bound", members, 1 << 20, false},
      {"a long string as large as its text", text, 210000, true},
      {"a long string past its bound", text, 150000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedAllowance allowance(c.bound);
    auto parsed = json::parse(c.text, allowance);
    ASSERT_EQ(parsed.has_value(), c.parses) << (parsed ? "" : parsed.error().text());
    if (c.parses) {
      EXPECT_EQ(*parsed, *json::parse(c.text));
      continue;
    }
    EXPECT_NE(parsed.error().text().find(json::kAllowanceExceeded), std::string::npos);
    ASSERT_FALSE(allowance.asked.empty());
    // Stopped at the first count past the bound, not at the end of the document.
    EXPECT_LT(allowance.asked.back(), 2 * c.bound + 4096);
  }
}

// The allowance is asked again each time the count passes the bound it gave.
TEST(JsonParse, AnAllowanceIsAskedAsTheValueGrows) {
  struct Growing final : json::ParseAllowance {
    std::vector<std::size_t> asked;
    std::size_t extend(std::size_t used) override {
      asked.push_back(used);
      return used + 4096;
    }
  } allowance;
  const std::string wide = repeated("[", "[]", 20000, "]");
  ASSERT_TRUE(json::parse(wide, allowance));
  ASSERT_GT(allowance.asked.size(), 10u);
  EXPECT_TRUE(std::is_sorted(allowance.asked.begin(), allowance.asked.end()));
  // About 16 bytes an element in its array and 32 for each empty block, counted once.
  EXPECT_GT(allowance.asked.back(), 20000u * 48);
}

}  // namespace
