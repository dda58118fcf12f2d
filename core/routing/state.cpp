/*
 * Keeps the installed policy and the record of how long each rule's match has held. Installing
 * compiles the document into conditions and plans and carries over the records of unchanged rules.
 * update_rule_holds judges the rules against new signals and lists from when they are in force, so
 * first_active_rule only has to compare instants. Requests that see unchanged signals just note
 * when they looked, and settle_latches later sets the latches they would have caused. Functions
 * taking a RoutingState do not lock, so callers sharing one must hold its lock; those taking a
 * SharedRoutingState lock it themselves.
 */
#include "core/routing/state.hpp"

#include <chrono>
#include <unordered_set>

#include "core/foundation/log.hpp"

namespace vurn_core::routing {

namespace {

using policy::BackupDestination;
using policy::ChainDestination;
using policy::Destination;
using policy::RoutingPolicyDocument;
using policy::Rule;

constexpr std::size_t kBackupsUsed = 5;

// A key's model stays inside the destination, where resolve_target reads it; only a peer's model
// is copied to the entry, and an empty one counts as none.
PlanEntry entry_of(const Destination& d) {
  PlanEntry e{d, std::nullopt, std::nullopt};
  if (const auto* p = std::get_if<Destination::Peer>(&d.value); p && !p->model.empty()) e.model = p->model;
  return e;
}

// Whatever is not a key becomes the device, so a new kind of chain step needs its own branch here.
PlanEntry entry_of(const ChainDestination& c) {
  if (const auto* k = std::get_if<ChainDestination::Key>(&c.value)) return {Destination{*k}, std::nullopt, std::nullopt};
  return {Destination{Destination::Device{}}, std::nullopt, std::nullopt};
}

PlanEntry entry_of(const BackupDestination& b) {
  if (const auto* k = std::get_if<BackupDestination::Key>(&b.value)) {
    return {Destination{Destination::Key{k->key_id, k->provider, k->model}}, std::nullopt, std::nullopt};
  }
  if (const auto* p = std::get_if<BackupDestination::Peer>(&b.value)) {
    return {Destination{Destination::Peer{p->device_id, p->model, p->endpoint}}, p->model, std::nullopt};
  }
  // The pipeline id lets entry_model put in the serving name later; the model is what remains when
  // the names do not know the pipeline.
  const auto& d = std::get<BackupDestination::Device>(b.value);
  return {Destination{Destination::Device{}}, d.model, d.pipeline_id};
}

// Flattens the condition groups into one array with the end of each group: groups of two and three
// conditions give group_ends 2 and 5. Signal names are looked up once, here; an unknown one stays
// none and its condition never holds. The rule's own destination leads the plan, followed by its
// chain.
CompiledRule compile(const Rule& rule) {
  CompiledRule c;
  for (const auto& g : rule.match.any) {
    for (const auto& cond : g.all) c.conditions.push_back({signal_named(cond.signal), cond.op, cond.value});
    c.group_ends.push_back(static_cast<std::uint32_t>(c.conditions.size()));
  }
  c.sticky = rule.exit == policy::RuleExit::Sticky;
  // Widened before multiplying, so the product is computed in 64 bits.
  c.hold_seconds = static_cast<std::uint64_t>(rule.hold_minutes) * 60;
  c.plan.push_back(entry_of(rule.to));
  for (const auto& step : rule.chain) c.plan.push_back(entry_of(step));
  return c;
}

std::shared_ptr<const InstalledPolicy> install_form(RoutingPolicyDocument document) {
  auto p = std::make_shared<InstalledPolicy>();
  p->document = std::move(document);
  const auto& doc = p->document;
  p->rules.reserve(doc.rules.size());
  // Compiling in document order keeps both rule lists on the same indexes, which the holds and the
  // plan selection rely on.
  for (const auto& r : doc.rules) p->rules.push_back(compile(r));
  if (doc.override_) p->override_plan.push_back(entry_of(*doc.override_));
  p->default_plan.push_back(entry_of(doc.default_));
  // The limit counts listed backups, including those without a model: with seven listed and no
  // model on the second, the plan is the default and four backups.
  const std::size_t n = std::min(doc.default_backups.size(), kBackupsUsed);
  for (std::size_t i = 0; i < n; ++i) {
    if (!doc.default_backups[i].model().empty()) p->default_plan.push_back(entry_of(doc.default_backups[i]));
  }
  return p;
}

// Whole seconds from `since` to `now`; 0 when `now` is earlier.
std::uint64_t elapsed_seconds(runtime::Instant since, runtime::Instant now) noexcept {
  // Without this, an earlier instant would give a negative count that the unsigned cast turns into
  // a huge elapsed time, and hold times would seem complete.
  if (now <= since) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

// The instant from which the rule is in force with its record: always when latched, its hold
// time after its match started holding, never without a match.
std::optional<runtime::Instant> in_force_from(const CompiledRule& rule, const RuleHold& hold) {
  if (rule.sticky && hold.latched) return runtime::Instant::min();
  if (!hold.held_since) return std::nullopt;
  // The earliest instant, not held_since: a request whose instant was read slightly before
  // held_since must still find the rule, as it does in rule_is_active, where 0 >= 0.
  if (rule.hold_seconds == 0) return runtime::Instant::min();
  constexpr std::uint64_t kNever = std::uint64_t{100} * 365 * 24 * 3600;
  // Adding an enormous hold time could overflow the instant, so anything beyond a hundred years of
  // 365 days counts as never.
  if (rule.hold_seconds > kNever) return std::nullopt;
  return *hold.held_since + std::chrono::seconds(rule.hold_seconds);
}

// What the requests since the last judging would have latched: every sticky rule whose match had
// held for its hold time at the latest of them.
void settle_latches(RoutingState& state) {
  if (!state.policy || !state.looked_at) return;
  const auto& rules = state.policy->rules;
  for (std::size_t i = 0; i < rules.size() && i < state.holds.size(); ++i) {
    auto& hold = state.holds[i];
    if (!hold || !rules[i].sticky || !hold->held_since) continue;
    // looked_at is noted only while the signals equal those last judged, so the match held all
    // along. With held_since at 100 s, a hold of 60 s and the latest look at 170 s, 70 >= 60
    // latches the rule.
    if (elapsed_seconds(*hold->held_since, *state.looked_at) >= rules[i].hold_seconds) hold->latched = true;
  }
  state.looked_at.reset();
}

// The state's holds changed other than by a judging: the next look judges again.
void forget_judging(RoutingState& state) {
  settle_latches(state);
  state.judged_with.reset();
  state.in_force.clear();
}

}  // namespace

// None can mean an unknown rule as well as one that has not been judged since it was installed.
std::optional<RuleHold> RoutingState::hold(std::string_view rule_id) const {
  if (!policy) return std::nullopt;
  const auto& rules = policy->document.rules;
  for (std::size_t i = 0; i < rules.size() && i < holds.size(); ++i) {
    if (rules[i].id == rule_id) return holds[i];
  }
  return std::nullopt;
}

// The judging goes with the policy because in_force holds indexes into its rules. The serving
// names stay.
void RoutingState::remove_policy() noexcept {
  policy.reset();
  holds.clear();
  judged_with.reset();
  in_force.clear();
  looked_at.reset();
}

// Replaces the object instead of changing it, so a request that took the old pointer keeps reading
// consistent names.
void RoutingState::set_serving_names(ServingNames names) {
  serving_names = std::make_shared<const ServingNames>(std::move(names));
}

RoutingState new_routing_state() { return RoutingState{}; }

// Ids must be unique because hold() and the carrying over of records find rules by id. A rule
// without groups, or with an empty group, is refused; holding_group would not find such a group
// holding.
Result<void, CoreError> validate_routing_policy(const RoutingPolicyDocument& document) {
  std::unordered_set<std::string_view> seen;
  for (const auto& rule : document.rules) {
    if (!seen.insert(rule.id).second) {
      return fail(CoreError::other("routing policy has duplicate rule id: " + rule.id));
    }
    bool empty = rule.match.any.empty();
    for (const auto& g : rule.match.any) empty = empty || g.all.empty();
    if (empty) return fail(CoreError::other("routing policy rule " + rule.id + " has an empty condition group"));
  }
  return {};
}

// Validation comes before the first change to the state, so a rejected document leaves the
// installed policy and its holds as they were.
Result<void, CoreError> apply_routing_policy(RoutingState& state, RoutingPolicyDocument document) {
  if (auto v = validate_routing_policy(document); !v) return v;
  if (document.default_backups.size() > kBackupsUsed) {
    LOG_WARN("vurn_core::routing::policy", "the routing names more backups than Vurn tries; using the first ones",
             {"sent", document.default_backups.size()}, {"used", kBackupsUsed});
  }
  // Must run while the old policy and holds are in place, so that latches earned by requests since
  // the last judging are carried over too.
  forget_judging(state);
  auto installed = install_form(std::move(document));
  std::vector<std::optional<RuleHold>> holds(installed->rules.size());
  if (state.policy) {
    const auto& old_rules = state.policy->document.rules;
    // The keys are views into the old document, which lives until state.policy is replaced below.
    std::unordered_map<std::string_view, std::size_t> old_index;
    for (std::size_t i = 0; i < old_rules.size(); ++i) old_index.emplace(old_rules[i].id, i);
    const auto& new_rules = installed->document.rules;
    for (std::size_t i = 0; i < new_rules.size(); ++i) {
      auto it = old_index.find(new_rules[i].id);
      if (it == old_index.end() || it->second >= state.holds.size()) continue;
      // A rule that only moved, say from index 3 to 0, keeps its record and latch; one that
      // differs from its old form starts without a record.
      if (old_rules[it->second] == new_rules[i]) holds[i] = state.holds[it->second];
    }
  }
  state.holds = std::move(holds);
  state.policy = std::move(installed);
  return {};
}

// Groups are alternatives and the first that holds wins; within a group every condition must hold.
// With group_ends 2 and 5, the second group is conditions 2 to 4.
std::optional<std::size_t> holding_group(const CompiledRule& rule, const Signals& signals) noexcept {
  std::uint32_t begin = 0;
  for (std::size_t g = 0; g < rule.group_ends.size(); ++g) {
    const std::uint32_t end = rule.group_ends[g];
    bool all = end > begin;
    for (std::uint32_t i = begin; all && i < end; ++i) {
      const auto& c = rule.conditions[i];
      all = c.signal && scalar_compare(signals.get(*c.signal), c.op, c.value);
    }
    if (all) return g;
    begin = end;
  }
  return std::nullopt;
}

void update_rule_holds(RoutingState& state, runtime::Instant now, const Signals& signals) {
  if (!state.policy) return;
  // Has to precede the loop: a match ending now loses its held_since, and with it the proof that
  // an earlier request had latched the rule.
  settle_latches(state);
  const auto& rules = state.policy->rules;
  if (state.holds.size() != rules.size()) state.holds.resize(rules.size());
  state.in_force.clear();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    auto& hold = state.holds[i];
    if (!hold) hold.emplace();
    if (holding_group(rules[i], signals)) {
      if (!hold->held_since) hold->held_since = now;
      if (rules[i].sticky && elapsed_seconds(*hold->held_since, now) >= rules[i].hold_seconds) hold->latched = true;
    } else {
      // Only the start is cleared. A latched rule stays in force, while an unlatched one must hold
      // for its full time again.
      hold->held_since.reset();
    }
    // Only a rule in force before every earlier one can be the first in force at some instant.
    const auto from = in_force_from(rules[i], *hold);
    // With rules 0, 1 and 2 in force from 500, 300 and 400, the list gets rules 0 and 1; rule 2 is
    // left out because rule 1 is in force before it.
    if (from && (state.in_force.empty() || *from < state.in_force.back().from))
      state.in_force.push_back({*from, i});
  }
  state.judged_with = signals;
}

void look_at_rule_holds(RoutingState& state, runtime::Instant now, const Signals& signals) {
  if (!state.policy) return;
  // Equal signals give equal matches, so no judging is needed. A NaN differs from itself, so
  // signals containing one are judged at each look.
  if (!state.judged_with || !(*state.judged_with == signals)) {
    update_rule_holds(state, now, signals);
    return;
  }
  // Moves only forward, since requests read their instants before taking the lock and may arrive
  // out of order.
  if (!state.looked_at || *state.looked_at < now) state.looked_at = now;
}

// Works from the rule's record alone. Its conditions must stay in step with in_force_from, which
// answers the same question for the list made by a judging.
bool rule_is_active(const RoutingState& state, std::size_t index, runtime::Instant now) {
  if (!state.policy || index >= state.holds.size() || !state.holds[index]) return false;
  const auto& hold = *state.holds[index];
  const auto& rule = state.policy->rules[index];
  if (rule.sticky && hold.latched) return true;
  if (!hold.held_since) return false;
  return elapsed_seconds(*hold.held_since, now) >= rule.hold_seconds;
}

std::optional<std::size_t> first_active_rule(const RoutingState& state, runtime::Instant now) {
  if (!state.policy) return std::nullopt;
  // The list is in rule order, so its first entry already due is the first rule in force. After an
  // install there is no judging yet, and the records are checked one by one.
  if (state.judged_with) {
    for (const InForce& f : state.in_force)
      if (f.from <= now) return f.index;
    return std::nullopt;
  }
  for (std::size_t i = 0; i < state.policy->rules.size(); ++i) {
    if (rule_is_active(state, i, now)) return i;
  }
  return std::nullopt;
}

bool is_personal_policy(const RoutingState& state) noexcept {
  return state.policy && state.policy->document.policy_id == "personal_default";
}

// A poisoned state is left untouched. Without reinstall, desired is ignored; with it, null removes
// the policy. The serving names are replaced even when the document is rejected and the old policy
// stays.
RefreshOutcome refresh_routing_state(SharedRoutingState& shared, const RoutingPolicyDocument* desired, bool reinstall,
                                     ServingNames serving_names) {
  RefreshOutcome out;
  auto state = shared.lock();
  if (state.poisoned()) {
    out.usable = false;
    return out;
  }
  if (reinstall) {
    if (!desired) {
      state->remove_policy();
    } else if (auto r = apply_routing_policy(*state, *desired); !r) {
      out.rejected = std::move(r).error();
    }
  }
  state->set_serving_names(std::move(serving_names));
  return out;
}

// None covers three cases alike: a poisoned state, no policy, and a policy without meta.
std::optional<std::uint64_t> routing_config_version(SharedRoutingState& shared) {
  auto state = shared.lock();
  if (state.poisoned() || !state->policy || !state->policy->document.meta) return std::nullopt;
  return state->policy->document.meta->config_version;
}

}  // namespace vurn_core::routing
