// The update record, the boot guard, promotion, roll-back and confirmation on a temporary root;
// the process hand-over is a recorded stand-in here (the process tests exec for real).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/foundation/log.hpp"
#include "core/platform/update.hpp"
#include "core/foundation/root.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;
namespace up = vurn_core::platform::update;
using up::UpdatePhase;
using up::UpdateRecord;
using vurn_core::log::Level;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class UpdateFiles : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir.path();
  fs::path installed = vurn_core::root_binary_path(root);
  fs::path staged = up::staged_binary_path(root);
  fs::path previous = vurn_core::previous_binary_path(root);
  fs::path record_file = up::update_record_path(root);
  std::vector<fs::path> execs;

  up::ExecInstalled exec() {
    return [this](const fs::path& r) {
      execs.push_back(r);
      return vurn_core::CoreError::other("exec stand-in");
    };
  }
  void save(UpdateRecord r) { ASSERT_TRUE(up::save_update_record(root, r)); }
  std::optional<UpdateRecord> record() { return up::load_update_record(root); }
};

TEST_F(UpdateFiles, TheRecordsBytes) {
  save(UpdateRecord{"2.5.3", "2.6.0", UpdatePhase::Pending, 0});
  EXPECT_EQ(slurp(record_file),
            "{\n  \"from\": \"2.5.3\",\n  \"to\": \"2.6.0\",\n  \"phase\": \"pending\",\n  \"attempts\": 0\n}");
  EXPECT_NE(mode_of(record_file), 0600u) << "not owner-only";
  save(UpdateRecord{"2.5.3", "2.6.0", UpdatePhase::RolledBack, 4});
  EXPECT_EQ(record(), (UpdateRecord{"2.5.3", "2.6.0", UpdatePhase::RolledBack, 4}));
}

TEST_F(UpdateFiles, AnythingButAWholeValidRecordIsNoRecord) {
  EXPECT_EQ(record(), std::nullopt) << "no file";
  for (const char* text : {"{}", R"({"from":"2.5.3","to":"2.6.0","phase":"pending"})",
                           R"({"from":"2.5.3","to":"2.6.0","phase":"done","attempts":1})",
                           R"({"from":"2.5.3","to":"2.6.0","phase":"pending","attempts":-1})",
                           R"({"from":"2.5.3","to":"2.6.0","phase":"pending","attempts":4294967296})",
                           R"(["2.5.3","2.6.0","pending",1])", "not json"}) {
    put(record_file, text);
    EXPECT_EQ(record(), std::nullopt) << text;
  }
  put(record_file, R"({"attempts":4294967295,"phase":"pending","to":"2.6.0","from":"2.5.3","extra":1})");
  EXPECT_EQ(record(), (UpdateRecord{"2.5.3", "2.6.0", UpdatePhase::Pending, 4294967295u}));
}

TEST_F(UpdateFiles, BootGuardCountsStartsOfThePendingVersion) {
  save(UpdateRecord{"2.5.3", "2.6.0", UpdatePhase::Pending, 2});
  ASSERT_TRUE(up::run_update_boot_guard(root, "2.6.0", exec()));
  EXPECT_EQ(record()->attempts, 3u);
  EXPECT_TRUE(execs.empty());
}

TEST_F(UpdateFiles, TheFourthStartRollsBack) {
  vurn_core::log::Capture cap;
  put(installed, "new");
  put(previous, "old");
  save(UpdateRecord{"2.5.3", "2.6.0", UpdatePhase::Pending, 3});
  auto r = up::run_update_boot_guard(root, "2.6.0", exec());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exec stand-in") << "a hand-over that returned is its failure";
  EXPECT_EQ(cap.count(Level::Warn, "update kept failing to boot; rolling back"), 1u);
  EXPECT_EQ(record(), (UpdateRecord{"2.5.3", "2.6.0", UpdatePhase::RolledBack, 4}));
  EXPECT_EQ(slurp(installed), "old");
  EXPECT_EQ(slurp(staged), "new");
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_EQ(execs, std::vector<fs::path>{root});
  // A rolled-back record stays as it is at every later start.
  ASSERT_TRUE(up::run_update_boot_guard(root, "2.6.0", exec()));
  EXPECT_EQ(record()->attempts, 4u);
}

// A roll-back whose record was marked before the programs moved (as earlier versions did) and
// that stopped there: the failing program's next start finishes it; the old program's leaves it.
TEST_F(UpdateFiles, ARollBackMarkedButNotDoneIsFinishedAtTheNextStart) {
  put(installed, "new");
  put(previous, "old");
  save(UpdateRecord{"2.5.3", "2.6.0", UpdatePhase::RolledBack, 4});
  ASSERT_FALSE(up::run_update_boot_guard(root, "2.6.0", exec())) << "handed over";
  EXPECT_EQ(slurp(installed), "old");
  EXPECT_EQ(slurp(staged), "new");
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_EQ(execs, std::vector<fs::path>{root});
  EXPECT_EQ(record(), (UpdateRecord{"2.5.3", "2.6.0", UpdatePhase::RolledBack, 4}));
  ASSERT_TRUE(up::run_update_boot_guard(root, "2.5.3", exec()));
  EXPECT_EQ(execs.size(), 1u);
}

