#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/status/fields.hpp"
#include "core/status/json.hpp"
#include "tests/support/built.hpp"
#include "tests/support/field_cover.hpp"
#include "tests/support/status_snapshots.hpp"

namespace {

using namespace vurn_core::status;
namespace json = vurn_core::json;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(vurn_test::built::test_source_dir()) + "/fixtures/status/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n')) s.pop_back();
  return s;
}

using vurn_test::full_status_snapshot;
using vurn_test::minimal_status_snapshot;

StatusSnapshot minimal() { return minimal_status_snapshot(); }
StatusSnapshot full() { return full_status_snapshot(); }

TEST(StatusSnapshotJson, GoldenForms) {
  EXPECT_EQ(json::write_compact(minimal()), fixture("minimal.compact.json"));
  EXPECT_EQ(to_pretty_json(full()), fixture("full.pretty.json"));
}

TEST(StatusSnapshotJson, RoundTripsInEveryForm) {
  for (const auto& s : {minimal(), full()}) {
    auto compact = read_status_snapshot(json::write_compact(s));
    ASSERT_TRUE(compact) << compact.error().text();
    EXPECT_EQ(*compact, s);
    auto pretty = read_status_snapshot(to_pretty_json(s));
    ASSERT_TRUE(pretty) << pretty.error().text();
    EXPECT_EQ(*pretty, s);
    // The object form holds the same members as the texts.
    auto parsed = json::parse(to_pretty_json(s));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(json::plain(*parsed), to_json(s));
    EXPECT_EQ(json::write_compact(to_json(s)), json::write_compact(s));
  }
}

TEST(StatusSnapshotJson, SmallestRecordsKeys) {
  const auto o = to_json(minimal());
  std::vector<std::string> keys;
  for (const auto& m : o.members()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "edition", "phase", "engines", "update_available",
                                            "device", "models", "transport_connected", "hostname",
                                            "serve_port", "routing", "connect_revision", "health"}));
  EXPECT_EQ(json::write_compact(to_json(ModelView{.pipeline_id = "p1", .model_name = "m"})),
            R"({"pipeline_id":"p1","model_name":"m","alias":null,"installed":false,"serving":false,"port":null,"progress":null,"inference":null})");
  EXPECT_EQ(json::write_compact(RouteView{}), R"({"steps":[]})");
  StatusSnapshot g = minimal();
  g.engines = {EngineHealth{.kind = "llm"}};
  g.gpus.emplace();
  EXPECT_NE(json::write_compact(g).find(R"("engines":[{"kind":"llm","running":false,"models":[]}])"), std::string::npos);
  EXPECT_NE(json::write_compact(g).find(R"("gpus":[])"), std::string::npos);
}

TEST(StatusSnapshotJson, NonFiniteFloatsWrittenNullAndReadAbsent) {
  ModelView m{.pipeline_id = "p1", .model_name = "m"};
  m.state_since = std::numeric_limits<double>::quiet_NaN();
  m.load_expected_secs = std::numeric_limits<double>::infinity();
  const auto text = json::write_compact(to_json(m));
  EXPECT_NE(text.find(R"("state_since":null,"load_expected_secs":null)"), std::string::npos);
  auto back = json::read_as<ModelView>(*json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->state_since);
  EXPECT_NE(m, m) << "a NaN equals nothing, itself included";
}

