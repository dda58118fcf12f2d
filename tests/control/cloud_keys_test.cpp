/*
 * Exercises the fetching of provider keys, first as a single round and then as a long-running
 * task. The single round works on a plain key map, so the test can see which answers store, keep
 * or remove an entry. The task runs on the runtime while the test thread drives it through
 * watches, a manual clock and a circuit breaker, and polls the published snapshot for the outcome.
 * Replies come from a fake API scripted per key id, which also records the order of the calls.
 */
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/fake_control_api.hpp"
#include "core/control/cloud_keys.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/credentials.hpp"

namespace {

using namespace vurn_core;
using namespace vurn_core::control::cloud_keys;
using control::Answer;
using control::Key;
using vurn_test::FakeControlApi;

Answer<Key> key(std::string k) { return {200, Key{std::move(k)}, {}}; }
Answer<Key> status(int s) { return {s, std::nullopt, {}}; }

std::shared_ptr<FakeControlApi> registered_api() {
  return std::make_shared<FakeControlApi>(control::Identity{"dev", "dk", "https://api.test", {}, {}});
}

// Replaces the whole reply queue of one id; the lock is held until the function returns, so a task
// on another thread cannot read it half changed.
void script(FakeControlApi& api, const std::string& id, std::deque<Result<Answer<Key>, CoreError>> replies) {
  auto lk = api.lock();
  api.scripts().keys[id] = std::move(replies);
}

TEST(CloudKeys, RoundOutcomesPerKey) {
  runtime::Runtime rt;
  auto api = registered_api();
  // "gone" is held but missing from the ids below, while "new" and "empty" are asked for but not
  // yet held.
  policy::ProviderKeys keys{{"gone", "g"}, {"k401", "a"}, {"k403", "b"}, {"k404", "c"}, {"k503", "d"}, {"kerr", "e"}};
  script(*api, "new", {key("n")});
  script(*api, "empty", {key("")});
  script(*api, "k401", {status(401)});
  script(*api, "k403", {status(403)});
  script(*api, "k404", {status(404)});
  script(*api, "k503", {status(503)});
  script(*api, "kerr", {fail(CoreError::brennix_api(500, "x"))});
  const KeyIds ids = {"new", "empty", "k401", "k403", "k404", "k503", "kerr"};
  log::Capture cap;
  runtime::block_on(rt, refresh_provider_keys(api.get(), ids, keys));
  // A 200 stores its key even when that is empty, while 401, 403 and 404 remove the held one. The
  // 503 and the error leave "d" and "e" in place, and "gone" goes because the list no longer names
  // it.
  EXPECT_EQ(keys, (policy::ProviderKeys{{"new", "n"}, {"empty", ""}, {"k503", "d"}, {"kerr", "e"}}));
  auto warns = cap.at(log::Level::Warn);
  // Only the failed call for "kerr" warns; the 503 keeps its key silently.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "provider key fetch failed; keeping current key");
  EXPECT_EQ(warns[0].target, "vurn_core::daemon::cloud_keys");
  std::vector<std::string> want;
  for (const auto& id : ids) want.push_back("provider_key " + id);
  EXPECT_EQ(api->calls(), want) << "in list order";

  // Without an identity nothing is asked and nothing dropped.
  FakeControlApi none;
  runtime::block_on(rt, refresh_provider_keys(&none, {}, keys));
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_TRUE(none.calls().empty());
}

class CloudKeysTask : public ::testing::Test {
 protected:
  // Waits until the published route keys hold `want` as their provider keys.
  bool published(const policy::ProviderKeys& want) {
    // Bounded by a number of attempts, so a task that does not publish makes the test fail instead
    // of hang.
    for (int i = 0; i < 50'000'000; ++i) {
      if (snapshot->load()->provider_keys == want) return true;
      std::this_thread::yield();
    }
    return false;
  }
  std::size_t calls_once_idle(const FakeControlApi& a, std::size_t n) {
    for (int i = 0; i < 50'000'000 && a.calls().size() < n; ++i) std::this_thread::yield();
    return a.calls().size();
  }

  runtime::Runtime rt;
  runtime::ManualClock clock;
  std::shared_ptr<FakeControlApi> api = registered_api();
  std::shared_ptr<policy::PublishedRouteKeys> snapshot = std::make_shared<policy::PublishedRouteKeys>();
  std::shared_ptr<serve::CircuitBreaker> breaker = std::make_shared<serve::CircuitBreaker>(clock);
};

TEST_F(CloudKeysTask, FetchesAtStartOnWakeTicksAndChanges) {
  auto [fixed_tx, fixed_rx] = runtime::watch<policy::Route>({});
  auto [ids_tx, ids_rx] = runtime::watch<KeyIds>({"k1", "k2"});
  auto [client_tx, client_rx] = runtime::watch<ControlClientPtr>(api);
  // k1's replies serve successive rounds: stored at start, withdrawn by the 404, stored again at
  // the tick.
  script(*api, "k1", {key("one"), status(404), key("one again")});
  script(*api, "k2", {key("two")});
  auto task = runtime::spawn(
      rt, run_cloud_keys({}, fixed_rx, ids_rx, client_rx, snapshot, serve::credentials_refused(breaker), clock));

  // At start, both in order, without waiting for a tick.
  ASSERT_TRUE(published({{"k1", "one"}, {"k2", "two"}}));
  EXPECT_EQ(api->calls(), (std::vector<std::string>{"provider_key k1", "provider_key k2"}));
  EXPECT_FALSE(snapshot->load()->use_environment_keys);

  // A provider rejecting its key: a new round at once; the 404 withdraws k1.
  breaker->record_failure("cloud:openai:gpt-x", std::nullopt, serve::FailureClass::Auth, false, clock.now());
  ASSERT_TRUE(published({{"k2", "two"}}));
  // The interval's tick after 600 s brings k1 back.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kRefreshPeriod);
  ASSERT_TRUE(published({{"k1", "one again"}, {"k2", "two"}}));

  // The policy drops k2: gone before the next fetch.
  api->clear_calls();
  ids_tx.send({"k1"});
  ASSERT_TRUE(published({{"k1", "one again"}}));
  EXPECT_EQ(calls_once_idle(*api, 1), 1u);

  // Re-registration: a new client starts empty and fetches again; unregistered fetches nothing.
  auto next = registered_api();
  script(*next, "k1", {key("fresh")});
  client_tx.send(next);
  ASSERT_TRUE(published({{"k1", "fresh"}}));
  auto none = std::make_shared<FakeControlApi>();
  // Without an identity the map is emptied and the snapshot turns to the environment's keys.
  client_tx.send(none);
  ASSERT_TRUE(published({}));
  EXPECT_TRUE(snapshot->load()->use_environment_keys);
  EXPECT_TRUE(none->calls().empty());

  // Dropping the sender of the id watch ends the task, so the join can return.
  ids_tx = {};
  EXPECT_TRUE(runtime::block_on(rt, task.join()));
}

}  // namespace
