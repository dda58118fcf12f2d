#pragma once

// The serving proxy's ends of the credential holder and of the cloud-keys task: the holder's
// publications handed to the proxy's context, and the circuit breaker's wake-up for rejected
// credentials that starts a cloud-keys round.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/control/credential_holder.hpp"
#include "core/runtime/sync.hpp"
#include "core/runtime/watch.hpp"
#include "core/serve/breaker.hpp"
#include "core/serve/context.hpp"

namespace vurn_core::serve {

// Hands every value the holder publishes to the serving proxy's credentials (none: an empty set,
// which refuses every other device), the current one first; ends when the holder's sender is
// gone or the proxy's context was dropped.
boost::asio::awaitable<void> hand_credentials_to_proxy(
    runtime::WatchReceiver<control::credential_holder::PeerCredentialsPtr> credentials,
    std::weak_ptr<ServeContext> proxy);

// The breaker's wake-up for rejected credentials, kept alive with the breaker.
std::shared_ptr<runtime::Notify> credentials_refused(std::shared_ptr<CircuitBreaker> breaker);

}  // namespace vurn_core::serve
