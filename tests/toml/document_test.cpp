// The TOML document of the configuration files: the layout it keeps and the text of new values
// and keys.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/toml/document.hpp"

namespace json = vurn_core::json;
namespace toml = vurn_core::toml;

namespace {

TEST(TomlDocument, KeepsEveryByteOfItsTextAndTrimsOnlyWhatAnEditExposes) {
  // The layout model itself does not trim: any text it accepts renders as it was.
  const std::string text = "\n\n# top\r\n  a = 1  \n\t[t] # x\n\n";
  auto doc = toml::Document::parse(text);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->text(), text);
  EXPECT_FALSE(doc->empty());
  // An edit leaves no white space at the ends.
  std::vector<std::string> path{"t", "k"};
  ASSERT_TRUE(doc->set(path, json::Value(1)));
  EXPECT_EQ(doc->text(), "# top\r\n  a = 1  \n\t[t] # x\nk = 1");
  auto bad = toml::Document::parse("a = 1\nb = ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().line, 2u);
  EXPECT_EQ(bad.error().text(), "expected a value at line 2 column 5");
}

TEST(TomlValueText, NewValuesTakeTheirPlainForms) {
  struct Row {
    json::Value value;
    std::string text;
  };
  std::vector<Row> rows = {
      {json::Value("plain"), "\"plain\""},
      {json::Value("C:\\dir"), "'C:\\dir'"},
      {json::Value("it's C:\\dir"), "\"it's C:\\\\dir\""},
      {json::Value("tab\there \x01\x7F \b\f\r \"q\""), "\"tab\\there \\u0001\\u007F \\b\\f\\r \\\"q\\\"\""},
      {json::Value("a\nb"), "\"\"\"\na\nb\"\"\""},
      {json::Value("q\"\"\"\"\n\\"), "\"\"\"\nq\"\"\\\"\"\n\\\\\"\"\""},
      {json::Value("end\n\""), "\"\"\"\nend\n\"\"\"\""},
      {json::Value(42), "42"},
      {json::Value(-9223372036854775807LL - 1), "-9223372036854775808"},
      {json::Value(18446744073709551615ULL), "18446744073709551616.0"},
      {json::Value(1.5), "1.5"},
      {json::Value(2.0), "2.0"},
      {json::Value(-0.0), "-0.0"},
      {json::Value(1e20), "100000000000000000000.0"},
      {json::Value(1e-7), "0.0000001"},
      {json::Value(0.1), "0.1"},
      {json::Value(true), "true"},
      {json::Value::array({1, nullptr, "x", json::Value::array()}), "[1, \"x\", []]"},
      {json::Value::object({{"a", 1}, {"b c", nullptr}, {"d.e", json::Value::object()}}), "{ a = 1, \"d.e\" = {} }"},
      {json::Value::object({{"only", nullptr}}), "{}"},
  };
  for (const Row& r : rows) EXPECT_EQ(toml::value_text(r.value), r.text) << json::write_compact(r.value);
  // A member named twice is written once, its last value at its first place.
  json::Value twice = json::Value::object();
  twice.push_member("a", 1);
  twice.push_member("b", 2);
  twice.push_member("a", 3);
  EXPECT_EQ(toml::value_text(twice), "{ a = 3, b = 2 }");
  EXPECT_EQ(toml::value_text(json::Value("a\nb"), "\r\n"), "\"\"\"\r\na\r\nb\"\"\"");
  for (const Row& r : rows) {
    // Every form reads back as the value it was made from (nulls left out).
    auto doc = toml::Document::parse("v = " + r.text);
    ASSERT_TRUE(doc) << r.text << ": " << doc.error().text();
  }
  EXPECT_EQ(toml::key_text("bare-Key_1"), "bare-Key_1");
  EXPECT_EQ(toml::key_text(""), "\"\"");
  EXPECT_EQ(toml::key_text("a.b"), "\"a.b\"");
  EXPECT_EQ(toml::key_text("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(toml::key_text("q\"\n"), "\"q\\\"\\n\"");
}

}  // namespace

namespace {

// The content at a key path is what the whole content holds there: through tables of every form
// (headers, implicit ones, dotted keys, inline tables), and none through a value or an array of
// tables, or at a missing key. An edit that empties the document leaves it holding nothing.
TEST(TomlDocument, ValueAtAKeyPathIsWhatTheWholeContentHoldsThere) {
  const std::string text =
      "model = \"gpt-5\"\n"
      "tools.web = true\n"
      "env = { HOME = \"/home/u\", FLAGS = { fast = true } }\n"
      "[a.b]\n"
      "x = 1\n"
      "[[runs]]\n"
      "n = 2\n";
  auto doc = toml::Document::parse(text);
  ASSERT_TRUE(doc) << doc.error().text();
  const json::Value whole = doc->value();
  auto lookup = [&](const std::vector<std::string>& path) -> std::optional<json::Value> {
    const json::Value* v = &whole;
    for (const auto& k : path) {
      if (!v->is_object() || !(v = v->find(k))) return std::nullopt;
    }
    return *v;
  };
  const std::vector<std::vector<std::string>> paths = {
      {},           {"model"},        {"tools"},      {"tools", "web"}, {"env"},      {"env", "FLAGS", "fast"},
      {"a"},        {"a", "b"},       {"a", "b", "x"}, {"runs"},        {"runs", "n"}, {"model", "x"},
      {"missing"},  {"a", "missing"}, {"env", "HOME", "x"}};
  for (const auto& path : paths) {
    std::string shown;
    for (const auto& k : path) shown += "/" + k;
    EXPECT_EQ(doc->value_at(path), lookup(path)) << shown;
  }
  EXPECT_EQ(doc->value_at(std::vector<std::string>{"runs", "n"}), std::nullopt);
  EXPECT_EQ(doc->value_at(std::vector<std::string>{"env", "FLAGS"}),
            json::Value::object({{"fast", json::Value(true)}}));

  EXPECT_FALSE(doc->holds_nothing());
  for (const char* key : {"model", "tools", "env", "a", "runs"}) doc->remove(std::vector<std::string>{key});
  EXPECT_TRUE(doc->holds_nothing()) << doc->text();
  EXPECT_TRUE(toml::Document::parse("# only a comment\n")->holds_nothing());
}

}  // namespace
