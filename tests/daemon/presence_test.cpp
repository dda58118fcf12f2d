// Presence of another agent against the scripted agent: each way a control socket can fail, as
// each operation takes it; the answer limits of ask_agent; the hand-over of a desktop start; the
// stop that waits up to 20 s, polling every 150 ms, and counts the agent gone only when no socket
// or no listener is left. Time is the manual clock's.

#include "core/daemon/guard.hpp"
#include "core/daemon/startup.hpp"
#include "core/foundation/root.hpp"
#include "core/runtime/time.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/support/scripted_agent.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;
namespace ipc = vurn_core::status::ipc;
using ipc::Reply;
using ipc::Request;

const Request kStatus{Request::Status{}};
const Request kShutdown{Request::Shutdown{}};
const Request kShowWindow{Request::ShowWindow{}};

// Runs a task that must end without the manual clock moving at all.
template <class T>
T at_once(rt::Runtime& r, boost::asio::awaitable<T> task) {
  auto h = rt::spawn(r, std::move(task));
  EXPECT_TRUE(eventually([&] { return h.is_finished(); })) << "the task waited on the clock";
  auto result = rt::block_on(r, h.join());
  return std::move(*result);
}

// Moves the clock by `step` each time a timer due within `step` waits, until the task ends.
template <class T>
T driven(rt::Runtime& r, rt::ManualClock& clock, rt::Duration step, boost::asio::awaitable<T> task, int* steps = nullptr) {
  auto h = rt::spawn(r, std::move(task));
  int n = 0;
  while (!h.is_finished() && n < 100000) {
    if (!clock.wait_for_timer_within(step, std::chrono::milliseconds(20))) continue;
    clock.advance(step);
    ++n;
  }
  if (steps) *steps = n;
  auto result = rt::block_on(r, h.join());
  return std::move(*result);
}

enum class Way { ErrReply, Silent, Reset, EndEarly, StaleSocket, NoSocket };

struct Kind {
  Way way;
  const char* name;
  bool running;        // agent_is_running and show_running_instance
  bool still_there;    // the run guard keeps waiting
  bool gone;           // the stop's wait ends
};

TEST(Presence, EachFailureKindAsEachOperationTakesIt) {
  const std::vector<Kind> table = {
      {Way::ErrReply, "Err reply", true, true, false},
      {Way::Silent, "silent", false, true, false},
      {Way::Reset, "reset", false, true, false},
      {Way::EndEarly, "ends early", false, true, false},
      {Way::StaleSocket, "nobody listens", false, false, true},
      {Way::NoSocket, "no socket file", false, false, true},
  };
  for (const auto& k : table) {
    SCOPED_TRACE(k.name);
    rt::Runtime r{rt::RuntimeOptions{2, 0}};
    rt::ManualClock clock;
    TempDir dir;
    std::optional<ScriptedAgent> agent;
    if (k.way == Way::StaleSocket) ScriptedAgent::stale_socket(dir.path());
    if (k.way != Way::StaleSocket && k.way != Way::NoSocket) {
      agent.emplace(dir.path());
      const auto step = k.way == Way::ErrReply ? ScriptedAgent::err("busy")
                        : k.way == Way::Silent ? ScriptedAgent::silent()
                        : k.way == Way::Reset  ? ScriptedAgent::reset()
                                               : ScriptedAgent::end_early();
      agent->on(kStatus, step);
    }
    const auto limit = dm::kAnswerLimit;
    auto asked = k.way == Way::Silent ? driven(r, clock, limit, dm::ask_agent(dir.path(), kStatus, clock))
                                      : at_once(r, dm::ask_agent(dir.path(), kStatus, clock));
    if (k.way == Way::ErrReply) {
      ASSERT_TRUE(asked);
      EXPECT_EQ(*asked, Reply::err("busy"));
    } else {
      ASSERT_FALSE(asked);
      EXPECT_EQ(dm::no_agent_there(asked.error()), k.gone) << asked.error().text();
      // What holds the socket without answering is told apart from nothing there.
      EXPECT_EQ(dm::agent_not_answering(asked.error()), k.still_there) << asked.error().text();
    }
    // The run guard with no time to wait: one call, then go or refuse; an agent that never
    // answers is named as such after the refusal.
    auto guard = dm::wait_for_other_agent_exit(dir.path(), rt::Duration::zero(), limit, clock, {});
    auto guarded = k.way == Way::Silent ? driven(r, clock, limit, std::move(guard)) : at_once(r, std::move(guard));
    EXPECT_EQ(!guarded, k.still_there);
    if (!guarded) {
      const std::string refusal = dm::already_running({});
      EXPECT_EQ(guarded.error().text(), k.way == Way::ErrReply ? refusal : refusal + "; " + std::string(dm::kRunningNotAnswering));
    }
    const bool running = k.way == Way::Silent ? driven(r, clock, limit, dm::agent_is_running(dir.path(), clock))
                                              : at_once(r, dm::agent_is_running(dir.path(), clock));
    EXPECT_EQ(running, k.running);
    const bool shown = k.way == Way::Silent ? driven(r, clock, limit, dm::show_running_instance(dir.path(), clock))
                                            : at_once(r, dm::show_running_instance(dir.path(), clock));
    EXPECT_EQ(shown, k.running);
    if (agent) {
      // A window is asked for only after a status answer, Err included.
      EXPECT_EQ(agent->count(kShowWindow), k.running ? 1u : 0u);
    }
  }
}

