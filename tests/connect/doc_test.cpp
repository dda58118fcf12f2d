// Configuration documents: the table of cases in fixtures/config_doc/cases.txt (input, edits and
// the expected bytes, written by hand) run through the library and through config-doc-edit, and
// the behaviours a table cannot show.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/connect/doc.hpp"
#include "core/json/json.hpp"
#include "core/runtime/process.hpp"
#include "tests/support/built.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace cdoc = vurn_core::connect;
namespace json = vurn_core::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kCases = std::string(vurn_test::built::test_source_dir()) + "/fixtures/config_doc/cases.txt";

struct Case {
  std::string name;
  std::string file = "config.toml";
  std::optional<std::string> input;  // none: the file is missing
  std::string edits = "[]";
  std::optional<std::string> expect;  // the rendered text
  bool expect_eol = false;            // a TOML text's final line break ("--- expect eol")
  int code = 0;                       // 3 or 4 for a refusal
  std::string message;
  int line = 0;
};

// Markers for bytes a text file can't show plainly.
std::string decode(std::string s) {
  struct Marker {
    const char* name;
    const char* bytes;
  };
  for (Marker m : {Marker{"<CR>", "\r"}, Marker{"<BOM>", "\xEF\xBB\xBF"}, Marker{"<TAB>", "\t"},
                   Marker{"<NBSP>", "\xC2\xA0"}, Marker{"<DEL>", "\x7F"}}) {
    for (std::size_t at = s.find(m.name); at != std::string::npos; at = s.find(m.name, at)) {
      s.replace(at, std::strlen(m.name), m.bytes);
      at += std::strlen(m.bytes);
    }
  }
  return s;
}

std::string join(const std::vector<std::string>& lines, bool trim_trailing) {
  std::size_t n = lines.size();
  if (trim_trailing)
    while (n > 0 && lines[n - 1].empty()) --n;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return decode(out);
}

std::string trim_for_same(const std::string& s) {
  std::string t = s;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ' || t.back() == '\r' || t.back() == '\t')) t.pop_back();
  std::size_t body = t.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::size_t lead = body;
  while (lead < t.size() && (t[lead] == '\n' || t[lead] == ' ' || t[lead] == '\r' || t[lead] == '\t')) ++lead;
  t.erase(body, lead - body);
  return t;
}

std::vector<Case> load_cases() {
  std::ifstream in(kCases);
  std::vector<Case> cases;
  std::string line;
  std::string block;  // the open block's keyword
  std::vector<std::string> lines;
  int number = 0;
  auto close = [&]() {
    if (cases.empty() || block.empty()) return;
    Case& c = cases.back();
    if (block == "input")
      c.input = join(lines, false);
    else if (block == "edits")
      c.edits = join(lines, true);
    else if (block == "expect")
      c.expect = join(lines, true) + (!cdoc::is_toml_path(c.file) || c.expect_eol ? "\n" : "");
    else if (block == "fails")
      c.message = join(lines, true);
    block.clear();
    lines.clear();
  };
  while (std::getline(in, line)) {
    ++number;
    if (line.starts_with("#### ")) continue;
    if (line.starts_with("=== ")) {
      close();
      cases.push_back(Case{});
      cases.back().name = line.substr(4);
      cases.back().line = number;
    } else if (line.starts_with("--- ") && !cases.empty()) {
      close();
      std::istringstream words(line.substr(4));
      std::string word, arg;
      words >> word >> arg;
      Case& c = cases.back();
      if (word == "input" || word == "missing") {
        c.file = arg;
        block = word == "input" ? "input" : "";
      } else if (word == "same") {
        c.expect = trim_for_same(*c.input) + (arg == "eol" ? "\n" : "");
      } else if (word == "invalid") {
        c.code = 3;
        c.message = c.file + " isn't valid TOML; run with --print and add the settings yourself";
      } else if (word == "fails") {
        c.code = std::stoi(arg);
        block = "fails";
      } else {
        block = word;
        if (word == "expect") c.expect_eol = arg == "eol";
      }
    } else if (!block.empty()) {
      lines.push_back(line);
    }
  }
  close();
  return cases;
}

struct Edit {
  std::vector<std::string> path;
  std::optional<json::Value> value;
};

