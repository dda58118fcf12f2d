#pragma once

// The routing members of an agent configuration from Brennix: the fixed route ("routing") and the
// routing policy ("routing_policy"), read with the value readers (no positions, a repeated key
// takes the later value) and the policy validated. A fault gives the refusal the desired state
// records and the metrics report: "invalid routing: {}" or "invalid routing_policy: {}", with the
// refused document's revision when "/routing_policy/revision" is a string.

#include <optional>

#include "core/json/value.hpp"
#include "core/policy/document.hpp"

namespace vurn_core::routing {

struct AgentRouting {
  std::optional<policy::Route> route;  // a new fixed route ("routing" present and not null)
  bool policy_given = false;           // "routing_policy" present, null included
  std::optional<policy::RoutingPolicyDocument> policy;  // none while given: clear the policy
  // Set when either member is refused; then neither route nor policy is to change.
  std::optional<policy::RoutingRefusal> refusal;
};

AgentRouting read_agent_routing(const json::Value& agent_config);

}  // namespace vurn_core::routing
