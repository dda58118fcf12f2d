/*
 * Keeps one HolderState fresh through ControlApi and sends immutable snapshots of it to readers.
 * run_credential_holder reads both watches, runs refresh_membership_credential as a child task,
 * sends what publication builds, then waits for a watch or the timer. A pass with the flag off or
 * without a registered client clears the state and still publishes, so readers lose the old keys.
 * The child task changes the same HolderState by reference, so the loop joins it before using the
 * state again.
 */
#include "core/control/credential_holder.hpp"

#include "core/foundation/log.hpp"
#include "core/runtime/rfc3339.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/select.hpp"
#include "core/runtime/time.hpp"

namespace vurn_core::control::credential_holder {

namespace {

constexpr const char* kTarget = "vurn_core::daemon::credential_holder";

}  // namespace

std::optional<runtime::WallTime> parse_rfc3339(std::string_view s) { return runtime::parse_rfc3339(s); }

boost::asio::awaitable<bool> refresh_membership_credential(control::ControlApi& api, HolderState& st,
                                                           runtime::Clock& clock) {
  const runtime::Instant start = clock.now();
  // Due times count from the start of the round. A round that starts at 0 s and publishes at 2 s
  // makes the credential due at 3600 s, and the loop's timer fires at 3602 s, so the next round
  // does fetch it.
  if (start >= st.credential_due) {
    auto due = start + kRefreshPeriod;
    auto answer = co_await api.membership_credential();
    if (!answer) {
      LOG_WARN(kTarget, "membership credential fetch failed; keeping current token", {"error", answer.error()});
    } else if (answer->status == 200) {
      if (auto expiry = parse_rfc3339(answer->value->expires_at)) {
        st.held_credential.emplace(std::move(answer->value->credential), *expiry);
      } else {
        LOG_WARN(kTarget, "membership credential has an unparseable expiry; not presenting it",
                 {"error", "not an RFC 3339 date-time: " + answer->value->expires_at});
        st.held_credential.reset();
      }
    } else if (answer->status == 403) {
      // This return comes before credential_due is moved, so the next round asks for the
      // credential again at once. The keys are not fetched in this round.
      if (control::refusal_names_organization(answer->body)) {
        st.held_credential.reset();
        st.held_keys.reset();
        co_return true;
      }
      // Only the credential waits the 86400 s; the keys are still fetched below and in the rounds
      // between.
      st.held_credential.reset();
      due = start + kRefusedCredentialRetry;
    }  // 503: keep it, silently
    st.credential_due = due;
  }
  auto keys = co_await api.verification_keys();
  if (!keys) {
    LOG_WARN(kTarget, "verification key fetch failed; keeping current keys", {"error", keys.error()});
  } else if (keys->status == 200) {
    st.held_keys = std::move(keys->value);
  } else if (keys->status == 403) {
    LOG_WARN(kTarget,
             "organization verification keys refused (device revoked or de-listed); dropping keys and pausing "
             "peer verification");
    st.held_keys.reset();
    st.held_credential.reset();
    co_return true;
  }
  co_return false;
}

PeerCredentialsPtr publication(const HolderState& st, const runtime::Clock& clock) {
  credential::PeerCredentials out;
  if (st.held_keys) {
    out = credential::install_verification_keys(st.held_keys->owner, st.held_keys->issuer, st.held_keys->audience,
                                                st.held_keys->keys);
  }
  // An expiry equal to the current wall time already counts as past. Without held keys the
  // snapshot has no owner, yet may still carry the credential.
  if (st.held_credential && clock.wall_now() < st.held_credential->second) out.credential = st.held_credential->first;
  return std::make_shared<const credential::PeerCredentials>(std::move(out));
}

boost::asio::awaitable<void> run_credential_holder(runtime::WatchReceiver<ControlClientPtr> clients,
                                                   runtime::WatchReceiver<bool> flag,
                                                   runtime::WatchSender<PeerCredentialsPtr> sender,
                                                   runtime::Clock& clock) {
  auto st = std::make_shared<HolderState>();
  st->credential_due = clock.now();
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    ControlClientPtr api = clients.borrow();
    const bool on = flag.borrow_and_update();
    bool timer_on = false;
    if (!on) {
      st->held_credential.reset();
      st->held_keys.reset();
      st->credential_due = clock.now();
    } else if (!api || !api->registered()) {
      st->held_credential.reset();
      st->held_keys.reset();
    } else {
      // The round runs as its own task so that a change of the flag can abandon it.
      auto round = runtime::spawn(executor, refresh_membership_credential(*api, *st, clock));
      runtime::FinishedArm finished(round);
      runtime::ChangedArm flag_changed(flag);
      const std::size_t first = co_await runtime::select(finished, flag_changed);
      if (first == 1) {
        // The task borrows *api and *st, so it must have ended before the next pass clears the
        // state or lets go of the client. Nothing is published for an abandoned round.
        round.abort();
        (void)co_await round.join();
        if (!flag_changed.changed) co_return;
        continue;
      }
      auto paused = co_await round.join();
      // The timer runs only after a round that finished and returned false; a paused holder wakes
      // through a watch alone.
      timer_on = paused && !*paused;
    }
    (void)sender.send(publication(*st, clock));

    runtime::ChangedArm client_changed(clients);
    runtime::ChangedArm flag_changed(flag);
    runtime::SleepArm timer(clock, clock.now() + kRefreshPeriod);
    if (!timer_on) timer.disable();
    const std::size_t woke = co_await runtime::select(client_changed, flag_changed, timer);
    if (woke == 0) {
      if (!client_changed.changed) co_return;
      // What was held came through the previous client, so it is dropped and the credential is due
      // immediately.
      st->held_credential.reset();
      st->held_keys.reset();
      st->credential_due = clock.now();
    } else if (woke == 1 && !flag_changed.changed) {
      co_return;
    }
  }
}

}  // namespace vurn_core::control::credential_holder
