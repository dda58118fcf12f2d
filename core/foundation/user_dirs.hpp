#pragma once

// The user's folders and the variables that name them, read once where the program starts and
// handed to whatever installs or edits files in the user's home. Nothing below the program's entry
// reads these variables itself, so tests pass folders of their own and never touch the real home.

#include <filesystem>
#include <optional>
#include <string>

namespace vurn_core {

struct UserDirs {
  // HOME when set and not empty, else the password database's home folder.
  std::optional<std::filesystem::path> home;
  // XDG_CONFIG_HOME and XDG_DATA_HOME as set; only absolute ones are used.
  std::optional<std::filesystem::path> xdg_config_home;
  std::optional<std::filesystem::path> xdg_data_home;
  // PATH; none when unset.
  std::optional<std::string> search_path;
  // SHELL when set and not empty (none when it is not valid UTF-8), else the password database's
  // login shell when that is valid UTF-8.
  std::optional<std::string> shell;
  // TESSARYN_BIN_DIR, CLAUDE_CONFIG_DIR and CODEX_HOME when set and not empty.
  std::optional<std::filesystem::path> bin_dir;
  std::optional<std::filesystem::path> claude_config_dir;
  std::optional<std::filesystem::path> codex_home;
  // Where fixed system paths such as /usr/local/bin are looked up.
  std::filesystem::path host_root = "/";

  // The values of this process's environment and password-database entry.
  static UserDirs from_environment();

  // XDG_CONFIG_HOME when absolute, else ".config" in the home folder; none without either.
  std::optional<std::filesystem::path> config_dir() const;
  // XDG_DATA_HOME when absolute, else ".local/share" in the home folder; none without either.
  std::optional<std::filesystem::path> data_dir() const;
  // A fixed absolute path ("/usr/local/bin") under the host root.
  std::filesystem::path on_host(const std::filesystem::path& fixed) const;
};

}  // namespace vurn_core
