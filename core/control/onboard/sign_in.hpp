#pragma once

// The two network steps of the device-code sign-in (OAuth 2.0 device authorization grant): asking
// Brennix for a code, and waiting while the person approves it in a browser. Neither prints; the
// caller shows the address and the code between the two. The wait runs on the given clock, and a
// caller may abandon it at any await (racing it against a watcher): it holds nothing but its frame.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/control/api.hpp"
#include "core/foundation/error.hpp"
#include "core/json/value.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::control::onboard {

// The second code request, after a slow first one, waits this long.
inline constexpr std::chrono::seconds kSecondCodeRequestTimeout{60};
// Polling stops with "authorization timed out" once more than this has passed.
inline constexpr std::chrono::seconds kSignInWait{600};
inline constexpr std::uint64_t kDefaultPollIntervalSecs = 5;
inline constexpr std::uint64_t kSlowDownStepSecs = 5;

// Whether a failed code request counts as Brennix being slow: the call timed out or could not
// connect, or the reply was 502, 503 or 504.
bool is_slow_start(const CoreError& failure) noexcept;

// POST /auth/device/code with {"client_metadata": ...} under the client's 30 s; a slow answer
// (is_slow_start) is logged at INFO and the request sent once more under 60 s, whose outcome is
// final.
control::Call<control::DeviceCodeGrant> request_device_code(control::ControlApi& api, json::Value client_metadata);

// Polls POST /auth/device/token: sleeps the interval (the grant's, else 5 s) before every poll,
// adds 5 s per slow-down (a 429 or "slow_down"), keeps the interval on "authorization_pending",
// and gives up with the onboarding error "authorization timed out" once more than 600 s have
// passed since the call began (a clock that went back counts as no time). The access token, or
// the poll's own failure ("authorization denied", "device code expired", a transport failure or
// any other answer), none retried.
control::Call<std::string> poll_for_token(control::ControlApi& api, std::string device_code,
                                          std::optional<std::uint64_t> interval_secs, runtime::Clock& clock);

}  // namespace vurn_core::control::onboard
