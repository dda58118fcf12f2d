// Claude Desktop's connect and removal cut at every file operation. A connect cut short is finished or
// undone as a whole by the recovery: the four files are as before or as connected, with records
// exactly when connected. A removal cut short leaves either the files put back with no record, or
// a record to disconnect again, and the next removal ends where an uncut one does.

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "core/connect/apps/claude_desktop/claude_desktop.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/journal.hpp"
#include "core/json/parse.hpp"
#include "tests/connect/connect_test.hpp"
#include "tests/support/fake_integration.hpp"
#include "tests/support/kill_at.hpp"

namespace {

using namespace connect_test;
using vurn_test::offered;
using Files = std::map<fs::path, std::optional<std::string>>;
using vurn_test::kill_at::Ending;

struct DesktopCrash : ::testing::Test {
  Folder f;
  vurn_core::runtime::ManualClock clock;
  vurn_core::UserDirs dirs;
  cn::apps::claude_desktop::ClaudeDesktopPaths paths;
  const std::string base = "http://127.0.0.1:8120";
  const std::vector<cn::OfferedModel> served{offered("qwen", 32768, true), offered("llama", 131072, false)};

  void SetUp() override {
    dirs.home = f.home;
    dirs.host_root = f.tmp.path() / "host";
    fs::create_directories(f.home / ".config" / "Claude");
    paths = *cn::apps::claude_desktop::claude_desktop_paths(dirs);
    vurn_test::put(paths.meta_file,
                   "{\n  \"appliedId\": \"their-profile\",\n  \"entries\": [\n    {\"id\": \"their-profile\"}\n  ]\n}\n");
    vurn_test::put(paths.config_files[0], "{\n  \"theme\": \"dark\"\n}\n");
  }

  // Claude Desktop's files, then every file of the connect folder.
  Files files() const {
    Files out;
    for (const auto& p : paths.files()) out[p] = read_if(p);
    std::error_code ec;
    for (auto it = fs::directory_iterator(f.dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && it->path().filename() != "connect.lock") out[it->path()] = vurn_test::slurp(it->path());
    }
    return out;
  }
  void put_files(const Files& all) {
    fs::remove_all(f.dir);
    fs::create_directories(f.dir);
    for (const auto& [p, text] : all) {
      if (text)
        vurn_test::put(p, *text);
      else
        fs::remove(p);
    }
  }
  Files desktop_files() const {
    Files out;
    for (const auto& p : paths.files()) out[p] = read_if(p);
    return out;
  }
  std::size_t records() const { return cn::list_connected_apps(f.dir)->size(); }
  bool nothing_cut_short_left() const {
    std::error_code ec;
    for (auto it = fs::directory_iterator(f.dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const auto ext = it->path().extension();
      if (ext == ".change" || ext == ".prepared") return false;
    }
    return true;
  }
  bool connect() {
    return cn::apps::claude_desktop::apply_claude_desktop_change({}, f.dir, paths, base, served).has_value();
  }
  bool remove() { return cn::apps::claude_desktop::remove_claude_desktop_profile({}, f.dir, paths).has_value(); }

  // Runs `change` in a child ended at its n-th file operation, n = 1, 2, ... until it ends on its own;
  // after each cut the recovery runs and `check` judges what is left. The number of cuts.
  std::size_t cut_everywhere(const std::function<bool()>& change, const std::function<void(std::uint64_t)>& check) {
    const Files start = files();
    std::size_t cuts = 0;
    for (std::uint64_t n = 1; n < 200; ++n) {
      put_files(start);
      const Ending ending = vurn_test::kill_at::run_cut_at(n, change);
      if (ending != Ending::Cut) {
        EXPECT_EQ(ending, Ending::Finished) << "the change failed with step " << n << " cut";
        break;
      }
      ++cuts;
      cn::recover_cut_short_changes({}, f.dir, clock);
      EXPECT_TRUE(nothing_cut_short_left()) << "step " << n;
      check(n);
    }
    put_files(start);
    return cuts;
  }
};

TEST_F(DesktopCrash, AConnectCutAnywhereIsAllOrNothing) {
  if (!vurn_test::kill_at::carried_here()) return;
  const Files start = files();
  const Files before = desktop_files();
  ASSERT_TRUE(connect());
  const Files connected = desktop_files();
  const std::size_t connected_records = records();
  ASSERT_EQ(connected_records, 4u);
  ASSERT_TRUE(remove());
  const Files removed = desktop_files();
  put_files(start);

  const auto cuts = cut_everywhere([&] { return connect(); }, [&](std::uint64_t n) {
    const Files now = desktop_files();
    ASSERT_TRUE(now == before || now == connected) << "step " << n << ": the files are half connected";
    EXPECT_EQ(records(), now == connected ? connected_records : 0u) << "step " << n;
    if (now != connected) return;
    ASSERT_TRUE(remove()) << "step " << n;
    EXPECT_EQ(desktop_files(), removed) << "step " << n;
    EXPECT_EQ(records(), 0u) << "step " << n;
  });
  EXPECT_GT(cuts, 6u) << "every file and record of the change is a step";
}

TEST_F(DesktopCrash, ARemovalCutAnywhereLeavesARecordOrIsDone) {
  if (!vurn_test::kill_at::carried_here()) return;
  const Files before = files();
  ASSERT_TRUE(connect());
  ASSERT_TRUE(remove());
  const Files removed = desktop_files();
  put_files(before);
  ASSERT_TRUE(connect());

  const auto cuts = cut_everywhere([&] { return remove(); }, [&](std::uint64_t n) {
    const Files now = desktop_files();
    if (records() == 0) {
      EXPECT_EQ(now, removed) << "step " << n << ": files left changed with no record to put them back";
      return;
    }
    // The index never names the profile once it is deleted, unless a record still says so.
    ASSERT_TRUE(remove()) << "step " << n;
    EXPECT_EQ(desktop_files(), removed) << "step " << n;
    EXPECT_EQ(records(), 0u) << "step " << n;
    auto meta = vurn_core::json::parse(*desktop_files()[paths.meta_file]);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->find("appliedId")->as_string(), "their-profile") << "step " << n;
  });
  EXPECT_GT(cuts, 4u);
}

// On a home with no Claude Desktop files, the connect makes the folders they go in; a removal cut
// anywhere leaves them to the next removal, which takes them away with the files.
TEST_F(DesktopCrash, ARemovalCutAnywhereLeavesNoFolderTheConnectMadeToTheNextOne) {
  if (!vurn_test::kill_at::carried_here()) return;
  const fs::path three_p = paths.meta_file.parent_path().parent_path();
  fs::remove_all(three_p);
  const Files before = files();
  ASSERT_TRUE(connect());
  ASSERT_TRUE(fs::is_directory(paths.meta_file.parent_path()));
  ASSERT_TRUE(remove());
  ASSERT_FALSE(fs::exists(three_p)) << "an uncut removal takes the folders it made";
  put_files(before);
  ASSERT_TRUE(connect());

  const auto cuts = cut_everywhere([&] { return remove(); },
                                   [&](std::uint64_t n) {
                                     ASSERT_TRUE(remove()) << "step " << n;
                                     EXPECT_EQ(records(), 0u) << "step " << n;
                                     EXPECT_FALSE(fs::exists(three_p))
                                         << "step " << n << ": a folder the connect made is left";
                                   });
  EXPECT_GT(cuts, 4u);
}

}  // namespace
