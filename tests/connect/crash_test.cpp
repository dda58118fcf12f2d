// A kill anywhere in an app change is finished or undone by the next recovery: every file of the
// change on one side, its records agreeing, no journal or temporary left, and disconnecting
// afterwards gives what it gives from that side. The change is cut at each of its file operations in
// turn, and at random times in a child that runs changes in a loop.

#include <gtest/gtest.h>

#include "tests/support/connect_churn.hpp"
#include "tests/support/kill_at.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using vurn_test::churn::Churn;
using vurn_test::kill_at::Ending;

// Cuts every change of the cycle at each of its file operations in turn; the number of cuts.
std::size_t cut_every_step(bool large) {
  vurn_test::TempDir tmp;
  Churn churn(tmp.path() / "churn", large);
  const auto ref = churn.make_reference();
  EXPECT_FALSE(ref.states.empty()) << "the cycle runs through without kills";
  if (ref.states.empty()) return 0;
  EXPECT_EQ(ref.states.front(), ref.states.back()) << "a cycle ends where it began";
  std::size_t kills = 0;
  for (std::size_t change = 0; change < Churn::cycle_length(); ++change) {
    for (std::uint64_t n = 1;; ++n) {
      churn.restore(ref.states[change]);
      const Ending ending = vurn_test::kill_at::run_cut_at(n, [&] { return churn.run_change(change); });
      if (ending != Ending::Cut) {
        EXPECT_EQ(ending, Ending::Finished) << "change " << change << " failed with its step " << n << " left out";
        break;  // the change has fewer steps
      }
      ++kills;
      std::string why;
      const auto side = churn.check(ref, change, why);
      EXPECT_TRUE(side.has_value()) << "killed at step " << n << ": " << why;
      if (!side) return kills;
    }
  }
  return kills;
}

TEST(ConnectCrash, AKillAtEveryFileStepOfEveryChangeLeavesOneSide) {
  if (!vurn_test::kill_at::carried_here()) return;
  EXPECT_GT(cut_every_step(false), 60u);
}

// A large file's texts go to text files of their own before the records and journal files name
// them: a cut between the two, or at any later write, still leaves one side and no text nobody
// names.
TEST(ConnectCrash, AKillAtEveryFileStepWithTheTextsKeptApartLeavesOneSide) {
  if (!vurn_test::kill_at::carried_here()) return;
  EXPECT_GT(cut_every_step(true), 60u);
}

TEST(ConnectCrash, AHundredRandomKillsOfALoopingChildEachLeaveOneSide) {
  vurn_test::TempDir tmp;
  const auto failures = vurn_test::churn::random_kills(tmp.path() / "churn", 100, 30000, 20261215);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

TEST(ConnectCrash, RandomKillsWithTheTextsKeptApartEachLeaveOneSide) {
  vurn_test::TempDir tmp;
  const auto failures = vurn_test::churn::random_kills(tmp.path() / "churn", 40, 30000, 20261217, true);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
