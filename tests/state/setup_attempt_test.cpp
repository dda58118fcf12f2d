// setup-attempt.json and the rules that end an attempt when the device is ready.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/foundation/log.hpp"
#include "core/json/json.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/uuid.hpp"
#include "core/state/desired.hpp"
#include "core/state/setup_attempt.hpp"
#include "core/telemetry/analytics.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using namespace vurn_core::state::setup_attempt;
using namespace vurn_core::state::desired;
namespace analytics = vurn_core::telemetry::analytics;
using analytics::finish_setup_attempt;
using analytics::ReadinessInputs;
namespace policy = vurn_core::policy;
namespace fs = std::filesystem;
using vurn_test::slurp;
using vurn_core::log::Capture;
using vurn_core::log::Level;

TEST(SetupAttemptFile, CompactFormAndMemberOrder) {
  // Absent members are left out, but a present zero is written: "config_version_at_start":0
  // differs from having no version. The largest 64-bit start time must survive, so it can't pass
  // through a double.
  const std::pair<SetupAttempt, const char*> cases[] = {
      {{"id-1", std::nullopt, 5, false, std::nullopt, std::nullopt},
       R"({"id":"id-1","started_ms":5,"analytics_at_start":false})"},
      {{"id-1", std::string("dev"), 18446744073709551615u, true, std::nullopt, std::nullopt},
       R"({"id":"id-1","device_id":"dev","started_ms":18446744073709551615,"analytics_at_start":true})"},
      {{"id \"q\"", std::string("dev"), 0, true, 0u, std::string("cloud")},
       R"({"id":"id \"q\"","device_id":"dev","started_ms":0,"analytics_at_start":true,"config_version_at_start":0,"setup_path":"cloud"})"},
      {{"i", std::nullopt, 1, false, std::nullopt, std::string("local")},
       R"({"id":"i","started_ms":1,"analytics_at_start":false,"setup_path":"local"})"},
  };
  for (const auto& [attempt, text] : cases) {
    EXPECT_EQ(render_setup_attempt(attempt), text);
    auto back = parse_setup_attempt(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, attempt);
  }
}

