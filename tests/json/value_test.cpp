#include <gtest/gtest.h>

#include <string>

#include "core/json/json.hpp"

namespace json = vurn_core::json;

namespace {

TEST(JsonValue, IntegersAreOneKindWhateverTheirType) {
  EXPECT_EQ(json::Value(5), json::Value(5u));
  EXPECT_EQ(json::Value(std::int64_t{5}), json::Value(std::uint64_t{5}));
  EXPECT_NE(json::Value(1), json::Value(1.0));
  EXPECT_NE(json::Value(-1), json::Value(std::uint64_t(-1)));
  EXPECT_TRUE(json::Value(-1).is_i64());
  EXPECT_FALSE(json::Value(-1).is_u64());
  EXPECT_EQ(json::Value(7).get_double(), 7.0);
  EXPECT_EQ(json::Value("7").get_double(), std::nullopt);
}

TEST(JsonValue, ShortAndLongStrings) {
  for (std::string s : {std::string(), std::string("12345678"), std::string("123456789"), std::string(1000, 'x')}) {
    json::Value v(s);
    json::Value copy = v;
    json::Value moved = std::move(copy);
    EXPECT_EQ(moved.as_string(), s);
    EXPECT_EQ(v, moved);
  }
  // A default view has no data pointer at all; the sanitizer build checks nothing copies from it.
  EXPECT_EQ(json::Value(std::string_view{}).as_string(), "");
}

TEST(JsonValue, ObjectEditing) {
  json::Value v = json::Value::object({{"model", "a"}, {"stream", true}, {"model", "b"}});
  EXPECT_EQ(v.find("model")->as_string(), "b");

  // set keeps the first place and drops the repetitions.
  v.set("model", "c");
  EXPECT_EQ(json::write_compact(v), R"({"model":"c","stream":true})");
  v.set("max_tokens", 16);
  EXPECT_EQ(json::write_compact(v), R"({"model":"c","stream":true,"max_tokens":16})");

  EXPECT_EQ(v.erase("stream"), 1u);
  EXPECT_EQ(v.erase("absent"), 0u);
  EXPECT_EQ(json::write_compact(v), R"({"model":"c","max_tokens":16})");

  v["options"]["temperature"] = 0.5;
  EXPECT_EQ(json::write_compact(v), R"({"model":"c","max_tokens":16,"options":{"temperature":0.5}})");
  v["model"] = "d";
  EXPECT_EQ(v.find("model")->as_string(), "d");

  v.push_member("model", "e");
  EXPECT_EQ(v.size(), 4u);
  EXPECT_EQ(v.erase("model"), 2u);
  EXPECT_FALSE(v.contains("model"));
}

// A plain copy collapses a member given twice into one, the later value at the first one's place,
// in objects of a few members and of many (each name then found in a table), and inside them.
TEST(JsonValue, APlainCopyKeepsEachNameOnceAtItsFirstPlaceWithItsLastValue) {
  for (const std::size_t members : {3u, 32u, 33u, 5000u}) {
    SCOPED_TRACE(members);
    std::string text = "{";
    json::Value want = json::Value::object();
    for (std::size_t i = 0; i < members; ++i) {
      const std::string key = "k" + std::to_string(i);
      text += "\"" + key + "\":" + std::to_string(i) + ",";
      want.push_member(key, json::Value(i));
    }
    // Named again: the second member twice, and the last with an object that names a member twice.
    const std::string last = "k" + std::to_string(members - 1);
    text += R"("k1":"again",")" + last + R"(":{"x":1,"x":2},"k1":"last"})";
    want.set("k1", json::Value("last"));
    want.set(last, json::Value::object({{"x", 2}}));
    const auto parsed = json::parse(text);
    ASSERT_TRUE(parsed);
    const json::Value copy = json::plain(*parsed);
    EXPECT_EQ(copy, want);
    EXPECT_EQ(copy.size(), members);
    EXPECT_FALSE(copy.has_position());
    EXPECT_FALSE(copy.members()[1].value.has_position());
  }
}

TEST(JsonValue, ArrayEditing) {
  json::Value a = json::Value::array({1, 2});
  a.insert(0, "first");
  a.push_back(json::Value::object({{"k", 1}}));
  a.insert(99, 3);  // past the end: appended
  EXPECT_EQ(json::write_compact(a), R"(["first",1,2,{"k":1},3])");
  a[3]["k"] = 2;
  EXPECT_EQ(json::write_compact(a), R"(["first",1,2,{"k":2},3])");

  json::Value grown;
  for (int i = 0; i < 1000; ++i) grown.push_back(i);
  EXPECT_EQ(grown.size(), 1000u);
  EXPECT_EQ(grown[999].as_u64(), 999u);
}

TEST(JsonValue, CopiesAreDeepAndEditsOfParsedValuesWork) {
  auto parsed = json::parse(R"({"messages":[{"role":"user","content":"hi"}],"model":"m"})");
  ASSERT_TRUE(parsed);
  json::Value copy = *parsed;
  copy["messages"].insert(0, json::Value::object({{"role", "system"}, {"content", "be brief"}}));
  copy.set("model", "other");
  EXPECT_EQ(json::write_compact(*parsed), R"({"messages":[{"role":"user","content":"hi"}],"model":"m"})");
  EXPECT_EQ(json::write_compact(copy),
            R"({"messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],"model":"other"})");
  // A value moved out of its own parent.
  json::Value tree = *parsed;
  tree = std::move(tree["messages"]);
  EXPECT_EQ(json::write_compact(tree), R"([{"role":"user","content":"hi"}])");
}

