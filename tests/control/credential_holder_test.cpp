/*
 * Follows a device's membership credential and its organization's verification keys from fetch to
 * use. A round fetches what is due into a holder state, and publication() turns that state into
 * the immutable set that others read. A task repeats the two whenever a watch changes or its timer
 * ends, and a separate bridge passes each published set on to the serving proxy. The tests take
 * these stages in the same order, with a scripted API and a manual clock; only the bridge test
 * polls in real time.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/es256_signer.hpp"
#include "tests/support/watch_peek.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_control_api.hpp"
#include "core/control/credential_holder.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/context.hpp"
#include "core/serve/credentials.hpp"

namespace {

using namespace vurn_core;
using namespace vurn_core::control::credential_holder;
using control::Answer;
using control::MembershipCredential;
using control::VerificationKeys;
using vurn_test::FakeControlApi;

constexpr std::int64_t kNow = 1'900'000'000;  // 2030-03-17T17:46:40Z

// The default expiry lies 6 h 13 min 20 s after kNow. The watch test moves the clock by four hours
// in all, so this credential does not run out there.
Answer<MembershipCredential> credential(std::string expires = "2030-03-18T00:00:00Z") {
  return {200, MembershipCredential{"my-token", std::nullopt, "k1", std::move(expires)}, {}};
}

template <class T>
Answer<T> status(int s, std::string body = {}) {
  // An answer with a status but no value, which a round treats differently from a call that fails
  // with an error.
  return {s, std::nullopt, std::move(body)};
}

class Holder : public ::testing::Test {
 protected:
  Holder() : api(std::make_shared<FakeControlApi>(control::Identity{"dev", "dk", "https://api.test", {}, {}})) {}
  Answer<VerificationKeys> keys() {
    return {200, VerificationKeys{std::nullopt, "org-1", "brennix", "peers", {{"k1", "ES256", signer.public_pem()}}}, {}};
  }
  // Both queues are replaced under one lock, so a running task cannot pick up a new credential
  // reply together with an old key reply.
  void script(std::deque<Result<Answer<MembershipCredential>, CoreError>> c,
              std::deque<Result<Answer<VerificationKeys>, CoreError>> k) {
    auto lk = api->lock();
    api->scripts().credential = std::move(c);
    api->scripts().verification_keys = std::move(k);
  }
  // The result says whether the holder should pause, which means no timer until a watch changes.
  bool round(HolderState& st) { return runtime::block_on(rt, refresh_membership_credential(*api, st, clock)); }

  runtime::Runtime rt;
  runtime::ManualClock clock{runtime::Instant{}, runtime::WallTime{std::chrono::seconds(kNow)}};
  vurn_test::Es256Signer signer;
  std::shared_ptr<FakeControlApi> api;
};

TEST(Rfc3339, Dates) {
  using std::chrono::seconds;
  // An offset is converted, so 19:46:40+02:00 is the same moment as 17:46:40Z, and lower-case
  // letters and fractions are allowed. A blank instead of the T, a missing zone, trailing text and
  // 29 February in 2030, which is no leap year, are refused.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1970-01-01T00:00:00Z", 0},         {"2030-03-17T17:46:40Z", kNow},
      {"2030-03-17T19:46:40+02:00", kNow}, {"2030-03-17t17:46:40.999z", kNow},
      {"2030-03-17 17:46:40Z", {}},        {"2030-02-29T00:00:00Z", {}},
      {"2030-03-17T17:46:40", {}},         {"2030-03-17T17:46:40Zx", {}},
      {"tomorrow", {}},
  };
  for (const auto& [text, want] : cases) {
    auto t = parse_rfc3339(text);
    // Stops here on a mismatch, because the next line reads the parsed time.
    ASSERT_EQ(t.has_value(), want.has_value()) << text;
    // Rounding down brings the .999 case back to the whole second.
    if (want) EXPECT_EQ(std::chrono::floor<seconds>(t->time_since_epoch()).count(), *want) << text;
  }
}

TEST_F(Holder, RoundOutcomes) {
  struct Case {
    std::string name;
    Result<Answer<MembershipCredential>, CoreError> cred;
    Result<Answer<VerificationKeys>, CoreError> keys;
    bool pause, credential_held, keys_held;
    // Zero means that the next due time is not checked.
    std::chrono::seconds due;
    std::vector<std::string> warns;
  };
  const auto bad = fail(CoreError::brennix_api(401, "no"));
  // A 503 keeps what is held without a warning, while other failures keep it and warn. A 403 on
  // the credential is told apart by its body: if the detail mentions the organization, in whatever
  // letter case, both are dropped and the holder pauses; otherwise only the credential goes and is
  // asked for again after its own delay. A 403 on the keys drops the credential too, even though
  // it was fetched in the same round.
  const std::vector<Case> cases = {
      {"both fetched", credential(), keys(), false, true, true, kRefreshPeriod, {}},
      {"503 keeps both silently", status<MembershipCredential>(503), status<VerificationKeys>(503), false, true, true,
       kRefreshPeriod, {}},
      {"failures keep both with warnings", bad, fail(CoreError::brennix_api(500, "x")), false, true, true,
       kRefreshPeriod,
       {"membership credential fetch failed; keeping current token", "verification key fetch failed; keeping current keys"}},
      {"403 naming the organization", status<MembershipCredential>(403, R"({"detail":"Not in this ORGANIZATION"})"),
       keys(), true, false, false, std::chrono::seconds(0), {}},
      {"403 otherwise", status<MembershipCredential>(403, R"({"detail":{"x":1}})"), keys(), false, false, true,
       kRefusedCredentialRetry, {}},
      {"unparseable expiry", credential("soon"), keys(), false, false, true, kRefreshPeriod,
       {"membership credential has an unparseable expiry; not presenting it"}},
      {"keys refused", credential(), status<VerificationKeys>(403), true, false, false, kRefreshPeriod,
       {"organization verification keys refused (device revoked or de-listed); dropping keys and pausing peer verification"}},
  };
  for (const auto& c : cases) {
    HolderState st;
    // Each case starts with both items held and the credential still valid for 10 s, so keeping
    // and dropping can be told apart.
    st.held_credential.emplace("old", runtime::WallTime{std::chrono::seconds(kNow + 10)});
    st.held_keys = keys().value;
    // Due at this very moment, which is enough for the round to fetch the credential.
    st.credential_due = clock.now();
    script({c.cred}, {c.keys});
    log::Capture cap;
    EXPECT_EQ(round(st), c.pause) << c.name;
    EXPECT_EQ(st.held_credential.has_value(), c.credential_held) << c.name;
    EXPECT_EQ(st.held_keys.has_value(), c.keys_held) << c.name;
    if (c.due.count()) EXPECT_EQ(st.credential_due, clock.now() + c.due) << c.name;
    std::vector<std::string> warns;
    for (const auto& r : cap.at(log::Level::Warn)) {
      warns.push_back(r.message);
      EXPECT_EQ(r.target, "vurn_core::daemon::credential_holder");
    }
    EXPECT_EQ(warns, c.warns) << c.name;
  }
  // Not due yet: only the keys are fetched.
  HolderState st;
  // One second ahead is enough to skip the credential, while the keys are fetched in every round.
  st.credential_due = clock.now() + std::chrono::seconds(1);
  script({credential()}, {keys()});
  api->clear_calls();
  EXPECT_FALSE(round(st));
  EXPECT_EQ(api->calls(), (std::vector<std::string>{"verification_keys"}));
}

TEST_F(Holder, PublishesOnlyAnUnexpiredCredential) {
  HolderState st;
  EXPECT_FALSE(publication(st, clock)->owner);
  st.held_credential.emplace("c", runtime::WallTime{std::chrono::seconds(kNow + 1)});
  st.held_keys = keys().value;
  auto p = publication(st, clock);
  EXPECT_EQ(p->credential, "c");
  EXPECT_EQ(p->owner, "org-1");
  EXPECT_EQ(p->keys.size(), 1u);
  // The clock now stands exactly at the expiry, and that already counts as expired. The state
  // still holds the credential; only the publication leaves it out.
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(publication(st, clock)->credential) << "held but expired";
}

TEST_F(Holder, RunsOnTheWatches) {
  auto [client_tx, client_rx] = runtime::watch<ControlClientPtr>(api);
  auto [flag_tx, flag_rx] = runtime::watch<bool>(false);
  auto [cred_tx, cred_rx] = runtime::watch<PeerCredentialsPtr>(std::make_shared<const control::credential::PeerCredentials>());
  script({credential()}, {keys()});
  auto task = runtime::spawn(rt, run_credential_holder(client_rx, flag_rx, std::move(cred_tx), clock));
  // Waits for a publication not seen yet and marks it as seen, so the following call waits for a
  // later one.
  auto next = [&] {
    EXPECT_TRUE(runtime::block_on(rt, cred_rx.changed()));
    return cred_rx.borrow_and_update();
  };

  // The watch began with an empty set as well, so it is the change that shows the task has
  // published.
  auto p = next();
  EXPECT_FALSE(p->owner) << "flag off: the empty state";
  EXPECT_TRUE(api->calls().empty());

  flag_tx.send(true);
  p = next();
  EXPECT_EQ(p->credential, "my-token");
  EXPECT_EQ(p->owner, "org-1");
  EXPECT_EQ(api->calls(), (std::vector<std::string>{"membership_credential", "verification_keys"}));

  // Hourly: the credential is due again after 3600 s.
  api->clear_calls();
  // The task has to be asleep before time moves; a sleep begun after the advance would count from
  // the new time and not end.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kRefreshPeriod);
  p = next();
  EXPECT_EQ(api->calls(), (std::vector<std::string>{"membership_credential", "verification_keys"}));

  // A flag change within the hour fetches only the keys.
  api->clear_calls();
  // The value stays true: a send counts as a change even when nothing differs.
  flag_tx.send(true);
  p = next();
  EXPECT_EQ(api->calls(), (std::vector<std::string>{"verification_keys"}));

  // Keys refused: the empty state, and no timer until a watch changes.
  script({credential()}, {status<VerificationKeys>(403)});
  flag_tx.send(true);
  p = next();
  EXPECT_FALSE(p->owner);
  EXPECT_FALSE(p->credential);
  // Cleared before the long wait, so the exact call list checked after the new client also shows
  // that the pause fetched nothing.
  api->clear_calls();
  clock.advance(kRefreshPeriod * 3);
  EXPECT_FALSE(runtime::block_on(
      rt, [&]() -> boost::asio::awaitable<bool> { co_return vurn_test::has_unseen(cred_rx); }()));

  // A new client drops everything and fetches both at once.
  script({credential()}, {keys()});
  // It is the same object as before, but sending it counts as a new client, which ends the pause
  // and makes the credential due even within the hour.
  client_tx.send(api);
  p = next();
  EXPECT_EQ(p->owner, "org-1");
  EXPECT_EQ(api->calls(), (std::vector<std::string>{"membership_credential", "verification_keys"}));

  // No identity: nothing fetched, the empty state.
  api->clear_calls();
  client_tx.send(std::make_shared<FakeControlApi>());
  p = next();
  EXPECT_FALSE(p->owner);
  EXPECT_TRUE(api->calls().empty());

  // The holder ends once the sender of the flag is gone.
  flag_tx = {};
  EXPECT_TRUE(runtime::block_on(rt, task.join()));
}

TEST_F(Holder, TheServingProxySeesEveryPublication) {
  HolderState st;
  st.held_credential.emplace("my-token", runtime::WallTime{std::chrono::seconds(kNow + 60)});
  st.held_keys = keys().value;
  auto first = publication(st, clock);
  // The first set is only the watch's starting value and is not sent, so the bridge must hand it
  // over without waiting for a change.
  auto [cred_tx, cred_rx] = runtime::watch<PeerCredentialsPtr>(first);
  auto ctx = std::make_shared<serve::ServeContext>(clock, serve::ServeSettings{});
  auto task = runtime::spawn(rt, hand_credentials_to_proxy(std::move(cred_rx), ctx));
  // Real-time polling: the bridge runs on the runtime's own threads.
  auto until = [](auto holds) { return vurn_test::eventually(holds, std::chrono::seconds(5)); };
  // Compares pointers, so the proxy must hold the very object that was published and not an equal
  // copy.
  auto seen = [&](const PeerCredentialsPtr& want) {
    return until([&] { return ctx->admission.credentials.load() == want; });
  };
  EXPECT_TRUE(seen(first)) << "the value held when the proxy starts";
  EXPECT_EQ(ctx->admission.credentials.load()->credential, "my-token");

  // Withdrawn (the holder's empty state), then none at all: the proxy refuses every other device.
  auto withdrawn = publication(HolderState{}, clock);
  cred_tx.send(withdrawn);
  EXPECT_TRUE(seen(withdrawn));
  // The bridge turns a null into an empty set, because readers dereference what they load.
  cred_tx.send(nullptr);
  // Stops the test if the set is not replaced, as the checks below would then look at the
  // withdrawn one.
  ASSERT_TRUE(until([&] { return ctx->admission.credentials.load() != withdrawn; }));
  EXPECT_FALSE(ctx->admission.credentials.load()->owner);
  EXPECT_FALSE(ctx->admission.credentials.load()->credential);

  cred_tx.send(first);
  EXPECT_TRUE(seen(first)) << "a renewed credential replaces the empty set";
  cred_tx = {};
  EXPECT_TRUE(until([&] { return task.is_finished(); })) << "ends with the holder";
}

}  // namespace
