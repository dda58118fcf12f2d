// The end of the OS session: the one cell of the process, set by the first subscription, and
// stop_agent_on_exit. The cell lives as long as the process, so each case runs in a process of
// its own (a death test started afresh, not forked from a process with threads).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/platform/session_end.hpp"
#include "core/runtime/clock.hpp"

namespace {

namespace rt = vurn_core::runtime;
namespace se = vurn_core::platform::session_end;
using namespace std::chrono_literals;

class SessionEnd : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Whether a notice is waiting on `rx` now, or the channel ended.
enum class Heard { Nothing, Notice, Ended };
Heard poll(rt::Receiver<se::SessionEnding>& rx) {
  if (rx.try_recv()) return Heard::Notice;
  return rx.is_finished() ? Heard::Ended : Heard::Nothing;
}

#define CHECK_OR_EXIT(cond, code) \
  if (!(cond)) std::_Exit(code)

TEST_F(SessionEnd, ReturnsAtOnceWithoutASubscription) {
  EXPECT_EXIT(
      {
        rt::ManualClock clock;
        se::stop_agent_on_exit(3s, clock);  // no agent: nothing to wait for, no clock to move
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SessionEnd, ASecondSubscriptionEndsAtOnceAndTheFirstHearsTheEnd) {
  EXPECT_EXIT(
      {
        auto first = se::subscribe_session_end();
        auto second = se::subscribe_session_end();
        CHECK_OR_EXIT(poll(second) == Heard::Ended, 1);
        CHECK_OR_EXIT(poll(first) == Heard::Nothing, 2);
        // The agent stops from another thread while the shell waits.
        std::thread agent([&] {
          while (poll(first) != Heard::Notice) std::this_thread::sleep_for(1ms);
          se::mark_agent_stopped();
        });
        rt::ManualClock clock;
        se::stop_agent_on_exit(3s, clock);  // returns at the agent's stop, the clock never moved
        agent.join();
        CHECK_OR_EXIT(se::agent_stopped(), 3);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SessionEnd, ASlowShutdownIsWaitedForOnlyUntilTheTimeout) {
  EXPECT_EXIT(
      {
        auto rx = se::subscribe_session_end();
        rt::ManualClock clock;
        std::atomic<bool> returned = false;
        std::thread shell([&] {
          se::stop_agent_on_exit(3s, clock);
          returned = true;
        });
        std::this_thread::sleep_for(50ms);
        CHECK_OR_EXIT(!returned, 1);
        clock.advance(2999ms);
        std::this_thread::sleep_for(50ms);
        CHECK_OR_EXIT(!returned, 2);
        clock.advance(1ms);
        shell.join();
        CHECK_OR_EXIT(!se::agent_stopped(), 3);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SessionEnd, ReturnsAtOnceOnceTheAgentsLoopHasEnded) {
  EXPECT_EXIT(
      {
        { auto rx = se::subscribe_session_end(); }  // the loop ended: its receiver is gone
        rt::ManualClock clock;
        se::stop_agent_on_exit(3s, clock);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A session end before any subscription sends nothing: the later subscriber hears nothing.
TEST_F(SessionEnd, AnEndBeforeAnySubscriptionIsNotHeardLater) {
  EXPECT_EXIT(
      {
        rt::ManualClock clock;
        se::stop_agent_on_exit(1s, clock);
        auto rx = se::subscribe_session_end();
        CHECK_OR_EXIT(poll(rx) == Heard::Nothing, 1);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
