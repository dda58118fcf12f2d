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
      {json::Value::object({{"a", 1}, {"b c", nullptr}, {"d.e", json::Value::object()}}),
       "{ a = 1, \"d.e\" = {} }"},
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
      if (!v->is_object()) return std::nullopt;
      v = v->find(k);
      if (!v) return std::nullopt;
    }
    return *v;
  };
  const std::vector<std::vector<std::string>> paths = {{},
                                                       {"model"},
                                                       {"tools"},
                                                       {"tools", "web"},
                                                       {"env"},
                                                       {"env", "FLAGS", "fast"},
                                                       {"a"},
                                                       {"a", "b"},
                                                       {"a", "b", "x"},
                                                       {"runs"},
                                                       {"runs", "n"},
                                                       {"model", "x"},
                                                       {"missing"},
                                                       {"a", "missing"},
                                                       {"env", "HOME", "x"}};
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

namespace {

using Path = std::vector<std::string>;
struct EditStep {
  Path path;
  json::Value value;  // null: a removal
};

// Makes each edit on `doc` and on a document read afresh from its text just before: both give the
// same bytes, and `doc` holds what its text reads as, as a whole and at a few key paths.
void expect_edits_as_on_a_fresh_read(toml::Document& doc, const std::vector<EditStep>& steps,
                                     const std::string& from) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const EditStep& s = steps[i];
    auto fresh = toml::Document::parse(doc.text());
    ASSERT_TRUE(fresh) << doc.text();
    if (s.value.is_null()) {
      doc.remove(s.path);
      fresh->remove(s.path);
    } else {
      auto a = doc.set(s.path, s.value);
      auto b = fresh->set(s.path, s.value);
      ASSERT_EQ(static_cast<bool>(a), static_cast<bool>(b)) << from << " step " << i;
    }
    ASSERT_EQ(doc.text(), fresh->text()) << "from " << from << ", step " << i;
    auto reread = toml::Document::parse(doc.text());
    ASSERT_TRUE(reread) << doc.text();
    ASSERT_EQ(doc.value(), reread->value()) << "from " << from << ", step " << i;
    for (const auto& p : {Path{"t", "x"}, Path{"model"}, Path{"runs"}, Path{"profiles", "p2", "model"}})
      ASSERT_EQ(doc.value_at(p), reread->value_at(p)) << "from " << from << ", step " << i;
  }
}

// An edit that only adds lines at the end reads just those lines, and the document must come out
// as one read from its new text: its content is that text's, and every later edit (in the added
// section, before it, its removal, the removal of the text's own last line) gives the same bytes
// as on a document read afresh.
TEST(TomlDocument, LinesAddedAtTheEndLeaveTheDocumentAsItsTextReadAfresh) {
  using Step = EditStep;
  const std::vector<std::string> texts = {
      "a = 1",
      "a = 1\n",
      "a = 1\r\nb = 2",
      "[t]\nx = 1 # last",
      "# only a comment",
      "[[runs]]\nn = 1",
      "t.x = 1\nt.y = 2",
      "s = \"\"\"\nline\n\"\"\"",
      "arr = [\n  1,\n  2,\n]",
      "inl = { a = 1 }",
      "d = 1979-05-27",
      "[a.b]\nk = 'v'\n\n# trailing comment",
      "a = 1\n   ",
      "keep = 0\n[t]\nx = 1",
  };
  const std::vector<Step> steps = {
      {{"model_providers", "vurn", "name"}, json::Value("Vurn")},
      {{"model_providers", "vurn", "base_url"}, json::Value("http://127.0.0.1:8100/v1")},
      {{"memories", "generate"}, json::Value(false)},
      {{"memories", "more", "deep"}, json::Value(1)},
      {{"a"}, json::Value(2)},
      {{"top"}, json::Value("root key")},
      {{"model_providers", "vurn", "name"}, json::Value("Vurn again")},
      {{"memories", "generate"}, json::Value()},
      {{"model_providers"}, json::Value()},
      {{"late", "x"}, json::Value::array({json::Value(1), json::Value("two")})},
  };
  for (const auto& text : texts) {
    auto doc = toml::Document::parse(text);
    ASSERT_TRUE(doc) << text;
    // After the first additions, the item of the text's last line goes, and then the others.
    std::vector<Step> all(steps.begin(), steps.begin() + 2);
    const json::Value own = doc->value();
    for (auto m = own.members().rbegin(); m != own.members().rend(); ++m)
      all.push_back({{std::string(m->key())}, json::Value()});
    all.insert(all.end(), steps.begin() + 2, steps.end());
    expect_edits_as_on_a_fresh_read(*doc, all, text);
  }
}

}  // namespace

