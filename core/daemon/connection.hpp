#pragma once

// The agent's connection to Brennix's routers: one Zenoh session opened from the device session,
// its inbox subscription, the online announcement, the reconnect schedule (2 s after a failed
// attempt, doubling up to 30 s; a 30 s timer otherwise), the watchdog that drops a session
// without a router for 30 s, and the check whether Brennix still knows the device.

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/daemon/channels.hpp"
#include "core/daemon/publisher.hpp"
#include "core/daemon/state.hpp"
#include "core/facts/facts.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/time.hpp"
#include "core/telemetry/health.hpp"
#include "core/transport/publish.hpp"
#include "core/transport/session.hpp"
#include "core/transport/zenoh.hpp"

namespace vurn_core::daemon::connection {

inline constexpr std::chrono::seconds kRetryPeriod{30};
inline constexpr std::chrono::seconds kFirstRetryDelay{2};
inline constexpr std::chrono::seconds kMaxRetryDelay{30};
inline constexpr std::chrono::seconds kRouterLossLimit{30};
inline constexpr std::chrono::seconds kLostSessionCloseLimit{3};
inline constexpr std::chrono::seconds kQuietFailures{30};

struct BrennixConnection {
  BrennixConnection(runtime::Clock& clock, transport::zenoh::SessionOpener opener);

  runtime::Clock* clock;
  transport::zenoh::SessionOpener opener;
  // The inbox subscription, and the open session with the device id and routes every publication
  // is keyed from (the publishing handle).
  std::optional<transport::SampleReceiver> inbox;
  transport::MaybeTransport transport;
  runtime::Interval retry_timer;
  runtime::Duration retry_delay = kFirstRetryDelay;
  std::optional<runtime::Instant> offline_since;
  // How long the current run of failed attempts has lasted.
  telemetry::health::ConnectOutage outage;
  // Every message for Brennix leaves through it, in order, on a task of its own.
  Publisher publisher;
  // The ports the model statuses name for served pipelines.
  state::desired::ServingPorts serving_ports{facts::kDefaultServePort, facts::kDefaultSttBackendPort};

  bool has_session() const noexcept { return transport.has_value(); }
};

// Opens a session for `session` (nothing without one) and subscribes to its inbox; every failure
// is logged and leaves the connection without a session.
boost::asio::awaitable<void> open_control_connection(BrennixConnection& conn,
                                                     const std::optional<state::session::Session>& session);

// Connected: the delay goes back to 2 s. Not connected: the next attempt comes after the delay,
// which then doubles up to 30 s.
void schedule_reconnect(BrennixConnection& conn, bool connected);

// With a session: "online" and one model status per desired pipeline. In every case a reconcile
// request with a copy of the desired state.
boost::asio::awaitable<void> announce_online(BrennixConnection& conn, const state::desired::DesiredState& desired,
                                             const lifecycle::Models& models, const ReconcileSender& reconcile_tx);

// The "offline" message on the session held, after what is queued for it: 3 s at most for both.
boost::asio::awaitable<void> publish_offline(BrennixConnection& conn);

// Gives up the session held (offline message within 3 s, close within its bound), opens a new one
// for the device's `session`, announces it, and schedules the next attempt.
boost::asio::awaitable<void> replace_control_connection(BrennixConnection& conn,
                                                        const std::optional<state::session::Session>& session,
                                                        const state::desired::DesiredState& desired,
                                                        const lifecycle::Models& models,
                                                        const ReconcileSender& reconcile_tx);

// Takes the session out and closes it within `limit`; drops the inbox and what is still queued for
// the session.
boost::asio::awaitable<void> drop_session(BrennixConnection& conn, runtime::Duration limit);

// One watchdog step: true when it dropped a session that had no router for 30 s (the caller then
// requeues analytics, runs the device check and publishes the status).
boost::asio::awaitable<bool> watch_control_connection(BrennixConnection& conn);

// True when Brennix answers 401, 403 or 404 to the device's model listing while no session is
// held (logged with what the user must do); false otherwise, without a request when a session
// is held or the device is not onboarded.
boost::asio::awaitable<bool> check_device_known(const BrennixConnection& conn, const Device& device, bool headless);

void warn_device_unknown(bool headless);

}  // namespace vurn_core::daemon::connection
