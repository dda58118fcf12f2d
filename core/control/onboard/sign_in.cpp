/*
 * Runs the device-code sign-in in two steps the caller joins: request_device_code gets the grant,
 * then poll_for_token takes its device code and interval and loops until an access token, a
 * failure or the time limit ends it. The two share no state, and failures travel back as error
 * values in the result.
 */
#include "core/control/onboard/sign_in.hpp"

#include "core/control/client.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/time.hpp"

namespace vurn_core::control::onboard {

namespace {

constexpr const char* kTarget = "vurn_core::control";

}  // namespace

bool is_slow_start(const CoreError& failure) noexcept {
  // A reply with a status is judged by that status alone; the socket error codes below matter only
  // when no usable reply came.
  if (failure.is(ErrorKind::BrennixApi)) {
    const auto s = failure.status();
    return s == 502 || s == 503 || s == 504;
  }
  if (!failure.is(ErrorKind::Http)) return false;
  const std::error_code reason = failure.io_code();
  return reason == std::errc::timed_out || reason == std::errc::connection_refused ||
         reason == std::errc::host_unreachable;
}

control::Call<control::DeviceCodeGrant> request_device_code(control::ControlApi& api, json::Value client_metadata) {
  // The metadata is not moved here because the second request may still need it.
  auto first = co_await api.start_device_code(client_metadata, control::kCallTimeout);
  if (first || !is_slow_start(first.error())) co_return first;
  LOG_INFO(kTarget, "Brennix was slow to start the sign-in; asking once more", {"error", first.error()});
  co_return co_await api.start_device_code(std::move(client_metadata), kSecondCodeRequestTimeout);
}

control::Call<std::string> poll_for_token(control::ControlApi& api, std::string device_code,
                                          std::optional<std::uint64_t> interval_secs, runtime::Clock& clock) {
  std::uint64_t interval = interval_secs.value_or(kDefaultPollIntervalSecs);
  const runtime::Instant start = clock.now();
  for (;;) {
    const runtime::Instant now = clock.now();
    const runtime::Duration waited = now > start ? now - start : runtime::Duration::zero();
    // Checked before the sleep, so the last poll can fall after the limit: at 5 s with instant
    // replies, 600 is not more than 600, and one more poll goes out at 605.
    if (waited > kSignInWait) co_return fail(CoreError::onboarding("authorization timed out"));
    co_await runtime::sleep_for(clock, std::chrono::seconds(interval));
    auto poll = co_await api.poll_device_token(device_code);
    if (!poll) co_return fail(std::move(poll).error());
    switch (poll->outcome) {
      case control::TokenPoll::Outcome::Token:
        co_return std::move(poll->token.access_token);
      case control::TokenPoll::Outcome::SlowDown:
        // The longer interval stays for the rest of the wait: two slow-downs turn 5 s into 15 s.
        interval += kSlowDownStepSecs;
        break;
      case control::TokenPoll::Outcome::Wait:
        break;
    }
  }
}

}  // namespace vurn_core::control::onboard
