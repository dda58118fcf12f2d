// desired.json on disk: the previous copy, setting a damaged file aside, and the fallback.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/foundation/log.hpp"
#include "core/state/desired.hpp"

namespace {

using namespace vurn_core::state::desired;
namespace fs = std::filesystem;
using vurn_test::slurp;
using vurn_test::put;
using vurn_core::log::Capture;
using vurn_core::log::Level;

// The id also goes into the file name and the serving record, so states built from different ids
// differ and a test can tell which save a file came from. The other entry fields keep their
// defaults, which lets the state compare equal to one read back from disk.
DesiredState with_pipeline(const std::string& id) {
  DesiredState s;
  s.pipelines.push_back(PipelineEntry{Pipeline{Pipeline::LanguageModel{id, id + ".gguf", {}, Serving{id, {}}}}});
  return s;
}

// GoogleTest builds a new fixture for each test, so each starts with its own root. The three paths
// come from the library's own functions, which keeps the tests free of file names.
class DesiredStorage : public ::testing::Test {
 protected:
  vurn_test::TempDir dir;
  fs::path root() const { return dir.path(); }
  fs::path current() const { return desired_state_path(root()); }
  fs::path previous() const { return desired_state_previous_path(root()); }
  fs::path damaged() const { return desired_state_damaged_path(root()); }
};

// A missing file is the normal first start and not damage: the load gives the default state and
// logs nothing. The first save has no file to replace, hence no previous copy.
TEST_F(DesiredStorage, FreshRootLoadsEmptyAndFirstSaveMakesNoPreviousCopy) {
  Capture logs;
  auto loaded = load_desired_state(root());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, DesiredState{});
  EXPECT_TRUE(logs.records().empty());

  ASSERT_TRUE(save_desired_state(with_pipeline("a"), root()));
  EXPECT_EQ(slurp(current()), render_desired_state(with_pipeline("a")));
  EXPECT_FALSE(fs::exists(previous()));
}

// The odd spacing and the unknown member would both vanish if the previous copy were rendered from
// the parsed state, so this passes only when the replaced bytes themselves are kept.
TEST_F(DesiredStorage, SaveKeepsTheReplacedFileByteForByte) {
  const std::string old = "{\"pipelines\": [] , \"unknown\": [1,2]}\n";
  put(current(), old);
  {
    Capture logs;
    auto loaded = load_desired_state(root());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(logs.records().empty());
  }
  ASSERT_TRUE(save_desired_state(with_pipeline("a"), root()));
  EXPECT_EQ(slurp(previous()), old);
  ASSERT_TRUE(save_desired_state(with_pipeline("b"), root()));
  // The previous copy is one save deep: after saving "b" it holds "a", and the hand-written text
  // is gone.
  EXPECT_EQ(slurp(previous()), render_desired_state(with_pipeline("a")));
  auto loaded = load_desired_state(root());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, with_pipeline("b"));
}

TEST_F(DesiredStorage, DamagedFileIsSetAsideAndThePreviousCopyUsed) {
  // Two saves are needed, since the first one leaves no previous copy to fall back on.
  ASSERT_TRUE(save_desired_state(with_pipeline("a"), root()));
  ASSERT_TRUE(save_desired_state(with_pipeline("b"), root()));  // previous holds "a"
  put(current(), "{not json");

  Capture logs;
  auto loaded = load_desired_state(root());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, with_pipeline("a"));
  EXPECT_EQ(slurp(damaged()), "{not json");
  auto warns = logs.at(Level::Warn, "desired state unreadable; starting from the state saved before it");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].target, "vurn_core::state::desired");
  ASSERT_NE(warns[0].field("kept_aside"), nullptr);
  EXPECT_EQ(*warns[0].field("kept_aside"), "true");
  ASSERT_NE(warns[0].field("error"), nullptr);
  EXPECT_NE(warns[0].field("error")->find("line 1 column"), std::string::npos) << *warns[0].field("error");
}

TEST_F(DesiredStorage, WithoutAReadablePreviousCopyTheEmptyStateIsUsed) {
  // The cast is needed because a braced list must have one element type, and a bare nullptr does
  // not match const char*. The three rounds cover no previous copy, broken syntax, and valid JSON
  // that the reader refuses.
  for (const char* previous_content : {static_cast<const char*>(nullptr), "[1,", "{\"routing\":null}"}) {
    // Clears what the last round left behind, so the checks on the side files speak of this round
    // alone.
    fs::remove_all(root() / "state");
    if (previous_content) put(previous(), previous_content);
    // Well-formed JSON with an unknown kind counts as unreadable just as broken syntax does.
    put(current(), "{\"pipelines\":[{\"kind\":\"unknown\"}]}");
    Capture logs;
    auto loaded = load_desired_state(root());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, DesiredState{});
    EXPECT_EQ(logs.count(Level::Warn, "desired state unreadable; starting from no models set up"), 1u);
    EXPECT_TRUE(fs::exists(damaged()));
    EXPECT_FALSE(fs::exists(current()));
    if (previous_content) EXPECT_EQ(slurp(previous()), previous_content);
  }
}

