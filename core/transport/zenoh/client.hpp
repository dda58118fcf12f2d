#pragma once

// The project's Zenoh 1.x client: one unicast session in client mode to the first configured
// router that opens ("tcp/host:port" or "tls/host:port", tried in order). It does the Init/Open
// handshake (with user-password authentication when configured), keeps the link alive, declares
// subscribers and puts plain payloads on the reliable channel, fragmenting what does not fit a
// batch. A link that breaks, lapses or carries a malformed message is dropped: the session then
// knows no router, its puts go nowhere and its subscriptions end; the owner opens a new session.

#include <chrono>
#include <cstddef>
#include <memory>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/transport/session.hpp"
#include "core/transport/zenoh/config.hpp"

namespace vurn_core::transport::zenoh::client {

struct Options {
  // Connecting, TLS and the handshake over all endpoints together.
  runtime::Duration open_limit = std::chrono::seconds(15);
  // Announced to the router; a keep-alive goes out whenever nothing else was sent for
  // `keep_alive` (a quarter of the lease), and a router silent for its own lease is dropped then.
  runtime::Duration lease = std::chrono::seconds(10);
  runtime::Duration keep_alive = std::chrono::milliseconds(2500);
  // The largest message this client reassembles from fragments or sends.
  std::size_t max_message = std::size_t{16} << 20;
};

// Every limit and keep-alive of the session reads `clock`, which must outlive the session's close
// (or, for a session dropped without closing, the session's background work).
runtime::Task<Result<std::unique_ptr<Session>, CoreError>> open(const config::Config& config, runtime::Clock& clock,
                                                                Options options = {});

}  // namespace vurn_core::transport::zenoh::client