TEST(Presence, AnswerLimitsAreFiveSecondsAndTenForChanges) {
  struct Case {
    Request request;
    rt::Duration limit;
  };
  const std::vector<Case> table = {
      {kStatus, std::chrono::seconds(5)},
      {kShowWindow, std::chrono::seconds(5)},
      {Request{Request::LoadModel{"p1"}}, std::chrono::seconds(5)},
      {Request{Request::SetServing{"p1", true}}, std::chrono::seconds(10)},
      {Request{Request::SetModelSettings{"p1", {}}}, std::chrono::seconds(10)},
  };
  rt::Runtime r{rt::RuntimeOptions{2, 0}};
  for (const auto& c : table) {
    rt::ManualClock clock;
    TempDir dir;
    ScriptedAgent agent(dir.path());
    agent.on(c.request, ScriptedAgent::silent());
    const auto due = clock.now() + c.limit;
    auto h = rt::spawn(r, dm::ask_agent(dir.path(), c.request, clock));
    ASSERT_TRUE(clock.wait_for_timer_at(due));
    ASSERT_TRUE(eventually([&] { return agent.received().size() == 1; }));
    clock.advance(c.limit - std::chrono::milliseconds(1));
    ASSERT_TRUE(clock.wait_for_timer_at(due)) << "the limit still runs";
    EXPECT_FALSE(h.is_finished());
    clock.advance(std::chrono::milliseconds(1));
    auto result = rt::block_on(r, h.join());
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().text(), "the agent didn't answer in time");
  }
}

TEST(Presence, TheStopEndsAtOnceWithoutAnAgent) {
  rt::Runtime r{rt::RuntimeOptions{2, 0}};
  rt::ManualClock clock;
  TempDir dir;
  EXPECT_EQ(at_once(r, dm::stop_agent_and_wait(dir.path(), clock)), dm::StopOutcome::Gone);
  ScriptedAgent::stale_socket(dir.path());
  EXPECT_EQ(at_once(r, dm::stop_agent_before_install(dir.path(), clock)), dm::StopOutcome::Gone);
}

TEST(Presence, TheStopPollsThroughBrokenAnswersUntilTheSocketIsGone) {
  rt::Runtime r{rt::RuntimeOptions{2, 0}};
  rt::ManualClock clock;
  TempDir dir;
  ScriptedAgent agent(dir.path());
  // Shutting down, the agent still answers, then breaks off in every way but the two that mean
  // it is gone; then its socket is gone.
  for (auto step : {ScriptedAgent::answer(Reply{vurn_core::status::StatusSnapshot{}}), ScriptedAgent::err("x"),
                    ScriptedAgent::reset(), ScriptedAgent::end_early(), ScriptedAgent::leave()}) {
    agent.after_shutdown(kStatus, step);
  }
  int steps = 0;
  auto outcome = driven(r, clock, dm::kShutdownPoll, dm::stop_agent_and_wait(dir.path(), clock), &steps);
  EXPECT_EQ(outcome, dm::StopOutcome::Gone);
  EXPECT_EQ(agent.count(kShutdown), 1u);
  EXPECT_EQ(agent.count(kStatus), 5u);  // the sixth call found no socket
  EXPECT_EQ(steps, 5);
}

TEST(Presence, AnAgentThatKeepsAnsweringOutlastsTheStopAfterTwentySeconds) {
  rt::Runtime r{rt::RuntimeOptions{2, 0}};
  rt::ManualClock clock;
  TempDir dir;
  ScriptedAgent agent(dir.path());
  const auto start = clock.now();
  int steps = 0;
  auto outcome = driven(r, clock, dm::kShutdownPoll, dm::stop_agent_and_wait(dir.path(), clock), &steps);
  EXPECT_EQ(outcome, dm::StopOutcome::StillRunning);
  EXPECT_GE(clock.now() - start, std::chrono::seconds(20));
  EXPECT_LT(clock.now() - start, std::chrono::seconds(20) + dm::kShutdownPoll);
  // One status call every 150 ms from the shutdown request on.
  EXPECT_EQ(agent.count(kStatus), 134u);
  EXPECT_EQ(steps, 134);
}

TEST(Presence, TheRunGuardWaitsThroughBrokenConnectionsAndGoesAtTheFirstRefusal) {
  rt::Runtime r{rt::RuntimeOptions{2, 0}};
  rt::ManualClock clock;
  TempDir dir;
  ScriptedAgent agent(dir.path());
  for (auto step : {ScriptedAgent::reset(), ScriptedAgent::end_early(), ScriptedAgent::err("x"), ScriptedAgent::leave()}) {
    agent.on(kStatus, step);
  }
  int steps = 0;
  auto result = driven(
      r, clock, dm::kOtherAgentPoll,
      dm::wait_for_other_agent_exit(dir.path(), std::chrono::seconds(5), std::chrono::seconds(5), clock, {}),
      &steps);
  EXPECT_TRUE(result);
  EXPECT_EQ(agent.count(kStatus), 4u);
  EXPECT_EQ(steps, 4);
}

}  // namespace
