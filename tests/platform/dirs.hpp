#pragma once

// A temporary home for the platform tests: a UserDirs whose home, XDG folders and PATH all lie in
// a fresh temporary folder, so that nothing here reaches the real home of the user running the
// tests (CI runs as root in a real home).

#include <filesystem>
#include <string>

#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/foundation/user_dirs.hpp"

namespace vurn_test {

struct TempHome {
  TempDir dir;
  vurn_core::UserDirs dirs;
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path root = dir.path() / "home" / ".local" / "share" / "tessaryn";

  TempHome() {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(root);
    dirs.home = home;
    dirs.xdg_config_home = home / ".config";
    dirs.xdg_data_home = home / ".local" / "share";
    dirs.search_path = "/usr/bin:/bin";
    dirs.shell = "/bin/bash";
    dirs.host_root = dir.path() / "host";
    std::filesystem::create_directories(dirs.host_root / "usr" / "local" / "bin");
  }
};

}  // namespace vurn_test