// The programs moved back but the record wasn't marked yet: the old program's start marks it, so
// staging doesn't offer the failed version again. A staging never committed (no start counted) is
// still cleared.
TEST_F(UpdateFiles, TheOldProgramMarksARollBackStoppedBeforeItsRecord) {
  save(UpdateRecord{"2.5.3", "2.6.0", UpdatePhase::Pending, 3});
  put(staged, "new");
  ASSERT_TRUE(up::run_update_boot_guard(root, "2.5.3", exec()));
  EXPECT_EQ(record(), (UpdateRecord{"2.5.3", "2.6.0", UpdatePhase::RolledBack, 3}));
  EXPECT_TRUE(fs::exists(staged));
  save(UpdateRecord{"2.5.3", "2.6.0", UpdatePhase::Pending, 2});
  ASSERT_TRUE(up::run_update_boot_guard(root, "2.4.0", exec())) << "another version altogether";
  EXPECT_FALSE(record());
}

// A damaged record counts as none, with one warning, and is kept aside.
TEST_F(UpdateFiles, ADamagedRecordIsKeptAside) {
  vurn_core::log::Capture cap;
  put(record_file, "{\"from\":");
  EXPECT_EQ(record(), std::nullopt);
  EXPECT_EQ(record(), std::nullopt);
  EXPECT_EQ(slurp(fs::path(record_file.string() + ".damaged")), "{\"from\":");
  std::size_t warned = 0;
  for (const auto& r : cap.records()) warned += r.message.starts_with("update.json is damaged") ? 1 : 0;
  EXPECT_EQ(warned, 1u);
}

TEST_F(UpdateFiles, WithoutAPreviousProgramTheCountJustGrows) {
  save(UpdateRecord{"2.5.3", "2.6.0", UpdatePhase::Pending, 3});
  ASSERT_TRUE(up::run_update_boot_guard(root, "2.6.0", exec()));
  EXPECT_EQ(record()->attempts, 4u);
  ASSERT_TRUE(up::run_update_boot_guard(root, "2.6.0", exec()));
  EXPECT_EQ(record()->attempts, 5u);
  EXPECT_TRUE(execs.empty());
}

TEST_F(UpdateFiles, APendingUpdateOfAnotherVersionIsCleared) {
  for (bool files : {true, false}) {
    if (files) {
      put(staged, "staged");
      put(vurn_core::state_dir(root) / "update.pkg", "pkg");
    }
    save(UpdateRecord{"2.5.3", "2.6.0", UpdatePhase::Pending, 0});
    ASSERT_TRUE(up::run_update_boot_guard(root, "2.5.3", exec()));
    EXPECT_FALSE(fs::exists(record_file));
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(vurn_core::state_dir(root) / "update.pkg"));
  }
}

TEST_F(UpdateFiles, ConfirmationRemovesTheRecordAndThePreviousProgramOnce) {
  vurn_core::log::Capture cap;
  put(previous, "old");
  save(UpdateRecord{"2.5.3", "2.6.0", UpdatePhase::RolledBack, 4});
  EXPECT_TRUE(up::confirm_update_healthy(root, "2.6.0"));
  EXPECT_TRUE(fs::exists(record_file)) << "a rolled-back record stays";
  save(UpdateRecord{"2.5.3", "2.7.0", UpdatePhase::Pending, 1});
  EXPECT_TRUE(up::confirm_update_healthy(root, "2.6.0"));
  EXPECT_TRUE(fs::exists(record_file)) << "a record of another version stays";
  save(UpdateRecord{"2.5.3", "2.6.0", UpdatePhase::Pending, 1});
  EXPECT_TRUE(up::confirm_update_healthy(root, "2.6.0"));
  EXPECT_EQ(cap.count(Level::Info, "update confirmed healthy"), 1u);
  EXPECT_FALSE(fs::exists(record_file));
  EXPECT_FALSE(fs::exists(previous));
  ASSERT_TRUE(up::run_update_boot_guard(root, "2.6.0", exec()));
  EXPECT_FALSE(fs::exists(record_file)) << "a later start does nothing";
}

TEST_F(UpdateFiles, PromotionSwapsTheProgramsAndKeepsTheOldOne) {
  put(installed, "old");
  put(staged, "new");
  put(previous, "older");
  ASSERT_TRUE(up::promote_staged_binary(root));
  EXPECT_EQ(slurp(installed), "new");
  EXPECT_EQ(mode_of(installed), 0755u);
  EXPECT_EQ(slurp(previous), "old");
  EXPECT_FALSE(fs::exists(staged));
}

