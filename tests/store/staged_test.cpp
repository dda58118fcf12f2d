/*
 * Tests what happens at a start to an engine update staged in the .next folder: it is moved into
 * place, left for later or dropped. Scene builds an installed engine and a matching staged copy,
 * each test spoils one thing, and check runs the decision. The outcome is read from the files, the
 * markers and the captured log lines. The installed checksum marker matters most, because without
 * it the engine no longer counts as complete.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/store_archives.hpp"
#include "core/foundation/log.hpp"
#include "core/store/claim.hpp"
#include "core/store/staged.hpp"
#include "core/store/variants.hpp"

namespace fs = std::filesystem;
using namespace vurn_core::store;
using vurn_core::log::Capture;
using vurn_core::log::Level;
using vurn_test::TempDir;

namespace {

// An installed vulkan engine and a complete staged copy of the same build.
struct Scene {
  Scene() {
    dir = t.path() / "engine";
    vurn_test::write_file(dir / "llama-server", "old server");
    vurn_test::write_file(dir / "lib/libold.so", "old lib");
    vurn_test::write_file(dir / ".artifact-sha256", "old-sum");
    vurn_test::write_file(dir / ".artifact-build", "linux-x64-vulkan");
    vurn_test::write_file(next() / "llama-server", "new server");
    vurn_test::write_file(next() / "lib/libnew.so", "new lib");
    vurn_test::write_file(next() / ".staged-by", "2.5.3");
    vurn_test::write_file(next() / ".artifact-build", "linux-x64-vulkan");
    // The trailing newline is deliberate: the installed marker is expected to read new-sum without
    // it after the move.
    vurn_test::write_file(next() / ".artifact-sha256", "new-sum\n");
  }
  fs::path next() const { return dir / ".next"; }
  // In these tests the result tells whether a complete engine is in place, not whether an update
  // was applied: it is true when the copy is kept or dropped, and false when the installed
  // checksum marker is missing and the copy is dropped.
  bool check(const std::vector<UnusableMark>& marks = {}, bool apply = true) {
    return check_staged_engine(store, dir, dir / ".artifact-sha256", marks, apply);
  }
  bool untouched() const {
    return vurn_test::read_file(dir / "llama-server") == "old server" && fs::exists(next() / "llama-server") &&
           vurn_test::read_file(dir / ".artifact-sha256") == "old-sum";
  }
  TempDir t;
  fs::path dir;
  // The device's builds; the moves' retries wait on the real clock.
  std::vector<std::string> variants{"-vulkan", ""};
  // The lambda reads variants when it is called, so a test can change them after the Scene is
  // built. It captures this, so a copied Scene would still read the original's list. These
  // variants carry a leading dash, while an UnusableMark names the same one as vulkan.
  StoreContext store{vurn_core::runtime::Clock::system(),
                     StoreOptions{.build_variants = [this] { return variants; }}};
};

class Staged : public ::testing::Test, public Scene {};

}  // namespace

TEST_F(Staged, ApplicableCopyMovesInFolderByFolder) {
  // A leftover lib.old must neither block the move of lib nor survive it. The lib folder is
  // replaced as a whole, not merged, which is why libold.so is gone afterwards.
  vurn_test::write_file(dir / "lib.old/stale", "from an earlier run");
  Capture cap;
  EXPECT_TRUE(check());
  EXPECT_EQ(vurn_test::read_file(dir / "llama-server"), "new server");
  EXPECT_TRUE(fs::exists(dir / "lib/libnew.so"));
  EXPECT_FALSE(fs::exists(dir / "lib/libold.so"));
  EXPECT_FALSE(fs::exists(dir / "lib.old"));
  EXPECT_EQ(vurn_test::read_file(dir / ".artifact-sha256"), "new-sum");
  EXPECT_EQ(vurn_test::read_file(dir / ".artifact-build"), "linux-x64-vulkan");
  EXPECT_FALSE(fs::exists(next()));
  auto moved = cap.at(Level::Info, "staged engine update moved into place");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(*moved[0].field("dir"), dir.string());
}

TEST_F(Staged, CopiesThatStayOrGo) {
  struct Case {
    const char* what;
    void (*setup)(Scene& scene);
    std::vector<UnusableMark> marks;
    bool apply;
    bool kept;      // staging folder still there
    bool dropped;   // the "dropped" line was logged
    const char* staged_field;
  } cases[] = {
      {"apply not set", [](Scene&) {}, {}, false, true, false, nullptr},
      {"incomplete copy", [](Scene& s) { fs::remove(s.dir / ".next/.artifact-sha256"); }, {}, true, true, false, nullptr},
      {"staged by a newer agent", [](Scene& s) { vurn_test::write_file(s.dir / ".next/.staged-by", " 2.6.0\n"); }, {}, true, true, false, nullptr},
      {"no staged build", [](Scene& s) { vurn_test::write_file(s.dir / ".next/.artifact-build", ""); }, {}, true, false, true, "unknown"},
      {"other build staged", [](Scene& s) { vurn_test::write_file(s.dir / ".next/.artifact-build", "linux-x64"); }, {}, true, false, true, "linux-x64"},
      {"no installed build", [](Scene& s) { fs::remove(s.dir / ".artifact-build"); }, {}, true, false, true, "linux-x64-vulkan"},
      {"staged archive marked unusable", [](Scene&) {}, {{"vulkan", "new-sum"}}, true, false, true, "linux-x64-vulkan"},
      {"variant gone from the device", [](Scene& s) { s.variants = {""}; }, {}, true, false, true, "linux-x64-vulkan"},
  };
  // The first three cases keep the copy because a later start may still use it: applying is off,
  // the copy is incomplete, or a newer agent staged it. The other five drop it because it doesn't
  // fit the installed build, is marked unusable or is no longer among the device's variants. In
  // all eight the installed engine stays as it was.
  for (const auto& c : cases) {
    Scene sc;
    const fs::path& dir = sc.dir;
    auto next = [&] { return sc.next(); };
    c.setup(sc);
    Capture cap;
    EXPECT_TRUE(sc.check(c.marks, c.apply)) << c.what;
    EXPECT_EQ(fs::exists(next()), c.kept) << c.what;
    EXPECT_EQ(vurn_test::read_file(dir / "llama-server"), "old server") << c.what;
    EXPECT_EQ(vurn_test::read_file(dir / ".artifact-sha256"), "old-sum") << c.what;
    auto dropped = cap.at(Level::Info, "staged engine update isn't for the build installed, or this device no longer takes it; dropped");
    EXPECT_EQ(dropped.size(), c.dropped ? 1u : 0u) << c.what;
    // An empty staged build marker is logged as unknown. The check for an empty list avoids
    // indexing into it when the count above has already failed.
    if (c.staged_field && !dropped.empty()) EXPECT_EQ(*dropped[0].field("staged"), c.staged_field) << c.what;
  }
}

TEST_F(Staged, NewerAgentsCopyIsLoggedAtEveryStart) {
  vurn_test::write_file(next() / ".staged-by", "3.0.0");
  Capture cap;
  check();
  check();
  auto left = cap.at(Level::Info, "staged engine update is from a newer Vurn; left for it");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(*left[0].field("staged_by"), "3.0.0");
  EXPECT_TRUE(untouched());
}

TEST_F(Staged, UnreadableStagedByDoesNotBlockTheMove) {
  fs::remove(next() / ".staged-by");
  // With no .staged-by there is no newer agent to leave the copy for, so it is applied.
  EXPECT_TRUE(check());
  EXPECT_EQ(vurn_test::read_file(dir / "llama-server"), "new server");
}

TEST_F(Staged, DroppingWhileTheEngineIsMissingLeavesReplacing) {
  fs::remove(dir / ".artifact-sha256");
  vurn_test::write_file(next() / ".artifact-build", "linux-x64");
  // The installed checksum marker is gone and the staged copy is for another build, so no complete
  // engine remains once the copy is dropped. The .replacing file left behind is empty and names no
  // build.
  EXPECT_FALSE(check());
  EXPECT_TRUE(fs::exists(dir / ".replacing"));
  EXPECT_EQ(vurn_test::read_file(dir / ".replacing"), "");
  EXPECT_FALSE(fs::exists(next()));
}

TEST_F(Staged, OnlyMarkersStillCountsAsMoved) {
  fs::remove(next() / "llama-server");
  fs::remove_all(next() / "lib");
  Capture cap;
  EXPECT_TRUE(check());
  EXPECT_EQ(vurn_test::read_file(dir / ".artifact-sha256"), "new-sum");
  EXPECT_FALSE(fs::exists(next()));
  EXPECT_EQ(cap.count(Level::Info, "staged engine update moved into place"), 1u);
}

TEST_F(Staged, AClaimedFolderIsSkippedSilently) {
  // The claim lasts as long as held, so it must be a named variable; a temporary would release the
  // folder before check runs.
  auto held = store.engine_dir_claims().claim(dir);
  Capture cap;
  EXPECT_TRUE(check());
  EXPECT_TRUE(untouched());
  EXPECT_TRUE(cap.records().empty());
}

TEST_F(Staged, AnEntryThatWillNotMove) {
  // "a" sorts first, "z" last; a file cannot replace a non-empty folder.
  for (const char* blocked : {"a-first", "z-last"}) {
    // The fixture's own Scene can't serve both rounds, since the z-last round leaves a half-moved
    // engine behind.
    Scene sc;
    const fs::path& dir = sc.dir;
    auto next = [&] { return sc.next(); };
    vurn_test::write_file(next() / blocked, "file");
    vurn_test::write_file(dir / blocked / "inside", "folder in the way");
    Capture cap;
    sc.check();
    auto warn = cap.at(Level::Warn, "staged engine update not moved into place; tried again at the next start");
    ASSERT_EQ(warn.size(), 1u) << blocked;
    // The warning names the destination in the engine folder, not the staged file.
    EXPECT_EQ(*warn[0].field("file"), (dir / blocked).string());
    // The staged marker stays whichever entry fails, so the copy still counts as complete and the
    // next start can try it again.
    EXPECT_TRUE(fs::exists(next() / ".artifact-sha256"));
    if (std::string(blocked) == "a-first") {
      EXPECT_TRUE(sc.untouched());  // nothing moved: the installed engine stays complete
    } else {
      // By the time z-last fails, other entries have moved, so the installed marker must already
      // be gone; otherwise a mix of old and new files would pass as a complete engine.
      EXPECT_FALSE(fs::exists(dir / ".artifact-sha256"));  // half moved: no longer complete
      EXPECT_FALSE(engine_files_present(dir, dir / ".artifact-sha256"));
    }
  }
}
