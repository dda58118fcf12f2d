#include "core/platform/first_run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "core/foundation/atomic.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/platform/command_path.hpp"
#include "core/platform/data_folder.hpp"
#include "core/platform/service.hpp"

namespace vurn_core::platform::first_run {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vurn_core::first_run";

// One copy attempt; the error is the reason it failed.
Result<void, CoreError> copy_once(const fs::path& image, const fs::path& target) {
  // A running program keeps its file busy (ETXTBSY): find out before replacing it.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != ENOENT) {
    return fail(CoreError::io_errno(errno));
  }
  std::ifstream in(image, std::ios::binary);
  if (!in) return fail(CoreError::io_errno(errno ? errno : ENOENT));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return fail(CoreError::io_errno(EIO));
  WriteConditions mode;
  mode.mode = 0755;
  auto written = write_file_atomic_with_mode(target, bytes.str(), false, true, mode);
  if (!written) return fail(to_core_error(written.error()));
  return {};
}

}  // namespace

Result<void, CoreError> PlatformHooks::install_user_service(const fs::path& root, bool headless) {
  return platform::service::install_user_service(dirs_, programs_, root, headless);
}

std::optional<std::string> PlatformHooks::install_command_on_path(const fs::path& root) {
  return platform::command_path::install_command_on_path(dirs_, root);
}

std::optional<fs::path> running_program() {
  if (const char* image = std::getenv("APPIMAGE")) {
    if (*image == '\0') return std::nullopt;
    return fs::path(image);
  }
  std::error_code ec;
  fs::path running = fs::read_symlink("/proc/self/exe", ec);
  if (ec || running.empty()) return std::nullopt;
  return running;
}

Result<void, CoreError> install_self_copy(const fs::path& image, const fs::path& root, bool headless,
                                          SystemHooks& hooks, runtime::Clock& clock) {
  std::error_code looked;
  const bool root_made_here = fs::symlink_status(root, looked).type() == fs::file_type::not_found;
  if (auto layout = ensure_data_layout(root); !layout) return fail(std::move(layout).error());
  const fs::path target = root / kInstalledProgram;
  // What copies cut before their rename left (each a whole program's size) goes first.
  (void)sweep_stale_temp_siblings_of(target);
  for (int attempt = 1;; ++attempt) {
    auto copied = copy_once(image, target);
    if (copied) break;
    // A folder of empty folders reads as no data folder of ours, so `uninstall` and `reset` would
    // refuse it: an install that copied nothing leaves no folder it made.
    const auto given_up = [&] {
      if (root_made_here) remove_empty_data_layout(root);
    };
    // Waiting frees no space, and a full disk isn't a program still running: it is said at once.
    if (copied.error().is_disk_full()) {
      given_up();
      return fail(CoreError::io(copied.error().io_code(),
                                fmt::format("this program couldn't be copied to {}: the disk is full; free "
                                            "some space and try again",
                                            target.string())));
    }
    if (attempt == kCopyAttempts) {
      given_up();
      return fail(CoreError::other(fmt::format("could not replace {} ({}); is {} still running? Quit it and try again",
                                               target.string(), copied.error().text(), kProductName)));
    }
    LOG_DEBUG(kTarget, "install copy retry", {"error", copied.error()});
    clock.block_until(clock.now() + kCopyRetryPause);
  }
  std::error_code ec;
  fs::permissions(target, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  if (ec) return fail(CoreError::io(ec));
  // What makes this file the installed program, and not merely one of that name.
  if (auto recorded = data_folder::record_installed_program(root); !recorded) return recorded;
  if (auto service = hooks.install_user_service(root, headless); !service) return fail(std::move(service).error());
  (void)hooks.install_command_on_path(root);
  return {};
}

}  // namespace vurn_core::platform::first_run
