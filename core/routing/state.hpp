#pragma once

// The routing state: the installed routing policy with one hold record per rule, and the names
// the desired pipelines serve under. One per agent, behind one lock (SharedRoutingState) that
// request placement, the telemetry round, the breaker's marking and the daemon's installs take.
//
// An installed policy is immutable and shared: a request copies the reference under the lock and
// resolves its placements after releasing it. Rules keep their hold records in rule order; a new
// document carries a rule's record over only when the rule is unchanged in every field.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/guarded.hpp"
#include "core/foundation/result.hpp"
#include "core/policy/document.hpp"
#include "core/routing/signals.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::routing {

struct RuleHold {
  // When the rule's match started holding without a break.
  std::optional<runtime::Instant> held_since;
  // A sticky rule whose match has held for its hold time.
  bool latched = false;
  bool operator==(const RuleHold&) const = default;
};

// One entry of a routing plan: where it points and the model to ask for there, when fixed.
struct PlanDestination {
  policy::Destination destination;
  std::optional<std::string> model;
  bool operator==(const PlanDestination&) const = default;
};

// A plan entry as the installed policy keeps it. A device backup names its pipeline: its model
// is the name the pipeline serves under when the serving names know it.
struct PlanEntry {
  policy::Destination destination;
  std::optional<std::string> model;
  std::optional<std::string> pipeline_id;
};

// A condition with its signal looked up once, at install.
struct CompiledCondition {
  std::optional<Signal> signal;  // none: a name outside the signal table, never holds
  policy::ConditionOp op = policy::ConditionOp::Eq;
  Scalar value;
};

struct CompiledRule {
  std::vector<CompiledCondition> conditions;  // every group's conditions, in order
  std::vector<std::uint32_t> group_ends;      // one past each group's last condition
  bool sticky = false;
  std::uint64_t hold_seconds = 0;
  std::vector<PlanEntry> plan;  // `to`, then the chain
};

struct InstalledPolicy {
  policy::RoutingPolicyDocument document;
  std::vector<CompiledRule> rules;
  std::vector<PlanEntry> override_plan;  // empty without an override
  std::vector<PlanEntry> default_plan;   // the default, then the first five backups with a model
};

// Pipeline id -> the name it serves under.
using ServingNames = std::unordered_map<std::string, std::string>;

// When a rule comes into force, as judged with the latest signals: from `from` on, the rule at
// `index` is the first one in force, until an entry further on (an earlier rule, later) takes over.
struct InForce {
  runtime::Instant from;
  std::size_t index = 0;
};

struct RoutingState {
  std::shared_ptr<const InstalledPolicy> policy;
  // Parallel to the installed rules; none until an update has seen the rule.
  std::vector<std::optional<RuleHold>> holds;
  std::shared_ptr<const ServingNames> serving_names = std::make_shared<const ServingNames>();
  // The rules are judged when the signals or the policy change (update_rule_holds), not at every
  // request: the signals they were judged with (none: not judged since the policy changed), the
  // instants from which each first rule is in force, in rule order with ever earlier instants,
  // and the latest request since, which a sticky rule's latch counts as a look at its hold.
  std::optional<Signals> judged_with;
  std::vector<InForce> in_force;
  std::optional<runtime::Instant> looked_at;

  const policy::RoutingPolicyDocument* document() const noexcept {
    return policy ? &policy->document : nullptr;
  }
  // The record of the rule with this id, when it has one.
  std::optional<RuleHold> hold(std::string_view rule_id) const;
  // Drops the policy and every hold record.
  void remove_policy() noexcept;
  void set_serving_names(ServingNames names);
};

// The lock every holder of the routing state takes.
using SharedRoutingState = Guarded<RoutingState>;

RoutingState new_routing_state();

// Duplicate rule ids and empty condition groups, in rule order; the first fault is the error.
Result<void, CoreError> validate_routing_policy(const policy::RoutingPolicyDocument& document);

// Validates and installs the document; on error the state is left as it was.
Result<void, CoreError> apply_routing_policy(RoutingState& state, policy::RoutingPolicyDocument document);

// Advances every rule's hold record with these signals at `now` (monotonic).
void update_rule_holds(RoutingState& state, runtime::Instant now, const Signals& signals);
// A request's look at the holds: update_rule_holds when the signals differ from the ones the rules
// were judged with (or the policy changed since); otherwise only the instant is noted, which is
// all an update with the same signals would change (a sticky rule's latch, taken at the next one).
void look_at_rule_holds(RoutingState& state, runtime::Instant now, const Signals& signals);

// Whether the rule at `index` of the installed policy is in force at `now`.
bool rule_is_active(const RoutingState& state, std::size_t index, runtime::Instant now);
// The index of the first rule in force, or none.
std::optional<std::size_t> first_active_rule(const RoutingState& state, runtime::Instant now);

// Whether any group of the rule's match holds; gives the first such group's index.
std::optional<std::size_t> holding_group(const CompiledRule& rule, const Signals& signals) noexcept;

// A policy is installed and its id is exactly "personal_default".
bool is_personal_policy(const RoutingState& state) noexcept;

// --- under the lock ------------------------------------------------------------------------------
// Each takes the lock for its own work only. After a holder failed, the state is not trusted and
// they leave it as it is.

struct RefreshOutcome {
  bool usable = true;                 // false: the state is not trusted and was left alone
  std::optional<CoreError> rejected;  // the desired policy failed validation; the last good one stays
};

// The daemon's routing refresh: with `reinstall`, installs the desired policy (or removes the
// installed one when there is none); in every case replaces the serving names.
RefreshOutcome refresh_routing_state(SharedRoutingState& shared, const policy::RoutingPolicyDocument* desired,
                                     bool reinstall, ServingNames serving_names);

// The `config_version` of the installed policy's meta, for a new request tracker.
std::optional<std::uint64_t> routing_config_version(SharedRoutingState& shared);

}  // namespace vurn_core::routing
