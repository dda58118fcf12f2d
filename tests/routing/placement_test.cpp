// Request placement: override, rules, the default with its backups, fall-backs, the personal
// policy, the fixed route; and the fallback after a holder of the routing state failed.

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "core/foundation/log.hpp"
#include "core/routing/describe.hpp"
#include "core/routing/placement.hpp"
#include "core/routing/report_round.hpp"
#include "tests/policy/policy_fixture.hpp"

namespace {

using namespace vurn_core::routing;
using namespace routing_test;
using vurn_core::runtime::ManualClock;

// Placements as short texts: "<destination key>@<position>[ model]".
std::vector<std::string> summary(const std::vector<Placement>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) {
    // The position is a `std::uint8_t`, which `std::to_string` promotes to int and prints as
    // digits, so a local placement from the third entry of a plan reads "local@2". A placement
    // without a position, such as one from the fixed route, ends in "@-".
    std::string s = destination_key(p) + "@" + (p.position ? std::to_string(*p.position) : "-");
    if (p.model) s += " " + *p.model;
    out.push_back(s);
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so policy, holds, keys and time start
// afresh there, but they carry over between the cases that one test runs in a loop. Tests move
// time only by advancing `clock`.
struct Placing : ::testing::Test {
  ManualClock clock;
  SharedRoutingState shared;
  vurn_core::policy::RouteKeys keys;
  Signals hot;
  Placing() {
    keys.llm_port = 8150;
    // "k" and "k2" can be used. "empty" is a listed id with an empty key, which placement skips
    // just as it skips ids that are not listed at all, such as "none" or "missing".
    keys.provider_keys = {{"k", "sk-k"}, {"k2", "sk-k2"}, {"empty", ""}};
    hot.set(Signal::TempC, 90.0);
  }
  // Takes the lock itself and holds it until it returns, so a test must let go of its own lock
  // before calling this. A failed ASSERT here ends only this helper; the calling test runs on.
  void install(const std::string& members, const std::string& id = "p1") {
    auto lock = shared.lock();
    auto r = apply_routing_policy(*lock, read_policy(document(members, id)));
    ASSERT_TRUE(r) << r.error().text();
  }
  vurn_core::Result<std::vector<Placement>, RoutingDecline> place(const Signals& s = {}) {
    return route_request(keys, shared, s, clock.now());
  }
  // A refusal is recorded as a test failure together with its reason, and gives an empty list, so
  // the caller's comparison fails too instead of reading a result that is not there.
  std::vector<std::string> placed(const Signals& s = {}) {
    auto r = place(s);
    EXPECT_TRUE(r) << (r ? "" : r.error().reason);
    return r ? summary(*r) : std::vector<std::string>{};
  }
};

// With a hold of 0 minutes the rule is in force at the first request that sees 90 against the
// limit of 80. Its plan has three entries: key "k" at 0, key "k2" at 1 and the device at 2.
const std::string kHotRule = R"("rules":[)" + rule("hot", cond("device.temp_c", ">", "80"), 0, "leaves",
                                                    key("k", "openai", "gpt"),
                                                    "[" + key("k2", "gemini", "g") + R"(,{"kind":"device"}])") + "]";

TEST_F(Placing, Plans) {
  struct Case {
    const char* name;
    std::string members;
    bool hot;
    std::vector<std::string> expected;
  };
  const std::string peer = R"({"kind":"peer","device_id":"d1","model":"pm","endpoint":"10.0.0.2:8100"})";
  // Two kinds of dropped entries count differently. Backups are first cut to five and those
  // without a model removed before numbering: of the seven listed, the first two have no model, b6
  // and b7 are past the cut, and b3 to b5 get positions 1 to 3. Entries that turn out unusable
  // later keep their number: a missing key at 0 and a peer without an endpoint at 1 leave the
  // device at 2. Provider names are case-sensitive, so "OpenAI" is unknown while "openai" is not.
  const Case cases[] = {
      {"the default alone", R"("default":{"kind":"device"})", false, {"local@0"}},
      {"override wins over an active rule", R"("default":{"kind":"device"},"override":)" + peer + "," + kHotRule, true,
       {R"({"rule":null,"dest":{"kind":"peer","device_id":"d1","model":"pm"}}@0 pm)"}},
      {"the active rule's destination and chain", R"("default":{"kind":"device"},)" + kHotRule, true,
       {R"({"rule":"hot","dest":{"kind":"key","key_id":"k","provider":"openai","model":"gpt"}}@0)",
        R"({"rule":"hot","dest":{"kind":"key","key_id":"k2","provider":"gemini","model":"g"}}@1)", "local@2"}},
      {"rule not active: the default", R"("default":{"kind":"device"},)" + kHotRule, false, {"local@0"}},
      {"override with an unknown provider falls back to the default plan",
       R"("default":{"kind":"device"},"override":)" + key("k", "OpenAI", "gpt"), false, {"local@0"}},
      {"a rule plan with no usable key falls back to the default and backups, without rule id",
       R"("default":)" + key("k", "openai", "d") + R"(,"default_backups":[)" + peer + "],\"rules\":[" +
           rule("hot", cond("device.temp_c", ">", "80"), 0, "leaves", key("none", "openai", "gpt"),
                "[" + key("empty", "gemini", "g") + "]") +
           "]",
       true,
       {R"({"rule":null,"dest":{"kind":"key","key_id":"k","provider":"openai","model":"d"}}@0)",
        R"({"rule":null,"dest":{"kind":"peer","device_id":"d1","model":"pm"}}@1 pm)"}},
      {"only the first five backups, only those with a model",
       R"("default":{"kind":"device"},"default_backups":[{"kind":"device","model":""},)" + key("k", "openai", "") +
           "," + key("k", "openai", "b3") + "," + key("k", "mistral", "b4") + "," + key("k", "qwen", "b5") + "," +
           key("k", "kimi", "b6") + "," + key("k", "deepseek", "b7") + "]",
       false,
       {"local@0", R"({"rule":null,"dest":{"kind":"key","key_id":"k","provider":"openai","model":"b3"}}@1)",
        R"({"rule":null,"dest":{"kind":"key","key_id":"k","provider":"mistral","model":"b4"}}@2)",
        R"({"rule":null,"dest":{"kind":"key","key_id":"k","provider":"qwen","model":"b5"}}@3)"}},
      {"skipped entries keep their index",
       R"("default":)" + key("missing", "openai", "x") +
           R"(,"default_backups":[{"kind":"peer","device_id":"d","model":"m"},{"kind":"device","pipeline_id":"p9","model":"own"}])",
       false, {"local@2 own"}},
      {"a device backup serves under its pipeline's serving name",
       R"("default":{"kind":"device"},"default_backups":[{"kind":"device","pipeline_id":"p1","model":"own"}])", false,
       {"local@0", "local@1 served-one"}},
      {"a peer with an empty model has no model",
       R"("default":{"kind":"peer","device_id":"d","model":"","endpoint":"h:1"})", false,
       {R"({"rule":null,"dest":{"kind":"peer","device_id":"d","model":""}}@0)"}},
  };
  for (const auto& c : cases) {
    install(c.members);
    // The temporary lock ends with this statement, before `placed` goes to the shared state. Only
    // pipeline "p1" has a serving name, so a backup on "p1" shows "served-one" instead of its own
    // model, while one on "p9" keeps "own".
    shared.lock()->set_serving_names({{"p1", "served-one"}});
    EXPECT_EQ(placed(c.hot ? hot : Signals{}), c.expected) << c.name;
  }
}

TEST_F(Placing, NothingUsable) {
  // Neither entry can serve: the key id "none" is not among the provider keys, and the peer has no
  // endpoint. The policy id then decides between refusing the request and serving it locally.
  const std::string nothing = R"("default":)" + key("none", "openai", "gpt") +
                              R"(,"default_backups":[{"kind":"peer","device_id":"d","model":"m"}])";
  {
    // Each block has its own capture, so the expected single warning belongs to that block's one
    // request.
    vurn_core::log::Capture capture;
    install(nothing, "personal_default");
    auto r = place();
    ASSERT_FALSE(r);
    // `unavailable` sets this refusal apart from those of the fixed route, which leave it false.
    EXPECT_TRUE(r.error().unavailable);
    EXPECT_EQ(r.error().reason, "none of the destinations in this computer's route can be used right now");
    EXPECT_EQ(capture.count(vurn_core::log::Level::Warn,
                            "no destination in the personal route can be used; refusing the request"),
              1u);
  }
  {
    vurn_core::log::Capture capture;
    // An id that merely begins with "personal_default" is not the personal policy, so here the
    // request is served locally instead of being refused.
    install(nothing, "personal_default_2");
    auto r = place();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    const Placement& p = r->front();
    EXPECT_EQ(p.destination, std::optional(vurn_core::policy::Destination{}));
    EXPECT_EQ(p.target, PlacementTarget{PlacementTarget::Local{8150}});
    // The last resort comes from no plan entry, so it carries a default-constructed destination
    // and the local port, but no rule, model or position.
    EXPECT_FALSE(p.rule_id || p.model || p.position);
    auto warnings = capture.at(vurn_core::log::Level::Warn,
                               "routing plan and default resolved to no placement; serving locally");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, "vurn_core::routing");
  }
}

TEST_F(Placing, KeysComeFromProviderKeysThenVariablesOnlyWhileUnregistered) {
  keys.environment_keys = {{"OPENAI_API_KEY", "sk-env"}};
  // Three entries for the same provider: one whose key id is not listed, one whose listed key is
  // empty, and one with a real key. Their number in the result shows which of them found a key.
  install(R"("default":)" + key("absent", "openai", "gpt") + R"(,"default_backups":[)" + key("empty", "openai", "e") +
          "," + key("k", "openai", "k") + "]");
  // Without the variables the first two entries have no key and are dropped, which leaves only the
  // entry for "k".
  keys.use_environment_keys = false;
  auto registered = place();
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->size(), 1u);
  EXPECT_EQ(std::get<PlacementTarget::Cloud>(registered->front().target.value).api_key, "sk-k");

