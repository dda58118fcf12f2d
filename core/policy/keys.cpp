/*
 * Gathers the route settings, the registration state and the provider keys into a fresh snapshot,
 * and swaps it in only when it differs from the published one.
 */
#include "core/policy/keys.hpp"

#include "core/policy/providers.hpp"

namespace vurn_core::policy {

std::vector<std::string_view> provider_key_variables() {
  std::vector<std::string_view> names;
  for (const auto& row : cloud_providers()) names.push_back(row.key_variable);
  return names;
}

bool refresh_route_keys(const RouteSettings& settings, const policy::Route& fixed_route, bool registered,
                        const ProviderKeys& provider_keys, PublishedRouteKeys& published) {
  RouteKeys next;
  next.peer_override = settings.peer_override;
  // Key variables are taken only while the device is unregistered.
  if (!registered) next.environment_keys = settings.key_variables;
  // A forced peer leaves the fixed route and its key at their defaults. Otherwise the key is
  // filled in only for an unregistered device whose cloud provider has a row and whose variable
  // was set.
  if (!next.peer_override) {
    next.fixed_route = fixed_route;
    if (const auto* cloud = std::get_if<policy::Route::Cloud>(&fixed_route.value); cloud && !registered) {
      if (const CloudProvider* row = cloud_provider(cloud->provider)) {
        if (auto it = next.environment_keys.find(std::string(row->key_variable));
            it != next.environment_keys.end()) {
          next.fixed_route_key = it->second;
        }
      }
    }
  }
  next.provider_keys = provider_keys;
  next.llm_port = settings.llm_port;
  next.use_environment_keys = !registered;
  // The comparison covers every field and dereferences the current snapshot, so one must be
  // published before the first call.
  if (*published.load() == next) return false;
  published.store(std::make_shared<const RouteKeys>(std::move(next)));
  return true;
}

}  // namespace vurn_core::policy