std::vector<Edit> edits_of(const std::string& text) {
  auto list = json::parse(text);
  EXPECT_TRUE(list && list->is_array()) << text;
  std::vector<Edit> out;
  if (!list || !list->is_array()) return out;
  for (const json::Value& e : list->elements()) {
    Edit edit;
    for (const json::Value& k : e.find("path")->elements()) edit.path.emplace_back(k.as_string());
    if (const json::Value* v = e.find("value")) edit.value = *v;
    out.push_back(std::move(edit));
  }
  return out;
}

std::string shown(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r')
      out += "<CR>";
    else if (c == '\t')
      out += "<TAB>";
    else
      out += c;
  }
  return out;
}

TEST(ConfigDocCases, EveryCaseOfTheTableGivesItsBytesOrItsMessage) {
  std::vector<Case> cases = load_cases();
  ASSERT_GT(cases.size(), 100u);
  for (const Case& c : cases) {
    SCOPED_TRACE("case \"" + c.name + "\" (cases.txt line " + std::to_string(c.line) + ")");
    auto doc = cdoc::parse_config_doc(c.input, c.file);
    if (c.code == 3) {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().text(), c.message);
      EXPECT_STREQ(doc.error().category(), "config_unreadable");
      continue;
    }
    ASSERT_TRUE(doc) << doc.error().text();
    std::optional<std::string> refused;
    for (const Edit& e : edits_of(c.edits)) {
      if (!e.value) {
        doc->remove(e.path);
        continue;
      }
      if (auto r = doc->set(e.path, *e.value); !r) {
        refused = r.error().text();
        break;
      }
    }
    if (c.code == 4) {
      EXPECT_EQ(refused.value_or("(set)"), c.message);
      continue;
    }
    ASSERT_FALSE(refused) << *refused;
    ASSERT_TRUE(c.expect) << "the case names no result";
    std::string out = cdoc::render_config_doc(*doc);
    EXPECT_EQ(shown(out), shown(*c.expect));
    // What is written reads back as a document that renders the same.
    auto again = cdoc::parse_config_doc(out, c.file);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(cdoc::render_config_doc(*again), out);
  }
}

TEST(ConfigDocCases, TheDriverGivesTheSameBytesMessagesAndExitCodes) {
  vurn_test::TempDir dir;
  std::vector<Case> cases = load_cases();
  for (const Case& c : cases) {
    SCOPED_TRACE("case \"" + c.name + "\" (cases.txt line " + std::to_string(c.line) + ")");
    const auto file = dir.path() / c.file;
    std::filesystem::remove(file);
    if (c.input) vurn_test::put(file, *c.input);
    vurn_test::put(dir.path() / "edits.json", c.edits);
    vurn_core::runtime::process::Command cmd(
        vurn_test::built::config_doc_edit(),
        {"--name", c.file, file.string(), (dir.path() / "edits.json").string()});
    auto r = vurn_core::runtime::process::run_with_timeout(cmd, 20s, vurn_core::runtime::Clock::system());
    ASSERT_TRUE(r && r->exited);
    ASSERT_EQ(r->code, c.code) << r->stderr;
    if (c.code != 0) {
      EXPECT_EQ(r->stderr, c.message + "\n");
      EXPECT_EQ(r->stdout, "");
    } else {
      EXPECT_EQ(shown(r->stdout), shown(*c.expect));
      EXPECT_EQ(r->stderr, "");
    }
  }
}

