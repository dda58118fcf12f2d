// A stand-in for an installed program of another version, for the self-update's process tests.
// It is installed as <root>/tessaryn (its data root is the folder it is in) and acts by its first
// argument:
//
//   guard            runs the update boot guard as its version would, then exits 1 (a start that
//                    fails before it is confirmed); the guard's own failure exits 2. A copy whose
//                    bytes end in "\nprevious" is version 2.5.3, every other one 2.6.0
//   run              as the program the boot guard or the shutdown hands the process to: writes
//                    "run fds=<the open descriptors below 1024>" to <root>/ran-run and exits 0;
//                    when it was handed listening sockets, " handed=<TESSARYN_LISTEN_FDS>
//                    as=<what each descriptor named there is, "socket:[inode]">" after that, and
//                    " note=<TESSARYN_HAND_OVER_NOTE>" when it was given a keeper's note (left out of
//                    the descriptors)
//   takes-listeners  answers as a program that takes the listeners handed over, unless its bytes
//                    end in "\nolder" (a program from before the hand-over, which knows no such
//                    command)
//   promote ROOT, restore ROOT
//                    promote_staged_binary or restore_previous_binary on ROOT (exit 0, or 1 with
//                    the error on standard error)
//   unprofile ROOT HOME
//                    remove_command_from_path of ROOT for a user whose home is HOME
//   exec ROOT        exec_installed_program of ROOT (exit 4 when it returns)
//   move-id HOME     move_former_application_files for a user whose home is HOME (no desktop
//                    cache tools run)
//   --version        prints "tessaryn 2.6.0"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/platform/command_path.hpp"
#include "core/platform/programs.hpp"
#include "core/platform/service.hpp"
#include "core/platform/update.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = vurn_core::platform::update;

int report(const char* what, const vurn_core::Result<void, vurn_core::CoreError>& r) {
  if (r) return 0;
  std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file: which descriptors this process started with.
  const char* note = std::getenv("TESSARYN_HAND_OVER_NOTE");
  std::string fds;
  for (int fd = 0; fd < 1024; ++fd) {
    if (note && std::to_string(fd) == note) continue;
    if (::fcntl(fd, F_GETFD) != -1) fds += (fds.empty() ? "" : ",") + std::to_string(fd);
  }
  const std::string_view what = argc > 1 ? argv[1] : "";
  const fs::path root = fs::absolute(argv[0]).parent_path();
  if (what == "--version") {
    std::printf("tessaryn 2.6.0\n");
    return 0;
  }
  if (what == "takes-listeners") {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    if (bytes.ends_with("\nolder")) return 2;
    std::printf("takes handed listeners\n");
    return 0;
  }
  if (what == "guard") {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    const bool previous = bytes.ends_with("\nprevious");
    auto r = up::run_update_boot_guard(root, previous ? "2.5.3" : "2.6.0");
    return r ? 1 : 2;
  }
  if (what == "run") {
    std::ofstream ran(root / "ran-run");
    ran << "run fds=" << fds;
    if (const char* handed = std::getenv("TESSARYN_LISTEN_FDS")) {
      ran << " handed=" << handed << " as=";
      std::string_view rest = handed;
      for (bool first = true; !rest.empty(); first = false) {
        const auto comma = rest.find(',');
        std::error_code ec;
        ran << (first ? "" : ",")
            << fs::read_symlink("/proc/self/fd/" + std::string(rest.substr(0, comma)), ec).string();
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
    if (note) ran << " note=" << note;
    return 0;
  }
  if (argc < 3) return 3;
  const fs::path given = argv[2];
  if (what == "promote") return report("promote", up::promote_staged_binary(given));
  if (what == "restore") return report("restore", up::restore_previous_binary(given));
  if (what == "unprofile" && argc > 3) {
    vurn_core::UserDirs dirs;
    dirs.home = fs::path(argv[3]);
    vurn_core::platform::command_path::remove_command_from_path(dirs, given);
    return 0;
  }
  if (what == "move-id") {
    struct NoPrograms final : vurn_core::platform::Programs {
      vurn_core::Result<vurn_core::platform::ProgramExit, vurn_core::CoreError> run(
          const vurn_core::runtime::process::Command&, vurn_core::platform::ProgramOutput) override {
        return vurn_core::fail(vurn_core::CoreError::io_errno(ENOENT));
      }
      std::optional<vurn_core::runtime::process::ProcessOutput> run_with_timeout(
          const vurn_core::runtime::process::Command&, std::chrono::nanoseconds,
          vurn_core::runtime::Clock&) override {
        return std::nullopt;
      }
      vurn_core::Result<void, vurn_core::CoreError> start_detached(
          const vurn_core::runtime::process::Command&) override {
        return vurn_core::fail(vurn_core::CoreError::io_errno(ENOENT));
      }
    } none;
    vurn_core::UserDirs dirs;
    dirs.home = given;
    vurn_core::platform::service::move_former_application_files(dirs, none);
    return 0;
  }
  if (what == "exec") {
    const auto error = vurn_core::platform::service::exec_installed_program(given);
    std::fprintf(stderr, "exec: %s\n", error.text().c_str());
    return 4;
  }
  return 3;
}
