#include "core/policy/keys.hpp"

#include "core/facts/facts.hpp"
#include "core/policy/providers.hpp"

namespace vurn_core::policy {

std::optional<std::string> peer_route_override() { return facts::env_nonempty(kPeerRouteVar); }

bool refresh_route_keys(const policy::Route& fixed_route, bool registered, const ProviderKeys& provider_keys,
                        RouteKeysSnapshot& published) {
  RouteKeys next;
  next.peer_override = peer_route_override();
  if (!next.peer_override) {
    next.fixed_route = fixed_route;
    // Key variables are read only while the device is unregistered.
    if (const auto* cloud = std::get_if<policy::Route::Cloud>(&fixed_route.value); cloud && !registered) {
      if (const CloudProvider* row = cloud_provider(cloud->provider)) {
        next.fixed_route_key = facts::env_nonempty(row->key_variable.data());
      }
    }
  }
  next.provider_keys = provider_keys;
  next.llm_port = facts::env_port(facts::kLlmBackendPortVar, facts::kDefaultLlmBackendPort);
  next.use_environment_keys = !registered;
  if (*published.load() == next) return false;
  published.store(std::make_shared<const RouteKeys>(std::move(next)));
  return true;
}

}  // namespace vurn_core::policy
