/*
 * Reads the fixed route and then the routing policy out of a configuration, stopping at the first
 * fault. Nothing is applied here: the caller gets either the values to change or a refusal.
 */
#include "core/routing/agent_routing.hpp"

#include "core/routing/state.hpp"

namespace vurn_core::routing {

namespace {

// The returned pointer refers into `object`, which must outlive its use.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& m : object.members()) {
    if (m.key() == key) found = &m.value;  // a parsed value takes the later of two
  }
  return found;
}

// Starts from an empty result, so a route already read is discarded when the policy proves faulty.
AgentRouting refused(const json::Value& config, std::string reason) {
  AgentRouting out;
  policy::RoutingRefusal r;
  if (const json::Value* rev = config.pointer("/routing_policy/revision"); rev && rev->is_string()) {
    r.revision = std::string(rev->as_string());
  }
  r.reason = std::move(reason);
  out.refusal = std::move(r);
  return out;
}

}  // namespace

AgentRouting read_agent_routing(const json::Value& config) {
  AgentRouting out;
  if (const json::Value* route = member(config, "routing"); route && !route->is_null()) {
    auto r = policy::deserialize_route(*route, policy::Mode::Value);
    if (!r) return refused(config, "invalid routing: " + r.error().message);
    out.route = std::move(r).value();
  }
  if (const json::Value* doc = member(config, "routing_policy")) {
    // Set before the null check: an explicit null clears the policy, while an absent member leaves
    // it alone.
    out.policy_given = true;
    if (!doc->is_null()) {
      auto d = policy::deserialize_routing_policy(*doc, policy::Mode::Value);
      if (!d) return refused(config, "invalid routing_policy: " + d.error().message);
      if (auto v = validate_routing_policy(*d); !v) {
        return refused(config, "invalid routing_policy: " + v.error().text());
      }
      out.policy = std::move(d).value();
    }
  }
  return out;
}

}  // namespace vurn_core::routing