TEST(StatusSnapshotJson, ReadingDefaults) {
  setenv("TESSARYN_SERVE_PORT", "9123", 1);
  auto s = read_status_snapshot(R"({"version":"x","phase":"idle","engines":[]})");
  unsetenv("TESSARYN_SERVE_PORT");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->edition, "headless");
  EXPECT_EQ(s->serve_port, 8100) << "a snapshot reads the same whatever the reader's environment";
  EXPECT_EQ(s->health, vurn_core::telemetry::health::Health{});
  EXPECT_FALSE(s->removed_from_control);
  EXPECT_FALSE(s->gpus);
  auto d = read_status_snapshot(
      R"({"version":"x","phase":"idle","engines":[],"device":{"device_id":"d1"},"route":null,"routing":null,"zzz":[1,{"a":2}]})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->device, (DeviceView{"d1", std::nullopt}));
  EXPECT_FALSE(d->route);
  auto a = read_status_snapshot(R"(["x","desktop","idle",[],null])");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->edition, "desktop");
  auto mv = json::read_as<ModelView>(*json::parse(R"(["p1","m",null,null,true,false])"));
  ASSERT_TRUE(mv);
  EXPECT_TRUE(mv->installed);
  auto st = json::read_as<ModelView>(*json::parse(R"({"pipeline_id":"p","model_name":"m","installed":true,"serving":false,"state":{"loaded":null},"state_since":1700000000,"settings":null})"));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(st->settings) << "null settings: none";
  EXPECT_EQ(st->state, ModelState::Loaded);
  EXPECT_EQ(st->state_since, 1700000000.0);
  auto step = json::read_as<RouteView>(*json::parse(R"({"steps":[{"kind":"peer","now":null,"trouble":null}]})"));
  ASSERT_TRUE(step);
  EXPECT_EQ(step->steps.at(0), (RouteStep{.kind = "peer"}));
}

struct BadCase {
  const char* text;
  const char* error;  // the message, without the position
};

std::string message_of(const std::string& text) {
  auto r = read_status_snapshot(text);
  return r ? std::string("<read>") : r.error().message;
}

