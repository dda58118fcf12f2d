#pragma once

// The routing part of a telemetry round's status report, from the routing state.

#include <optional>

#include "core/routing/report.hpp"
#include "core/routing/signals.hpp"
#include "core/routing/state.hpp"

namespace vurn_core::routing::report {

// The routing part of a round's report (policy, revision, override, the rule in force and the
// signal that holds its match), or none without a policy. Called under the routing state's lock
// right after update_rule_holds with the same instant and signals.
std::optional<RoutingStatusReport> routing_status_report(const RoutingState& state, runtime::Instant now,
                                                         const Signals& signals);

// The telemetry round's routing step: under the lock, advances the holds and builds the routing
// part. None without a policy, and none when the state is not trusted (the round then reports no
// routing status).
std::optional<RoutingStatusReport> round_routing_report(SharedRoutingState& state, runtime::Instant now,
                                                        const Signals& signals);

}  // namespace vurn_core::routing::report
