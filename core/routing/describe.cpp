/*
 * Gives routing destinations their JSON, key and display forms. Keys identify where a request was
 * placed, and the connectivity watch parses them back to find a provider. Summaries name the model
 * a route leads to and whether policy rules may have a say; none means there is no nameable remote
 * model.
 */
#include "core/routing/describe.hpp"

#include "core/json/write.hpp"

namespace vurn_core::routing {

namespace {
using policy::BackupDestination;
using policy::Destination;
using json::Value;
// Backups beyond this count are not looked at: with seven listed, the last two cannot become the
// primary destination.
constexpr std::size_t kBackupsUsed = 5;
}  // namespace

std::optional<json::Value> destination_json(const Destination& d) {
  const auto* k = std::get_if<Destination::Key>(&d.value);
  const auto* p = std::get_if<Destination::Peer>(&d.value);
  if (!k && !p) return std::nullopt;
  Value o;
  json::Writer w(o);
  w.begin_object();
  if (k) {
    w.member("kind", "key").member("key_id", k->key_id).member("provider", k->provider).member("model", k->model);
  } else {
    w.member("kind", "peer").member("device_id", p->device_id).member("model", p->model);
  }
  w.end_object();
  return o;
}

// The rule id is part of the JSON key, so one destination reached through two rules has two keys.
// The text itself is the key, so changing the member order or names changes identities.
std::string destination_key(const Placement& placement) {
  if (placement.destination) {
    const auto& d = placement.destination->value;
    const auto* k = std::get_if<Destination::Key>(&d);
    const auto* p = std::get_if<Destination::Peer>(&d);
    if (k || p) {
      std::string out;
      json::Writer w(out);
      w.begin_object().member("rule", placement.rule_id).key("dest").begin_object();
      if (k) {
        w.member("kind", "key").member("key_id", k->key_id).member("provider", k->provider).member("model", k->model);
      } else {
        w.member("kind", "peer").member("device_id", p->device_id).member("model", p->model);
      }
      w.end_object().end_object();
      return out;
    }
  }
  const auto& t = placement.target.value;
  if (const auto* p = std::get_if<PlacementTarget::Peer>(&t)) return "peer:" + p->endpoint;
  if (const auto* c = std::get_if<PlacementTarget::Cloud>(&t)) {
    std::string key = "cloud:";
    // A target without a provider keeps its colon, giving "cloud::model", so the model part stays
    // in its place.
    key += c->provider ? c->provider->id : std::string_view();
    key += ':';
    key += c->model;
    return key;
  }
  return "local";
}

std::optional<RouteSummary> route_summary(const policy::Route& fixed_route,
                                          const policy::RoutingPolicyDocument* policy) {
  if (policy) {
    // An override replaces the default and bypasses the rules, so `by_policy` is then false even
    // if rules exist.
    const Destination& subject = policy->override_ ? *policy->override_ : policy->default_;
    const bool by_policy = !policy->override_ && !policy->rules.empty();
    if (const auto* k = std::get_if<Destination::Key>(&subject.value); k && !k->model.empty()) {
      return RouteSummary{k->model, false, by_policy};
    }
    if (const auto* p = std::get_if<Destination::Peer>(&subject.value); p && p->endpoint && !p->model.empty()) {
      return RouteSummary{p->model, true, by_policy};
    }
    // A policy that names no usable remote model ends here; the fixed route is not consulted while
    // a policy is present.
    return std::nullopt;
  }
  if (const auto* c = std::get_if<policy::Route::Cloud>(&fixed_route.value); c && !c->model.empty()) {
    return RouteSummary{c->model, false, false};
  }
  return std::nullopt;
}

// Covers the case route_summary leaves empty: the default is this device, so the first usable
// backup is named instead.
std::optional<RouteSummary> primary_destination(const policy::RoutingPolicyDocument* policy) {
  if (!policy || policy->override_ || !std::holds_alternative<Destination::Device>(policy->default_.value)) {
    return std::nullopt;
  }
  const bool by_policy = !policy->rules.empty();
  const std::size_t n = std::min(policy->default_backups.size(), kBackupsUsed);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& b = policy->default_backups[i].value;
    if (const auto* k = std::get_if<BackupDestination::Key>(&b); k && !k->model.empty()) {
      return RouteSummary{k->model, false, by_policy};
    }
    // A peer without a model or endpoint is skipped and the search goes on to the next backup.
    if (const auto* p = std::get_if<BackupDestination::Peer>(&b); p && !p->model.empty() && p->endpoint) {
      return RouteSummary{p->model, true, by_policy};
    }
  }
  return std::nullopt;
}

std::string describe_route(const RouteSummary& s) {
  std::string out = s.is_peer ? s.model_name + " on a peer" : s.model_name;
  if (s.by_policy) out += " (routed by policy)";
  return out;
}

}  // namespace vurn_core::routing