TEST(StatusSnapshotJson, ReaderErrors) {
  const std::string head = R"("version":"x","phase":"idle","engines":[])";
  const std::string mv = R"({"pipeline_id":"p","model_name":"m","installed":true,"serving":false)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing field `version`"},
      {R"({"version":"x","engines":[]})", "missing field `phase`"},
      {R"({"version":"x","phase":"idle"})", "missing field `engines`"},
      {"{" + head + R"(,"phase":"idle"})", "duplicate field `phase`"},
      {R"({"version":"x","phase":"paused","engines":[]})",
       "unknown variant `paused`, expected one of `needs_setup`, `idle`, `deploying`, `serving`"},
      {"{" + head + R"(,"serve_port":70000})", "invalid value: integer `70000`, expected u16"},
      {"{" + head + R"(,"serve_port":-1})", "invalid value: integer `-1`, expected u16"},
      {"{" + head + R"(,"serve_port":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {"{" + head + R"(,"models":null})", "invalid type: null, expected a sequence"},
      {"{" + head + R"(,"health":null})", "invalid type: null, expected struct Health"},
      {"{" + head + R"(,"device":{"name":"n"}})", "missing field `device_id`"},
      {"{" + head + R"(,"device":[]})", "invalid length 0, expected struct DeviceView with 2 elements"},
      {"5", "invalid type: integer `5`, expected struct StatusSnapshot"},
      {R"(["x"])", "invalid length 2, expected struct StatusSnapshot with 26 elements"},
      {R"(["x","e","idle",[]])", "invalid length 4, expected struct StatusSnapshot with 26 elements"},
      {"{" + head + R"(,"models":[)" + R"({"pipeline_id":"p","installed":true,"serving":false}]})",
       "missing field `model_name`"},
      {"{" + head + R"(,"models":[{"pipeline_id":"p","model_name":"m","installed":true}]})",
       "missing field `serving`"},
      {"{" + head + R"(,"models":[)" + mv + R"(,"state":"paused"}]})",
       "unknown variant `paused`, expected one of `starting`, `loading`, `loaded`, `idle`, `failed`"},
      {"{" + head + R"(,"models":[)" + mv + R"(,"state":5}]})", "expected value"},
      {"{" + head + R"(,"models":[)" + mv + R"(,"port":65536}]})", "invalid value: integer `65536`, expected u16"},
      {"{" + head + R"(,"models":[)" + mv + R"(,"port":80.5}]})",
       "invalid type: floating point `80.5`, expected u16"},
      {"{" + head + R"(,"models":[)" + mv + R"(,"progress":{"pct":7}}]})", "missing field `stage`"},
      {"{" + head + R"(,"models":[)" + mv + R"(,"progress":{"stage":"d","pct":256}}]})",
       "invalid value: integer `256`, expected u8"},
      {"{" + head + R"(,"models":[["p1","m",null,null,true]]})",
       "invalid length 5, expected struct ModelView with 26 elements"},
      {"{" + head + R"(,"models":[["p1","m"]]})", "invalid length 4, expected struct ModelView with 26 elements"},
      {"{" + head + R"(,"engines":[{"kind":"llm","models":[]}]})", "missing field `running`"},
      {"{" + head + R"(,"engines":[{"kind":"a","kind":"b"}]})", "duplicate field `kind`"},
      {"{" + head + R"(,"engines":[["llm",true]]})",
       "invalid length 2, expected struct EngineHealth with 9 elements"},
      {"{" + head + R"(,"engines":[{"kind":"l","running":true,"models":[],"contexts":{"a":4294967296}}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {"{" + head + R"(,"gpus":[{"device":"d","name":"n","total_bytes":1}]})", "missing field `free_bytes`"},
      {"{" + head + R"(,"route":{}})", "missing field `steps`"},
      {"{" + head + R"(,"route":{"steps":[],"rules":null}})", "invalid type: null, expected a boolean"},
      {"{" + head + R"(,"route":{"steps":[],"steps":[]}})", "duplicate field `steps`"},
      {"{" + head + R"(,"route":{"steps":[{"kind":"local","now":"busy"}]}})",
       "unknown variant `busy`, expected one of `in_use`, `ready`, `failing`, `unavailable`"},
      {"{" + head + R"(,"route":{"steps":[[]]}})", "invalid length 0, expected struct RouteStep with 7 elements"},
      {"{" + head + R"(,"health":{"verdict":"fine"}})",
       "unknown variant `fine`, expected one of `healthy`, `warnings`, `errors`"},
      {"{" + head + R"(,"routing":{"policy_id":"p","revision":"r"}})", "missing field `override_active`"},
  };
  for (const auto& [text, want] : cases) {
    // Replace a duplicated "engines" in cases that define their own.
    std::string t = text;
    if (t.find(R"("engines":[],"engines")") != std::string::npos) {
      t.replace(t.find(R"("engines":[],)"), 13, "");
    }
    EXPECT_EQ(message_of(t), want) << t;
  }
}

TEST(StatusSnapshotJson, ErrorTextCarriesPosition) {
  auto r = read_status_snapshot("{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "missing field `version` at line 1 column 2");
  auto t = read_status_snapshot(R"({"version":"x","phase":"idle","engines":[]} x)");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "trailing characters");
}

TEST(StatusSnapshotEquality, AnyFieldChangeCounts) {
  const StatusSnapshot base = full();
  std::vector<std::function<void(StatusSnapshot&)>> edits = {
      [](StatusSnapshot& s) { s.models[0].state_since = *s.models[0].state_since + 0.001; },
      [](StatusSnapshot& s) { s.route->steps[0].now = StepState::Ready; },
      [](StatusSnapshot& s) { std::swap(s.route->steps[0], s.route->steps[1]); },
      [](StatusSnapshot& s) { s.health.recent[0].at += 1; },
      [](StatusSnapshot& s) { s.connect_revision -= 1; },
      [](StatusSnapshot& s) { s.gpus.reset(); },
      [](StatusSnapshot& s) { s.engines[0].contexts["zz"] = 1; },
  };
  EXPECT_EQ(base, full());
  for (std::size_t i = 0; i < edits.size(); ++i) {
    StatusSnapshot s = base;
    edits[i](s);
    EXPECT_NE(s, base) << i;
  }
}