  // Now the variable fills in for both the unlisted and the empty key, so all three entries are
  // placed.
  keys.use_environment_keys = true;
  auto unregistered = place();
  ASSERT_TRUE(unregistered);
  ASSERT_EQ(unregistered->size(), 3u);
  const auto& cloud = std::get<PlacementTarget::Cloud>(unregistered->front().target.value);
  EXPECT_EQ(cloud.api_key, "sk-env");
  EXPECT_EQ(cloud.model, "gpt");
  EXPECT_EQ(cloud.provider, vurn_core::policy::cloud_provider("openai"));
  // A listed key that is not empty goes before the variable: the third entry keeps "sk-k" although
  // "sk-env" is there for the same provider.
  EXPECT_EQ(std::get<PlacementTarget::Cloud>((*unregistered)[2].target.value).api_key, "sk-k");
}

TEST_F(Placing, FixedRoute) {
  struct Case {
    const char* name;
    vurn_core::policy::Route route;
    std::optional<std::string> peer_override;
    std::optional<std::string> fixed_key;
    // Each case sets either `target` or `refusal`. The loop relies on this: it reads `*c.target`
    // only when `refusal` is null.
    std::optional<PlacementTarget> target;
    const char* refusal;
  };
  using Route = vurn_core::policy::Route;
  const Case cases[] = {
      {"local", Route{}, std::nullopt, std::nullopt, PlacementTarget{PlacementTarget::Local{8150}}, nullptr},
      {"peer", Route{Route::Peer{"10.1.1.1:8100"}}, std::nullopt, std::nullopt,
       PlacementTarget{PlacementTarget::Peer{"10.1.1.1:8100"}}, nullptr},
      {"the override beats a cloud route", Route{Route::Cloud{"openai", "gpt"}}, "127.0.0.2:8100", std::nullopt,
       PlacementTarget{PlacementTarget::Peer{"127.0.0.2:8100"}}, nullptr},
      {"cloud with its key", Route{Route::Cloud{"openai", "gpt"}}, std::nullopt, "sk-f",
       PlacementTarget{PlacementTarget::Cloud{"gpt", "sk-f", vurn_core::policy::cloud_provider("openai")}}, nullptr},
      {"cloud without a key", Route{Route::Cloud{"openai", "gpt"}}, std::nullopt, std::nullopt, std::nullopt,
       "cloud route set but no API key is configured"},
      {"cloud with an empty key", Route{Route::Cloud{"openai", "gpt"}}, std::nullopt, "", std::nullopt,
       "cloud route set but no API key is configured"},
      {"unknown provider", Route{Route::Cloud{"acme", "gpt"}}, std::nullopt, "sk-f", std::nullopt,
       "unknown cloud provider"},
  };
  for (const auto& c : cases) {
    // No policy is installed in this test, so the fixed route decides. All three fields are
    // written for every case, or a peer override or key from one case would leak into the next.
    keys.fixed_route = c.route;
    keys.peer_override = c.peer_override;
    keys.fixed_route_key = c.fixed_key;
    auto r = place();
    if (c.refusal) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().reason, c.refusal) << c.name;
      EXPECT_FALSE(r.error().unavailable) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    ASSERT_EQ(r->size(), 1u) << c.name;
    // Only the target is filled in: a fixed route has no rule, destination or position to report.
    EXPECT_EQ(r->front(), (Placement{std::nullopt, std::nullopt, std::nullopt, *c.target, std::nullopt})) << c.name;
  }
}

