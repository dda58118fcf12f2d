// The agent's side of self-update: the boot guard at start, the confirmation on the sixth 5 s
// tick, the staging result's command result, and the promotion with the hand-over at shutdown;
// and the end of the OS session heard through the desktop shell's call.

#include <gtest/gtest.h>

#include "tests/daemon/agent_harness.hpp"
#include "core/foundation/log.hpp"
#include "core/platform/session_end.hpp"
#include "core/platform/update.hpp"
#include "core/foundation/version.hpp"

namespace {

using namespace vurn_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace up = vurn_core::platform::update;
using vurn_core::log::Capture;
using vurn_core::log::Level;

std::string running() { return std::string(vurn_core::agent_version()); }

// Moves the clock one 5 s tick on and returns once the loop has handled what came due and waits
// on all its timers again.
void tick(AgentHarness& h) {
  ASSERT_TRUE(h.idle());
  const auto before = h.clock.registrations();
  h.clock.advance(5s);
  ASSERT_TRUE(eventually([&] { return h.clock.registrations() > before && h.clock.sleepers() >= 5; }));
}

TEST(AgentUpdate, ABootGuardThatFailsIsLoggedAndTheAgentStarts) {
  Capture cap;
  AgentHarness h;
  // A fourth start with a previous program but no installed one: the roll-back cannot move it.
  put(vurn_core::previous_binary_path(h.root()), "old");
  ASSERT_TRUE(up::save_update_record(h.root(), up::UpdateRecord{"2.5.2", running(), up::UpdatePhase::Pending, 3}));
  h.start();
  ASSERT_TRUE(eventually([&] { return fs::exists(vurn_core::status_file_path(h.root())); }));
  EXPECT_EQ(cap.count(Level::Warn, "update boot guard failed"), 1u);
  EXPECT_EQ(up::load_update_record(h.root())->phase, up::UpdatePhase::RolledBack);
  EXPECT_TRUE(h.stop());
}

// What a staging cut short left (the staged program, its partial download, the headless package)
// is gone after the next start; only the staged program of a rolled-back update stays, with
// whatever else is in the data root.
TEST(AgentUpdate, AStartSweepsWhatAStagingCutShortLeft) {
  for (const bool rolled_back : {false, true}) {
    SCOPED_TRACE(rolled_back ? "rolled back" : "no record");
    AgentHarness h;
    const fs::path root = h.root(), state = vurn_core::state_dir(h.root());
    const fs::path staged = up::staged_binary_path(root);
    if (rolled_back) {
      ASSERT_TRUE(up::save_update_record(root, up::UpdateRecord{"2.5.2", "2.6.0", up::UpdatePhase::RolledBack, 4}));
    }
    const std::vector<fs::path> stale = {fs::path(staged.string() + ".part"), state / "tessaryn-vurn-headless-linux-x64.tar.gz",
                                         state / "tessaryn-vurn-headless-linux-x64.tar.gz.part"};
    for (const auto& f : stale) put(f, "left over");
    put(staged, "staged program");
    put(vurn_core::root_binary_path(root), "installed program");
    put(root / "tessaryn-notes.txt", "the user's");
    h.start();
    ASSERT_TRUE(eventually([&] { return fs::exists(vurn_core::status_file_path(root)); }));
    EXPECT_TRUE(h.stop());
    for (const auto& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_EQ(fs::exists(staged), rolled_back);
    EXPECT_EQ(slurp(vurn_core::root_binary_path(root)), "installed program");
    EXPECT_EQ(slurp(root / "tessaryn-notes.txt"), "the user's");
  }
}

TEST(AgentUpdate, TheSixthUpkeepTickConfirmsTheRunningVersion) {
  AgentHarness h;
  put(vurn_core::previous_binary_path(h.root()), "old");
  ASSERT_TRUE(up::save_update_record(h.root(), up::UpdateRecord{"2.5.2", running(), up::UpdatePhase::Pending, 0}));
  h.start();
  ASSERT_TRUE(eventually([&] { return fs::exists(vurn_core::status_file_path(h.root())); }));
  EXPECT_EQ(up::load_update_record(h.root())->attempts, 1u) << "the start was counted";
  // The first tick came at once; four more make five.
  for (int i = 0; i < 4; ++i) tick(h);
  EXPECT_TRUE(up::load_update_record(h.root())) << "five ticks do not confirm";
  tick(h);
  EXPECT_FALSE(up::load_update_record(h.root()));
  EXPECT_FALSE(fs::exists(vurn_core::previous_binary_path(h.root())));
  EXPECT_TRUE(h.stop());
}

TEST(AgentUpdate, AStagedUpdateIsAnsweredPromotedAndHandedOverAtShutdown) {
  Capture cap;
  AgentHarness h;
  std::mutex mu;
  std::vector<fs::path> handed_over;
  h.deps.exec_installed = [&](const fs::path& root) {
    std::lock_guard lk(mu);
    handed_over.push_back(root);
    return vurn_core::CoreError::other("hand-over stand-in");
  };
  put(vurn_core::root_binary_path(h.root()), "2.5.3 program");
  h.start_connected();
  // Staged during the run, as the staging task does (a start sweeps a staged program left before it).
  put(up::staged_binary_path(h.root()), "2.6.0 program");
  h.job(dm::JobEvent{dm::JobEvent::UpdateStaged{dm::JobEvent::UpdateStaged::Staged{"2.6.0"}, "u1"}});
  auto r = h.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "hand-over stand-in") << "the shutdown ends in the hand-over";
  EXPECT_EQ(h.put_on("tavro/devices/d1/commands/u1/result"),
            R"({"status":"completed","output":"update to 2.6.0 staged; restarting to apply"})");
  EXPECT_EQ(slurp(vurn_core::root_binary_path(h.root())), "2.6.0 program");
  EXPECT_EQ(slurp(vurn_core::previous_binary_path(h.root())), "2.5.3 program");
  std::lock_guard lk(mu);
  EXPECT_EQ(handed_over, std::vector<fs::path>{h.root()});
  EXPECT_EQ(cap.count(Level::Info, "update staged; restarting to apply"), 1u);
  EXPECT_EQ(cap.count(Level::Info, "committing staged update"), 1u);
}

TEST(AgentUpdate, AFailedPromotionIsTheShutdownsFailureAndNothingIsHandedOver) {
  AgentHarness h;
  bool handed_over = false;
  h.deps.exec_installed = [&](const fs::path&) {
    handed_over = true;
    return vurn_core::CoreError::other("hand-over stand-in");
  };
  put(vurn_core::root_binary_path(h.root()), "2.5.3 program");
  h.start_connected();
  h.job(dm::JobEvent{dm::JobEvent::UpdateStaged{dm::JobEvent::UpdateStaged::Staged{"2.6.0"}, std::nullopt}});
  auto r = h.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found()) << r.error().text();
  EXPECT_FALSE(handed_over);
  EXPECT_EQ(slurp(vurn_core::root_binary_path(h.root())), "2.5.3 program");
}