// Each status record's field list holds every member of the record once: a member left out would
// be neither published, read back nor compared, so a snapshot differing only there would never be
// sent.
TEST(StatusSnapshotEquality, FieldListsHoldEveryMember) {
  namespace f = vurn_core::status::fields;
  using vurn_test::field_list_faults;
  const std::vector<std::pair<std::string, std::vector<std::string>>> records = {
      {"StatusSnapshot", field_list_faults<StatusSnapshot>(f::kSnapshotFields)},
      {"ModelView", field_list_faults<ModelView>(f::kModelFields)},
      {"ProgressView", field_list_faults<ProgressView>(f::kProgressFields)},
      {"RouteView", field_list_faults<RouteView>(f::kRouteFields)},
      {"RouteStep", field_list_faults<RouteStep>(f::kStepFields)},
      {"DeviceView", field_list_faults<DeviceView>(f::kDeviceFields)},
      {"EngineHealth", field_list_faults<EngineHealth>(f::kEngineFields)},
      {"GpuView", field_list_faults<GpuView>(f::kGpuFields)},
  };
  for (const auto& [name, faults] : records) EXPECT_EQ(faults, std::vector<std::string>{}) << name;
}

// The keys a field list names.
struct ListedKeys : json::EachField<ListedKeys> {
  template <class T>
  void field(std::string_view key, const T&) {
    keys.emplace(key);
  }
  std::set<std::string> keys;
};

template <class T, class Fields>
std::set<std::string> listed_keys(const Fields& fields) {
  ListedKeys k;
  const T record{};
  fields(k, record);
  return k.keys;
}

std::set<std::string> written_keys(const std::vector<const json::Value*>& objects) {
  std::set<std::string> keys;
  for (const auto* o : objects) {
    for (const auto& m : o->members()) keys.emplace(m.key());
  }
  return keys;
}

// The snapshot with every field set writes every member of every status record at least once,
// so that the pages' check of their record types against it sees each key the agent can send.
TEST(StatusSnapshotJson, EveryFieldSnapshotWritesEveryListedKey) {
  namespace f = vurn_core::status::fields;
  const json::Value v = to_json(vurn_test::every_field_status_snapshot());
  auto all = [](const json::Value& array) {
    std::vector<const json::Value*> out;
    for (const auto& e : array.elements()) out.push_back(&e);
    return out;
  };
  std::vector<const json::Value*> steps = all(*v.find("route")->find("steps"));
  steps.push_back(v.find("route")->find("by_rule"));
  std::vector<const json::Value*> progress;
  for (const auto* m : all(*v.find("models"))) {
    if (const auto* p = m->find("progress"); p && p->is_object()) progress.push_back(p);
  }
  struct Case {
    std::string record;
    std::set<std::string> listed;
    std::vector<const json::Value*> written;
  };
  const Case cases[] = {
      {"StatusSnapshot", listed_keys<StatusSnapshot>(f::kSnapshotFields), {&v}},
      {"ModelView", listed_keys<ModelView>(f::kModelFields), all(*v.find("models"))},
      {"ProgressView", listed_keys<ProgressView>(f::kProgressFields), progress},
      {"RouteView", listed_keys<RouteView>(f::kRouteFields), {v.find("route")}},
      {"RouteStep", listed_keys<RouteStep>(f::kStepFields), steps},
      {"DeviceView", listed_keys<DeviceView>(f::kDeviceFields), {v.find("device")}},
      {"EngineHealth", listed_keys<EngineHealth>(f::kEngineFields), all(*v.find("engines"))},
      {"GpuView", listed_keys<GpuView>(f::kGpuFields), all(*v.find("gpus"))},
  };
  for (const auto& c : cases) {
    std::set<std::string> missing;
    const auto written = written_keys(c.written);
    std::set_difference(c.listed.begin(), c.listed.end(), written.begin(), written.end(),
                        std::inserter(missing, missing.end()));
    EXPECT_EQ(missing, std::set<std::string>{}) << c.record << ": listed but never written";
  }
}

}  // namespace