// A promotion that fails leaves the old program installed and no second name of it behind.
TEST_F(UpdateFiles, AFailedPromotionLeavesTheOldProgramInstalled) {
  put(installed, "old");
  auto r = up::promote_staged_binary(root);
  ASSERT_FALSE(r) << "no staged program";
  EXPECT_TRUE(r.error().is_not_found());
  EXPECT_EQ(slurp(installed), "old");
  EXPECT_FALSE(fs::exists(previous));
  // The rename itself fails: a folder stands at the staged program's place.
  fs::create_directories(staged);
  ASSERT_FALSE(up::promote_staged_binary(root));
  EXPECT_EQ(slurp(installed), "old");
  EXPECT_FALSE(fs::exists(previous)) << "the link made for it is gone again";
}

TEST_F(UpdateFiles, RollBackRestoresThePreviousProgramAndKeepsTheFailingOne) {
  put(installed, "new");
  put(previous, "old");
  put(staged, "leftover");
  ASSERT_TRUE(up::restore_previous_binary(root));
  EXPECT_EQ(slurp(installed), "old");
  EXPECT_EQ(slurp(staged), "new");
  EXPECT_FALSE(fs::exists(previous));
  auto r = up::restore_previous_binary(root);
  ASSERT_FALSE(r) << "no previous program";
  EXPECT_EQ(slurp(installed), "old");
  EXPECT_FALSE(fs::exists(staged)) << "the link made for it is gone again";
}

// Where the previous folder is on another file system, the old program is copied there.
TEST_F(UpdateFiles, PromotionCopiesWhereItCannotLink) {
  struct stat shm {}, tmp {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(root.c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second file system to link across";
  }
  TempDir other;  // the test folder's sweep removes what is left
  const fs::path elsewhere = fs::path("/dev/shm") / other.path().filename();
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, previous.parent_path());
  put(installed, "old");
  ::chmod(installed.c_str(), 0750);
  put(staged, "new");
  ASSERT_TRUE(up::promote_staged_binary(root));
  EXPECT_EQ(slurp(installed), "new");
  EXPECT_EQ(slurp(elsewhere / "tessaryn"), "old");
  EXPECT_EQ(mode_of(elsewhere / "tessaryn"), 0750u);
  fs::remove_all(elsewhere);
}

// The life of one update of 2.6.0, step by step, as the agent's starts, shutdowns and ticks call
// these operations.
TEST_F(UpdateFiles, TheLifeOfAnUpdate) {
  put(installed, "2.5.3");
  // Staged, then the agent restarts without committing: the boot guard of 2.5.3 clears it.
  put(staged, "2.6.0");
  save(UpdateRecord{"2.5.3", "2.6.0", UpdatePhase::Pending, 0});
  ASSERT_TRUE(up::run_update_boot_guard(root, "2.5.3", exec()));
  EXPECT_FALSE(record());
  EXPECT_FALSE(fs::exists(staged));
  // Staged again and committed at shutdown.
  put(staged, "2.6.0");
  save(UpdateRecord{"2.5.3", "2.6.0", UpdatePhase::Pending, 0});
  ASSERT_TRUE(up::promote_staged_binary(root));
  EXPECT_EQ(slurp(installed), "2.6.0");
  EXPECT_EQ(slurp(previous), "2.5.3");
  // Three starts of 2.6.0 count; the fourth without a confirmation rolls back.
  for (std::uint32_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(up::run_update_boot_guard(root, "2.6.0", exec()));
    EXPECT_EQ(record()->attempts, n);
  }
  EXPECT_FALSE(up::run_update_boot_guard(root, "2.6.0", exec()));
  EXPECT_EQ(record()->phase, UpdatePhase::RolledBack);
  EXPECT_EQ(slurp(installed), "2.5.3");
  EXPECT_EQ(slurp(staged), "2.6.0");
  // 2.5.3 runs again and leaves the rolled-back record alone; a newer staging overwrites it.
  ASSERT_TRUE(up::run_update_boot_guard(root, "2.5.3", exec()));
  EXPECT_EQ(record()->phase, UpdatePhase::RolledBack);
  save(UpdateRecord{"2.5.3", "2.7.0", UpdatePhase::Pending, 0});
  put(staged, "2.7.0");
  ASSERT_TRUE(up::promote_staged_binary(root));
  ASSERT_TRUE(up::run_update_boot_guard(root, "2.7.0", exec()));
  ASSERT_TRUE(up::confirm_update_healthy(root, "2.7.0"));
  EXPECT_FALSE(record());
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_EQ(slurp(installed), "2.7.0");
}

}  // namespace