TEST(SetupAttemptFile, ReadingRules) {
  // The shared expected value for the spellings that mean the same: members in another order,
  // explicit nulls, an unknown member, a final newline, and the array form.
  const SetupAttempt base{"a", std::nullopt, 7, true, std::nullopt, std::nullopt};
  // The array form gives the fields by position: id, device id, start time, analytics flag, then
  // the optional version and path. Four items are needed and a seventh is refused. Nothing but
  // white space may follow the value, and a repeated member is refused even if both values agree.
  const std::pair<const char*, std::optional<SetupAttempt>> cases[] = {
      {R"({"analytics_at_start":true,"started_ms":7,"id":"a"})", base},
      {R"({"id":"a","device_id":null,"started_ms":7,"analytics_at_start":true,"config_version_at_start":null,"setup_path":null,"x":{}})",
       base},
      {"{\"id\":\"a\",\"started_ms\":7,\"analytics_at_start\":true}\n", base},
      {R"(["a",null,7,true])", base},
      {R"(["a","d",7,true,3])", SetupAttempt{"a", std::string("d"), 7, true, 3u, std::nullopt}},
      {R"(["a","d",7,true,null,"local"])", SetupAttempt{"a", std::string("d"), 7, true, std::nullopt, std::string("local")}},
      // unreadable
      {R"(["a",null,7])", std::nullopt},
      {R"(["a",null,7,true,null,null,1])", std::nullopt},
      {R"({"id":"a","analytics_at_start":true})", std::nullopt},
      {R"({"id":"a","started_ms":-7,"analytics_at_start":true})", std::nullopt},
      {R"({"id":"a","started_ms":7.5,"analytics_at_start":true})", std::nullopt},
      {R"({"id":"a","started_ms":7,"analytics_at_start":"true"})", std::nullopt},
      {R"({"id":"a","started_ms":7,"started_ms":7,"analytics_at_start":true})", std::nullopt},
      {R"({"id":"a","started_ms":7,"analytics_at_start":true}{})", std::nullopt},
      {R"({"id":"a","started_ms":7,"analytics_at_start":true} x)", std::nullopt},
      {R"({"id":null,"started_ms":7,"analytics_at_start":true})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto r = parse_setup_attempt(text);
    // An empty expectation means the text must be refused. The texts that read are compared as
    // whole values, so a field put in the wrong place also fails.
    if (expected) {
      ASSERT_TRUE(r) << text << ": " << r.error().text();
      EXPECT_EQ(*r, *expected) << text;
    } else {
      EXPECT_FALSE(r) << text;
    }
  }
}

class SetupAttemptStore : public ::testing::Test {
 protected:
  vurn_test::TempDir dir;
  fs::path file() const { return setup_attempt_file(dir.path()); }
};

TEST_F(SetupAttemptStore, SavedOwnerOnlyAndReadBack) {
  const SetupAttempt a{"id", std::string("dev"), 42, true, 9u, std::nullopt};
  ASSERT_TRUE(write_setup_attempt(a, dir.path()));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // None of the stored values contains white space, so finding any would mean that the file isn't
  // written in the compact form.
  EXPECT_EQ(slurp(file()).find_first_of(" \n\t"), std::string::npos);
  // Compares an optional with a value, so an attempt that can't be read fails here as well.
  EXPECT_EQ(read_setup_attempt(dir.path()), a);

  // a null member is dropped by the next save, an unknown member too
  std::ofstream(file()) << R"({"id":"id","device_id":null,"started_ms":1,"analytics_at_start":false,"extra":1})";
  auto read = read_setup_attempt(dir.path());
  ASSERT_TRUE(read);
  // save_setup_attempt returns no result to check and reports a failure through the log, unlike
  // write_setup_attempt above. What it saved is therefore checked from the file.
  save_setup_attempt(*read, dir.path());
  EXPECT_EQ(slurp(file()), R"({"id":"id","started_ms":1,"analytics_at_start":false})");
}

TEST_F(SetupAttemptStore, UnreadableFileIsNoAttemptAndIsKeptAsideWithOneWarning) {
  // The capture must exist before the first read, because the test counts the records of both
  // reads together.
  Capture logs;
  EXPECT_FALSE(read_setup_attempt(dir.path()));
  EXPECT_TRUE(logs.records().empty());  // a missing file is simply none
  // An output stream doesn't create missing folders, so without this line the damaged file might
  // never be written and the next read would simply find nothing.
  fs::create_directories(file().parent_path());
  std::ofstream(file()) << "{\"id\":";
  EXPECT_FALSE(read_setup_attempt(dir.path()));
  // The damaged file is moved away under the same name plus ".damaged", with its bytes unchanged.
  // A later read then finds no file and has nothing to warn about again.
  EXPECT_FALSE(fs::exists(file()));
  auto aside = file();
  aside += ".damaged";
  EXPECT_EQ(slurp(aside), "{\"id\":");
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, vurn_core::log::Level::Warn);
  EXPECT_NE(logs.records()[0].message.find("setup-attempt.json is damaged"), std::string::npos);
}

