// What Brennix hears when the agent refuses its routing (the value reader: no positions, a
// repeated key takes the later value), against what the stored desired state says of the same
// faults (the text reader: positions, repeated keys refused).

#include <gtest/gtest.h>

#include "tests/policy/policy_fixture.hpp"
#include "core/json/json.hpp"
#include "core/routing/agent_routing.hpp"
#include "core/state/desired.hpp"

namespace {

using namespace vurn_core::routing;
using namespace routing_test;

// The smallest valid default, to which cases append further members after a comma, so that the
// fault they add is the only one.
const std::string kDefault = R"("default":{"kind":"device"})";

TEST(AgentRouting, RefusalsFromTheValueReader) {
  struct Case {
    std::string config;
    // The revision is read on its own, so it is reported even when the fault lies elsewhere: "r9"
    // comes through although `routing` is what fails. A revision that is not a string, such as 7
    // or a map, gives none. The "3" in other cases comes from `document`.
    std::optional<std::string> revision;
    std::string reason;
  };
  const std::string dup_rule = rule("a", cond("x", "<", "1"), 0, "leaves");
  // Close neighbours get different reasons. An operator given as an empty map is an invalid value,
  // because a map with a single key would be accepted there, while the number 5 is an invalid
  // type. An empty array as the policy is read as a list of its fields, and so fails on its
  // length, 0 instead of 9.
  const Case cases[] = {
      {R"({"routing":{"kind":"cloud","provider":"openai"}})", std::nullopt, "invalid routing: missing field `model`"},
      {R"({"routing":{"kind":"cloud","provider":"openai"},"routing_policy":{"revision":"r9"}})", "r9",
       "invalid routing: missing field `model`"},
      {R"({"routing":{"kind":"satellite"}})", std::nullopt,
       "invalid routing: unknown variant `satellite`, expected one of `local`, `cloud`, `peer`"},
      {R"({"routing":{"kind":7}})", std::nullopt, "invalid routing: invalid type: integer `7`, expected variant identifier"},
      {R"({"routing_policy":{"policy_id":"p","policy_source":"pinned","revision":7,"default":{"kind":"device"}}})",
       std::nullopt, "invalid routing_policy: invalid type: integer `7`, expected a string"},
      {R"({"routing_policy":)" + document(kDefault + R"(,"rules":[)" + dup_rule + "," + dup_rule + "]") + "}", "3",
       "invalid routing_policy: routing policy has duplicate rule id: a"},
      {R"({"routing_policy":)" + document(R"("default":{"kind":"device"},"rules":[{"id":"b","name":"n","match":{"any":[{"all":[]}]},"hold_minutes":0,"to":{"kind":"device"},"exit":"leaves"}])") + "}",
       "3", "invalid routing_policy: routing policy rule b has an empty condition group"},
      {R"({"routing_policy":)" + document(kDefault + R"(,"rules":[{"id":"a","name":"n","match":{"any":[{"all":[{"signal":"s","op":{},"value":1}]}]},"hold_minutes":1,"to":{"kind":"device"},"exit":"sticky"}])") + "}",
       "3", "invalid routing_policy: invalid value: map, expected map with a single key"},
      {R"({"routing_policy":)" + document(kDefault + R"(,"rules":[{"id":"a","name":"n","match":{"any":[{"all":[{"signal":"s","op":5,"value":1}]}]},"hold_minutes":1,"to":{"kind":"device"},"exit":"sticky"}])") + "}",
       "3", "invalid routing_policy: invalid type: integer `5`, expected string or map"},
      {R"({"routing_policy":{"policy_id":"p","revision":{"x":1}}})", std::nullopt,
       "invalid routing_policy: invalid type: map, expected a string"},
      {R"({"routing_policy":)" + document(R"("default":"device")") + "}", "3",
       "invalid routing_policy: invalid type: string \"device\", expected internally tagged enum Destination"},
      {R"({"routing_policy":)" + document(kDefault + R"(,"rules":[5])") + "}", "3",
       "invalid routing_policy: invalid type: integer `5`, expected struct Rule"},
      {R"({"routing_policy":)" + document(kDefault + R"(,"rules":[{"id":"a","name":"n","match":true,"hold_minutes":0,"to":{"kind":"device"},"exit":"leaves"}])") + "}",
       "3", "invalid routing_policy: invalid type: boolean `true`, expected struct Match"},
      {R"({"routing_policy":)" + document(kDefault + R"(,"default_backups":[{"kind":"peer","device_id":"d","model":"m","context":-1}])") + "}",
       "3", "invalid routing_policy: invalid value: integer `-1`, expected u32"},
      {R"({"routing_policy":)" + document(kDefault + R"(,"refs":{"key_ids":"k"})") + "}", "3",
       "invalid routing_policy: invalid type: string \"k\", expected a sequence"},
      {R"({"routing_policy":)" + document(kDefault + R"(,"meta":"m")") + "}", "3",
       "invalid routing_policy: invalid type: string \"m\", expected struct RoutingMeta"},
      {R"({"routing_policy":[]})", std::nullopt,
       "invalid routing_policy: invalid length 0, expected struct RoutingPolicyDocument with 9 elements"},
  };
  for (const auto& c : cases) {
    auto config = vurn_core::json::parse(c.config);
    // Every config is well-formed JSON, so a failure here means a mistake in the case itself and
    // not a refusal.
    ASSERT_TRUE(config) << c.config;
    auto r = read_agent_routing(*config);
    ASSERT_TRUE(r.refusal) << c.config;
    EXPECT_EQ(r.refusal->reason, c.reason) << c.config;
    EXPECT_EQ(r.refusal->revision, c.revision) << c.config;
    // A refusal comes alone: neither a route nor a policy is handed over with it.
    EXPECT_FALSE(r.route || r.policy) << c.config;
  }
}

TEST(AgentRouting, AcceptedMembers) {
  // `document` already writes revision "3", so appending another `revision` member repeats the key
  // on purpose.
  auto config = vurn_core::json::parse(R"({"routing":{"kind":"peer","addr":"h:1"},"routing_policy":)" +
                                       document(kDefault + R"(,"revision":"4")") + "}");
  ASSERT_TRUE(config);
  auto r = read_agent_routing(*config);
  EXPECT_FALSE(r.refusal);
  EXPECT_EQ(r.route, (vurn_core::policy::Route{vurn_core::policy::Route::Peer{"h:1"}}));
  ASSERT_TRUE(r.policy);
  EXPECT_EQ(r.policy->revision, "4") << "a parsed value takes the later of two keys";

  // An explicit null is not the same as a missing member. Both leave `policy` empty, but only null
  // sets `policy_given`, which lets a caller tell an order to clear the policy from a config that
  // does not mention it.
  auto cleared = read_agent_routing(*vurn_core::json::parse(R"({"routing":null,"routing_policy":null})"));
  EXPECT_FALSE(cleared.refusal || cleared.route || cleared.policy);
  EXPECT_TRUE(cleared.policy_given);
  auto neither = read_agent_routing(*vurn_core::json::parse(R"({"telemetry":{}})"));
  EXPECT_FALSE(neither.policy_given || neither.route || neither.refusal);
}

TEST(AgentRouting, TheStoredTextReaderPlacesItsFaultsAndRefusesRepeatedKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"pipelines":[],"routing":{"kind":"cloud","provider":"openai"}})", "missing field `model` at line 1 column 62"},
      {R"({"pipelines":[],"routing_policy":)" + document(kDefault + R"(,"revision":"4")") + "}",
       "duplicate field `revision` at line 1 column 129"},
      {"{\"pipelines\":[],\n\"routing_policy\":{\"policy_id\":\"p\",\"policy_source\":\"pinned\",\"revision\":7,\"default\":{\"kind\":\"device\"}}}",
       "invalid type: integer `7`, expected a string at line 2 column 71"},
  };
  for (const auto& [text, error] : cases) {
    // Takes the raw text rather than a parsed value, which is why repeated keys and positions can
    // still be seen here.
    auto r = vurn_core::state::desired::parse_desired_state(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), error) << text;
  }
}

}  // namespace
