#pragma once

// The agent's Zenoh session to Brennix's routers: the configuration built from the device
// session's transport settings, opening, the inbox subscription, the connected check, the
// lifecycle puts and closing; and the nine keys of a device.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/state/session.hpp"
#include "core/transport/messages.hpp"
#include "core/transport/session.hpp"
#include "core/transport/zenoh/config.hpp"

namespace vurn_core::transport::zenoh {

using state::session::Routes;
using state::session::TransportConfig;

// ---- keys ------------------------------------------------------------------------------------
// Built fresh for every put from the transport's device id and routes. An id written into a key
// (device id, command id, model id) must be a single chunk: empty, or holding '/', '*', '$', '#'
// or '?', it fails as "zenoh: invalid key expression {key}".

// Whether an id may stand in a key: one whole chunk of plain text.
bool is_key_id(std::string_view id) noexcept;

Result<std::string, CoreError> inbox_key(std::string_view device_id, const Routes& routes);
Result<std::string, CoreError> lifecycle_key(std::string_view device_id, const Routes& routes);
Result<std::string, CoreError> command_result_key(std::string_view device_id, const Routes& routes,
                                                  std::string_view command_id);
Result<std::string, CoreError> model_status_key(std::string_view device_id, const Routes& routes,
                                                std::string_view model_id);
Result<std::string, CoreError> deploy_progress_key(std::string_view device_id, const Routes& routes,
                                                   std::string_view model_id);
Result<std::string, CoreError> logs_key(std::string_view device_id, const Routes& routes);
// `time`: the put's wall-clock time, written as nanoseconds since the epoch (0 before it).
Result<std::string, CoreError> metrics_key(std::string_view device_id, const Routes& routes,
                                           runtime::WallTime time);
Result<std::string, CoreError> model_results_key(std::string_view device_id, const Routes& routes,
                                                 std::string_view model_id);
Result<std::string, CoreError> analytics_key(std::string_view device_id, const Routes& routes);

// Nanoseconds since the Unix epoch as decimal text; "0" before the epoch.
std::string epoch_nanos_text(runtime::WallTime time);

// ---- the session -----------------------------------------------------------------------------

// The client configuration for `transport`: client mode, its endpoints in order, no multicast
// scouting, and the user-password credentials when both are set. Fails (Zenoh kind) on an empty
// endpoint list or on only one of user name and password.
Result<config::Config, CoreError> build_zenoh_config(const TransportConfig& transport);

// Opens a session from a configuration: the project's Zenoh client, or a test's stand-in.
using SessionOpener =
    std::function<runtime::Task<Result<std::unique_ptr<Session>, CoreError>>(const config::Config&)>;

// The project's Zenoh client (transport/zenoh/client) on `clock`, which must outlive its sessions.
SessionOpener client_opener(runtime::Clock& clock);

// The open transport. The agent's main loop holds it; the messages queued for their put hold its
// session too, so that one put in flight outlives the loop's drop of the session.
struct ZenohTransport {
  std::string device_id;
  Routes routes;
  std::shared_ptr<Session> session;
};

// Builds the configuration and opens a session with it; logs "zenoh session open".
runtime::Task<Result<ZenohTransport, CoreError>> open_transport(const TransportConfig& transport,
                                                               std::string device_id, Routes routes,
                                                               const SessionOpener& opener);

// A subscriber on the transport's inbox key.
runtime::Task<Result<SampleReceiver, CoreError>> subscribe_inbox(ZenohTransport& transport);

// True while the session knows at least one router.
bool transport_is_connected(const ZenohTransport& transport);

// Puts `body` on `key` through the transport's session (a Zenoh error on failure).
runtime::Task<Result<void, CoreError>> put_body(const ZenohTransport& transport, std::string key,
                                                std::string body);

// One put of the message on the lifecycle key; success at once without a transport.
runtime::Task<Result<void, CoreError>> publish_lifecycle(const std::optional<ZenohTransport>& transport,
                                                         const messages::LifecycleMessage& message);

inline constexpr auto kOfflinePutLimit = std::chrono::seconds(3);
inline constexpr auto kCloseLimit = std::chrono::seconds(10);

// Closes the session within `limit` (at most 10 s) and drops the transport; a failed or late
// close is dropped silently (the socket goes with the transport).
runtime::Task<void> close_zenoh_session(std::optional<ZenohTransport>& transport, runtime::Clock& clock,
                                        runtime::Duration limit = kCloseLimit);

}  // namespace vurn_core::transport::zenoh