TEST(ConfigDocDriver, RefusesBadUsageAndEditLists) {
  vurn_test::TempDir dir;
  const auto edits = dir.path() / "edits.json";
  auto run = [&](std::vector<std::string> args) {
    auto r = vurn_core::runtime::process::run_with_timeout(
        vurn_core::runtime::process::Command(vurn_test::built::config_doc_edit(), std::move(args)), 20s,
        vurn_core::runtime::Clock::system());
    EXPECT_TRUE(r && r->exited);
    return r ? r->code : -1;
  };
  EXPECT_EQ(run({}), 2);
  EXPECT_EQ(run({(dir.path() / "config.toml").string()}), 2);
  EXPECT_EQ(run({(dir.path() / "config.toml").string(), (dir.path() / "missing.json").string()}), 2);
  for (std::string bad :
       {"{}", "[1]", "[{\"path\": \"a\", \"value\": 1}]", "[{\"path\": [\"a\"]}]",
        "[{\"path\": [\"a\"], \"op\": \"drop\"}]", "[{\"path\": [1], \"value\": 1}]", "not json"}) {
    vurn_test::put(edits, bad);
    EXPECT_EQ(run({(dir.path() / "config.toml").string(), edits.string()}), 2) << bad;
  }
  // A folder where the file should be is no missing file.
  vurn_test::put(edits, "[]");
  EXPECT_EQ(run({dir.path().string(), edits.string()}), 2);
  // --value prints the content instead of the text.
  vurn_test::put(dir.path() / "config.toml", "a = 1 # one\n[t]\nx = 1979-05-27\n");
  auto r = vurn_core::runtime::process::run_with_timeout(
      vurn_core::runtime::process::Command(vurn_test::built::config_doc_edit(),
                                           {"--value", (dir.path() / "config.toml").string(), edits.string()}),
      20s, vurn_core::runtime::Clock::system());
  ASSERT_TRUE(r && r->exited);
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(r->stdout, "{\n  \"a\": 1,\n  \"t\": {\n    \"x\": \"1979-05-27\"\n  }\n}\n");
}

// --- what the table can't show ------------------------------------------------------------------

TEST(ConfigDoc, AMissingJsonFileWithASchemaHoldsOnlyTheSchema) {
  auto doc = cdoc::parse_config_doc(std::nullopt, "opencode.json", "https://opencode.ai/config.json");
  ASSERT_TRUE(doc);
  EXPECT_EQ(cdoc::render_config_doc(*doc), "{\n  \"$schema\": \"https://opencode.ai/config.json\"\n}\n");
  // A blank file is treated the same; one with content keeps what it has.
  doc = cdoc::parse_config_doc(" \n", "opencode.json", "s");
  ASSERT_TRUE(doc);
  EXPECT_EQ(cdoc::render_config_doc(*doc), "{\n  \"$schema\": \"s\"\n}\n");
  doc = cdoc::parse_config_doc("{\"a\": 1}", "opencode.json", "s");
  ASSERT_TRUE(doc);
  EXPECT_EQ(cdoc::render_config_doc(*doc), "{\n  \"a\": 1\n}\n");
  // A TOML document takes no schema.
  doc = cdoc::parse_config_doc(std::nullopt, "config.toml", "s");
  ASSERT_TRUE(doc);
  EXPECT_EQ(cdoc::render_config_doc(*doc), "");
}

TEST(ConfigDoc, TheKindFollowsTheExactExtension) {
  EXPECT_TRUE(cdoc::is_toml_path("/home/u/.codex/config.toml"));
  EXPECT_TRUE(cdoc::is_toml_path("a.b.toml"));
  EXPECT_TRUE(cdoc::is_toml_path("..toml"));
  EXPECT_FALSE(cdoc::is_toml_path("config.TOML"));
  EXPECT_FALSE(cdoc::is_toml_path("config.Toml"));
  EXPECT_FALSE(cdoc::is_toml_path(".toml"));
  EXPECT_FALSE(cdoc::is_toml_path("/home/u/.toml"));
  EXPECT_FALSE(cdoc::is_toml_path("config.toml.bak"));
  EXPECT_FALSE(cdoc::is_toml_path("toml"));
  EXPECT_FALSE(cdoc::is_toml_path("config.json"));
}

TEST(ConfigDoc, ErrorsAreTheSharedKindsWithTheirMessagesAlone) {
  auto bad = cdoc::parse_config_doc("a =", "/x/config.toml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), vurn_core::ErrorKind::AppChange);
  EXPECT_EQ(bad.error().text(), "/x/config.toml isn't valid TOML; run with --print and add the settings yourself");
  auto doc = cdoc::parse_config_doc("env = 1", "config.toml");
  ASSERT_TRUE(doc);
  auto r = doc->set({"env", "X"}, json::Value(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), vurn_core::ErrorKind::Other);
  EXPECT_EQ(r.error().text(), "config key env isn't a table");
  r = doc->set({}, json::Value(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "empty config key");
  // An empty path removes nothing, in either kind.
  doc->remove({});
  EXPECT_EQ(cdoc::render_config_doc(*doc), "env = 1");
}

TEST(ConfigDoc, ConfigDocValueReadsTheTextAsTheParserDoes) {
  auto v = cdoc::config_doc_value(std::string("[a.b]\nc = 1\n[[d]]\ne = 'x'\n[[d]]\n"), "config.toml");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write_compact(*v), R"({"a":{"b":{"c":1}},"d":[{"e":"x"},{}]})");
  v = cdoc::config_doc_value(std::nullopt, "settings.json");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write_compact(*v), "{}");
  v = cdoc::config_doc_value(std::string("[1]"), "settings.json");
  ASSERT_FALSE(v);
  EXPECT_STREQ(v.error().category(), "config_unreadable");
}

