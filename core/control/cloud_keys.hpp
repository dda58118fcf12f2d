#pragma once

// The cloud-keys task: fetches from Brennix the provider API keys that the routing policy names
// by key id, keeps them (401, 403 and 404 withdraw a key; 503 and failures keep it) and rebuilds
// the route keys that request placement reads. A round runs at start, every 600 s (missed ticks
// skipped), on any change of the fixed route, the key-id list or the API client, and when the
// wake-up source fires (the circuit breaker's notice that a provider refused its credentials). A
// round that a watch change overtakes is abandoned; the keys it fetched stay.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/control/api.hpp"
#include "core/policy/keys.hpp"
#include "core/policy/document.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/watch.hpp"
#include "core/runtime/sync.hpp"

namespace vurn_core::control::cloud_keys {

inline constexpr std::chrono::seconds kRefreshPeriod{600};

using ControlClientPtr = std::shared_ptr<control::ControlApi>;
using KeyIds = std::vector<std::string>;

// One round: nothing without an identity; else the ids no longer listed are dropped and each
// listed id is fetched in order, one at a time.
boost::asio::awaitable<void> refresh_provider_keys(control::ControlApi* api, const KeyIds& ids,
                                                   policy::ProviderKeys& keys);

// Runs until one of the three input watches loses its sender. `settings` is what the route keys
// take from the program's settings; `credentials_refused` is the circuit breaker's wake-up for
// rejected credentials (one stored wake-up ends the next wait at once).
boost::asio::awaitable<void> run_cloud_keys(policy::RouteSettings settings,
                                            runtime::WatchReceiver<policy::Route> fixed_route_watch,
                                            runtime::WatchReceiver<KeyIds> key_id_watch,
                                            runtime::WatchReceiver<ControlClientPtr> control_client_watch,
                                            std::shared_ptr<policy::PublishedRouteKeys> route_keys,
                                            std::shared_ptr<runtime::Notify> credentials_refused,
                                            runtime::Clock& clock);

}  // namespace vurn_core::control::cloud_keys
