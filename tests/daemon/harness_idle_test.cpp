// The harness's idle() returns once the agent's loop waits on its sources again, whatever other
// timers wait on the manual clock meanwhile (the serving proxy's connections, a test's own): their
// count alone is reached while a round still works on the blocking pool.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/runtime/time.hpp"
#include "tests/daemon/agent_harness.hpp"

namespace {

using namespace vurn_test;
using namespace std::chrono_literals;

// The round's look for apps of ended sessions (a blocking job), which the test can hold.
struct HeldLook {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::size_t entered = 0, returned = 0;

  bool run() {
    std::unique_lock lk(mu);
    ++entered;
    cv.wait(lk, [&] { return !hold; });
    ++returned;
    return false;
  }
  void set_hold(bool h) {
    std::lock_guard lk(mu);
    hold = h;
    cv.notify_all();
  }
  // Whether a look is under way, and how many began.
  std::pair<bool, std::size_t> looks() {
    std::lock_guard lk(mu);
    return {returned < entered, entered};
  }
};

TEST(AgentHarnessIdle, WaitsForTheRoundWhateverOtherTimersWait) {
  AgentHarness h;
  auto look = std::make_shared<HeldLook>();
  h.deps.app_upkeep.disconnect_apps_of_ended_sessions = [look](const std::filesystem::path&) {
    return look->run();
  };
  std::atomic<std::uint64_t> builds{0};
  h.deps.status_builds = &builds;
  h.start();
  ASSERT_TRUE(h.idle());
  ASSERT_EQ(look->looks(), std::pair(false, std::size_t{1})) << "the start's round looked once";

  // Timers of the test's own, as many as the loop keeps: they wait whatever the loop does.
  rt::Runtime others{rt::RuntimeOptions{1, 0}};
  constexpr int kOwnTimers = 5;
  const rt::Instant now = h.clock.now();
  for (int i = 1; i <= kOwnTimers; ++i)
    rt::spawn_detached(others.executor(), rt::sleep_until(h.clock, now + i * 1h));
  for (int i = 1; i <= kOwnTimers; ++i) ASSERT_TRUE(h.clock.wait_for_timer_at(now + i * 1h));

  // The next round is held on the blocking pool.
  look->set_hold(true);
  const std::size_t entered = look->looks().second;
  h.advance(std::chrono::duration_cast<rt::Duration>(dm::kUpkeepPeriod));
  ASSERT_TRUE(eventually([&] { return look->looks() == std::pair(true, entered + 1); })) << "the round looks";
  const std::uint64_t built = builds.load();

  bool idle = false, round_ended = false;
  std::atomic<bool> returned{false};
  const std::uint64_t looks = h.idle_looks.load();
  std::thread waiter([&] {
    idle = h.idle();
    round_ended = !look->looks().first && builds.load() > built;
    returned = true;
  });
  // The round goes on once idle() has looked at the loop while it was held (or has returned).
  const bool looked = eventually([&] { return h.idle_looks.load() > looks + 1 || returned.load(); });
  look->set_hold(false);
  waiter.join();
  ASSERT_TRUE(looked);
  EXPECT_TRUE(idle);
  EXPECT_TRUE(round_ended) << "idle() returned while the round was held on the blocking pool";
}

}  // namespace
