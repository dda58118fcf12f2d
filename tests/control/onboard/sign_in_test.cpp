// The device-code sign-in's two network steps over the API stand-in: the one extra code request
// after a slow first one, and the poll's timing on a manual clock (the interval, its slow-downs
// and the 600 s limit).

#include <gtest/gtest.h>

#include "core/control/client.hpp"
#include "core/control/onboard/sign_in.hpp"
#include "core/http/client.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_control_api.hpp"
#include "tests/support/port_hold.hpp"

namespace {

using namespace vurn_core;
using vurn_test::FakeControlApi;
using Outcome = control::TokenPoll::Outcome;

CoreError http_failure(std::errc reason) {
  return CoreError::http(HttpFailure{"error sending request for url (http://127.0.0.1:9/auth/device/code)", {}, std::make_error_code(reason)});
}

control::TokenPoll poll(Outcome o, std::string token = {}) { return control::TokenPoll{o, control::Token{std::move(token)}}; }

TEST(DeviceCodeRequest, OneMoreAttemptOnlyWhenBrennixWasSlow) {
  const control::DeviceCodeGrant grant{"dc", "ABCD-EFGH", "https://b.test/device", std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    std::vector<Result<control::DeviceCodeGrant, CoreError>> replies;
    std::size_t calls;
    std::string error;  // empty: the grant
  };
  const std::vector<Case> cases = {
      {"granted at once", {grant}, 1, ""},
      {"timed out, then granted", {fail(http_failure(std::errc::timed_out)), grant}, 2, ""},
      {"refused connection, then granted", {fail(http_failure(std::errc::connection_refused)), grant}, 2, ""},
      {"unreachable host, then granted", {fail(http_failure(std::errc::host_unreachable)), grant}, 2, ""},
      {"502, then granted", {fail(CoreError::brennix_api(502, "bad gateway")), grant}, 2, ""},
      {"timed out, then 503: the second answer is final",
       {fail(http_failure(std::errc::timed_out)), fail(CoreError::brennix_api(503, "busy")), grant}, 2,
       "control api: 503 busy"},
      {"504 twice", {fail(CoreError::brennix_api(504, "slow")), fail(CoreError::brennix_api(504, "slower")), grant}, 2,
       "control api: 504 slower"},
      {"500 is not retried", {fail(CoreError::brennix_api(500, "boom")), grant}, 1, "control api: 500 boom"},
      {"another transport failure is not retried",
       {fail(CoreError::http(HttpFailure{"error sending request", {"tls handshake failed"}, {}})), grant}, 1,
       "http: error sending request: tls handshake failed"},
  };
  for (const auto& c : cases) {
    runtime::Runtime rt;
    FakeControlApi api;
    api.scripts().device_code.assign(c.replies.begin(), c.replies.end());
    auto r = runtime::block_on(rt, control::onboard::request_device_code(api, json::Value("meta")));
    const auto calls = api.calls();
    ASSERT_EQ(calls.size(), c.calls) << c.name;
    EXPECT_EQ(calls[0], "start_device_code 30s \"meta\"") << c.name;
    if (c.calls == 2) EXPECT_EQ(calls[1], "start_device_code 60s \"meta\"") << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, grant) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
}

// The HTTP client's own failures keep the reason the retry looks at.
TEST(DeviceCodeRequest, TheTransportFailuresThatCountAsSlow) {
  using K = http::ErrorKind;
  for (const auto& [kind, slow] : std::vector<std::pair<K, bool>>{{K::timed_out, true},
                                                                  {K::connection_refused, true},
                                                                  {K::host_unreachable, true},
                                                                  {K::name_not_resolved, false},
                                                                  {K::tls, false},
                                                                  {K::other, false}}) {
    http::ClientError e{kind, "error sending request for url (http://127.0.0.1/)", {}, 0};
    EXPECT_EQ(control::onboard::is_slow_start(e.to_core()), slow) << http::to_string(kind);
  }
  // Through the real client: nothing listens, so the connection is refused, and asked twice.
  runtime::Runtime rt;
  const vurn_test::ClosedPort closed;
  control::ControlClient client(rt.executor(), std::nullopt, "http://127.0.0.1:" + std::to_string(closed.port()),
                                runtime::Clock::system());
  auto r = runtime::block_on(rt, control::onboard::request_device_code(client, json::Value::object()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(control::onboard::is_slow_start(r.error())) << r.error().text();
}

struct Polled {
  Result<std::string, CoreError> result;
  std::vector<long> at;  // the seconds since the start at which each poll was sent
};

// Runs poll_for_token to its end, moving the manual clock one second at a time.
Polled drive(std::vector<Result<control::TokenPoll, CoreError>> replies, std::optional<std::uint64_t> interval) {
  runtime::Runtime rt{runtime::RuntimeOptions{1, 0}};
  runtime::ManualClock clock;
  FakeControlApi api;
  api.scripts().token.assign(replies.begin(), replies.end());
  auto task = runtime::spawn(rt, control::onboard::poll_for_token(api, "dc", interval, clock));
  Polled p{fail(CoreError::other("unfinished")), {}};
  long seconds = 0;
  std::size_t seen = 0;
  while (!task.is_finished() && seconds < 2000) {
    if (!clock.wait_for_timer_within(std::chrono::hours(1), std::chrono::milliseconds(50))) continue;
    clock.advance(std::chrono::seconds(1));
    ++seconds;
    // Let the woken task send its poll and go back to sleep (or end) before the next second.
    for (int i = 0; i < 400 && !task.is_finished() && clock.sleepers() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto n = api.calls().size(); seen < n; ++seen) p.at.push_back(seconds);
  }
  auto joined = runtime::block_on(rt, task.join());
  p.result = std::move(*joined);
  for (auto n = api.calls().size(); seen < n; ++seen) p.at.push_back(seconds);
  return p;
}

TEST(TokenPoll, WaitsTheIntervalBeforeEveryPoll) {
  auto p = drive({poll(Outcome::Wait), poll(Outcome::Wait), poll(Outcome::Token, "at")}, std::nullopt);
  ASSERT_TRUE(p.result) << p.result.error().text();
  EXPECT_EQ(*p.result, "at");
  EXPECT_EQ(p.at, (std::vector<long>{5, 10, 15})) << "no interval in the grant: 5 s, also before the first poll";
  auto q = drive({poll(Outcome::Wait), poll(Outcome::Token, "at")}, 2);
  EXPECT_EQ(q.at, (std::vector<long>{2, 4}));
}

TEST(TokenPoll, EachSlowDownAddsFiveSecondsForTheRestOfTheWait) {
  // Two slow_down answers and a 429 (both arrive as SlowDown): the interval ends 15 s longer.
  auto p = drive({poll(Outcome::SlowDown), poll(Outcome::Wait), poll(Outcome::SlowDown), poll(Outcome::SlowDown),
                  poll(Outcome::Token, "at")},
                 1);
  ASSERT_TRUE(p.result) << p.result.error().text();
  EXPECT_EQ(p.at, (std::vector<long>{1, 7, 13, 24, 40}));
}

TEST(TokenPoll, GivesUpOncePastSixHundredSeconds) {
  // Polls at 100 .. 600 s; at exactly 600 s it goes on, the round after 700 s fails unsent.
  auto p = drive({poll(Outcome::Wait)}, 100);
  ASSERT_FALSE(p.result);
  EXPECT_EQ(p.result.error().text(), "onboarding: authorization timed out");
  EXPECT_EQ(p.at, (std::vector<long>{100, 200, 300, 400, 500, 600, 700}));
}

TEST(TokenPoll, AnEndingAnswerIsNotRetried) {
  for (const auto& e : {CoreError::onboarding("authorization denied"), CoreError::onboarding("device code expired"),
                        http_failure(std::errc::timed_out), CoreError::brennix_api(400, "{\"detail\":\"odd\"}")}) {
    auto p = drive({poll(Outcome::Wait), fail(e), poll(Outcome::Token, "at")}, 1);
    ASSERT_FALSE(p.result);
    EXPECT_EQ(p.result.error(), e);
    EXPECT_EQ(p.at.size(), 2u) << e.text();
  }
}

}  // namespace
