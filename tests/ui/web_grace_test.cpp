// The web part's grace on the controllable clock: it goes a whole grace after the last web window left the
// screen, not a moment before; a window back on the screen within the grace keeps it, and the next
// departure starts the grace anew.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/src/ui/shell.hpp"
#include "app/src/ui/web_grace.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/eventually.hpp"

namespace tessaryn::ui {
namespace {

namespace rt = vurn_core::runtime;
using namespace std::chrono_literals;

// Keeps what the grace posts to the main thread until the test runs it.
class QueuePoster final : public MainThreadPoster {
 public:
  void post(std::function<void()> op) override {
    std::lock_guard lock(mu_);
    ops_.push_back(std::move(op));
  }
  // Runs what has been posted so far; how many.
  std::size_t run() {
    std::vector<std::function<void()>> ops;
    {
      std::lock_guard lock(mu_);
      ops.swap(ops_);
    }
    for (auto& op : ops) op();
    return ops.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> ops_;
};

// One step of a case: the windows leave the screen, come back, or time passes.
struct Step {
  enum Kind { Idle, Busy, Pass } kind;
  rt::Duration by = {};
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  int drops;  // how often the part was let go in the end
};

// A grace on the controllable clock that counts its drops.
struct Bench {
  rt::ManualClock clock;
  rt::Runtime runtime{rt::RuntimeOptions{1, 0}};
  QueuePoster poster;
  int drops = 0;
  std::unique_ptr<WebGrace> make() {
    auto grace = std::make_unique<WebGrace>(clock, runtime.executor(), poster);
    grace->set_drop([this] { ++drops; });
    return grace;
  }
};

class WebGraceCases : public ::testing::TestWithParam<Case> {};

TEST_P(WebGraceCases, LetsThePartGoOnlyAfterAWholeGraceOffTheScreen) {
  Bench b;
  auto& clock = b.clock;
  auto& poster = b.poster;
  {
    auto owned = b.make();
    WebGrace& grace = *owned;
    std::size_t armed = 0;
    for (const Step& step : GetParam().steps) {
      if (step.kind == Step::Idle) {
        grace.idle();
        ++armed;
        // The wait is on the clock before time moves.
        ASSERT_TRUE(clock.wait_for_sleepers(armed));
      } else if (step.kind == Step::Busy) {
        grace.busy();
      } else {
        const std::size_t due_before = clock.sleepers();
        clock.advance(step.by);
        // Every wait that came due has posted before the main thread looks.
        const std::size_t woke = due_before - clock.sleepers();
        armed -= woke;
        std::size_t ran = 0;
        ASSERT_TRUE(vurn_test::eventually([&] { return (ran += poster.run()) >= woke; }, 5s));
      }
    }
  }
  EXPECT_EQ(b.drops, GetParam().drops);
}

INSTANTIATE_TEST_SUITE_P(
    Graces, WebGraceCases,
    ::testing::Values(
        Case{"AWholeGraceLetsGo", {{Step::Idle}, {Step::Pass, kWebGrace}}, 1},
        Case{"ALittleLessKeepsIt", {{Step::Idle}, {Step::Pass, kWebGrace - 1s}, {Step::Pass, 999ms}}, 0},
        Case{"AWindowBackWithinTheGraceKeepsIt",
             {{Step::Idle}, {Step::Pass, 20s}, {Step::Busy}, {Step::Pass, 20s}, {Step::Pass, 60s}},
             0},
        Case{"ALaterDepartureStartsTheGraceAnew",
             {{Step::Idle},
              {Step::Pass, 20s},
              {Step::Busy},
              {Step::Idle},
              {Step::Pass, 20s},
              {Step::Pass, kWebGrace - 21s},
              {Step::Pass, 1s}},
             1},
        Case{"AnotherDepartureWithinTheGraceMovesItsEnd",
             {{Step::Idle}, {Step::Pass, 10s}, {Step::Idle}, {Step::Pass, kWebGrace - 10s}, {Step::Pass, 10s}},
             1},
        Case{"NothingLeftNothingLetGo", {{Step::Busy}, {Step::Pass, 120s}}, 0}),
    [](const auto& info) { return info.param.name; });

// A grace that ends after its owner has gone calls nothing.
TEST(WebGrace, AnOwnerGoneBeforeTheGraceEndsIsNotCalled) {
  Bench b;
  {
    auto grace = b.make();
    grace->idle();
    ASSERT_TRUE(b.clock.wait_for_sleepers(1));
    EXPECT_TRUE(grace->waiting());
  }
  b.clock.advance(kWebGrace);
  ASSERT_TRUE(vurn_test::eventually([&] { return b.clock.sleepers() == 0; }, 5s));
  std::size_t ran = 0;
  ASSERT_TRUE(vurn_test::eventually([&] { return (ran += b.poster.run()) >= 1; }, 5s));
  EXPECT_EQ(b.drops, 0);
}

}  // namespace
}  // namespace tessaryn::ui
