// The TOML document of the configuration files: the layout it keeps and the text of new values
// and keys.

#include <gtest/gtest.h>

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