TEST(JsonValue, EqualityIsDeepAndOrdered) {
  EXPECT_EQ(*json::parse(R"({"a":[1,{"b":null}]})"), json::Value::object({{"a", json::Value::array({1, json::Value::object({{"b", nullptr}})})}}));
  EXPECT_NE(*json::parse(R"({"a":1,"b":2})"), *json::parse(R"({"b":2,"a":1})"));
  EXPECT_NE(*json::parse(R"([1,2])"), *json::parse(R"([1,2,3])"));
  EXPECT_NE(json::Value("a"), json::Value::array({"a"}));
}

}  // namespace

namespace {

TEST(JsonValue, PointerLookups) {
  auto v = json::parse(R"({"choices":[{"delta":{"reasoning_content":"x","tool_calls":[]}}],"a/b":{"m~n":1},"":2,"k":1,"k":3})");
  ASSERT_TRUE(v);
  struct Case {
    std::string ptr;
    std::string found;  // compact text, or "none"
  };
  const Case cases[] = {
      {"", json::write_compact(*v)},
      {"/choices/0/delta/reasoning_content", "\"x\""},
      {"/choices/0/delta/tool_calls", "[]"},
      {"/choices/1", "none"},
      {"/choices/00", "none"},
      {"/choices/-", "none"},
      {"/choices/x", "none"},
      {"/a~1b/m~0n", "1"},
      {"/a~2b", "none"},
      {"/", "2"},
      {"/k", "3"},
      {"/k/0", "none"},
      {"choices", "none"},
  };
  for (const auto& c : cases) {
    const json::Value* got = v->pointer(c.ptr);
    EXPECT_EQ(got ? json::write_compact(*got) : std::string("none"), c.found) << c.ptr;
  }
  *v->pointer("/choices/0/delta/reasoning_content") = "y";
  EXPECT_EQ(v->pointer("/choices/0/delta/reasoning_content")->as_string(), "y");
}

TEST(JsonValue, DeepAndWideDocumentsParseAndFree) {
  std::string deep(128, '[');
  deep += std::string(128, ']');
  auto d = json::parse(deep);
  ASSERT_TRUE(d);
  json::Value copy = *d;
  EXPECT_EQ(json::write_compact(copy), deep);

  std::string wide = "[";
  for (int i = 0; i < 100000; ++i) wide += (i ? ",{\"i\":" : "{\"i\":") + std::to_string(i) + ",\"s\":\"value number " + std::to_string(i) + "\"}";
  wide += "]";
  auto w = json::parse(wide);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), 100000u);
  EXPECT_EQ(json::write_compact(*w), wide);
}

// A member is found by its name whatever the name's length (names of up to 8 bytes are held
// in place), the last of a repeated name, and not by a name that differs in length or one byte.
TEST(JsonValue, MembersAreFoundByTheirWholeName) {
  std::string text = "{";
  const std::string names[] = {"",  "a", "ab", "abc", "abcd", "abcde", "abcdefg", "abcdefgh", "abcdefghi",
                               "abcdefghijklmnop", "abcdefghijklmnopq"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    text += (i ? ",\"" : "\"") + names[i] + "\":" + std::to_string(i);
  }
  text += ",\"ab\":99}";
  auto v = json::parse(text);
  ASSERT_TRUE(v) << v.error().text();
  std::uint64_t i = 0;
  for (const auto& n : names) {
    const json::Value* m = v->find(n);
    ASSERT_NE(m, nullptr) << n;
    EXPECT_EQ(m->as_u64(), n == "ab" ? 99u : i) << n;
    ++i;
    if (n.empty()) continue;
    std::string other = n;
    other.back() = 'z';
    EXPECT_EQ(v->find(other), nullptr) << other;
    EXPECT_EQ(v->find(n + "z"), nullptr) << n;
  }
  // Names built in code are found the same.
  json::Value built = json::Value::object({{"model", "m1"}, {"stream", true}});
  built.set("messages", json::Value::array());
  ASSERT_NE(built.find("stream"), nullptr);
  EXPECT_TRUE(built.find("stream")->as_bool());
  EXPECT_NE(built.find("messages"), nullptr);
  EXPECT_EQ(built.find("strea"), nullptr);
}

}  // namespace
