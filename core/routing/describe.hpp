#pragma once

// Names of where requests go: the JSON form of a destination, the circuit breaker's text key of a
// placement, and a short route summary with its display text.

#include <optional>
#include <string>

#include "core/json/value.hpp"
#include "core/routing/placement.hpp"
#include "core/policy/document.hpp"

namespace vurn_core::routing {

// {"kind":"key","key_id","provider","model"} or {"kind":"peer","device_id","model"} (no
// endpoint); none for the device.
std::optional<json::Value> destination_json(const policy::Destination& destination);

// A key or peer destination of a policy: the compact JSON of {"rule": id or null, "dest": its
// JSON form}. Otherwise by target: "local", "peer:{endpoint}" or "cloud:{provider}:{model}".
std::string destination_key(const Placement& placement);

struct RouteSummary {
  std::string model_name;
  bool is_peer = false;
  bool by_policy = false;  // the policy's rules may send requests elsewhere
  bool operator==(const RouteSummary&) const = default;
};

std::optional<RouteSummary> route_summary(const policy::Route& fixed_route,
                                          const policy::RoutingPolicyDocument* policy);
// For a policy without override whose default is the device: the first of its first five backups
// that is a key with a model, or a peer with a model and an endpoint.
std::optional<RouteSummary> primary_destination(const policy::RoutingPolicyDocument* policy);
// "m", "m on a peer", then " (routed by policy)" around it when by policy.
std::string describe_route(const RouteSummary& summary);

}  // namespace vurn_core::routing
