/*
 * Finds the data root from the environment, computes the paths beneath it, and creates or removes
 * its folder layout. One table of names and modes drives both creation and removal, so the two
 * stay in step. The path functions only join names and create nothing, so a caller that writes
 * under the layout folders needs ensure_data_layout to have succeeded first. The check for an
 * installed copy compares fully resolved paths.
 */
#include "core/foundation/root.hpp"

#include "core/foundation/host.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace vurn_core {

namespace fs = std::filesystem;

namespace {

const char* env_non_empty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// mkdir that tolerates an existing folder; `mode` applies (less the umask) when created. An
// owner-only folder that exists already loses what others were allowed (it may come from an
// older run or from a script that made it first); a link there is left alone.
Result<void, CoreError> make_folder(const fs::path& p, mode_t mode) {
  std::error_code ec;
  if (p.has_parent_path()) {
    fs::create_directories(p.parent_path(), ec);
    if (ec) return fail(CoreError::io(ec));
  }
  if (::mkdir(p.c_str(), mode) == 0) return {};
  // Saved at once, because the is_directory query below may overwrite errno.
  int err = errno;
  // mkdir reports EEXIST for a plain file as well, hence the folder check; a link to a folder
  // passes it.
  if (err != EEXIST || !fs::is_directory(p, ec)) return fail(CoreError::io_errno(err));
  struct stat st {};
  // Only owner-only modes tighten: 0700 & 077 is 0, while 0777 & 077 is not. lstat describes a
  // link itself rather than its target, and the owner test leaves another user's folder as it is.
  if ((mode & 077) == 0 && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0 &&
      st.st_uid == ::geteuid()) {
    // The mask turns 0755 into 0700 and keeps the owner's bits and the set-id and sticky bits.
    if (::chmod(p.c_str(), st.st_mode & 07700) != 0) return fail(CoreError::io_errno(errno));
  }
  return {};
}

}  // namespace

fs::path data_root() {
  if (const char* r = env_non_empty("TESSARYN_ROOT")) return fs::path(r);
  // The XDG base directory rules make a relative value invalid, so it falls through to the home
  // folder.
  if (const char* x = env_non_empty("XDG_DATA_HOME"); x && fs::path(x).is_absolute())
    return fs::path(x) / kProgramName;
  if (auto home = home_dir()) return *home / ".local" / "share" / kProgramName;
  return fs::path(".") / kProgramName;
}

namespace {

struct Folder {
  const char* name;
  mode_t mode;
};
// Owner-only where the control socket, the journals and the logs live.
constexpr Folder kLayoutFolders[] = {{"state", 0700}, {"models", 0777}, {"logs", 0700}, {"previous", 0777}};

}  // namespace

Result<void, CoreError> ensure_data_layout(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(CoreError::io(ec));
  for (const auto& f : kLayoutFolders) {
    if (auto r = make_folder(root / f.name, f.mode); !r) return r;
  }
  return {};
}

void remove_empty_data_layout(const fs::path& root) {
  std::error_code ec;
  // A folder that holds anything is refused by the system, and so it stays.
  for (const auto& f : kLayoutFolders) fs::remove(root / f.name, ec);
  // Comes last, since the root can go only once the layout folders in it are gone.
  fs::remove(root, ec);
}

fs::path state_dir(const fs::path& root) { return root / "state"; }
fs::path logs_dir(const fs::path& root) { return root / "logs"; }
fs::path models_dir(const fs::path& root) { return root / "models"; }
fs::path engines_dir(const fs::path& root, std::string_view engine) { return root / "engines" / engine; }
fs::path previous_binary_path(const fs::path& root) { return root / "previous" / kProgramName; }
fs::path status_file_path(const fs::path& root) { return root / "state" / "status.json"; }
fs::path analytics_file_path(const fs::path& root) { return root / "state" / "analytics.json"; }
fs::path installed_binary_path(const fs::path& root) { return root / "bin" / kProgramName; }
fs::path control_socket_path(const fs::path& root) {
  return root / "state" / (std::string(kProgramName) + ".sock");
}
fs::path open_preferences_marker_path(const fs::path& root) { return root / "state" / "open-preferences"; }
fs::path setup_attempt_path(const fs::path& root) { return root / "state" / "setup-attempt.json"; }
fs::path session_file_path(const fs::path& root) { return root / "session.json"; }
fs::path root_binary_path(const fs::path& root) { return root / kProgramName; }

bool is_installed_copy(const fs::path& root) {
  std::error_code ec;
  fs::path running;
  // Inside an AppImage the running executable lies in a temporary mount, so the image file's own
  // path is compared instead.
  if (const char* image = std::getenv("APPIMAGE")) {
    running = image;
  } else {
    running = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
  }
  // An APPIMAGE that is set but empty ends here; /proc/self/exe is not tried in its place.
  if (running.empty()) return false;
  fs::path canonical_running = fs::canonical(running, ec);
  if (ec) return false;
  for (const fs::path& candidate : {root_binary_path(root), installed_binary_path(root)}) {
    fs::path c = fs::canonical(candidate, ec);
    // A candidate that does not exist is passed over, so that the other can still match.
    if (ec) continue;
    if (c == canonical_running) return true;
  }
  return false;
}

}  // namespace vurn_core
