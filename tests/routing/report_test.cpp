// The routing part of the status report and its JSON form.

#include <gtest/gtest.h>

#include "tests/policy/policy_fixture.hpp"
#include "core/json/json.hpp"
#include "core/routing/report_round.hpp"

namespace {

using namespace vurn_core::routing;
using namespace routing_test;
namespace report = vurn_core::routing::report;
using vurn_core::runtime::ManualClock;

TEST(RoutingReport, RoutingPart) {
  const std::string two_groups = R"({"id":"r","name":"n","match":{"any":[{"all":[{"signal":"device.temp_c","op":">","value":95}]},)"
                                 R"({"all":[{"signal":"device.power","op":"==","value":"battery"},{"signal":"device.temp_c","op":">","value":80}]}]},)"
                                 R"("hold_minutes":0,"to":{"kind":"device"},"exit":"sticky"})";
  Signals hot;
  hot.set(Signal::TempC, 90.0);
  hot.set(Signal::Power, std::string("battery"));
  struct Case {
    const char* name;
    std::optional<std::string> members;
    bool warm;  // update with the hot signals first
    std::optional<std::string> json;
  };
  const Case cases[] = {
      {"no policy", std::nullopt, true, std::nullopt},
      {"override with an active rule", R"("default":{"kind":"device"},"override":{"kind":"device"},"rules":[)" + two_groups + "]",
       true,
       R"({"policy_id":"p1","revision":"3","override_active":true,"active_rule_id":null,"tripping":null,"last_placement":null})"},
      {"the second group holds", R"("default":{"kind":"device"},"rules":[)" + two_groups + "]", true,
       R"({"policy_id":"p1","revision":"3","override_active":false,"active_rule_id":"r","tripping":{"signal":"device.power","value":"battery"},"last_placement":null})"},
      {"no rule in force", R"("default":{"kind":"device"},"rules":[)" + two_groups + "]", false,
       R"({"policy_id":"p1","revision":"3","override_active":false,"active_rule_id":null,"tripping":null,"last_placement":null})"},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    RoutingState state;
    if (c.members) ASSERT_TRUE(apply_routing_policy(state, read_policy(document(*c.members))));
    const Signals& s = c.warm ? hot : Signals{};
    update_rule_holds(state, clock.now(), s);
    auto r = report::routing_status_report(state, clock.now(), s);
    EXPECT_EQ(r ? std::optional(vurn_core::json::write_compact(*r)) : std::nullopt, c.json) << c.name;
  }

  // A sticky rule that latched and whose signals have cleared: in force, nothing trips it.
  ManualClock clock;
  RoutingState state;
  ASSERT_TRUE(apply_routing_policy(state, read_policy(document(R"("default":{"kind":"device"},"rules":[)" + two_groups + "]"))));
  update_rule_holds(state, clock.now(), hot);
  update_rule_holds(state, clock.now(), Signals{});
  auto r = report::routing_status_report(state, clock.now(), Signals{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->active_rule_id, std::optional<std::string>("r"));
  EXPECT_FALSE(r->tripping);
}

TEST(RoutingReport, CompletedReportJson) {
  report::RoutingStatusReport r;
  r.policy_id = "p";
  r.revision = "7";
  r.active_rule_id = "hot";
  r.tripping = report::TrippingSignal{"device.temp_c", vurn_core::json::Value(91.5)};
  r.last_placement = "cloud";
  r.failing_destinations.push_back({*vurn_core::json::parse(R"({"kind":"key","key_id":"k","provider":"openai","model":"m"})"),
                                    "hot", "auth", 1765800000});
  r.failing_destinations.push_back({*vurn_core::json::parse(R"({"kind":"peer","device_id":"d","model":"m"})"),
                                    std::nullopt, "peer_offline", std::nullopt});
  r.missing_backups = {"p2"};
  EXPECT_EQ(vurn_core::json::write_compact(r),
            R"({"policy_id":"p","revision":"7","override_active":false,"active_rule_id":"hot",)"
            R"("tripping":{"signal":"device.temp_c","value":91.5},"last_placement":"cloud","failing_destinations":[)"
            R"({"destination":{"kind":"key","key_id":"k","provider":"openai","model":"m"},"rule_id":"hot","failure_class":"auth","since":1765800000},)"
            R"({"destination":{"kind":"peer","device_id":"d","model":"m"},"rule_id":null,"failure_class":"peer_offline"}],)"
            R"("missing_backups":["p2"]})");
}

}  // namespace

namespace {

TEST(RoutingReport, ReadBack) {
  using vurn_core::routing::report::RoutingStatusReport;
  const std::pair<std::string, std::string> faults[] = {
      {R"({"policy_id":"p","revision":"1"})", "missing field `override_active`"},
      {R"({"revision":"1","override_active":false})", "missing field `policy_id`"},
      {R"("p")", "invalid type: string \"p\", expected struct RoutingStatusReport"},
      {R"({"policy_id":"p","revision":"1","override_active":false,"tripping":5})",
       "invalid type: integer `5`, expected struct TrippingSignal"},
      {R"({"policy_id":"p","revision":"1","override_active":false,"failing_destinations":[1]})",
       "invalid type: integer `1`, expected struct FailingDestination"},
  };
  for (const auto& [text, error] : faults) {
    auto v = vurn_core::json::parse(text);
    ASSERT_TRUE(v);
    auto r = vurn_core::json::read_as<RoutingStatusReport>(vurn_core::json::plain(*v));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, error) << text;
  }
  // Unknown members skipped, null optionals and missing lists absent.
  auto v = vurn_core::json::parse(
      R"({"x":[1],"policy_id":"p","revision":"1","override_active":true,"active_rule_id":null,"tripping":null,"last_placement":null})");
  auto r = vurn_core::json::read_as<RoutingStatusReport>(vurn_core::json::plain(*v));
  ASSERT_TRUE(r) << r.error().message;
  RoutingStatusReport expected;
  expected.policy_id = "p";
  expected.revision = "1";
  expected.override_active = true;
  EXPECT_EQ(*r, expected);
}

}  // namespace