TEST_F(SetupAttemptStore, RemovalOfAMissingFileLogsNothing) {
  // One capture covers both removals, so neither the missing file nor the ordinary removal may log
  // anything.
  Capture logs;
  remove_setup_attempt(dir.path());
  EXPECT_TRUE(logs.records().empty());
  save_setup_attempt({"x", std::nullopt, 1, false, std::nullopt, std::nullopt}, dir.path());
  remove_setup_attempt(dir.path());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(SetupAttemptStore, FailedSaveIsLoggedAndFailedRemovalToo) {
  // a folder where the file should be: the rename over it and the removal both fail
  fs::create_directories(file() / "inside");
  Capture logs;
  // The folder "inside" keeps the one at the file's path from being empty. An empty folder could
  // be removed like a file, and the failed removal expected below would not happen.
  save_setup_attempt({"x", std::nullopt, 1, false, std::nullopt, std::nullopt}, dir.path());
  auto saved = logs.at(Level::Warn, "setup attempt not saved");
  ASSERT_EQ(saved.size(), 1u);
  // The two failures are logged under different targets, analytics for saving and setup_attempt
  // for removing. Anyone filtering the log by target needs both.
  EXPECT_EQ(saved[0].target, "vurn_core::daemon::analytics");
  remove_setup_attempt(dir.path());
  auto removed = logs.at(Level::Warn, "setup attempt not removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].target, "vurn_core::state::setup_attempt");
}

// --- finishing an attempt -------------------------------------------------------------------------

PipelineEntry entry(Pipeline p, bool installed) { return PipelineEntry{std::move(p), installed, false}; }

// Returns the bare Pipeline; entry() adds whether it is installed. The alias equals the id.
Pipeline lm(const std::string& id, bool serving) {
  Pipeline::LanguageModel m{id, id + ".gguf", {}, std::nullopt};
  if (serving) m.serving = Serving{id, {}};
  return Pipeline{m};
}

// Without a version the policy gets no meta at all, which is how the case "policy without version"
// is built.
policy::RoutingPolicyDocument policy_with(policy::Destination primary, std::optional<std::uint64_t> version,
                                          std::vector<policy::BackupDestination> backups = {}) {
  policy::RoutingPolicyDocument p;
  p.policy_id = "p";
  p.revision = "1";
  p.default_ = std::move(primary);
  p.default_backups = std::move(backups);
  if (version) p.meta = policy::RoutingMeta{version, std::nullopt, std::nullopt, std::nullopt};
  return p;
}

// The id "k1" is what the tests below put into World::keys, or leave out, to decide whether the
// key counts as held.
const policy::Destination kKey{policy::Destination::Key{"k1", "openai", "gpt"}};
const policy::Destination kPeer{policy::Destination::Peer{"dev2", "m", std::nullopt}};
const policy::Destination kDevice{policy::Destination::Device{}};

// Owns everything that ReadinessInputs points to, so it must outlive the inputs and must not be
// moved or copied between inputs() and the call. The defaults describe an attempt with the
// analytics gate open but nothing ready; each test changes just what it is about.
struct World {
  DesiredState desired;
  std::optional<SetupAttempt> attempt = SetupAttempt{"att", std::string("dev"), 1000, true, std::nullopt, std::nullopt};
  analytics::Analytics analytics;
  std::set<std::string> ready_models;
  vurn_core::policy::ProviderKeys keys;
  vurn_core::policy::RouteKeys route_keys;
  bool credential = false;
  bool device_unknown = false;
  bool headless = false;
  // The wall clock stands at 4000 ms and the default attempt began at 1000 ms, which gives the
  // elapsed time of 3000 that the events must carry.
  vurn_core::runtime::ManualClock clock{vurn_core::runtime::Instant{},
                                        std::chrono::system_clock::time_point(std::chrono::milliseconds(4000))};

  World() {
    desired.analytics_enabled = true;
    // The generation must be set for an event to be queued, and it is stamped on the event, so the
    // tests expect 4 there.
    desired.analytics_generation = 4;
  }
  // Call this after arranging the world: the flags and keys are copied now, and a later change to
  // them would not be seen. The attempt, analytics and desired state go in as pointers, so
  // finish_setup_attempt changes this object directly.
  ReadinessInputs inputs() {
    ReadinessInputs in;
    in.attempt = &attempt;
    in.analytics = &analytics;
    in.desired = &desired;
    in.has_device_id = true;
    in.device_unknown = device_unknown;
    in.headless = headless;
    // Looks up ready_models at the time of the call and captures this, so the callback is valid
    // only as long as the World is.
    in.model_ready = [this](std::string_view id) { return ready_models.count(std::string(id)) > 0; };
    in.membership_credential_held = credential;
    route_keys.provider_keys = keys;
    in.route_keys = &route_keys;
    in.clock = &clock;
    return in;
  }
};

// The arrange lambdas capture nothing and so convert to plain function pointers. ready and path
// are separate because an attempt can end without an event; such cases have ready true and a null
// path.
struct FinishCase {
  const char* name;
  void (*arrange)(World&);
  bool proxy_healthy;
  bool ready;                   // the attempt ends
  const char* path;             // the event's setup_path; null: no event
};

// There are two ways to be ready. Local needs a loaded, installed pipeline, with serving if it is
// a language model. Cloud needs a policy with a version above the one at the start, plus a
// non-empty key for a key destination, or a healthy proxy and the membership credential for a
// peer. A device destination alone is never enough here.
const FinishCase kFinish[] = {
    {"no ready model, no policy", [](World&) {}, true, false, nullptr},
    {"attempt without device id",
     [](World& w) {
       // The model setup is the same as in the next case, so the missing device id is the only
       // reason that this attempt doesn't end.
       w.attempt->device_id.reset();
       w.desired.pipelines.push_back(entry(lm("a", true), true));
       w.ready_models = {"a"};
     },
     true, false, nullptr},
    {"loaded served language model",
     [](World& w) {
       w.desired.pipelines.push_back(entry(lm("a", true), true));
       w.ready_models = {"a"};
     },
     false, true, "local"},
    {"loaded model without serving",
     [](World& w) {
       w.desired.pipelines.push_back(entry(lm("a", false), true));
       w.ready_models = {"a"};
     },
     false, false, nullptr},
    {"loaded classifier",
     [](World& w) {
       w.desired.pipelines.push_back(entry(Pipeline{Pipeline::ImageClassifier{"c", "v"}}, true));
       w.ready_models = {"c"};
     },
     false, true, "local"},
    {"loaded model not installed",
     [](World& w) {
       w.desired.pipelines.push_back(entry(lm("a", true), false));
       w.ready_models = {"a"};
     },
     false, false, nullptr},
    {"held key, version above the start",
     [](World& w) {
       w.desired.routing_policy = policy_with(kKey, 6);
       // Version 6 is above 5, so the policy arrived during the attempt. The next case has 5
       // against 5: that policy was there from the start and proves nothing about this setup.
       w.attempt->config_version_at_start = 5;
       w.keys = {{"k1", "sk-1"}};
     },
     false, true, "cloud"},
    {"held key, version not above the start",
     [](World& w) {
       w.desired.routing_policy = policy_with(kKey, 5);
       w.attempt->config_version_at_start = 5;
       w.keys = {{"k1", "sk-1"}};
     },
     false, false, nullptr},
    {"key not held",
     [](World& w) {
       w.desired.routing_policy = policy_with(kKey, 6);
       // No start version is set here, so the version is no obstacle and the case fails on the key
       // alone: k2 is held but the policy asks for k1.
       w.keys = {{"k2", "sk-2"}};
     },
     false, false, nullptr},
    {"key held but empty",
     [](World& w) {
       w.desired.routing_policy = policy_with(kKey, 6);
       w.keys = {{"k1", ""}};
     },
     false, false, nullptr},
    {"policy without version", [](World& w) { w.desired.routing_policy = policy_with(kKey, std::nullopt); w.keys = {{"k1", "sk-1"}}; },
     false, false, nullptr},
    {"device destination", [](World& w) { w.desired.routing_policy = policy_with(kDevice, 9); }, true, false, nullptr},
    {"peer, healthy proxy and credential",
     [](World& w) {
       // Version 1 is enough because the attempt recorded no version at its start.
       w.desired.routing_policy = policy_with(kPeer, 1);
       w.credential = true;
     },
     true, true, "cloud"},
    {"peer, proxy not healthy",
     [](World& w) {
       w.desired.routing_policy = policy_with(kPeer, 1);
       w.credential = true;
     },
     false, false, nullptr},
    {"peer, no credential", [](World& w) { w.desired.routing_policy = policy_with(kPeer, 1); }, true, false, nullptr},
    {"device unknown hides the policy",
     [](World& w) {
       w.desired.routing_policy = policy_with(kKey, 6);
       w.keys = {{"k1", "sk-1"}};
       // The key and version would make the cloud path ready, so this flag alone blocks it.
       w.device_unknown = true;
     },
     false, false, nullptr},
    {"gate closed: ready but no event",
     [](World& w) {
       w.desired.pipelines.push_back(entry(lm("a", true), true));
       w.ready_models = {"a"};
       // Without a generation no event may be queued, but the attempt still ends and its file
       // goes. Readiness and reporting are decided separately.
       w.desired.analytics_generation.reset();
     },
     false, true, nullptr},
    {"headless: ready but no event",
     [](World& w) {
       w.desired.pipelines.push_back(entry(lm("a", true), true));
       w.ready_models = {"a"};
       w.headless = true;
     },
     false, true, nullptr},
};

TEST(FinishSetupAttempt, ReadinessRules) {
  for (const auto& c : kFinish) {
    vurn_test::TempDir dir;
    World w;
    c.arrange(w);
    ASSERT_TRUE(w.attempt);
    // Puts the attempt on disk too, so that the check below can tell a removed file from one that
    // never existed.
    save_setup_attempt(*w.attempt, dir.path());
    auto in = w.inputs();
    const bool changed = finish_setup_attempt(in, dir.path(), c.proxy_healthy);
    // The return value, the attempt in memory and the file on disk must agree: all three change
    // when the attempt ends and none of them otherwise.
    EXPECT_EQ(changed, c.ready) << c.name;
    EXPECT_EQ(!w.attempt.has_value(), c.ready) << c.name;
    EXPECT_EQ(!fs::exists(setup_attempt_file(dir.path())), c.ready) << c.name;
    // The id of the finished attempt is remembered even when no event is queued. The next test
    // shows that this mark prevents a second event.
    if (c.ready) EXPECT_EQ(w.analytics.ready_attempt, "att") << c.name;
    ASSERT_EQ(w.analytics.queue.size(), c.path ? 1u : 0u) << c.name;
    if (c.path) {
      const auto& e = w.analytics.queue.front();
      EXPECT_EQ(e.event, "device_setup_ready");
      EXPECT_EQ(e.consent_generation, 4u);
      EXPECT_EQ(e.properties.find("setup_path")->as_string(), c.path) << c.name;
      EXPECT_EQ(e.properties.find("elapsed_ms")->as_u64(), 3000u);
      EXPECT_EQ(e.properties.find("start_coverage")->as_string(), "complete");
      EXPECT_EQ(e.properties.find("workflow_attempt_id")->as_string(), "att");
    }
  }
}

TEST(FinishSetupAttempt, CountedAttemptEndsWithoutASecondEvent) {
  vurn_test::TempDir dir;
  World w;
  w.desired.pipelines.push_back(entry(lm("a", true), true));
  w.ready_models = {"a"};
  // The state left when an attempt was already counted but is still in memory and on disk, for
  // instance after a stop between the two steps.
  w.analytics.ready_attempt = "att";
  save_setup_attempt(*w.attempt, dir.path());
  auto in = w.inputs();
  // False although the attempt is cleared, because nothing new was counted. A caller must not read
  // false as meaning that the attempt is still open.
  EXPECT_FALSE(finish_setup_attempt(in, dir.path(), false));
  EXPECT_FALSE(w.attempt);
  EXPECT_TRUE(w.analytics.queue.empty());
  EXPECT_FALSE(fs::exists(setup_attempt_file(dir.path())));
}

TEST(FinishSetupAttempt, RoutingSummaryCountsTheFirstFiveNamedBackups) {
  using B = policy::BackupDestination;
  // Only the first five places are looked at, and the peer with the empty model uses up one of
  // them without being counted. That leaves m1, m2, m4 and m5, so backup_count is 4; m6 and m7
  // come too late.
  std::vector<B> backups = {B{B::Device{std::nullopt, "m1", std::nullopt}},
                            B{B::Key{"k", "p", "m2", std::nullopt}},
                            B{B::Peer{"d", "", std::nullopt, std::nullopt}},
                            B{B::Device{std::nullopt, "m4", std::nullopt}},
                            B{B::Device{std::nullopt, "m5", std::nullopt}},
                            B{B::Device{std::nullopt, "m6", std::nullopt}},
                            B{B::Device{std::nullopt, "m7", std::nullopt}}};
  vurn_test::TempDir dir;
  World w;
  w.desired.routing_policy = policy_with(kKey, 12, backups);
  w.keys = {{"k1", "sk-1"}};
  // Analytics was off when the attempt began, so earlier steps may not have been recorded and the
  // event says "partial" instead of "complete".
  w.attempt->analytics_at_start = false;
  auto in = w.inputs();
  ASSERT_TRUE(finish_setup_attempt(in, dir.path(), false));
  ASSERT_EQ(w.analytics.queue.size(), 1u);
  // Compares the whole text, so the order of the properties and the absence of any others are
  // checked as well.
  EXPECT_EQ(vurn_core::json::write_compact(w.analytics.queue.front().properties),
            R"({"setup_path":"cloud","workflow_attempt_id":"att","elapsed_ms":3000,"start_coverage":"partial",)"
            R"("config_version":12,"primary_type":"cloud","backup_count":4})");
}

TEST(FinishSetupAttempt, LocalReadinessWithoutPolicySendsNoRoutingSummary) {
  vurn_test::TempDir dir;
  World w;
  w.desired.pipelines.push_back(entry(lm("a", true), true));
  w.ready_models = {"a"};
  w.attempt->started_ms = 9000;  // later than the clock: elapsed 0
  auto in = w.inputs();
  ASSERT_TRUE(finish_setup_attempt(in, dir.path(), false));
  // With no policy the three routing members are missing, not zero or null. The start at 9000 lies
  // after the clock's 4000, and the unsigned difference has to be held at 0 because it would
  // otherwise wrap to a huge number.
  EXPECT_EQ(vurn_core::json::write_compact(w.analytics.queue.front().properties),
            R"({"setup_path":"local","workflow_attempt_id":"att","elapsed_ms":0,"start_coverage":"complete"})");
}

// --- analytics helpers ----------------------------------------------------------------------------

TEST(AnalyticsHelpers, UuidFormat) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = vurn_core::runtime::new_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t j = 0; j < id.size(); ++j) {
      // The four dashes split the 36 characters into groups of 8, 4, 4, 4 and 12; the other
      // positions must be lower-case hex digits.
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(id[j], '-');
      } else {
        EXPECT_NE(std::string("0123456789abcdef").find(id[j]), std::string::npos) << id;
      }
    }
    // Position 14 holds the version digit. Position 19 holds the variant, whose top two bits are 1
    // and 0, which leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
  // With every bit set, the forced bits are the only ones that can differ: the version byte turns
  // from ff into 4f and the variant byte from ff into bf.
  const unsigned char ones[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(vurn_core::runtime::uuid_v4_from_bytes(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(AnalyticsHelpers, Rfc3339) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  // The fraction is left out when zero and loses its trailing zeros (1.5 s gives "01.5") but keeps
  // the leading ones. Times before 1970 round down to the earlier second, so -1 ns is 23:59:59
  // plus 999999999 ns and not a negative fraction.
  const std::pair<long long, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1765771511'000000000LL, "2025-12-15T04:05:11Z"},
      {1'500000000LL, "1970-01-01T00:00:01.5Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {951782400'000000123LL, "2000-02-29T00:00:00.000000123Z"},
  };
  for (const auto& [ns, text] : cases) {
    // The cast is needed where the system clock ticks in another unit than nanoseconds. On a
    // coarser clock it would cut off the smallest digits, and the cases with single nanoseconds
    // could not pass.
    EXPECT_EQ(analytics::rfc3339_utc(system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns)))), text);
  }
}

