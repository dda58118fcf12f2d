#pragma once

// Request placement: the ordered destinations one inference request may go to, or a refusal.
//
// With a policy: the override alone, else the first rule in force with its chain, else the
// default and the first five backups that name a model; only destinations usable right now are
// kept. An override or rule plan with nothing usable falls back to the default plan; with nothing
// usable at all the request is served locally, except under "personal_default", which refuses
// it. Without a policy the fixed route (or TESSARYN_PEER_ROUTE) decides.
//
// The routing state's lock is held only to advance the rule holds and choose the plan; the plan
// is resolved against the immutable policy, route keys and serving names after it is released.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/foundation/result.hpp"
#include "core/policy/keys.hpp"
#include "core/policy/providers.hpp"
#include "core/routing/signals.hpp"
#include "core/routing/state.hpp"

namespace vurn_core::routing {

struct RoutePlan {
  std::vector<PlanDestination> entries;
  std::optional<std::string> rule_id;  // none for the override and the default plan
  bool operator==(const RoutePlan&) const = default;
};

struct PlacementTarget {
  struct Local {
    std::uint16_t port = 0;
    bool operator==(const Local&) const = default;
  };
  struct Cloud {
    std::string model;
    std::string api_key;  // secret: never logged
    const policy::CloudProvider* provider = nullptr;
    bool operator==(const Cloud&) const = default;
  };
  struct Peer {
    std::string endpoint;
    bool operator==(const Peer&) const = default;
  };
  std::variant<Local, Cloud, Peer> value{Local{}};
  bool operator==(const PlacementTarget&) const = default;
};

struct Placement {
  std::optional<policy::Destination> destination;  // none for the fixed route
  std::optional<std::string> rule_id;
  std::optional<std::string> model;
  PlacementTarget target;
  std::optional<std::uint8_t> position;  // index in the plan; none from 256 on
  bool operator==(const Placement&) const = default;
};

// The placement goes to this computer's engine.
inline bool is_local(const Placement& p) noexcept {
  return std::holds_alternative<PlacementTarget::Local>(p.target.value);
}

struct RoutingDecline {
  std::string_view reason;
  bool unavailable = false;  // answered with 503; any other refusal with 403
};

inline constexpr std::string_view kNothingUsableReason =
    "none of the destinations in this computer's route can be used right now";
inline constexpr std::string_view kUnknownProviderReason = "unknown cloud provider";
inline constexpr std::string_view kNoCloudKeyReason = "cloud route set but no API key is configured";

// The plan of the moment, or none without a policy (holds are not advanced).
std::optional<RoutePlan> select_plan(const RoutingState& state, runtime::Instant now);
// select_plan under the lock (the breaker's marking of held-off destinations); none also when the
// state is not trusted.
std::optional<RoutePlan> current_plan(SharedRoutingState& state, runtime::Instant now);
// The default, then the usable backups; requires a policy.
RoutePlan default_plan(const RoutingState& state);

// One plan entry made concrete, or none when it cannot be used now.
std::optional<Placement> resolve_placement(const policy::RouteKeys& keys, const std::optional<std::string>& rule_id,
                                           std::size_t index, const PlanDestination& entry);
Result<PlacementTarget, std::string_view> resolve_fixed_route(const policy::RouteKeys& keys);

// Places one request: a non-empty list in order, or the refusal. `now` is read by the caller
// just before the call.
Result<std::vector<Placement>, RoutingDecline> route_request(const policy::RouteKeys& keys, SharedRoutingState& state,
                                                             const Signals& signals, runtime::Instant now);

}  // namespace vurn_core::routing
