#pragma once

// Route keys: what request placement needs from outside the routing state (the fixed route, a
// forced peer address, provider API keys, the local proxy's port, whether key variables may be
// read), gathered into one immutable snapshot. The cloud-keys task rebuilds it and publishes a
// new snapshot only when something changed; every request reads the current one.
//
// API keys are secrets: nothing here logs or prints them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/foundation/guarded.hpp"
#include "core/policy/document.hpp"

namespace vurn_core::policy {

// Provider API keys by key id, as Brennix hands them out.
using ProviderKeys = std::unordered_map<std::string, std::string>;

// The fixed address of Brennix's workspace web pages: browsers there may always call the API, and
// the requests they send count as the workspace's.
inline constexpr std::string_view kWorkspaceWebAddress = "https://my.workspace.brennix.com";

// What the route keys take from the settings the program's start read: a forced peer address
// (TESSARYN_PEER_ROUTE), the local engine's port, and the providers' key variables that were set,
// by variable name (secrets).
struct RouteSettings {
  std::optional<std::string> peer_override;
  std::uint16_t llm_port = 0;
  std::unordered_map<std::string, std::string> key_variables;
};

struct RouteKeys {
  std::optional<std::string> fixed_route_key;  // the fixed cloud route's key, from its variable
  std::optional<std::string> peer_override;    // TESSARYN_PEER_ROUTE
  policy::Route fixed_route;
  ProviderKeys provider_keys;
  std::uint16_t llm_port = 8150;
  // Key destinations may take the provider's key variable: exactly while unregistered.
  bool use_environment_keys = false;
  // The providers' key variables set at start, by variable name; empty while registered.
  std::unordered_map<std::string, std::string> environment_keys;
  bool operator==(const RouteKeys&) const = default;
};

using PublishedRouteKeys = Published<RouteKeys>;

// The key variable of every cloud provider, for the program's start to read.
std::vector<std::string_view> provider_key_variables();

// Rebuilds the snapshot from the settings, the fixed route (a copy taken from its watch), whether
// the device is registered, and the current provider keys; publishes it when it differs from the
// one published. Returns whether it published.
bool refresh_route_keys(const RouteSettings& settings, const policy::Route& fixed_route, bool registered,
                        const ProviderKeys& provider_keys, PublishedRouteKeys& published);

// The entry for `key_id` exists and its key is not empty.
inline bool has_provider_key(const RouteKeys& keys, std::string_view key_id) {
  for (const auto& [id, key] : keys.provider_keys) {
    if (id == key_id) return !key.empty();
  }
  return false;
}

}  // namespace vurn_core::policy
