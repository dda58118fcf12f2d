#pragma once

// The first run from a portable image: the program copies itself into the data root as
// `tessaryn` (mode 0755), then installs the per-user service and the command on PATH.
//
// The copy is made so that a copy cut short never leaves a broken program: each attempt first
// opens the installed file for writing (without truncating it) to find out whether a running
// agent still holds it, then writes a temporary sibling, flushes it and renames it over the
// target. Up to 21 attempts, 0.5 s apart on the given clock: the call blocks its thread for up to
// 10 s, so asynchronous callers run it on the blocking pool.

#include <filesystem>
#include <optional>
#include <string>

#include "core/foundation/error.hpp"
#include "core/platform/programs.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/foundation/user_dirs.hpp"

namespace vurn_core::platform::first_run {

inline constexpr int kCopyAttempts = 21;
inline constexpr std::chrono::milliseconds kCopyRetryPause{500};
inline constexpr const char* kInstalledProgram = "tessaryn";

// The user service and the PATH entry.
class SystemHooks {
 public:
  virtual ~SystemHooks() = default;
  // Writes and enables the per-user service of the installed program (headless: no desktop entries).
  virtual Result<void, CoreError> install_user_service(const std::filesystem::path& root, bool headless) = 0;
  // Makes `tessaryn` a command on the user's PATH; the note for the user when a shell file had to
  // name its folder.
  virtual std::optional<std::string> install_command_on_path(const std::filesystem::path& root) = 0;
};

// The hooks of this computer: platform::service and platform::command_path for the user's folders.
class PlatformHooks final : public SystemHooks {
 public:
  PlatformHooks(UserDirs dirs, platform::Programs& programs) : dirs_(std::move(dirs)), programs_(programs) {}
  Result<void, CoreError> install_user_service(const std::filesystem::path& root, bool headless) override;
  std::optional<std::string> install_command_on_path(const std::filesystem::path& root) override;

 private:
  UserDirs dirs_;
  platform::Programs& programs_;
};

// The hooks for a root that another root's service runs beside: the command on PATH as `inner`
// puts it, and no service (its units and entries stay the other root's).
class WithoutServiceHooks final : public SystemHooks {
 public:
  explicit WithoutServiceHooks(SystemHooks& inner) : inner_(inner) {}
  Result<void, CoreError> install_user_service(const std::filesystem::path&, bool) override { return {}; }
  std::optional<std::string> install_command_on_path(const std::filesystem::path& root) override {
    return inner_.install_command_on_path(root);
  }

 private:
  SystemHooks& inner_;
};

// The program to copy: APPIMAGE when set (none when empty), else the running executable; none
// when it can't be told.
std::optional<std::filesystem::path> running_program();

// Creates the data layout, copies `image` over root/tessaryn, sets 0755, installs the service
// (its error is returned as it is) and the PATH entry (its failure is ignored). After 21 failed
// copies: "could not replace {target} ({last failure}); is Tessaryn Vurn still running? Quit it
// and try again"; a copy that fails for a full disk is not tried again but returned at once as an
// I/O error that says so.
Result<void, CoreError> install_self_copy(const std::filesystem::path& image, const std::filesystem::path& root,
                                          bool headless, SystemHooks& hooks,
                                          runtime::Clock& clock);

}  // namespace vurn_core::platform::first_run
