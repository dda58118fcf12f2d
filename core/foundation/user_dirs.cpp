/*
 * Copies the environment's folder variables into a plain struct once, then works out the config
 * and data folders from that copy alone. Changes to the environment after the copy are not seen by
 * the later lookups. Of the variables read here, an empty one counts as unset, except PATH, which
 * is kept even when empty.
 */
#include "core/foundation/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/foundation/host.hpp"

namespace vurn_core {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> variable(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> folder_variable(const char* name) {
  auto v = variable(name);
  if (!v) return std::nullopt;
  return fs::path(*v);
}

std::optional<std::string> login_shell() {
  // sysconf gives -1 when the system names no size, and the fixed size then stands in.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !result->pw_shell) {
    return std::nullopt;
  }
  // The entry's strings lie in buf, so the shell is copied out before buf goes.
  std::string shell = result->pw_shell;
  if (!is_valid_utf8(shell)) return std::nullopt;
  return shell;
}

}  // namespace

UserDirs UserDirs::from_environment() {
  UserDirs d;
  d.home = home_dir();
  d.xdg_config_home = folder_variable("XDG_CONFIG_HOME");
  d.xdg_data_home = folder_variable("XDG_DATA_HOME");
  if (const char* p = std::getenv("PATH")) d.search_path = std::string(p);
  if (auto s = variable("SHELL")) {
    if (is_valid_utf8(*s)) d.shell = std::move(*s);
  } else {
    d.shell = login_shell();
  }
  d.bin_dir = folder_variable("TESSARYN_BIN_DIR");
  d.claude_config_dir = folder_variable("CLAUDE_CONFIG_DIR");
  d.codex_home = folder_variable("CODEX_HOME");
  return d;
}

std::optional<fs::path> UserDirs::config_dir() const {
  if (xdg_config_home && xdg_config_home->is_absolute()) return *xdg_config_home;
  if (home) return *home / ".config";
  return std::nullopt;
}

std::optional<fs::path> UserDirs::data_dir() const {
  if (xdg_data_home && xdg_data_home->is_absolute()) return *xdg_data_home;
  if (home) return *home / ".local" / "share";
  return std::nullopt;
}

// Joining an absolute path would replace host_root, so the leading slash is dropped first:
// "/usr/local/bin" under "/tmp/root" becomes "/tmp/root/usr/local/bin".
fs::path UserDirs::on_host(const fs::path& fixed) const { return host_root / fixed.relative_path(); }

}  // namespace vurn_core
