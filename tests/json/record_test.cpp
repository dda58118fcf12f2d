#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace json = vurn_core::json;
using vurn_core::Result;

namespace recs {

struct Progress {
  std::string stage;
  std::uint8_t pct = 0;
  std::optional<std::uint64_t> bytes_per_sec;
  std::optional<std::uint64_t> eta_secs;
};

Result<Progress, json::Error> read_json(const json::Value& v, json::Tag<Progress>) {
  json::RecordReader r(v, "ProgressView");
  Progress p;
  p.stage = r.required<std::string>("stage");
  p.pct = r.required<std::uint8_t>("pct");
  p.bytes_per_sec = r.optional<std::uint64_t>("bytes_per_sec");
  p.eta_secs = r.optional<std::uint64_t>("eta_secs");
  if (auto e = r.finish()) return vurn_core::fail(std::move(*e));
  return p;
}

enum class State { Starting, Loading, Loaded, Idle, Failed };
const json::Variants<State> kStates{{"starting", State::Starting},
                                    {"loading", State::Loading},
                                    {"loaded", State::Loaded},
                                    {"idle", State::Idle},
                                    {"failed", State::Failed}};

enum class Source { Pinned, Selector, Other };
const json::Variants<Source> kSources({{"pinned", Source::Pinned}, {"selector", Source::Selector}}, Source::Other);

struct View {
  std::string pipeline_id, model_name;
  std::optional<std::string> display_name, alias;
  bool installed = false, serving = false;
  std::optional<std::uint16_t> port;
  std::optional<Progress> progress;
  std::optional<State> state;
  std::optional<std::uint32_t> context;
  bool backup = false;
};

Result<View, json::Error> read_json(const json::Value& v, json::Tag<View>) {
  json::RecordReader r(v, "ModelView");
  View m;
  m.pipeline_id = r.required<std::string>("pipeline_id");
  m.model_name = r.required<std::string>("model_name");
  m.display_name = r.optional<std::string>("display_name");
  m.alias = r.optional<std::string>("alias");
  m.installed = r.required<bool>("installed");
  m.serving = r.required<bool>("serving");
  m.port = r.optional<std::uint16_t>("port");
  m.progress = r.optional<Progress>("progress");
  m.state = r.optional("state", kStates);
  m.context = r.optional<std::uint32_t>("context");
  m.backup = r.defaulted<bool>("backup", false);
  if (auto e = r.finish()) return vurn_core::fail(std::move(*e));
  return m;
}

struct Strict {
  std::uint32_t a = 0;
  std::optional<std::string> b;
};

Result<Strict, json::Error> read_json(const json::Value& v, json::Tag<Strict>) {
  json::RecordReader r(v, "Strict", json::Unknown::Refuse, json::Form::ObjectOnly);
  Strict s;
  s.a = r.required<std::uint32_t>("a");
  s.b = r.optional<std::string>("b");
  if (auto e = r.finish()) return vurn_core::fail(std::move(*e));
  return s;
}

struct Dest {
  std::size_t kind = 0;
  std::string id, device_id;
  std::optional<std::string> endpoint;
};

Result<Dest, json::Error> read_json(const json::Value& v, json::Tag<Dest>) {
  static constexpr std::string_view kinds[] = {"device", "key", "peer"};
  auto k = json::read_tag(v, "internally tagged enum Destination", kinds);
  if (!k) return vurn_core::fail(std::move(k).error());
  Dest d;
  d.kind = *k;
  json::RecordReader r(v, "Destination", json::Unknown::Refuse, json::Form::ObjectOnly);
  r.skip("kind");
  if (d.kind == 1) d.id = r.required<std::string>("id");
  if (d.kind == 2) {
    d.device_id = r.required<std::string>("device_id");
    d.endpoint = r.optional<std::string>("endpoint");
  }
  if (auto e = r.finish()) return vurn_core::fail(std::move(*e));
  return d;
}

}  // namespace recs