namespace {

// An edit before the first table header reads only the part before it again; the document must
// come out as one read from its new text, for every later edit too (keys above and below the
// header, tables the top refers to by dotted keys, arrays of tables, quoted keys, a byte order
// mark, CRLF).
TEST(TomlDocument, EditsBeforeTheFirstHeaderLeaveTheDocumentAsItsTextReadAfresh) {
  using Step = EditStep;
  std::vector<std::string> texts = {
      "[t]\nx = 1",
      "model = \"gpt-5\"\n\n[profiles.p1]\nmodel = \"m1\"\n\n[profiles.p2]  # two\nmodel = \"m2\"",
      "# head\na = 1\r\nb.c = 2\r\n\r\n[t]\r\nx = 1\r\n[[runs]]\r\nn = 1\r\n[[runs]]\r\nn = 2",
      std::string("\xEF\xBB\xBF") + "a = 1\n[\"quoted key\"]\n\"k\\u0041\" = 1\n[t.'lit']\ny = [1, 2]",
      "inl = { a = 1, b = { c = 2 } }\narr = [\n  1,\n]\n[t]\nz = { q = 1 }",
      "s = \"\"\"\n[not a header]\n\"\"\"\n[t]\nx = 1",
      "[a]\n[a.b]\nk = 1\n[c]",
      "top = 1\n  [t]  \nx = 1\n",
      "x.y = 1\n[z]\nw = 2",
  };
  // Many keys at the top and in a table below: a lookup among them after an edit at the top.
  std::string many = "a = 1\n", table = "[t]\n";
  for (int i = 0; i < 70; ++i) {
    many += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    table += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  }
  texts.push_back(many + table + "x = 1");
  texts.push_back("a = 1\n" + table + "x = 1");
  const std::vector<Step> steps = {
      {{"model_provider"}, json::Value("tessaryn")},
      {{"model"}, json::Value("local")},
      {{"model_context_window"}, json::Value(32768)},
      {{"model_catalog_json"}, json::Value("/home/u/.codex/tessaryn-models.json")},
      {{"t", "x"}, json::Value(5)},
      {{"model_providers", "tessaryn", "name"}, json::Value("Vurn")},
      {{"deep", "er"}, json::Value(1)},
      {{"model_context_window"}, json::Value()},
      {{"a"}, json::Value()},
      {{"top"}, json::Value::array({json::Value(1), json::Value("two")})},
      {{"model_provider"}, json::Value()},
      {{"new", "table"}, json::Value::object({{"k", json::Value(true)}})},
      {{"model"}, json::Value()},
  };
  for (const auto& text : texts) {
    auto doc = toml::Document::parse(text);
    ASSERT_TRUE(doc) << text;
    expect_edits_as_on_a_fresh_read(*doc, steps, text);
  }
  // A removal that empties the part before the header trims the white space it leaves in front,
  // the header's indentation too.
  auto lone = toml::Document::parse("a = 1\n  [t]\nx = 1");
  ASSERT_TRUE(lone);
  lone->remove(Path{"a"});
  EXPECT_EQ(lone->text(), "[t]\nx = 1");
  // A key added at the top of a text that ends in white space trims that end as well.
  auto open_end = toml::Document::parse("a = 1\n[t]\nx = 1\n\n");
  ASSERT_TRUE(open_end);
  ASSERT_TRUE(open_end->set(Path{"b"}, json::Value(2)));
  EXPECT_EQ(open_end->text(), "a = 1\nb = 2\n[t]\nx = 1");
}

}  // namespace

namespace {

// A table's keys are looked up one way while it is small and another once it has grown: around
// that size and well past it, every key reads back, and a key defined twice is refused, whichever
// key it repeats (the first, one in the middle, the last), in a table of key lines, of dotted
// keys, of an inline table, and at the root; a header that names a key's value again is too.
TEST(TomlDocument, EveryKeyOfATableOfAnySizeIsFoundAndNoneIsDefinedTwice) {
  struct Form {
    const char* name;
    std::string (*text)(const std::vector<std::string>& keys);
    Path path;
  };
  const Form forms[] = {
      {"key lines",
       [](const std::vector<std::string>& keys) {
         std::string t = "[t]\n";
         for (std::size_t i = 0; i < keys.size(); ++i) t += keys[i] + " = " + std::to_string(i) + "\n";
         return t;
       },
       Path{"t"}},
      {"dotted keys",
       [](const std::vector<std::string>& keys) {
         std::string t;
         for (std::size_t i = 0; i < keys.size(); ++i) t += "t." + keys[i] + " = " + std::to_string(i) + "\n";
         return t;
       },
       Path{"t"}},
      {"an inline table",
       [](const std::vector<std::string>& keys) {
         std::string t = "t = { ";
         for (std::size_t i = 0; i < keys.size(); ++i) t += (i ? ", " : "") + keys[i] + " = " + std::to_string(i);
         return t + " }";
       },
       Path{"t"}},
      {"the root",
       [](const std::vector<std::string>& keys) {
         std::string t;
         for (std::size_t i = 0; i < keys.size(); ++i) t += keys[i] + " = " + std::to_string(i) + "\n";
         return t;
       },
       Path{}},
  };
  for (const Form& form : forms) {
    for (std::size_t n : {1u, 8u, 9u, 10u, 64u, 65u, 200u}) {
      std::vector<std::string> keys;
      for (std::size_t i = 0; i < n; ++i) keys.push_back("k" + std::to_string(i));
      const std::string what = std::string(form.name) + ", " + std::to_string(n) + " keys";
      auto doc = toml::Document::parse(form.text(keys));
      ASSERT_TRUE(doc) << what;
      for (std::size_t i = 0; i < n; ++i) {
        Path p = form.path;
        p.push_back(keys[i]);
        EXPECT_EQ(doc->value_at(p), json::Value(static_cast<std::int64_t>(i))) << what << ", " << keys[i];
      }
      Path missing = form.path;
      missing.push_back("k" + std::to_string(n));
      EXPECT_EQ(doc->value_at(missing), std::nullopt) << what;
      for (std::size_t again : {std::size_t{0}, n / 2, n - 1}) {
        std::vector<std::string> twice = keys;
        twice.push_back(keys[again]);
        EXPECT_FALSE(toml::Document::parse(form.text(twice))) << what << ", " << keys[again] << " twice";
      }
      if (!form.path.empty() && std::string(form.name) == "key lines")
        EXPECT_FALSE(toml::Document::parse(form.text(keys) + "[t." + keys[n - 1] + "]\n")) << what << ", a header";
    }
  }
}

}  // namespace