TEST(ConfigDoc, PrettyJsonTextEndsWithOneLineBreak) {
  json::Value v = json::Value::object({{"b", json::Value::array()},
                                       {"a", json::Value::object()},
                                       {"s", "caf\xC3\xA9 \"q\" \x01 \xE2\x80\xA8"},
                                       {"n", json::Value::array({1, 2.5, nullptr, true})}});
  EXPECT_EQ(cdoc::pretty_json_text(v),
            "{\n  \"b\": [],\n  \"a\": {},\n  \"s\": \"caf\xC3\xA9 \\\"q\\\" \\u0001 \xE2\x80\xA8\",\n  \"n\": "
            "[\n    1,\n"
            "    2.5,\n    null,\n    true\n  ]\n}\n");
  EXPECT_EQ(cdoc::pretty_json_text(json::Value::object()), "{}\n");
}

TEST(ConfigDoc, DeepNestingIsRefusedAsInvalidToml) {
  // 128 levels, the root counting as one, are read; one more is refused, whether it is made of
  // arrays, inline tables or header keys.
  std::string ok = "a = " + std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(cdoc::parse_config_doc(ok, "config.toml"));
  std::string deep = "a = " + std::string(128, '[') + std::string(128, ']');
  EXPECT_FALSE(cdoc::parse_config_doc(deep, "config.toml"));
  std::string inline_deep = "a = ";
  for (int i = 0; i < 200000; ++i) inline_deep += "{b=";
  EXPECT_FALSE(cdoc::parse_config_doc(inline_deep, "config.toml"));
  std::string header = "[";
  for (int i = 0; i < 128; ++i) header += i ? ".k" : "k";
  EXPECT_FALSE(cdoc::parse_config_doc(header + "]", "config.toml"));
  header.erase(header.size() - 2);
  EXPECT_TRUE(cdoc::parse_config_doc(header + "]", "config.toml"));
  // A set that would go past the limit is refused and changes nothing.
  auto doc = cdoc::parse_config_doc(header + "]", "config.toml");
  ASSERT_TRUE(doc);
  std::vector<std::string> path;
  for (int i = 0; i < 127; ++i) path.push_back("k");
  path.push_back("x");
  EXPECT_TRUE(doc->set(path, json::Value(1)));
  auto r = doc->set(path, json::Value::object({{"y", 1}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "config key x nests too deeply");
  EXPECT_TRUE(cdoc::parse_config_doc(cdoc::render_config_doc(*doc), "config.toml"));
}

TEST(ConfigDoc, InvalidUtf8IsNoTomlAndNoJson) {
  EXPECT_FALSE(cdoc::parse_config_doc(std::string("a = \"\xC3\x28\""), "config.toml"));
  EXPECT_FALSE(cdoc::parse_config_doc(std::string("# \xED\xA0\x80"), "config.toml"));
  EXPECT_FALSE(cdoc::parse_config_doc(std::string("{\"a\": \"\xFF\"}"), "settings.json"));
  EXPECT_FALSE(cdoc::parse_config_doc(std::string("a = \"\0\"", 7), "config.toml"));
}

TEST(ConfigDoc, EditsOfAnEditedDocumentKeepTheirPlaces) {
  // Several edits in a row on one document, as the connect engine makes them.
  const std::string theirs =
      "# Codex\nmodel = \"gpt-5\"\n\n[model_providers.openai]\nname = \"OpenAI\"\n\n# "
      "profiles\n[profiles.fast]\nmodel = \"mini\"\n";
  auto doc = cdoc::parse_config_doc(theirs, "config.toml");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->set({"model_provider"}, json::Value("vurn")));
  ASSERT_TRUE(doc->set({"model_providers", "vurn", "base_url"}, json::Value("http://127.0.0.1:8100/v1")));
  ASSERT_TRUE(doc->set({"model_providers", "vurn", "name"}, json::Value("Vurn")));
  ASSERT_TRUE(doc->set({"model"}, json::Value("qwen")));
  EXPECT_EQ(
      cdoc::render_config_doc(*doc),
      "# Codex\nmodel = \"qwen\"\nmodel_provider = \"vurn\"\n\n[model_providers.openai]\nname = \"OpenAI\"\n\n"
      "[model_providers.vurn]\nbase_url = \"http://127.0.0.1:8100/v1\"\nname = \"Vurn\"\n\n# profiles\n"
      "[profiles.fast]\nmodel = \"mini\"\n");
  doc->remove({"model_providers", "vurn", "base_url"});
  doc->remove({"model_providers", "vurn", "name"});
  doc->remove({"model_provider"});
  ASSERT_TRUE(doc->set({"model"}, json::Value("gpt-5")));
  // Taking the agent's keys out again gives the user's file back byte for byte: the pruned
  // header takes the blank line its set wrote, and the final line break stays.
  EXPECT_EQ(cdoc::render_config_doc(*doc), theirs);
}

}  // namespace

