#pragma once

// The credential holder: keeps this device's membership credential and its organisation's
// verification keys fresh from Brennix while peer traffic is on and the device is registered,
// and publishes both as one PeerCredentials value (the serving proxy reads it on every request).
//
// A round fetches the credential when it is due (at start, after a client change or the flag seen
// off, then hourly; a day after a refusal that does not name the organisation) and then the keys.
// 503 keeps what is held silently; other failures keep it with a WARN; a 403 withdraws: of the
// keys, or of the credential naming the organisation, drops both and pauses the holder until a
// watch changes. Rounds repeat 3600 s after each publication unless paused.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/control/api.hpp"
#include "core/control/credential/verify.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/watch.hpp"

namespace vurn_core::control::credential_holder {

inline constexpr std::chrono::seconds kRefreshPeriod{3600};
inline constexpr std::chrono::seconds kRefusedCredentialRetry{86400};

using ControlClientPtr = std::shared_ptr<control::ControlApi>;
using PeerCredentialsPtr = std::shared_ptr<const credential::PeerCredentials>;

struct HolderState {
  std::optional<std::pair<std::string, runtime::WallTime>> held_credential;
  std::optional<control::VerificationKeys> held_keys;
  runtime::Instant credential_due{};
};

// One refresh round against `api`; true when the holder must pause.
boost::asio::awaitable<bool> refresh_membership_credential(control::ControlApi& api, HolderState& state,
                                                           runtime::Clock& clock);

// What the holder publishes for `state`: the key set installed (or the empty state) with the
// credential when its expiry is still ahead.
PeerCredentialsPtr publication(const HolderState& state, const runtime::Clock& clock);

// Runs until one of the two input watches loses its sender.
boost::asio::awaitable<void> run_credential_holder(runtime::WatchReceiver<ControlClientPtr> control_client_watch,
                                                   runtime::WatchReceiver<bool> peer_traffic_flag,
                                                   runtime::WatchSender<PeerCredentialsPtr> credentials_sender,
                                                   runtime::Clock& clock);

// An RFC 3339 date-time ("2026-12-15T04:05:11Z", "...T04:05:11.5+02:00").
std::optional<runtime::WallTime> parse_rfc3339(std::string_view text);

}  // namespace vurn_core::control::credential_holder