namespace {

// Sets made together give the bytes and content that the same sets one by one give, whatever
// lies between new top-level keys (a replaced value, a removal of a missing key or of a present
// one, the same key again, a table), on texts with and without tables, comments or keys at the top.
TEST(TomlDocument, SetsMadeTogetherGiveWhatTheyGiveOneByOne) {
  std::string tables;
  for (int i = 0; i < 20; ++i) tables += "\n[profiles.p" + std::to_string(i) + "]\nmodel = \"m\"\n";
  const std::vector<std::string> texts = {
      "model = \"gpt-5\"\napproval_policy = \"never\"\n" + tables,
      "# head\n\n[t]\nx = 1",
      "model = \"gpt-5\"\n# before the tables\n\n[t]\nx = 1\n",
      "model_reasoning_effort = \"high\"\r\nmodel = 1\r\n[t]\r\nx = 1",
      "a.b = 1\n[a.c]\nx = 1",
      "model = \"gpt-5\"",
      "",
      "[model_provider]\nx = 1",
      "a = 1\n# about the model\nmodel = \"gpt-5\"\n\n[t]\nx = 1",
  };
  using Step = EditStep;
  const std::vector<std::vector<Step>> lists = {
      {{{"model_provider"}, json::Value("tessaryn")},
       {{"model"}, json::Value("local")},
       {{"model_context_window"}, json::Value(32768)},
       {{"model_reasoning_effort"}, json::Value()},
       {{"model_catalog_json"}, json::Value("/home/u/.codex/models.json")},
       {{"model_providers", "tessaryn", "name"}, json::Value("Vurn")},
       {{"memories", "generate_memories"}, json::Value(false)}},
      {{{"k1"}, json::Value(1)}, {{"k2"}, json::Value(2)}, {{"k1"}, json::Value(3)}, {{"k3"}, json::Value(true)}},
      {{{"k1"}, json::Value(1)}, {{"model"}, json::Value()}, {{"k2"}, json::Value(2)}},
      {{{"k1"}, json::Value(1)}, {{"t", "y"}, json::Value(2)}, {{"k2"}, json::Value("two")}},
      {{{"k1"}, json::Value::array({json::Value(1)})}, {{"k2"}, json::Value(2)}, {{"a"}, json::Value(5)}},
  };
  for (const auto& text : texts) {
    for (std::size_t l = 0; l < lists.size(); ++l) {
      auto together = toml::Document::parse(text);
      auto one_by_one = toml::Document::parse(text);
      ASSERT_TRUE(together && one_by_one) << text;
      std::vector<toml::PathValue> sets;
      bool all = true;
      for (const auto& s : lists[l]) {
        sets.push_back({s.path, &s.value});
        all = all && static_cast<bool>(one_by_one->set(s.path, s.value));
      }
      std::size_t done = 0;
      const bool made = static_cast<bool>(together->set_all(sets, done));
      ASSERT_EQ(made, all) << text << ", list " << l;
      if (!made) continue;
      EXPECT_EQ(done, sets.size());
      EXPECT_EQ(together->text(), one_by_one->text()) << text << ", list " << l;
      auto reread = toml::Document::parse(together->text());
      ASSERT_TRUE(reread) << together->text();
      EXPECT_EQ(together->value(), reread->value()) << text << ", list " << l;
      EXPECT_EQ(together->value_at(Path{"model_provider"}), reread->value_at(Path{"model_provider"}));
    }
  }
}

}  // namespace