namespace {

template <class T>
std::string outcome(std::string_view text) {
  auto r = json::read_text<T>(text);
  return r ? std::string("ok") : r.error().text();
}

struct Case {
  std::string input;
  std::string text;
};

TEST(JsonRecord, ProgressErrorsAndPositions) {
  const Case cases[] = {
      {R"({"stage":"downloading","pct":7})", "ok"},
      {R"({"pct":7,"extra":{"x":[1,2]},"stage":"d"})", "ok"},
      {R"({"pct":7})", "missing field `stage` at line 1 column 9"},
      {R"({})", "missing field `stage` at line 1 column 2"},
      {R"({"stage":"d"})", "missing field `pct` at line 1 column 13"},
      {R"({"stage":"d","pct":256})", "invalid value: integer `256`, expected u8 at line 1 column 22"},
      {R"({"stage":"d","pct":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 21"},
      {R"({"stage":"d","pct":1.5})", "invalid type: floating point `1.5`, expected u8 at line 1 column 22"},
      {R"({"stage":"d","pct":7.0})", "invalid type: floating point `7.0`, expected u8 at line 1 column 22"},
      {R"({"stage":"d","pct":"7"})", "invalid type: string \"7\", expected u8 at line 1 column 22"},
      {R"({"stage":null,"pct":7})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"pct":7,"stage":{"a":1}})", "invalid type: map, expected a string at line 1 column 17"},
      {R"({"pct":7,"stage":[1]})", "invalid type: sequence, expected a string at line 1 column 17"},
      {R"({"stage":"d","stage":"e","pct":7})", "duplicate field `stage` at line 1 column 20"},
      {R"({"stage":1,"stage":"e"})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"stage":"d","pct":7,"bytes_per_sec":true})", "invalid type: boolean `true`, expected u64 at line 1 column 41"},
      {R"({"stage":"d","pct":7,"eta_secs":null})", "ok"},
      {"{\n  \"stage\": \"d\",\n  \"pct\": 300\n}", "invalid value: integer `300`, expected u8 at line 3 column 12"},
      {R"([])", "invalid length 0, expected struct ProgressView with 4 elements at line 1 column 2"},
      {R"(["d"])", "invalid length 1, expected struct ProgressView with 4 elements at line 1 column 5"},
      {R"(["d",7])", "ok"},
      {R"(["d",7,null,9])", "ok"},
      {R"([1,2])", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(["d",7,null,null,1])", "trailing characters at line 1 column 18"},
      {R"(["d",7,null,null,[1]])", "trailing characters at line 1 column 18"},
      {R"("x")", "invalid type: string \"x\", expected struct ProgressView at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct ProgressView at line 1 column 4"},
      {R"({"stage":"d","pct":7} x)", "trailing characters at line 1 column 23"},
      {R"({"pct":7}{})", "missing field `stage` at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"stage":"d","pct":7,})", "trailing comma at line 1 column 22"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<recs::Progress>(c.input), c.text) << c.input;

  auto p = json::read_text<recs::Progress>(R"(["downloading",7,null,9])");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->stage, "downloading");
  EXPECT_EQ(p->pct, 7);
  EXPECT_EQ(p->bytes_per_sec, std::nullopt);
  EXPECT_EQ(p->eta_secs, 9u);
}

TEST(JsonRecord, ViewFieldsInDeclaredOrder) {
  const Case cases[] = {
      {R"({"pipeline_id":"p1","model_name":"m","installed":true,"serving":false})", "ok"},
      {R"({"model_name":"m","installed":true})", "missing field `pipeline_id` at line 1 column 35"},
      {R"({"pipeline_id":"p","installed":true})", "missing field `model_name` at line 1 column 36"},
      {R"({"pipeline_id":"p","model_name":"m","installed":true})", "missing field `serving` at line 1 column 53"},
      {R"({"pipeline_id":"p","model_name":"m","installed":true,"serving":true,"port":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 80"},
      {R"({"pipeline_id":"p","model_name":"m","installed":true,"serving":true,"state":"paused"})",
       "unknown variant `paused`, expected one of `starting`, `loading`, `loaded`, `idle`, `failed` at line 1 column 84"},
      {R"({"pipeline_id":"p","model_name":"m","installed":true,"serving":true,"progress":{"pct":7}})",
       "missing field `stage` at line 1 column 88"},
      {R"({"pipeline_id":"p","model_name":"m","installed":true,"serving":true,"backup":null})",
       "invalid type: null, expected a boolean at line 1 column 81"},
      {R"({"pipeline_id":"p","model_name":"m","installed":1,"serving":true})",
       "invalid type: integer `1`, expected a boolean at line 1 column 49"},
      {R"(["p1","m",null,null,true,false])", "ok"},
      {R"(["p1","m",null,null,true])", "invalid length 5, expected struct ModelView with 11 elements at line 1 column 25"},
      {R"(["p1","m"])", "invalid length 4, expected struct ModelView with 11 elements at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<recs::View>(c.input), c.text) << c.input;

  auto v = json::read_text<recs::View>(
      R"({"backup":true,"serving":true,"installed":false,"model_name":"m","pipeline_id":"p","state":{"loaded":null},"context":8192})");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_TRUE(v->backup);
  EXPECT_EQ(v->state, recs::State::Loaded);
  EXPECT_EQ(v->context, 8192u);
  EXPECT_EQ(v->port, std::nullopt);
}

TEST(JsonRecord, UnknownMembersRefused) {
  const Case cases[] = {
      {R"({"a":1,"b":"x"})", "ok"},
      {R"({"a":1,"c":2})", "unknown field `c`, expected `a` or `b` at line 1 column 10"},
      {R"({"c":1,"a":"x"})", "unknown field `c`, expected `a` or `b` at line 1 column 4"},
      {R"({"a":"x","c":1})", "invalid type: string \"x\", expected u32 at line 1 column 8"},
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {R"([1])", "invalid type: sequence, expected struct Strict at line 1 column 0"},
      {R"({"a":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<recs::Strict>(c.input), c.text) << c.input;

  auto v = json::parse(R"({"x":1})");
  json::RecordReader none(*v, "Empty", json::Unknown::Refuse);
  EXPECT_EQ(none.finish()->message, "unknown field `x`, there are no fields");
  json::RecordReader three(*v, "Three", json::Unknown::Refuse);
  (void)three.optional<int>("a");
  (void)three.optional<int>("b");
  (void)three.optional<int>("c");
  EXPECT_EQ(three.finish()->message, "unknown field `x`, expected one of `a`, `b`, `c`");
}

TEST(JsonRecord, TaggedRecordsFindKindAnywhere) {
  const Case cases[] = {
      {R"({"id":"k1","kind":"key"})", "ok"},
      {R"({"kind":"device"})", "ok"},
      {R"({"device_id":"d","kind":"peer","endpoint":null})", "ok"},
      {R"({"id":"k1"})", "missing field `kind` at line 1 column 11"},
      {R"({"kind":"laptop"})", "unknown variant `laptop`, expected one of `device`, `key`, `peer` at line 1 column 16"},
      {R"({"kind":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"key"})", "missing field `id` at line 1 column 14"},
      {R"({"kind":"key","id":"a","kind":"key"})", "duplicate field `kind` at line 1 column 29"},
      {R"({"kind":"device","model":"m"})", "unknown field `model`, there are no fields at line 1 column 24"},
      {R"([1])", "invalid type: sequence, expected internally tagged enum Destination at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<recs::Dest>(c.input), c.text) << c.input;

  EXPECT_EQ(outcome<std::vector<recs::Dest>>(R"([{"kind":"key","id":1}])"),
            "invalid type: integer `1`, expected a string at line 1 column 21");
  EXPECT_EQ(outcome<std::vector<recs::Dest>>(R"({"kind":"key"})"),
            "invalid type: map, expected a sequence at line 1 column 0");
  auto list = json::read_text<std::vector<recs::Dest>>(R"([{"kind":"key","id":"a"},{"kind":"peer","device_id":"d"}])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "a");
  EXPECT_EQ((*list)[1].device_id, "d");
}

TEST(JsonRecord, UnitEnumerationForms) {
  auto state = [](std::string_view text) {
    auto r = json::read_text(text, recs::kStates);
    return r ? std::string("ok") : r.error().text();
  };
  const Case cases[] = {
      {R"("loaded")", "ok"},
      {R"({"loaded":null})", "ok"},
      {R"("paused")", "unknown variant `paused`, expected one of `starting`, `loading`, `loaded`, `idle`, `failed` at line 1 column 8"},
      {R"("Loaded")", "unknown variant `Loaded`, expected one of `starting`, `loading`, `loaded`, `idle`, `failed` at line 1 column 8"},
      {R"({"paused":null})", "unknown variant `paused`, expected one of `starting`, `loading`, `loaded`, `idle`, `failed` at line 1 column 9"},
      {R"({"loaded":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"loaded":null,"idle":null})", "expected value at line 1 column 14"},
      {R"(7)", "expected value at line 1 column 1"},
      {R"(  true)", "expected value at line 1 column 3"},
      {R"([1])", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(state(c.input), c.text) << c.input;

  // Read as a plain value the family words the shape faults differently and gives no position.
  auto plain_error = [](std::string_view text) {
    auto v = json::plain(*json::parse(text));
    auto r = recs::kStates(v);
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(plain_error(R"({"idle":null})"), "ok");
  EXPECT_EQ(plain_error(R"({"idle":null,"loaded":null})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(plain_error(R"({})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(plain_error(R"(7)"), "invalid type: integer `7`, expected string or map");
  EXPECT_EQ(plain_error(R"({"idle":3})"), "invalid type: integer `3`, expected unit");

  EXPECT_EQ(*recs::kSources(json::Value("selector")), recs::Source::Selector);
  EXPECT_EQ(*recs::kSources(json::Value("anything")), recs::Source::Other);
  EXPECT_EQ(recs::kStates.name(recs::State::Idle), "idle");
}

TEST(JsonRecord, PlainValuesKeepTheLaterMemberAndHaveNoPositions) {
  auto parsed = json::parse(R"({"stage":"d","stage":"e","pct":7})");
  auto p = json::read_as<recs::Progress>(json::plain(*parsed));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->stage, "e");

  auto missing = json::read_as<recs::Progress>(json::plain(*json::parse(R"({"pct":7})")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `stage`");

  auto longer = json::read_as<recs::Progress>(json::Value::array({"d", 7, nullptr, nullptr, 1}));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().text(), "invalid length 5, expected fewer elements in array");

  // Errors found in text but not yet located get their line and column from locate().
  auto text = std::string("{\n\"pct\":7}");
  auto raw = json::read_as<recs::Progress>(*json::parse(text));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().text(), "missing field `stage`");
  EXPECT_EQ(raw.error().offset, text.size());
  EXPECT_EQ(json::Error(raw.error()).locate(text).text(), "missing field `stage` at line 2 column 8");
}

template <class T>
std::string int_outcome(const json::Value& v) {
  auto r = json::read_as<T>(v);
  return r ? "ok" : r.error().message;
}

TEST(JsonRecord, IntegerWidthsAndBounds) {
  auto check = [](std::string_view text, std::string_view type, std::string got, std::string want) {
    EXPECT_EQ(got, want) << text << " as " << type;
  };
  struct Row {
    std::string text;
    std::string u8, u16, u32, u64, i32, i64;
  };
  const std::string ok = "ok";
  auto iv = [](const std::string& n, const char* t) { return "invalid value: integer `" + n + "`, expected " + t; };
  const Row rows[] = {
      {"0", ok, ok, ok, ok, ok, ok},
      {"255", ok, ok, ok, ok, ok, ok},
      {"256", iv("256", "u8"), ok, ok, ok, ok, ok},
      {"65535", iv("65535", "u8"), ok, ok, ok, ok, ok},
      {"65536", iv("65536", "u8"), iv("65536", "u16"), ok, ok, ok, ok},
      {"70000", iv("70000", "u8"), iv("70000", "u16"), ok, ok, ok, ok},
      {"2147483647", iv("2147483647", "u8"), iv("2147483647", "u16"), ok, ok, ok, ok},
      {"2147483648", iv("2147483648", "u8"), iv("2147483648", "u16"), ok, ok, iv("2147483648", "i32"), ok},
      {"4294967295", iv("4294967295", "u8"), iv("4294967295", "u16"), ok, ok, iv("4294967295", "i32"), ok},
      {"4294967296", iv("4294967296", "u8"), iv("4294967296", "u16"), iv("4294967296", "u32"), ok,
       iv("4294967296", "i32"), ok},
      {"9223372036854775808", iv("9223372036854775808", "u8"), iv("9223372036854775808", "u16"),
       iv("9223372036854775808", "u32"), ok, iv("9223372036854775808", "i32"), iv("9223372036854775808", "i64")},
      {"18446744073709551615", iv("18446744073709551615", "u8"), iv("18446744073709551615", "u16"),
       iv("18446744073709551615", "u32"), ok, iv("18446744073709551615", "i32"), iv("18446744073709551615", "i64")},
      {"-1", iv("-1", "u8"), iv("-1", "u16"), iv("-1", "u32"), iv("-1", "u64"), ok, ok},
      {"-2147483649", iv("-2147483649", "u8"), iv("-2147483649", "u16"), iv("-2147483649", "u32"),
       iv("-2147483649", "u64"), iv("-2147483649", "i32"), ok},
      {"-9223372036854775808", iv("-9223372036854775808", "u8"), iv("-9223372036854775808", "u16"),
       iv("-9223372036854775808", "u32"), iv("-9223372036854775808", "u64"), iv("-9223372036854775808", "i32"), ok},
  };
  for (const auto& r : rows) {
    auto v = json::parse(r.text);
    ASSERT_TRUE(v);
    check(r.text, "u8", int_outcome<std::uint8_t>(*v), r.u8);
    check(r.text, "u16", int_outcome<std::uint16_t>(*v), r.u16);
    check(r.text, "u32", int_outcome<std::uint32_t>(*v), r.u32);
    check(r.text, "u64", int_outcome<std::uint64_t>(*v), r.u64);
    check(r.text, "i32", int_outcome<std::int32_t>(*v), r.i32);
    check(r.text, "i64", int_outcome<std::int64_t>(*v), r.i64);
  }
  EXPECT_EQ(*json::read_as<std::uint64_t>(*json::parse("18446744073709551615")), 18446744073709551615ull);
  EXPECT_EQ(*json::read_as<std::int64_t>(*json::parse("-9223372036854775808")), INT64_MIN);
  // An integer beyond the 64-bit range is out of range, not of the wrong type.
  EXPECT_EQ(int_outcome<std::uint64_t>(*json::parse("18446744073709551616")),
            "invalid value: integer `18446744073709551616`, expected u64");
  EXPECT_EQ(int_outcome<std::uint32_t>(*json::parse("4096.0")), "invalid type: floating point `4096.0`, expected u32");
  EXPECT_EQ(int_outcome<std::uint32_t>(*json::parse("1e3")), "invalid type: floating point `1000.0`, expected u32");
  EXPECT_EQ(int_outcome<std::uint16_t>(*json::parse("\"80\"")), "invalid type: string \"80\", expected u16");
}

TEST(JsonRecord, OtherConversions) {
  EXPECT_EQ(*json::read_as<double>(*json::parse("1700000000")), 1700000000.0);
  EXPECT_EQ(*json::read_as<float>(*json::parse("0.1")), 0.1f);
  EXPECT_EQ(json::read_as<float>(json::Value("x")).error().message, "invalid type: string \"x\", expected f32");
  EXPECT_EQ(json::read_as<double>(json::Value(true)).error().message, "invalid type: boolean `true`, expected f64");
  EXPECT_EQ(json::read_as<bool>(json::Value(1)).error().message, "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(json::read_as<std::string>(json::Value("a\"b\\\n\t\x01")).value(), "a\"b\\\n\t\x01");
  EXPECT_EQ(json::read_as<bool>(json::Value("a\"b\\\n\x01")).error().message,
            "invalid type: string \"a\\\"b\\\\\\n\\u{1}\", expected a boolean");
  EXPECT_EQ(json::read_as<std::vector<int>>(json::Value(1)).error().message, "invalid type: integer `1`, expected a sequence");

  using Map = std::map<std::string, int>;
  auto m = json::read_text<Map>(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Map{{"a", 3}, {"b", 2}}));
  EXPECT_EQ(json::read_text<Map>(R"({"a":"x"})").error().text(), "invalid type: string \"x\", expected i32 at line 1 column 8");
  EXPECT_EQ(json::read_text<Map>(R"([1])").error().text(), "invalid type: sequence, expected a map at line 1 column 0");

  auto opt = json::read_text<std::vector<std::optional<std::uint16_t>>>("[1,null,3]");
  ASSERT_TRUE(opt);
  EXPECT_EQ(*opt, (std::vector<std::optional<std::uint16_t>>{1, std::nullopt, 3}));
}

}  // namespace

namespace {

struct Abc {
  std::uint32_t a = 0, b = 0, c = 0;
};

// `a` and `c` required, `b` may be left out.
Result<Abc, json::Error> read_abc(const json::Value& v, json::Lengths lengths) {
  json::RecordReader r(v, "struct Abc", lengths);
  Abc out;
  out.a = r.required<std::uint32_t>("a");
  out.b = r.defaulted<std::uint32_t>("b");
  out.c = r.required<std::uint32_t>("c");
  return r.result(out);
}

TEST(JsonRecord, ArrayLengthRulesAndRepeatsAsTextOrPlainValue) {
  using json::Lengths;
  using json::Mode;
  constexpr auto npos = json::Error::npos;
  struct Row {
    const char* text;
    Mode mode;
    Lengths lengths;
    const char* message;  // empty: reads cleanly
    std::size_t offset;
  };
  const Row rows[] = {
      // Short: named by the first missing required field, or counted by the values given.
      {"[1]", Mode::Text, Lengths::Count, "invalid length 1, expected struct Abc with 3 elements", 3},
      {"[1]", Mode::Text, Lengths::Field, "invalid length 2, expected struct Abc with 3 elements", 3},
      {"[1]", Mode::Value, Lengths::Field, "invalid length 2, expected struct Abc with 3 elements", npos},
      // Long: at the end of the array, or at the first byte of the first extra value.
      {"[1,2,3,44]", Mode::Text, Lengths::Count, "trailing characters", 10},
      {"[1,2,3,44]", Mode::Text, Lengths::Field, "trailing characters", 8},
      {"[1,2,3,44]", Mode::Value, Lengths::Count, "invalid length 4, expected fewer elements in array", npos},
      {"[1,2,3,44]", Mode::Value, Lengths::Field, "invalid length 4, expected fewer elements in array", npos},
      // A repeated member: refused in text, the later one kept in a plain value.
      {R"({"a":1,"a":2,"c":3})", Mode::Text, Lengths::Count, "duplicate field `a`", 10},
      {R"({"a":1,"a":2,"c":3})", Mode::Text, Lengths::Field, "duplicate field `a`", 10},
      {R"({"a":1,"a":2,"c":3})", Mode::Value, Lengths::Count, "", 0},
      // Missing in the object form is named the same either way.
      {R"({"a":1})", Mode::Text, Lengths::Field, "missing field `c`", 7},
      {R"({"a":1})", Mode::Value, Lengths::Count, "missing field `c`", npos},
      {"[1,2,3]", Mode::Text, Lengths::Field, "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto v = json::parse(row.text);
    ASSERT_TRUE(v);
    auto r = json::read_in(row.mode, *v, [&](const json::Value& x) { return read_abc(x, row.lengths); });
    if (std::string_view(row.message).empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->c, 3u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.message);
    EXPECT_EQ(r.error().offset, row.offset);
  }
}

template <class T>
std::pair<std::string, std::size_t> fault_of(const json::Value& v) {
  auto r = json::read_as<T>(v);
  if (r) return {"ok", json::Error::npos};
  return {r.error().message, r.error().offset};
}

// Scalar faults read from text carry their place; read as a plain value they carry none.
TEST(JsonRecord, ScalarFaultsArePlacedOnlyInText) {
  auto v = json::parse(R"([-1, "x", 70000, 18446744073709551616])");
  ASSERT_TRUE(v);
  const auto& e = v->elements();
  struct Row {
    std::pair<std::string, std::size_t> (*read)(const json::Value&);
    std::size_t index;
    const char* message;
    std::size_t offset;
  };
  const Row rows[] = {
      {fault_of<std::uint32_t>, 0, "invalid value: integer `-1`, expected u32", 3},
      {fault_of<bool>, 1, "invalid type: string \"x\", expected a boolean", 8},
      {fault_of<std::uint16_t>, 2, "invalid value: integer `70000`, expected u16", 15},
      {fault_of<std::uint16_t>, 3, "invalid value: integer `18446744073709551616`, expected u16", 37},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(row.read(e[row.index]), std::make_pair(std::string(row.message), row.offset));
    EXPECT_EQ(row.read(json::plain(e[row.index])), std::make_pair(std::string(row.message), json::Error::npos));
  }
}

// Integers beyond the 64-bit range keep their text: integer readers name them as out of range,
// number readers take their nearest double, and they copy and compare as the float they read as.
TEST(JsonRecord, WideIntegersAreOutOfRange) {
  struct Row {
    const char* text;
    std::pair<std::string, std::size_t> (*read)(const json::Value&);
    const char* message;
  };
  const Row rows[] = {
      {"18446744073709551616", fault_of<std::uint64_t>, "invalid value: integer `18446744073709551616`, expected u64"},
      {"-9223372036854775809", fault_of<std::int64_t>, "invalid value: integer `-9223372036854775809`, expected i64"},
      {"123456789012345678901234567890", fault_of<std::uint8_t>,
       "invalid value: integer `123456789012345678901234567890`, expected u8"},
      {"18446744073709551616", fault_of<std::string>, "invalid type: integer `18446744073709551616`, expected a string"},
      {"18446744073709551616", fault_of<double>, "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto v = json::parse(row.text);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->is_wide_integer());
    json::Value copy = json::plain(*v);
    EXPECT_EQ(row.read(copy).first, row.message);
    EXPECT_EQ(copy.wide_integer_text(), row.text);
    EXPECT_EQ(copy, *v);
    EXPECT_EQ(copy, json::Value(std::stod(row.text)));
    EXPECT_EQ(*json::read_as<double>(copy), std::stod(row.text));
  }
  EXPECT_FALSE(json::parse("18446744073709551616.0")->is_wide_integer());
  EXPECT_FALSE(json::parse("1e19")->is_wide_integer());
}

}  // namespace
