/*
 * Moves one connection object between holding a session and waiting for the next attempt. Opening
 * fills the inbox and the transport together or leaves both empty, so the transport alone tells
 * whether a session is held. The retry delay, the retry timer and the time the router was first
 * missed live in the same object, and each path that opens or drops a session here has to leave
 * them consistent. Messages go through the object's publisher, which must send its goodbye before
 * the session is dropped, because dropping discards what is queued.
 */
#include "core/daemon/connection.hpp"
#include "core/lifecycle/deploy.hpp"

#include <algorithm>
#include <utility>

#include "core/lifecycle/model_runtime.hpp"
#include "core/lifecycle/pipeline_status.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/foundation/version.hpp"

namespace vurn_core::daemon::connection {

namespace {

constexpr const char* kTarget = "vurn_core::daemon::connection";

// A short outage is logged as information and becomes a warning once the run of failures reaches
// kQuietFailures, so a brief loss of network stays quiet.
void note_connect_failure(BrennixConnection& conn, const CoreError& error) {
  if (conn.outage.elapsed(conn.clock->now()) < kQuietFailures) {
    LOG_INFO(kTarget, "zenoh connect failed; will retry", {"error", error});
  } else {
    LOG_WARN(kTarget, "zenoh connect failed; will retry", {"error", error});
  }
}

}  // namespace

// The retry timer starts at the present time, so its first tick is due at once and not a full
// period later.
BrennixConnection::BrennixConnection(runtime::Clock& c, transport::zenoh::SessionOpener o)
    : clock(&c),
      opener(std::move(o)),
      retry_timer(c, kRetryPeriod, runtime::MissedTick::Delay, c.now()),
      publisher(c) {}

boost::asio::awaitable<void> open_control_connection(BrennixConnection& conn,
                                                     const std::optional<state::session::Session>& session) {
  conn.inbox.reset();
  conn.transport.reset();
  if (!session) co_return;
  auto opened = co_await transport::zenoh::open_transport(session->transport, session->identity.device_id,
                                                          session->routes, conn.opener);
  if (!opened) {
    note_connect_failure(conn, opened.error());
    co_return;
  }
  auto inbox = co_await transport::zenoh::subscribe_inbox(*opened);
  if (!inbox) {
    LOG_WARN(kTarget, "command subscription failed", {"error", inbox.error()});
    // The transport is moved into an optional because closing takes one; it never reaches the
    // connection, so nobody can publish on a session that has no inbox.
    std::optional<transport::zenoh::ZenohTransport> dropped(std::move(*opened));
    co_await transport::zenoh::close_zenoh_session(dropped, *conn.clock, kLostSessionCloseLimit);
    co_return;
  }
  // Cleared only after the subscription too has succeeded, so a session that opens but can't
  // subscribe doesn't end the outage.
  conn.outage.clear();
  conn.inbox.emplace(std::move(*inbox));
  conn.transport.emplace(std::move(*opened));
}

void schedule_reconnect(BrennixConnection& conn, bool connected) {
  if (connected) {
    // Only the delay is reset; the running timer keeps its schedule.
    conn.retry_delay = kFirstRetryDelay;
    return;
  }
  conn.retry_timer = runtime::Interval(*conn.clock, kRetryPeriod, runtime::MissedTick::Delay,
                                       conn.clock->now() + conn.retry_delay);
  // Successive failures wait 2, 4, 8, 16 and then 30 seconds, since doubling 16 gives 32, which
  // the limit cuts to 30.
  conn.retry_delay = std::min<runtime::Duration>(conn.retry_delay * 2, kMaxRetryDelay);
}

boost::asio::awaitable<void> announce_online(BrennixConnection& conn, const state::desired::DesiredState& desired,
                                             const lifecycle::Models& models, const ReconcileSender& reconcile_tx) {
  if (conn.transport) {
    transport::messages::LifecycleMessage online{"online", std::string(agent_version())};
    conn.publisher.publish(conn.transport, Publication::Lifecycle{std::move(online)});
    for (const auto& entry : desired.pipelines) {
      auto status = lifecycle::build_model_status(desired, entry, conn.serving_ports);
      auto load = models.runtime.load_states.find(entry.pipeline_id());
      // The load state held for the pipeline is laid over the status built from the desired state;
      // without one the built status goes out unchanged.
      if (load != models.runtime.load_states.end()) status = lifecycle::model_runtime::apply_model_runtime(load->second, status);
      conn.publisher.publish(conn.transport, Publication::ModelStatus{entry.pipeline_id(), std::move(status)});
    }
  }
  ReconcileRequest request{ReconcileRequest::Reconcile{desired, ReconcileContext{"", std::nullopt, std::nullopt}, std::nullopt}};
  (void)send_reconcile_request(reconcile_tx, std::move(request));
  // Nothing above awaits, so this statement is what makes the function a coroutine.
  co_return;
}

boost::asio::awaitable<void> publish_offline(BrennixConnection& conn) {
  if (!conn.transport) co_return;
  transport::messages::LifecycleMessage offline{"offline", std::string(agent_version())};
  conn.publisher.publish(conn.transport, Publication::Lifecycle{std::move(offline)});
  bool flushed = co_await conn.publisher.flush(transport::zenoh::kOfflinePutLimit);
  (void)flushed;  // a failed or late goodbye changes nothing
}

boost::asio::awaitable<void> drop_session(BrennixConnection& conn, runtime::Duration limit) {
  conn.inbox.reset();
  // The publisher gives up the session before it is closed, so no queued message is sent on a
  // closing one.
  co_await conn.publisher.session_dropped();
  co_await transport::zenoh::close_zenoh_session(conn.transport, *conn.clock, limit);
}

boost::asio::awaitable<void> replace_control_connection(BrennixConnection& conn,
                                                        const std::optional<state::session::Session>& session,
                                                        const state::desired::DesiredState& desired,
                                                        const lifecycle::Models& models,
                                                        const ReconcileSender& reconcile_tx) {
  if (conn.transport) {
    co_await publish_offline(conn);
    co_await drop_session(conn, transport::zenoh::kCloseLimit);
  }
  co_await open_control_connection(conn, session);
  if (conn.transport) co_await announce_online(conn, desired, models, reconcile_tx);
  // A new session starts with no router loss on record, or the watchdog could count the old
  // session's time against it.
  conn.offline_since.reset();
  schedule_reconnect(conn, conn.has_session());
}

boost::asio::awaitable<bool> watch_control_connection(BrennixConnection& conn) {
  if (!conn.transport) co_return false;
  if (transport::zenoh::transport_is_connected(*conn.transport)) {
    conn.offline_since.reset();
    co_return false;
  }
  const auto now = conn.clock->now();
  // The first step that finds no router only starts the count. If that is at second 10, the first
  // step at second 40 or later drops the session, and a step that finds a router in between starts
  // it over.
  if (!conn.offline_since) conn.offline_since = now;
  if (now - *conn.offline_since < kRouterLossLimit) co_return false;
  LOG_WARN("vurn_core::daemon", "no connection to Brennix's router for 30 seconds; reconnecting");
  co_await drop_session(conn, kLostSessionCloseLimit);
  conn.offline_since.reset();
  // Reset before scheduling, so the next attempt comes 2 seconds after the drop whatever delay
  // earlier failures had reached.
  conn.retry_delay = kFirstRetryDelay;
  schedule_reconnect(conn, false);
  co_return true;
}

boost::asio::awaitable<bool> check_device_known(const BrennixConnection& conn, const Device& device, bool headless) {
  if (conn.has_session() || !device.session || !device.control_client) co_return false;
  auto client = device.control_client;  // kept alive across the call
  auto listing = co_await client->available_models();
  if (listing) co_return false;
  const auto& e = listing.error();
  // Other errors, such as a 500 or a failed request, say nothing about the device and count as
  // still known.
  if (e.is(ErrorKind::BrennixApi) && (e.status() == 401 || e.status() == 403 || e.status() == 404)) {
    warn_device_unknown(headless);
    co_return true;
  }
  co_return false;
}

void warn_device_unknown(bool headless) {
  if (headless) {
    LOG_WARN(kTarget,
             "Brennix no longer knows this device, so its cloud keys and routing are dropped; register it "
             "again with: tessaryn register --registration-key <key>");
  } else {
    LOG_WARN(kTarget,
             "Brennix no longer knows this device, so its cloud keys and routing are dropped; set it up "
             "again in the app");
  }
}

}  // namespace vurn_core::daemon::connection