namespace {

// The TOML texts whose top a quick read may get wrong: a bracket line inside a value, a key after a
// header, a table of the key's name, no header at all.
TEST(ConfigDoc, ATopLevelStringReadFromTheTopIsTheWholeDocumentsOne) {
  const char* const texts[] = {
      "model = \"m\"\n[t]\nx = 1",
      "model = \"m\"\r\n\r\n  [t]\r\nmodel = \"inner\"",
      "[t]\nmodel = \"inner\"",
      "a = 1\n[model]\nx = 1",
      "s = \"\"\"\n[not a header]\n\"\"\"\nmodel = \"after the string\"\n[t]",
      "s = '''\n  [x]\n'''\nmodel = \"literal\"",
      "arr = [\n  [1, 2],\n  [3],\n]\nmodel = \"after the array\"\n[t]\nk = 2",
      "model = 5\n[t]",
      "model = { x = 1 }",
      "model.x = \"dotted\"\n[t]",
      "model = \"only\"",
      "# a comment\n\n[[runs]]\nmodel = \"element\"\n[[runs]]",
      "\xEF\xBB\xBFmodel = \"after a byte order mark\"\n[t]",
      "",
  };
  // From a file, read in pieces of 64 KiB: the same as from its text, also when the header, or a
  // string or array that holds a line opening with a bracket, lies beyond the first piece or
  // across its end.
  vurn_test::TempDir tmp;
  const fs::path file = tmp.path() / "config.toml";
  for (const char* text : texts) {
    auto doc = cdoc::parse_config_doc(std::string_view(text), "config.toml");
    ASSERT_TRUE(doc) << text;
    std::optional<std::string> whole;
    if (auto v = doc->value_at({"model"}); v && v->is_string()) whole = std::string(v->as_string());
    EXPECT_EQ(cdoc::top_level_string(text, "config.toml", "model"), whole) << text;
    for (std::size_t pad : {0u, 65536u - 20u, 65536u - 3u, 70000u}) {
      const std::string padded = pad ? "# " + std::string(pad, 'x') + "\n" + text : std::string(text);
      vurn_test::put(file, padded);
      EXPECT_EQ(cdoc::top_level_string_of_file(file, "model"), cdoc::top_level_string(padded, file, "model"))
          << pad << ": " << text;
    }
  }
  EXPECT_EQ(cdoc::top_level_string_of_file(tmp.path() / "missing.toml", "model"), std::nullopt);
  EXPECT_EQ(cdoc::top_level_string("model = \"m\"\n[t]\nbroken = ", "config.toml", "model"), "m")
      << "the tables are not read";
  EXPECT_EQ(cdoc::top_level_string("model = \n[t]", "config.toml", "model"), std::nullopt);
  EXPECT_EQ(cdoc::top_level_string("{\"model\": \"json\"}", "settings.json", "model"), "json");
}

}  // namespace