// The status offers the version as staging would stage it; an answer staging could not use offers
// nothing, and the check someone asked for says so above DEBUG.
TEST(AgentUpdate, TheCheckOffersTheNormalisedVersion) {
  struct Case {
    const char* answer;
    std::optional<std::string> offered;
  };
  for (const auto& c : {Case{" v2.6.0 ", "2.6.0"}, Case{"2.6.0/../x", std::nullopt}}) {
    SCOPED_TRACE(c.answer);
    Capture cap;
    AgentHarness h;
    {
      auto lk = h.api->lock();
      h.api->scripts().latest.push_back(vurn_core::control::Latest{c.answer});
    }
    h.start();
    ASSERT_TRUE(eventually([&] { return fs::exists(vurn_core::status_file_path(h.root())); }));
    h.send(dm::AgentRequest{dm::AgentRequest::UpdateNow{}});
    if (c.offered) {
      ASSERT_TRUE(eventually([&] { return h.status().update_available == c.offered; }));
    } else {
      ASSERT_TRUE(eventually([&] { return cap.count(Level::Warn, "update check failed") == 1; }));
      EXPECT_EQ(h.status().update_available, std::nullopt);
    }
    EXPECT_TRUE(h.stop());
  }
}

// The desktop shell's end: the agent shuts down as for a signal (the apps go back), and the call
// returns once the agent has stopped. The session-end cell is the process's, so this runs in a
// process of its own.
TEST(AgentUpdate, TheShellsEndStopsTheAgentAndWaitsForIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool apps_back = false;
        {
          AgentHarness h;
          h.deps.app_changes_waiting = [&](const fs::path&) {
            apps_back = true;
            return false;
          };
          h.start();
          if (!eventually([&] { return fs::exists(vurn_core::status_file_path(h.root())); })) std::_Exit(1);
          // The loop listens for the session's end only once it runs: the status is written before.
          if (!h.idle()) std::_Exit(1);
          rt::ManualClock shell_clock;  // never moves: only the agent's stop ends the wait
          vurn_core::platform::session_end::stop_agent_on_exit(3s, shell_clock);
          if (!vurn_core::platform::session_end::agent_stopped()) std::_Exit(2);
          if (!h.join()) std::_Exit(3);
        }
        std::_Exit(apps_back ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
