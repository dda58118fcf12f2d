/*
 * Builds the routing part of a status report from the routing state. round_routing_report advances
 * the holds and reads the report under one lock, with the same instant and signals, so the active
 * rule and its tripping signal come from the same judging.
 */
#include "core/routing/report_round.hpp"

namespace vurn_core::routing::report {

namespace {

// The string is reached by elimination; another kind in Scalar would make std::get throw unless it
// gets a branch first.
json::Value scalar_value(const Scalar& s) {
  if (const bool* b = std::get_if<bool>(&s)) return json::Value(*b);
  if (const double* d = std::get_if<double>(&s)) return json::Value(*d);
  return json::Value(std::get<std::string>(s));
}

}  // namespace

std::optional<RoutingStatusReport> routing_status_report(const RoutingState& state, runtime::Instant now,
                                                         const Signals& signals) {
  const policy::RoutingPolicyDocument* doc = state.document();
  if (!doc) return std::nullopt;
  RoutingStatusReport r;
  r.policy_id = doc->policy_id;
  r.revision = doc->revision;
  // Under an override the rules do not choose the plan, so no active rule is reported even if one
  // matches.
  if (doc->override_) {
    r.override_active = true;
    return r;
  }
  auto active = first_active_rule(state, now);
  if (!active) return r;
  r.active_rule_id = doc->rules[*active].id;
  // A latched sticky rule can be in force after its match has ended; no group holds then, and
  // tripping stays none.
  if (auto g = holding_group(state.policy->rules[*active], signals)) {
    // The group's first condition stands for the whole group. It exists because holding_group
    // passes over empty groups.
    const auto& first = doc->rules[*active].match.any[*g].all.front();
    if (const Scalar* value = signals.find(first.signal)) r.tripping = TrippingSignal{first.signal, scalar_value(*value)};
  }
  return r;
}

std::optional<RoutingStatusReport> round_routing_report(SharedRoutingState& shared, runtime::Instant now,
                                                        const Signals& signals) {
  auto state = shared.lock();
  if (state.poisoned()) return std::nullopt;
  update_rule_holds(*state, now, signals);
  return routing_status_report(*state, now, signals);
}

}  // namespace vurn_core::routing::report
