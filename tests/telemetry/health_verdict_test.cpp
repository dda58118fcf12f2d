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

// The tries of an event ("X; trying again…") are taken out by the problem that says how they ended
// ("X; stopped trying…"), so the recent problems never say a try is coming once none is; anything
// else stands beside them.
TEST(RecentProblems, TheEndOfARunOfTriesTakesTheTriesOut) {
  const std::string tried = "serving port in use; trying again shortly port=8100 attempt=";
  struct Case {
    const char* what;
    std::vector<std::string> before;  // oldest first
    std::string next;
    std::vector<std::string> want;  // newest first
  };
  const std::vector<Case> cases = {
      {"the tries' end",
       {tried + "1", tried + "2", tried + "3"},
       "serving port in use; stopped trying after 3 times port=8100",
       {"serving port in use; stopped trying after 3 times port=8100"}},
      {"another try", {tried + "1"}, tried + "2", {tried + "2", tried + "1"}},
      {"another event's end",
       {tried + "1"},
       "engine port in use; stopped trying after 3 times",
       {"engine port in use; stopped trying after 3 times", tried + "1"}},
      {"tries below another problem",
       {tried + "1", "disk low", tried + "2"},
       "serving port in use; stopped trying after 2 times port=8100",
       {"serving port in use; stopped trying after 2 times port=8100", "disk low"}},
      {"an event said without a \"; \"",
       {tried + "1"},
       "serving port in use",
       {"serving port in use", tried + "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vurn_core::runtime::ManualClock clock;
    ProblemList problems(clock);
    std::uint64_t at = 1;
    for (const auto& m : c.before) record_problem(problems, Severity::Warning, m, at++);
    record_problem(problems, Severity::Warning, c.next, at);
    std::vector<std::string> got;
    for (const auto& p : recent_problems(problems)) got.push_back(p.message);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
