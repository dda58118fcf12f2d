/*
 * Picks the plan for a request from the routing state and turns its entries into concrete places
 * to send it. Selecting yields entries that name destinations; resolving pairs an entry with a
 * port, endpoint or key, and drops it when that cannot be found. route_request takes its own
 * shared pointers to the policy and serving names while it holds the lock, then resolves from
 * those, so a policy installed meanwhile does not disturb it. select_plan and current_plan stop
 * after selecting, and resolve_placement resolves one entry by itself.
 */
#include "core/routing/placement.hpp"

#include "core/foundation/log.hpp"

namespace vurn_core::routing {

namespace {

using policy::Destination;

constexpr const char* kTarget = "vurn_core::routing";

// The model a plan entry asks for: a device backup's pipeline serves under its serving name when
// the names know it.
const std::optional<std::string>& entry_model(const PlanEntry& e, const ServingNames& names,
                                              std::optional<std::string>& scratch) {
  // The returned reference points into either the entry or scratch, so it must be copied before
  // scratch is reused or the entry goes away.
  if (e.pipeline_id) {
    if (auto it = names.find(*e.pipeline_id); it != names.end()) {
      scratch = it->second;
      return scratch;
    }
  }
  return e.model;
}

// None means unusable now: a peer without an endpoint, a key whose provider has no table row, or a
// key destination for which no API key is found.
std::optional<PlacementTarget> resolve_target(const policy::RouteKeys& keys, const Destination& d) {
  if (std::holds_alternative<Destination::Device>(d.value)) return PlacementTarget{PlacementTarget::Local{keys.llm_port}};
  if (const auto* p = std::get_if<Destination::Peer>(&d.value)) {
    if (!p->endpoint) return std::nullopt;
    return PlacementTarget{PlacementTarget::Peer{*p->endpoint}};
  }
  const auto& k = std::get<Destination::Key>(d.value);
  const policy::CloudProvider* row = policy::cloud_provider(k.provider);
  if (!row) return std::nullopt;
  PlacementTarget::Cloud cloud{k.model, {}, row};
  // An empty stored key counts as absent, so the choice moves on to the environment keys when
  // those are enabled.
  if (auto it = keys.provider_keys.find(k.key_id); it != keys.provider_keys.end() && !it->second.empty()) {
    cloud.api_key = it->second;
  } else if (keys.use_environment_keys) {
    const auto env = keys.environment_keys.find(std::string(row->key_variable));
    if (env == keys.environment_keys.end()) return std::nullopt;
    cloud.api_key = env->second;
  } else {
    return std::nullopt;
  }
  return PlacementTarget{std::move(cloud)};
}

std::optional<Placement> resolve(const policy::RouteKeys& keys, const std::string* rule_id, std::size_t index,
                                 const Destination& d, const std::optional<std::string>& model) {
  auto target = resolve_target(keys, d);
  if (!target) return std::nullopt;
  Placement p;
  p.destination = d;
  if (rule_id) p.rule_id = *rule_id;
  p.model = model;
  p.target = std::move(*target);
  // The position has eight bits: 255 still fits, but 256 would wrap to 0 and pass for the first
  // entry, so it is left unset.
  if (index < 256) p.position = static_cast<std::uint8_t>(index);
  return p;
}

// Appends the usable entries in plan order. The index passed on counts in the plan, not in the
// result: when entry 0 is unusable, the first placement appended carries position 1.
void resolve_all(const policy::RouteKeys& keys, const ServingNames& names, const std::string* rule_id,
                 const std::vector<PlanEntry>& plan, std::vector<Placement>& out) {
  // One scratch serves the whole loop because resolve copies the model into the placement before
  // the next entry overwrites it.
  std::optional<std::string> scratch;
  out.reserve(out.size() + plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (auto p = resolve(keys, rule_id, i, plan[i].destination, entry_model(plan[i], names, scratch))) {
      out.push_back(std::move(*p));
    }
  }
}

// Copies the entries without checking whether they can be used, so an index into the result
// matches the position of a placement resolved from the same plan.
RoutePlan plan_of(const std::vector<PlanEntry>& entries, const ServingNames& names, const std::string* rule_id) {
  RoutePlan plan;
  if (rule_id) plan.rule_id = *rule_id;
  plan.entries.reserve(entries.size());
  std::optional<std::string> scratch;
  for (const auto& e : entries) plan.entries.push_back({e.destination, entry_model(e, names, scratch)});
  return plan;
}

}  // namespace

// Dereferences the serving names as well as the policy, so both pointers must be set.
RoutePlan default_plan(const RoutingState& state) {
  return plan_of(state.policy->default_plan, *state.serving_names, nullptr);
}

// Override, then rule, then default is also the order in route_request; a change to one must be
// made in the other.
std::optional<RoutePlan> select_plan(const RoutingState& state, runtime::Instant now) {
  if (!state.policy) return std::nullopt;
  const InstalledPolicy& p = *state.policy;
  if (!p.override_plan.empty()) return plan_of(p.override_plan, *state.serving_names, nullptr);
  if (auto i = first_active_rule(state, now)) {
    // Compiled rules and document rules share their indexes, so one index gives both the plan and
    // the id.
    return plan_of(p.rules[*i].plan, *state.serving_names, &p.document.rules[*i].id);
  }
  return default_plan(state);
}

// The plan holds its own copies, so the caller can keep it after the lock is released.
std::optional<RoutePlan> current_plan(SharedRoutingState& shared, runtime::Instant now) {
  auto state = shared.lock();
  if (state.poisoned()) return std::nullopt;
  return select_plan(*state, now);
}

// The entry's model is used as it stands; plan_of has already put in the serving name where there
// is one.
std::optional<Placement> resolve_placement(const policy::RouteKeys& keys, const std::optional<std::string>& rule_id,
                                           std::size_t index, const PlanDestination& entry) {
  return resolve(keys, rule_id ? &*rule_id : nullptr, index, entry.destination, entry.model);
}

// The peer override wins over a fixed route of any kind. A cloud route here reads only
// fixed_route_key, not the provider or environment keys that resolve_target consults.
Result<PlacementTarget, std::string_view> resolve_fixed_route(const policy::RouteKeys& keys) {
  if (keys.peer_override) return PlacementTarget{PlacementTarget::Peer{*keys.peer_override}};
  const auto& route = keys.fixed_route.value;
  if (std::holds_alternative<policy::Route::Local>(route)) return PlacementTarget{PlacementTarget::Local{keys.llm_port}};
  if (const auto* p = std::get_if<policy::Route::Peer>(&route)) return PlacementTarget{PlacementTarget::Peer{p->addr}};
  const auto& c = std::get<policy::Route::Cloud>(route);
  const policy::CloudProvider* row = policy::cloud_provider(c.provider);
  if (!row) return fail(kUnknownProviderReason);
  if (!keys.fixed_route_key || keys.fixed_route_key->empty()) return fail(kNoCloudKeyReason);
  return PlacementTarget{PlacementTarget::Cloud{c.model, *keys.fixed_route_key, row}};
}

Result<std::vector<Placement>, RoutingDecline> route_request(const policy::RouteKeys& keys, SharedRoutingState& shared,
                                                             const Signals& signals, runtime::Instant now) {
  // plan and rule_id will point into the object that policy keeps alive, which is why they stay
  // valid after the lock is released.
  std::shared_ptr<const InstalledPolicy> policy;
  std::shared_ptr<const ServingNames> names;
  const std::vector<PlanEntry>* plan = nullptr;
  const std::string* rule_id = nullptr;
  {
    auto state = shared.lock();
    // A poisoned state is handled like having no policy: the pointer stays null and the fixed
    // route decides.
    if (!state.poisoned() && state->policy) {
      // Must come before the rule is chosen, so that a match starting or ending with these signals
      // already counts for this request.
      look_at_rule_holds(*state, now, signals);
      policy = state->policy;
      names = state->serving_names;
      if (!policy->override_plan.empty()) {
        plan = &policy->override_plan;
      } else if (auto i = first_active_rule(*state, now)) {
        plan = &policy->rules[*i].plan;
        rule_id = &policy->document.rules[*i].id;
      } else {
        plan = &policy->default_plan;
      }
    }
  }

  std::vector<Placement> out;
  if (!policy) {
    auto target = resolve_fixed_route(keys);
    if (!target) return fail(RoutingDecline{target.error(), false});
    out.push_back(Placement{std::nullopt, std::nullopt, std::nullopt, std::move(*target), std::nullopt});
    return out;
  }
  resolve_all(keys, *names, rule_id, *plan, out);
  // Fallback placements carry no rule id, and their positions count in the default plan. Comparing
  // the pointers avoids resolving the default a second time when it was the plan chosen.
  if (out.empty() && plan != &policy->default_plan) resolve_all(keys, *names, nullptr, policy->default_plan, out);
  if (!out.empty()) return out;
  if (policy->document.policy_id == "personal_default") {
    LOG_WARN(kTarget, "no destination in the personal route can be used; refusing the request");
    return fail(RoutingDecline{kNothingUsableReason, true});
  }
  LOG_WARN(kTarget, "routing plan and default resolved to no placement; serving locally");
  // This placement comes from no plan entry, so it names the device but has no rule id or
  // position.
  out.push_back(Placement{Destination{Destination::Device{}}, std::nullopt, std::nullopt,
                          PlacementTarget{PlacementTarget::Local{keys.llm_port}}, std::nullopt});
  return out;
}

}  // namespace vurn_core::routing
