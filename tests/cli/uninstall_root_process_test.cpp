// `tessaryn --root <folder> uninstall` as a process on folders that hold only empty folders: one
// an uninstall cut short left is finished, and any other (an empty folder, one with only an empty
// `state`), also while another root's service is installed, is kept and refused in words, with
// nothing of the home changed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/state/session.hpp"
#include "tests/cli/program_run.hpp"
#include "tests/support/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vurn_test;

// An installed root with a session and a log, as an uninstall finds one.
void install_root(ServiceHome& s, const fs::path& root) {
  fs::remove_all(root);
  ASSERT_EQ(s.run(root, {"service", "install"}).code, 0);
  vurn_core::state::session::Session session;
  session.identity = {"d1", "key", "http://127.0.0.1:9", std::string("box"), std::nullopt};
  ASSERT_TRUE(vurn_core::state::session::write_session(session, root));
  put(root / "logs" / "agent.log", "started\n");
}

// The cut of `uninstall` at its last file operation on the root, the removal of the root itself:
// the last cut after which the root is still there. Found by halving, since every cut before it
// leaves the root and every one after takes it. 0 when there is none.
int last_cut_that_leaves_the_root(ServiceHome& s, const fs::path& root,
                                  const std::vector<std::string>& uninstall) {
  auto root_left_by = [&](int n) {
    install_root(s, root);
    const auto cut = run_cut_at(n, uninstall, s.env, s.dir.path());
    std::error_code ec;
    const bool left = fs::exists(fs::symlink_status(root, ec));
    // What the cut left is taken away whole for the next try.
    (void)run_tessaryn(uninstall, s.env, s.dir.path());
    return cut.code == 77 && left;
  };
  int leaves = 1, takes = 2;
  if (!root_left_by(leaves)) return 0;
  while (root_left_by(takes)) {
    leaves = takes;
    takes *= 2;
    if (takes > 4096) return 0;
  }
  while (takes - leaves > 1) {
    const int mid = leaves + (takes - leaves) / 2;
    (root_left_by(mid) ? leaves : takes) = mid;
  }
  return leaves;
}

// Four folders that hold only empty folders. An empty one, with no service or while another root's
// is installed, and one with only an empty `state` are no data folder of ours: kept, nothing said
// removed, 1 with the words why (and which folder the service runs, when another's is); the root
// an uninstall cut at its last file operation left is finished: gone, 0, said removed.
TEST(UninstallRootProcess, OnlyARootACutUninstallLeftIsFinishedAnyOtherEmptyFolderIsKept) {
  ServiceHome s;
  const fs::path other = s.dir.path() / "other";
  enum class Make { Empty, EmptyState, CutUninstall };
  struct Case {
    const char* name;
    Make make;
    bool other_service;  // another root's service is installed and stays
  };
  const Case cases[] = {
      {"an empty folder", Make::Empty, false},
      {"an empty folder while another root's service is installed", Make::Empty, true},
      {"a folder with only an empty state folder", Make::EmptyState, false},
      {"a root an uninstall cut at its last file operation left", Make::CutUninstall, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = s.dir.path() / ("root" + std::to_string(n++));
    const std::vector<std::string> uninstall = {"--root", root.string(), "uninstall", "--keep-registration"};
    if (c.make == Make::CutUninstall) {
      const int cut = last_cut_that_leaves_the_root(s, root, uninstall);
      ASSERT_GT(cut, 0) << "no cut left the root";
      install_root(s, root);
      ASSERT_EQ(run_cut_at(cut, uninstall, s.env, s.dir.path()).code, 77);
      ASSERT_TRUE(fs::is_directory(root));
      ASSERT_TRUE(contents(root).empty() ||
                  contents(root) == (std::map<std::string, std::string>{{"state", "<dir>"}}))
          << "the cut left more than empty folders";
    } else {
      fs::create_directories(c.make == Make::EmptyState ? root / "state" : root);
    }
    if (c.other_service) ASSERT_EQ(s.run(other, {"service", "install"}).code, 0);
    const auto root_before = contents(root), home_before = contents(s.home);

    const auto ran = run_tessaryn(uninstall, s.env, s.dir.path());
    if (c.make == Make::CutUninstall) {
      EXPECT_EQ(ran.code, 0) << ran.err;
      EXPECT_EQ(ran.out, "tessaryn removed from this device.\n");
      EXPECT_FALSE(fs::exists(root));
    } else {
      EXPECT_EQ(ran.code, 1);
      EXPECT_EQ(ran.out, "");
      std::string refusal = "error: not removing " + root.string() + ": it isn't a Tessaryn Vurn data folder";
      if (c.other_service) {
        refusal += "; the Tessaryn Vurn service runs the data folder " + other.string() +
                   ": to remove that one, run `tessaryn --root " + other.string() + " uninstall`";
      }
      EXPECT_EQ(ran.err, refusal + "\n");
      EXPECT_TRUE(fs::is_directory(root));
      EXPECT_EQ(contents(root), root_before);
    }
    EXPECT_EQ(contents(s.home), home_before) << "the home is as it was, another root's service with it";
    // Nothing of the uninstall is left beside the root.
    for (const auto& [name, bytes] : contents(s.dir.path())) {
      EXPECT_EQ(name.find("-uninstall"), std::string::npos) << name;
    }
    if (c.other_service) ASSERT_EQ(s.run(other, {"service", "uninstall"}).code, 0);
  }
}

}  // namespace
