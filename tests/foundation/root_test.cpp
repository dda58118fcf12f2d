/*
 * Pins down where the data root comes from, which folders are laid out beneath it and with which
 * modes, and when the running program counts as the installed one. The root is worked out from
 * environment variables, and the path helpers, the layout step and the installed-copy check then
 * take it as an argument, so most tests pass a temporary folder instead. The environment and the
 * umask belong to the whole process, so tests change them only for a limited stretch. Failures
 * come back as results to inspect.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "tests/support/scoped_env.hpp"
#include "core/foundation/root.hpp"

namespace fs = std::filesystem;
using vurn_test::ScopedEnv;
using vurn_test::TempDir;

TEST(DataRoot, Resolution) {
  struct Case {
    // An unset variable (nullopt) and an empty one are separate inputs here, since an empty root
    // has to fall through to the next source just as an unset one does.
    const char* name;
    std::optional<std::string> root, xdg, home;
    std::string want;
  };
  const Case cases[] = {
      {"root wins", "/srv/agent", "/xdg", "/home/ann", "/srv/agent"},
      {"relative root kept", "rel/root", std::nullopt, "/home/ann", "rel/root"},
      {"root with spaces kept", " /x ", std::nullopt, "/home/ann", " /x "},
      {"empty root is unset", "", "/xdg", "/home/ann", "/xdg/tessaryn"},
      {"absolute xdg", std::nullopt, "/xdg/data", "/home/ann", "/xdg/data/tessaryn"},
      {"relative xdg ignored", std::nullopt, "rel/data", "/home/ann", "/home/ann/.local/share/tessaryn"},
      {"empty xdg ignored", std::nullopt, "", "/home/ann", "/home/ann/.local/share/tessaryn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv r("TESSARYN_ROOT", c.root), x("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(vurn_core::data_root(), fs::path(c.want));
  }
}

TEST(DataRoot, PathHelpers) {
  ScopedEnv r("TESSARYN_ROOT", "/srv/agent");
  fs::path root = vurn_core::data_root();
  EXPECT_EQ(vurn_core::control_socket_path(root), "/srv/agent/state/tessaryn.sock");
  EXPECT_EQ(vurn_core::previous_binary_path(root), "/srv/agent/previous/tessaryn");
  EXPECT_EQ(vurn_core::status_file_path(root), "/srv/agent/state/status.json");
  EXPECT_EQ(vurn_core::analytics_file_path(root), "/srv/agent/state/analytics.json");
  EXPECT_EQ(vurn_core::installed_binary_path(root), "/srv/agent/bin/tessaryn");
  EXPECT_EQ(vurn_core::setup_attempt_path(root), "/srv/agent/state/setup-attempt.json");
  EXPECT_EQ(vurn_core::engines_dir(root, "llm"), "/srv/agent/engines/llm");
}

TEST(DataLayout, CreatesFoldersWithTheirModes) {
  TempDir dir;
  fs::path root = dir / "nested/root";
  // Modes asked for at creation are cut by the umask, so it is fixed here: under 077 a folder
  // asked for as 0755 would come out as 0700. It is put back before the first ASSERT, which
  // returns from the test on failure.
  mode_t old = ::umask(022);
  auto r = vurn_core::ensure_data_layout(root);
  ::umask(old);
  ASSERT_TRUE(r);
  struct Want {
    const char* name;
    mode_t mode;
  };
  for (Want w : {Want{"state", 0700}, Want{"logs", 0700}, Want{"models", 0755}, Want{"previous", 0755}}) {
    struct stat st {};
    ASSERT_EQ(::stat((root / w.name).c_str(), &st), 0) << w.name;
    // st_mode also carries the file type, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, w.mode) << w.name;
  }
  EXPECT_FALSE(fs::exists(root / "engines"));
  EXPECT_FALSE(fs::exists(root / "bin"));
  // A second run over the complete layout keeps what is in it and the modes chosen for the open
  // folders, but takes back what others were let into in the owner-only ones (their logs and
  // state hold secrets in the clear).
  const auto group = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  // The mode set is 0700 + 0040 + 0010 = 0750, which differs from both 0700 and 0755, so a reset
  // and an untouched folder can be told apart below.
  for (const char* f : {"logs", "state", "models"}) fs::permissions(root / f, group);
  std::ofstream(root / "state/desired.json") << "{}";
  ASSERT_TRUE(vurn_core::ensure_data_layout(root));
  for (Want w : {Want{"state", 0700}, Want{"logs", 0700}, Want{"models", 0750}}) {
    struct stat st {};
    ::stat((root / w.name).c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, w.mode) << w.name;
  }
  EXPECT_TRUE(fs::exists(root / "state/desired.json"));
}

TEST(DataLayout, FailureIsIo) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  auto r = vurn_core::ensure_data_layout(dir / "file");  // the root is a file
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), vurn_core::ErrorKind::Io);
  std::ofstream(dir / "root2") << "";
  fs::remove(dir / "root2");
  fs::create_directories(dir / "root2");
  // Blocking models, which comes after state and before logs, makes the run stop midway, so the
  // checks below also fix the order of creation.
  std::ofstream(dir / "root2/models") << "x";  // a file where a folder belongs
  auto r2 = vurn_core::ensure_data_layout(dir / "root2");
  ASSERT_FALSE(r2);
  EXPECT_TRUE(fs::is_directory(dir / "root2/state"));  // created before the failure
  EXPECT_FALSE(fs::exists(dir / "root2/logs"));          // not reached
}

TEST(InstalledCopy, Table) {
  TempDir dir;
  fs::path image = dir / "Tessaryn.AppImage";
  std::ofstream(image) << "program bytes";
  struct Case {
    const char* name;
    int layout;  // 0 none, 1 root/tessaryn link to image, 2 bin/tessaryn link, 3 copy, 4 link to other
    bool want;
  };
  const Case cases[] = {
      {"nothing installed", 0, false},
      {"link in root", 1, true},
      {"link in bin", 2, true},
      {"copy of the same bytes", 3, false},
      {"link to another file", 4, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case, root0 to root4, keeps a link made by one case from being found
    // by the next.
    fs::path root = dir / ("root" + std::to_string(n++));
    fs::create_directories(root / "bin");
    // Holds the same bytes as the image, so the last case can only be told apart by which file the
    // link leads to, not by content.
    std::ofstream(dir / "other") << "program bytes";
    switch (c.layout) {
      case 1: fs::create_symlink(image, root / "tessaryn"); break;
      case 2: fs::create_symlink(image, root / "bin/tessaryn"); break;
      case 3: fs::copy_file(image, root / "tessaryn"); break;
      case 4: fs::create_symlink(dir / "other", root / "tessaryn"); break;
      default: break;
    }
    ScopedEnv app("APPIMAGE", image.string());
    EXPECT_EQ(vurn_core::is_installed_copy(root), c.want);
  }
}

TEST(InstalledCopy, RunningExecutableWithoutImage) {
  TempDir dir;
  // The link's target is the path of the test program itself, which stands in for the installed
  // program once APPIMAGE is unset.
  fs::path self = fs::read_symlink("/proc/self/exe");
  ScopedEnv app("APPIMAGE", std::nullopt);
  EXPECT_FALSE(vurn_core::is_installed_copy(dir.path()));
  fs::create_symlink(self, dir / "tessaryn");
  EXPECT_TRUE(vurn_core::is_installed_copy(dir.path()));
  // An image path other than the installed copy says no, even though the executable matches.
  std::ofstream(dir / "img") << "x";
  ScopedEnv app2("APPIMAGE", (dir / "img").string());
  EXPECT_FALSE(vurn_core::is_installed_copy(dir.path()));
  // A path that leads to no file also gives no, with neither an error nor a fall back to the
  // matching executable.
  ScopedEnv app3("APPIMAGE", (dir / "missing").string());
  EXPECT_FALSE(vurn_core::is_installed_copy(dir.path()));
}