// No load comes first, so the save itself has to notice that the file it replaces is unreadable.
// Copying "garbage" over the previous copy would destroy the last good state.
TEST_F(DesiredStorage, SavingOverADamagedFileLeavesThePreviousCopyAlone) {
  put(previous(), "{\"peer_serving_enabled\":true}");
  put(current(), "garbage");
  ASSERT_TRUE(save_desired_state(with_pipeline("n"), root()));
  EXPECT_EQ(slurp(previous()), "{\"peer_serving_enabled\":true}");
  EXPECT_EQ(slurp(current()), render_desired_state(with_pipeline("n")));
}

// Failing to read is kept apart from reading bad content: the caller gets an error instead of a
// fallback state, and nothing is set aside.
TEST_F(DesiredStorage, AFolderInTheFilesPlaceIsAnIoErrorAndNothingMoves) {
  fs::create_directories(current());
  auto loaded = load_desired_state(root());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), vurn_core::ErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(current()));
  EXPECT_FALSE(fs::exists(damaged()));
}

// A process that only loads (the command line) finds the file damaged and sets it aside; the agent
// starts next, loads, saves at once, and saves again after the next change. No pipeline may be lost
// on the way.
TEST_F(DesiredStorage, DamageFoundByAnotherProcessLosesNoPipeline) {
  DesiredState two = with_pipeline("a");
  two.pipelines.push_back(with_pipeline("b").pipelines[0]);
  // Saved twice because only the second save has a file to keep as the previous copy.
  ASSERT_TRUE(save_desired_state(two, root()));
  ASSERT_TRUE(save_desired_state(two, root()));  // the previous copy holds both pipelines
  put(current(), "{\"pipelines\": [");          // damaged

  // the command line
  auto cli = load_desired_state(root());
  ASSERT_TRUE(cli);
  EXPECT_EQ(*cli, two);
  EXPECT_TRUE(fs::exists(damaged()));

  // the agent's start: load, then save at once
  auto start = load_desired_state(root());
  // A missing desired.json loads as the empty state, so getting both pipelines here means the
  // first load put the previous state back in place after moving the damaged file away.
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, two);
  ASSERT_TRUE(save_desired_state(*start, root()));

  // the next change, saved
  DesiredState changed = *start;
  changed.peer_serving_enabled = true;
  ASSERT_TRUE(save_desired_state(changed, root()));

  auto after = load_desired_state(root());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->pipelines.size(), 2u);
  // The last save replaced the file written at the agent's start, so the previous copy must hold
  // both pipelines too.
  auto kept = parse_desired_state(slurp(previous()));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->pipelines.size(), 2u);
}

TEST_F(DesiredStorage, FailedMoveAsideIsReportedAndTheNextSaveOverwrites) {
  ASSERT_TRUE(save_desired_state(with_pipeline("a"), root()));
  ASSERT_TRUE(save_desired_state(with_pipeline("a"), root()));
  // Putting a file inside makes the damaged path a folder, and a plain file cannot be renamed onto
  // a folder.
  put(damaged() / "occupied", "x");  // a folder in the way: the rename fails
  put(current(), "[");
  Capture logs;
  auto loaded = load_desired_state(root());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, with_pipeline("a"));
  auto warns = logs.at(Level::Warn, "desired state unreadable; starting from the state saved before it");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(*warns[0].field("kept_aside"), "false");
  EXPECT_EQ(slurp(current()), "[");  // left in place, not restored over

  ASSERT_TRUE(save_desired_state(*loaded, root()));
  EXPECT_EQ(slurp(current()), render_desired_state(with_pipeline("a")));
  // The save replaced "[", which must not have become the previous copy.
  EXPECT_EQ(slurp(previous()), render_desired_state(with_pipeline("a")));
}

// The removal of desired.json (a reset) still starts from nothing, whatever side files remain.
TEST_F(DesiredStorage, RemovedFileStartsEmptyDespiteSideFiles) {
  ASSERT_TRUE(save_desired_state(with_pipeline("a"), root()));
  ASSERT_TRUE(save_desired_state(with_pipeline("a"), root()));
  put(damaged(), "x");
  // A good previous copy still exists, but it serves only when desired.json is present and
  // unreadable. A missing file is taken as a fresh root, so nothing is logged either.
  fs::remove(current());
  Capture logs;
  auto loaded = load_desired_state(root());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, DesiredState{});
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