TEST_F(Placing, PlacementAdvancesHoldsAndLongPlansLosePositions) {
  install(R"("default":{"kind":"device"},"rules":[)" +
          rule("slow", cond("device.temp_c", ">", "80"), 1, "leaves", R"({"kind":"device"})") + "]");
  // The first hot request starts the one-minute hold but is still placed by the default. Exactly
  // one minute later the hold is complete and the rule takes over, with no telemetry round in
  // between.
  EXPECT_EQ(placed(hot), (std::vector<std::string>{"local@0"}));
  clock.advance(std::chrono::minutes(1));
  auto r = place(hot);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->front().rule_id, std::optional<std::string>("slow"));

  std::string chain;
  // The rule's own destination comes before the 299 chain entries, which makes 300. A position has
  // to fit in eight bits, so index 255 is the last one reported and entries from 256 on are placed
  // without a position.
  for (int i = 0; i < 299; ++i) chain += std::string(i ? "," : "") + R"({"kind":"device"})";
  install(R"("default":{"kind":"device"},"rules":[)" +
          rule("long", cond("device.temp_c", ">", "80"), 0, "leaves", R"({"kind":"device"})", "[" + chain + "]") + "]");
  auto l = place(hot);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 300u);
  EXPECT_EQ((*l)[255].position, std::optional<std::uint8_t>(255));
  EXPECT_FALSE((*l)[256].position);
  EXPECT_EQ(destination_key((*l)[0]), "local") << "a device destination of a rule keys as local";
}

