#include "core/telemetry/health.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace vurn_core::telemetry::health;
using namespace std::chrono_literals;

TEST(ProblemMessage, SourceLocationCutTable) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"engine exited at core/src/engines/run.cpp:120", "engine exited"},
      {"stopped at home", "stopped at home"},
      {"a at b at core/src/x.cpp:7", "a at b"},
      {"failed at src/x.cpp:7 at the door", "failed at src/x.cpp:7 at the door"},
      {"header at include/x.hpp:3", "header"},
      {"ends in at ", "ends in at "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(problem_message(c.in), c.want) << c.in;
}

TEST(NoteProblem, NewestTwentyRepeatsAndSeverities) {
  vurn_core::runtime::ManualClock clock;
  ProblemList problems(clock);
  for (int i = 0; i < 21; ++i) note_problem_from_log(problems, Severity::Warning, "w" + std::to_string(i));
  auto list = recent_problems(problems);
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front().message, "w20");
  EXPECT_EQ(list.back().message, "w1");

  reset_problems(problems);
  EXPECT_TRUE(recent_problems(problems).empty());
  note_problem_from_log(problems, Severity::Warning, "a");
  note_problem_from_log(problems, Severity::Warning, "b");
  note_problem_from_log(problems, Severity::Warning, "a");
  note_problem_from_log(problems, Severity::Error, "a");
  for (int i = 0; i < 9; ++i) note_problem_from_log(problems, Severity::Error, "a at core/src/x.cpp:1");
  list = recent_problems(problems);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].severity, Severity::Error);
  EXPECT_EQ(list[0].message, "a");
  EXPECT_EQ(list[0].count, 10u);
  EXPECT_EQ(list[1].count, 1u);
  EXPECT_EQ(list[2].message, "b");
}

TEST(NoteProblem, DatedOnTheListsClock) {
  vurn_core::runtime::ManualClock clock(vurn_core::runtime::Instant{},
                                       vurn_core::runtime::WallTime(std::chrono::seconds(1'700'000'000)));
  ProblemList problems(clock);
  note_problem_from_log(problems, Severity::Warning, "a");
  clock.advance(7s);
  note_problem_from_log(problems, Severity::Warning, "a");
  const auto list = recent_problems(problems);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at, 1'700'000'007u);
  EXPECT_EQ(list[0].count, 2u);
}

TEST(ConnectOutage, StartsAtZeroAndGrowsUntilCleared) {
  vurn_core::runtime::ManualClock clock;
  ConnectOutage outage;
  EXPECT_EQ(outage.elapsed(clock.now()), vurn_core::runtime::Duration::zero());
  clock.advance(29s);
  EXPECT_LT(outage.elapsed(clock.now()), 30s);
  clock.advance(11s);
  EXPECT_EQ(outage.elapsed(clock.now()), 40s);
  outage.clear();
  clock.advance(5s);
  EXPECT_EQ(outage.elapsed(clock.now()), vurn_core::runtime::Duration::zero());
  clock.advance(1s);
  EXPECT_EQ(outage.elapsed(clock.now()), 1s);
}

}  // namespace
