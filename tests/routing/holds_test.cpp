// Routing signals from a metrics sample, conditions, rule holds and sticky exits on the
// controllable clock, and installing policies.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/policy/policy_fixture.hpp"
#include "core/foundation/log.hpp"
#include "core/routing/state.hpp"
#include "core/runtime/clock.hpp"
#include "core/transport/messages.hpp"

namespace {

using namespace vurn_core::routing;
using namespace routing_test;
using vurn_core::runtime::ManualClock;
using namespace std::chrono_literals;

// Being a compile-time constant, it can be used inside the table's lambdas without a capture,
// which they couldn't have as plain function pointers.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A signal that is absent makes conditions on it false, so each sample field needs a clear rule
// for unknown. CPU and RAM headroom are present even at -1. Temperature, disk, GPU and ttft treat
// -1 as unknown and 0 as a real reading, while a token rate of 0 counts as absent. The last two
// rules fit what read_metrics gives for stale requests: rate 0 and ttft -1.
TEST(RoutingSignals, PresenceFollowsTheSample) {
  struct Case {
    const char* name;
    void (*change)(vurn_core::transport::messages::MetricsSample&);
    Signal signal;
    bool present;
  };
  using S = vurn_core::transport::messages::MetricsSample;
  const Case cases[] = {
      {"cpu always", [](S& s) { s.cpu_usage = -1; }, Signal::CpuPct, true},
      {"ram headroom always", [](S& s) { s.ram_headroom_gb = -1; }, Signal::RamHeadroomGb, true},
      {"temperature unknown", [](S& s) { s.temperature_celsius = -1; }, Signal::TempC, false},
      {"temperature zero", [](S& s) { s.temperature_celsius = 0; }, Signal::TempC, true},
      {"temperature NaN", [](S& s) { s.temperature_celsius = std::nanf(""); }, Signal::TempC, false},
      {"disk unknown", [](S& s) { s.storage_available_gb = -1; }, Signal::DiskFreeGb, false},
      {"disk zero", [](S& s) { s.storage_available_gb = 0; }, Signal::DiskFreeGb, true},
      {"gpu unknown", [](S& s) { s.gpu_usage = -1; }, Signal::GpuPct, false},
      {"gpu idle", [](S& s) { s.gpu_usage = 0; }, Signal::GpuPct, true},
      {"no power source", [](S& s) { s.power.reset(); }, Signal::Power, false},
      {"power source", [](S& s) { s.power = "battery"; }, Signal::Power, true},
      {"token rate zero", [](S& s) { s.tokens_per_second = 0; }, Signal::TokS, false},
      {"token rate", [](S& s) { s.tokens_per_second = 0.5f; }, Signal::TokS, true},
      {"ttft unknown", [](S& s) { s.ttft_ms = -1; }, Signal::TtftMs, false},
      {"ttft NaN", [](S& s) { s.ttft_ms = kNaN; }, Signal::TtftMs, false},
      {"ttft zero", [](S& s) { s.ttft_ms = 0; }, Signal::TtftMs, true},
  };
  // The names a policy's rules use for the signals, in the order of the enum.
  const char* const names[] = {"device.cpu_pct", "device.ram_headroom_gb", "device.temp_c", "device.disk_free_gb",
                               "device.gpu_pct", "device.power",           "llm.tok_s",     "llm.ttft_ms"};
  // Each case changes one field of a fresh sample, so no case depends on the one before.
  for (const auto& c : cases) {
    S sample;
    c.change(sample);
    const Signals s = routing_signals(sample);
    // The enum value is the index into the names, so a signal added or moved in the enum needs the
    // same change in the list; the next check catches a mismatch.
    const char* name = names[static_cast<std::size_t>(c.signal)];
    EXPECT_EQ(signal_named(name), c.signal) << name;
    EXPECT_EQ(s.get(c.signal) != nullptr, c.present) << c.name;
    EXPECT_EQ(s.find(name) != nullptr, c.present) << c.name;
  }
  S sample;
  sample.cpu_usage = 12.5f;
  sample.power = "mains";
  const Signals s = routing_signals(sample);
  // The sample holds a float and the signal a double; 12.5 is exact in both, so plain equality
  // works.
  EXPECT_EQ(*s.find("device.cpu_pct"), Scalar(12.5));
  EXPECT_EQ(*s.find("device.power"), Scalar(std::string("mains")));
  EXPECT_EQ(s.find("device.on_battery"), nullptr);
}

TEST(RoutingSignals, Conditions) {
  Signals s;
  s.set(Signal::TempC, 85.0);
  s.set(Signal::Power, std::string("battery"));
  // Set directly instead of through routing_signals, so the comparison itself has to cope with
  // NaN.
  s.set(Signal::CpuPct, kNaN);
  struct Case {
    const char* signal;
    const char* op;
    Scalar value;
    bool holds;
  };
  // An absent signal and one of another kind differ under !=. The power signal is present and is
  // text, so it is unequal to 1.0 and the condition holds. The GPU signal isn't set, so even != 80
  // is false.
  const Case cases[] = {
      {"device.temp_c", ">", 80.0, true},
      {"device.temp_c", ">=", 85.0, true},
      {"device.temp_c", "<", 80.0, false},
      {"device.temp_c", "<=", 85.0, true},
      {"device.temp_c", "==", 85.0, true},
      {"device.temp_c", "!=", 85.0, false},
      {"device.temp_c", ">", std::string("80"), false},  // text against a number
      {"device.temp_c", "!=", std::string("85"), true},  // different kinds are unequal
      {"device.power", "==", std::string("battery"), true},
      {"device.power", "==", 1.0, false},
      {"device.power", "!=", 1.0, true},
      {"device.power", ">", std::string("a"), false},  // order only between numbers
      {"device.power", "==", true, false},
      {"device.cpu_pct", "==", kNaN, false},  // NaN equals nothing
      {"device.cpu_pct", "!=", kNaN, true},
      {"device.cpu_pct", "<", 100.0, false},
      {"device.gpu_pct", "!=", 80.0, false},  // absent: false for every operator
      {"device.gpu_pct", "<", 80.0, false},
      {"made.up", "!=", 1.0, false},
  };
  for (const auto& c : cases) {
    vurn_core::policy::Condition cond;
    cond.signal = c.signal;
    // Finds the operator by its text among the six enum values, which also checks
    // condition_op_text for each operator in the table.
    for (std::size_t i = 0; i < 6; ++i) {
      auto op = static_cast<vurn_core::policy::ConditionOp>(i);
      if (vurn_core::policy::condition_op_text(op) == c.op) cond.op = op;
    }
    cond.value = c.value;
    EXPECT_EQ(condition_holds(cond, s), c.holds) << c.signal << " " << c.op;
  }
  vurn_core::policy::Condition any{"device.temp_c", vurn_core::policy::ConditionOp::Ne, 1.0};
  EXPECT_FALSE(condition_holds(any, Signals{}));
}

// The rules below mostly compare the temperature with 80, so hot (90) meets them and cool (40)
// breaks them. Time moves only when a test advances the clock.
struct Holds : ::testing::Test {
  ManualClock clock;
  RoutingState state = new_routing_state();
  Signals hot, cool;
  Holds() {
    hot.set(Signal::TempC, 90.0);
    cool.set(Signal::TempC, 40.0);
  }
  // A failed ASSERT here leaves only this helper, and the calling test runs on with whatever
  // policy was there before.
  void install(const std::string& rules) {
    auto r = apply_routing_policy(state, read_policy(document(R"("default":{"kind":"device"},"rules":[)" + rules + "]")));
    ASSERT_TRUE(r) << r.error().text();
  }
  // Only this call starts, breaks or latches a hold. The question asked by active changes nothing;
  // it just compares the stored state with the current time.
  void update(const Signals& s) { update_rule_holds(state, clock.now(), s); }
  // The index is the rule's position in the installed policy, whereas state.hold goes by rule id.
  bool active(std::size_t i = 0) { return rule_is_active(state, i, clock.now()); }
};

TEST_F(Holds, ALeavingRuleNeedsItsFullHoldTimeAgainAfterABreak) {
  install(rule("r", cond("device.temp_c", ">", "80"), 1, "leaves"));
  update(hot);
  // The hold began at the first hot update and isn't restarted by this one: 59.9 seconds are short
  // of the minute, and 0.1 more reach it exactly, which is enough. No further update is needed for
  // the rule to come into force.
  clock.advance(59900ms);
  update(hot);
  EXPECT_FALSE(active());
  clock.advance(100ms);
  EXPECT_TRUE(active());
  update(cool);  // one broken update
  EXPECT_FALSE(active());
  // The count restarts here. Had the earlier 60 seconds been kept, the rule would be active at
  // once instead of after a full minute.
  update(hot);
  clock.advance(59s);
  EXPECT_FALSE(active());
  clock.advance(1s);
  EXPECT_TRUE(active());
}

TEST_F(Holds, StickyRulesLatchAndStay) {
  install(rule("s", cond("device.temp_c", ">", "80"), 2, "sticky") + "," +
          rule("z", cond("device.temp_c", ">", "80"), 0, "sticky"));
  update(hot);
  EXPECT_TRUE(active(1)) << "hold 0 latches at the first update that holds";
  EXPECT_TRUE(state.hold("z")->latched);
  EXPECT_FALSE(active(0));
  clock.advance(2min);
  // Two minutes have passed without an update, so the elapsed time alone puts the rule in force,
  // and the latch is still open. A cool update at this point would have ended it.
  EXPECT_TRUE(active(0)) << "in force on the hold path before latching";
  EXPECT_FALSE(state.hold("s")->latched);
  update(hot);
  EXPECT_TRUE(state.hold("s")->latched);
  // The broken condition clears held_since, so from here on both rules stay active by their latch
  // alone, however much time passes.
  update(cool);
  clock.advance(1h);
  EXPECT_TRUE(active(0));
  EXPECT_TRUE(active(1));
  EXPECT_FALSE(state.hold("s")->held_since);
}

// Progress is carried over by rule id, and only if the rule's content is the same. Carrying it
// over to an edited rule would let time gathered under the old condition count for the new one.
TEST_F(Holds, ReinstallingKeepsUnchangedRulesOnly) {
  const std::string a = rule("a", cond("device.temp_c", ">", "80"), 0, "sticky");
  const std::string b = rule("b", cond("device.temp_c", ">", "80"), 5, "leaves");
  install(a + "," + b);
  update(hot);
  // Kept so that the check after the second install can tell a preserved start from one set again
  // ten seconds later.
  const auto b_since = state.hold("b")->held_since;
  clock.advance(10s);
  install(b + "," + a);  // same rules, another order
  EXPECT_TRUE(state.hold("a")->latched);
  EXPECT_EQ(state.hold("b")->held_since, b_since);
  // Only the hold time of b differs, 6 minutes instead of 5, and that is enough to lose its
  // progress, while the latch of a is untouched.
  install(a + "," + rule("b", cond("device.temp_c", ">", "80"), 6, "leaves"));
  EXPECT_TRUE(state.hold("a")->latched);
  EXPECT_FALSE(state.hold("b")) << "a changed rule starts again";
  // Same id, but the threshold went from 80 to 80.5, so the latch is dropped.
  install(rule("a", cond("device.temp_c", ">", "80.5"), 0, "sticky"));
  EXPECT_FALSE(state.hold("a"));
  // Latches the rule again, as its hold time is 0, so that remove_policy has something to forget.
  update(hot);
  state.remove_policy();
  EXPECT_FALSE(state.policy);
  EXPECT_TRUE(state.holds.empty());
  install(a);
  EXPECT_FALSE(state.hold("a")) << "removing the policy forgets every latch";
}

TEST_F(Holds, EmptySignalsHoldNothingAndEarlierInstantsCountAsZero) {
  install(rule("r", cond("device.temp_c", "!=", "1"), 0, "leaves"));
  // Without a temperature even != is false. The rule gets its entry in the holds, but no start
  // time, so a hold time of 0 doesn't make it active.
  update(Signals{});
  EXPECT_FALSE(active());
  ASSERT_TRUE(state.hold("r"));
  EXPECT_FALSE(state.hold("r")->held_since);
  update(hot);
  // The question is asked for an hour before the hold began. The negative span counts as 0, which
  // still meets a hold time of 0.
  EXPECT_TRUE(rule_is_active(state, 0, clock.now() - 1h));
}

TEST(RoutingInstall, ValidationAndTheBackupWarning) {
  const std::string good = rule("a", cond("x", "<", "1"), 0, "leaves");
  const std::string empty_any = R"({"id":"b","name":"n","match":{"any":[]},"hold_minutes":0,"to":{"kind":"device"},"exit":"leaves"})";
  // The first group is valid and the second is empty, so checking only the first group, or only
  // whether there are groups at all, would let this rule in.
  const std::string empty_all =
      R"({"id":"b","name":"n","match":{"any":[{"all":[{"signal":"x","op":"<","value":1}]},{"all":[]}]},"hold_minutes":0,"to":{"kind":"device"},"exit":"leaves"})";
  // A null message marks rules that must install. The empty string is a policy with a default and
  // no rules, which is valid.
  const std::pair<std::string, const char*> cases[] = {
      {good + "," + good, "routing policy has duplicate rule id: a"},
      {good + "," + empty_any, "routing policy rule b has an empty condition group"},
      {good + "," + empty_all, "routing policy rule b has an empty condition group"},
      {good, nullptr},
      {"", nullptr},
  };
  for (const auto& [rules, error] : cases) {
    RoutingState state;
    // A good policy goes in first, so a rejected one has something to damage. An install must
    // either succeed or leave the state as it was.
    ASSERT_TRUE(apply_routing_policy(state, read_policy(document(R"("default":{"kind":"device"},"rules":[)" + good + "]"))));
    auto before = state.policy;
    auto r = apply_routing_policy(state, read_policy(document(R"("default":{"kind":"device"},"rules":[)" + rules + "]")));
    if (error) {
      ASSERT_FALSE(r) << rules;
      EXPECT_EQ(r.error().text(), error);
      EXPECT_EQ(state.policy, before) << "the previous policy stays";
    } else {
      EXPECT_TRUE(r) << rules;
    }
  }

  const std::string backup = R"({"kind":"device","model":"m"})";
  // Five is the most backups that are tried, so 5 must stay silent and 6 must warn. The warning
  // isn't an error: the install succeeds both times.
  for (int n : {5, 6}) {
    std::string list;
    for (int i = 0; i < n; ++i) list += (i ? "," : "") + backup;
    vurn_core::log::Capture capture;
    RoutingState state;
    ASSERT_TRUE(apply_routing_policy(state, read_policy(document(R"("default":{"kind":"device"},"default_backups":[)" + list + "]"))));
    auto warnings = capture.at(vurn_core::log::Level::Warn,
                               "the routing names more backups than Vurn tries; using the first ones");
    ASSERT_EQ(warnings.size(), n == 6 ? 1u : 0u);
    if (n == 6) {
      EXPECT_EQ(warnings[0].target, "vurn_core::routing::policy");
      EXPECT_EQ(*warnings[0].field("sent"), "6");
      EXPECT_EQ(*warnings[0].field("used"), "5");
    }
    // The limit is applied where the backups are used, as primary_destination does, not by cutting
    // the stored document.
    EXPECT_EQ(state.document()->default_backups.size(), static_cast<std::size_t>(n)) << "stored whole";
  }
}

}  // namespace