TEST(AnalyticsHelpers, QueueKeepsTheNewest5000) {
  analytics::Analytics state;
  // 5003 events are three more than the queue holds, so "0", "1" and "2" are dropped from the
  // front and "3" becomes the oldest.
  for (int i = 0; i < 5003; ++i) {
    analytics::Event e;
    e.event = std::to_string(i);
    analytics::push_analytics_event(state, std::move(e), 7);
  }
  ASSERT_EQ(state.queue.size(), 5000u);
  EXPECT_EQ(state.queue.front().event, "3");
  // The event was pushed without a generation of its own, so the 7 comes from the last argument of
  // push_analytics_event.
  EXPECT_EQ(state.queue.back().consent_generation, 7u);
}

TEST(AnalyticsHelpers, NewAttempt) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1234567));
  auto a = analytics::new_setup_attempt(std::string("d"), true, 3u, now);
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.started_ms, 1234567u);
  EXPECT_EQ(a.device_id, "d");
  EXPECT_FALSE(a.setup_path);
  // A clock set before 1970 gives a negative count. started_ms is unsigned, so the value is held
  // at 0; converted directly, -5 would become an enormous start time.
  const auto before = std::chrono::system_clock::time_point(std::chrono::milliseconds(-5));
  EXPECT_EQ(analytics::new_setup_attempt(std::nullopt, false, std::nullopt, before).started_ms, 0u);
}

}  // namespace
