#include "core/telemetry/health.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vurn_core::telemetry::health;

TEST(HealthVerdict, Table) {
  const std::uint64_t now = 10'000;
  struct Case {
    std::vector<std::string> conditions;
    std::vector<Problem> recent;
    Verdict want;
  };
  const std::vector<Case> cases = {
      {{}, {}, Verdict::Healthy},
      {{"only 100 MB free on the disk Vurn uses"}, {}, Verdict::Warnings},
      {{}, {Problem{now - 599, Severity::Error, "x", 1}}, Verdict::Errors},
      {{}, {Problem{now - 600, Severity::Error, "x", 1}}, Verdict::Healthy},
      {{}, {Problem{now - 10, Severity::Warning, "x", 1}}, Verdict::Warnings},
      {{}, {Problem{now + 50, Severity::Error, "ahead", 1}}, Verdict::Errors},
      {{"c"}, {Problem{now - 4000, Severity::Error, "old", 1}}, Verdict::Warnings},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(health_verdict(cases[i].conditions, cases[i].recent, now), cases[i].want) << i;
  }
}

TEST(RecentProblems, RepeatFoldsAndListKeepsNewestTwenty) {
  vurn_core::runtime::ManualClock clock;
  ProblemList problems(clock);
  record_problem(problems, Severity::Warning, "a", 1);
  record_problem(problems, Severity::Warning, "a", 5);
  record_problem(problems, Severity::Error, "a", 6);
  auto list = recent_problems(problems);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Problem{6, Severity::Error, "a", 1}));
  EXPECT_EQ(list[1], (Problem{5, Severity::Warning, "a", 2}));
  for (int i = 0; i < 30; ++i) record_problem(problems, Severity::Warning, "p" + std::to_string(i), 10 + i);
  list = recent_problems(problems);
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front().message, "p29");
  EXPECT_EQ(list.back().message, "p10");
  reset_problems(problems);
  EXPECT_TRUE(recent_problems(problems).empty());
}

}  // namespace