TEST_F(Placing, AFailedHolderLeavesTheFixedRouteInCharge) {
  install(R"("default":)" + key("k", "openai", "gpt"));
  keys.fixed_route = vurn_core::policy::Route{vurn_core::policy::Route::Peer{"10.9.9.9:8100"}};
  // The lock must be declared inside the try block: unwinding then destroys it while the exception
  // is in flight, which is what marks the state as poisoned. The cleared holds stand for a change
  // left half done.
  try {
    auto lock = shared.lock();
    lock->holds.clear();
    throw std::runtime_error("failed halfway");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(shared.poisoned());
  // The installed policy would send this to the cloud with key "k". Once the state is poisoned it
  // is passed over, and the fixed peer serves without a position.
  EXPECT_EQ(placed(), (std::vector<std::string>{"peer:10.9.9.9:8100@-"}));
  // Every other holder leaves the state alone.
  auto before = shared.lock()->policy;
  // Even with reinstall requested and no document, which would otherwise clear the policy, a
  // poisoned state keeps its policy and its empty serving names. The readers below then report
  // nothing rather than the old plan.
  EXPECT_FALSE(refresh_routing_state(shared, nullptr, true, {{"p", "n"}}).usable);
  EXPECT_EQ(shared.lock()->policy, before);
  EXPECT_TRUE(shared.lock()->serving_names->empty());
  EXPECT_FALSE(current_plan(shared, clock.now()));
  EXPECT_FALSE(vurn_core::routing::report::round_routing_report(shared, clock.now(), hot));
  EXPECT_FALSE(routing_config_version(shared));
}

TEST_F(Placing, Refresh) {
  auto doc = read_policy(document(R"("default":{"kind":"device"},"meta":{"config_version":12})"));
  // The third argument decides whether the policy is replaced, while serving names are taken over
  // either way.
  auto r = refresh_routing_state(shared, &doc, false, {{"p", "n"}});
  EXPECT_TRUE(r.usable && !r.rejected);
  EXPECT_FALSE(shared.lock()->policy) << "without reinstall the policy is not touched";
  EXPECT_EQ(shared.lock()->serving_names->at("p"), "n");
  refresh_routing_state(shared, &doc, true, {});
  EXPECT_EQ(routing_config_version(shared), std::optional<std::uint64_t>(12));
  auto bad = read_policy(document(R"("default":{"kind":"device"},"rules":[)" + rule("a", cond("x", "<", "1"), 0, "leaves") +
                                  "," + rule("a", cond("x", "<", "1"), 0, "leaves") + "]"));
  r = refresh_routing_state(shared, &bad, true, {});
  ASSERT_TRUE(r.rejected);
  EXPECT_EQ(r.rejected->text(), "routing policy has duplicate rule id: a");
  EXPECT_EQ(routing_config_version(shared), std::optional<std::uint64_t>(12)) << "the last good policy stays";
  // A null document with reinstall removes the policy, unlike a rejected one, which leaves the
  // earlier policy in force.
  refresh_routing_state(shared, nullptr, true, {});
  EXPECT_FALSE(shared.lock()->policy);
  EXPECT_FALSE(routing_config_version(shared));
}

TEST_F(Placing, SelectPlanWithoutAdvancingHolds) {
  {
    // The block releases this lock before `install` takes its own.
    auto lock = shared.lock();
    EXPECT_FALSE(select_plan(*lock, clock.now()));
  }
  install(R"("default":{"kind":"device"},"default_backups":[{"kind":"device","pipeline_id":"p1","model":"own"},)" +
          key("k", "acme", "m") + "]," + kHotRule);
  // The lock is held to the end of the test, so from here on only functions that take the locked
  // state, or no state at all, may be called.
  auto lock = shared.lock();
  lock->set_serving_names({{"p1", "served-one"}});
  auto plan = select_plan(*lock, clock.now());
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->rule_id);
  // The default, the "p1" backup and the key with unknown provider "acme" make three. Choosing a
  // plan does not check whether its entries can be used; that is left to `resolve_placement`.
  ASSERT_EQ(plan->entries.size(), 3u) << "unusable entries stay in the plan";
  EXPECT_EQ(plan->entries[1].model, std::optional<std::string>("served-one"));
  // `select_plan` only reads the holds. Until this call has judged the signals, the hot rule
  // cannot win, however often a plan is selected.
  update_rule_holds(*lock, clock.now(), hot);
  plan = select_plan(*lock, clock.now());
  EXPECT_EQ(plan->rule_id, std::optional<std::string>("hot"));
  EXPECT_EQ(plan->entries.size(), 3u);
  auto p = resolve_placement(keys, plan->rule_id, 1, plan->entries[1]);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->position, std::optional<std::uint8_t>(1));
}

}  // namespace

namespace {

// The rule in force for a request, judged as if every request advanced every rule's hold with the
// latest signals: the reference the cached judging must agree with.
std::optional<std::string> judged_at_every_request(RoutingState& state, vurn_core::runtime::Instant now,
                                                   const Signals& signals) {
  update_rule_holds(state, now, signals);
  // The first active rule in document order wins. `rules` and `document.rules` are read with the
  // same index, so they must match entry for entry, and a policy must be installed. An empty
  // result means the default is in force.
  for (std::size_t i = 0; i < state.policy->rules.size(); ++i)
    if (rule_is_active(state, i, now)) return state.policy->document.rules[i].id;
  return std::nullopt;
}

// Rules are judged when the signals or the policy change, and a request reads the result: over a
// long random run of telemetry rounds, requests and policy installs, every request is placed by
// the rule that judging at every request would have chosen, sticky latches included.
TEST_F(Placing, RulesJudgedOnChangePlaceEveryRequestAsJudgingAtEachOneWould) {
  const auto hot = [](const std::string& id, const char* op, const char* value, int minutes, const char* exit) {
    return rule(id, cond("device.cpu_pct", op, value), minutes, exit, key("k", "openai", id));
  };
  // The readings used below separate the rules. In the first policy 10 meets none, 40 meets c, 60
  // meets b and c, and 90 meets all three; in the second 10 meets d, 90 meets a, and 40 and 60
  // meet none.
  const std::string members[] = {
      R"("default":{"kind":"device"},"rules":[)" + hot("a", ">", "80", 2, "sticky") + "," +
          hot("b", ">", "50", 0, "leaves") + "," + hot("c", ">", "20", 1, "sticky") + "]",
      R"("default":{"kind":"device"},"rules":[)" + hot("a", ">", "80", 2, "sticky") + "," +
          hot("d", "<", "30", 1, "leaves") + "]",
  };
  // Kept apart from `shared`, so that judging it at every request cannot change what the
  // placements see. Policy installs and telemetry rounds must reach both, or the two would drift
  // apart.
  RoutingState reference;
  const auto install_both = [&](const std::string& m) {
    install(m);
    ASSERT_TRUE(apply_routing_policy(reference, read_policy(document(m))));
  };
  install_both(members[0]);
  std::mt19937 rng(7);
  Signals signals;
  const double cpus[] = {10, 40, 60, 90};
  std::size_t compared = 0;
  for (int step = 0; step < 4000; ++step) {
    // Steps average about 12 seconds, so holds of one or two minutes span several steps and are
    // often cut short by a new reading.
    clock.advance(std::chrono::seconds(std::uniform_int_distribution<int>(0, 25)(rng)));
    switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
      case 0: {  // a telemetry round with new (or the same) signals
        signals.set(Signal::CpuPct, cpus[std::uniform_int_distribution<int>(0, 3)(rng)]);
        (void)report::round_routing_report(shared, clock.now(), signals);
        update_rule_holds(reference, clock.now(), signals);
        break;
      }
      case 1:
        if (std::uniform_int_distribution<int>(0, 20)(rng) == 0) install_both(members[step % 2]);
        break;
      default: {
        auto placed = place(signals);
        ASSERT_TRUE(placed);
        // The clock does not move between the placement and this call, so both are judged at the
        // same instant.
        const auto expected = judged_at_every_request(reference, clock.now(), signals);
        ASSERT_EQ(placed->front().rule_id, expected) << "step " << step;
        ++compared;
      }
    }
  }
  // About eight steps in ten are requests, some 3200 of 4000. The bound makes sure the run
  // compared plenty of them.
  EXPECT_GT(compared, 2000u);
}

}  // namespace
