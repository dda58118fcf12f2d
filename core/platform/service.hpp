#pragma once

// The per-user service `tessaryn.service` with its app-menu and autostart entries, and the ways
// the program hands over to another process or to the desktop: a command started outside the
// running agent, the installed program taking over this process, and the desktop's caches read
// again. Everything here blocks; the agent runs it on the blocking pool.
//
// The unit names the data root in its ExecStart, WorkingDirectory and Environment lines, so a root
// that is not absolute, not UTF-8 or holds a control character (a line break would start another
// key) is never written into one.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/platform/programs.hpp"

namespace vurn_core::http {
class ListenerHandOver;
}  // namespace vurn_core::http

namespace vurn_core::platform::service {

inline constexpr std::string_view kUnitName = "tessaryn.service";
// The service's failure handler: the previous program's roll-back, then the service again.
inline constexpr std::string_view kRollBackUnitName = "tessaryn-rollback.service";

// config folder/systemd/user/tessaryn.service, data folder/applications/<id>.desktop and config
// folder/autostart/<id>.desktop; relative to the current folder when the folder is not known.
std::filesystem::path user_unit_path(const UserDirs& dirs);
// Beside the unit: config folder/systemd/user/tessaryn-rollback.service.
std::filesystem::path roll_back_unit_path(const UserDirs& dirs);
std::filesystem::path app_menu_entry_path(const UserDirs& dirs);
std::filesystem::path autostart_entry_path(const UserDirs& dirs);

// Whether a path may be written into a unit or an entry: absolute, valid UTF-8, no control
// character.
bool nameable_in_unit(const std::filesystem::path& path);

// "\"...\"" with backslashes, double quotes and percent signs escaped for a unit file.
std::string quote_unit_value(std::string_view text);
// The unit for the program in `root` (root/tessaryn), the desktop or the headless variant.
std::string render_user_unit(bool headless, const std::filesystem::path& program, const std::filesystem::path& root);
// The failure handler's unit: root/previous/tessaryn roll-back, then reset-failed and start of the
// service. Without a previous program, or when it finds no update to roll back, the handler fails
// there and the service stays failed.
std::string render_roll_back_unit(const std::filesystem::path& root);
std::string render_desktop_entry(const std::filesystem::path& program);
std::string render_autostart_entry();

bool user_unit_installed(const UserDirs& dirs);
bool app_menu_entry_installed(const UserDirs& dirs);

// `systemctl --user <args>`, standard input empty, output where ours goes, waited for without a
// limit. "{command} exited with {status}" for an exit other than 0; Io when it cannot start.
Result<void, CoreError> run_systemctl_user(Programs& programs, const std::vector<std::string>& args);
// Whether a systemd user manager answers for this user (`systemctl --user show-environment` runs
// and exits 0): without one a unit can be written but never started.
bool user_manager_answers(Programs& programs);
// `systemctl --user is-enabled tessaryn.service`, a question whose answer may end with a non-zero
// status: "enabled" (also for this boot only) true; "disabled" and "not-found" (or, from
// an older systemctl, no word and a unit file that doesn't exist) false; any other answer
// "systemctl is-enabled: {answer}".
Result<bool, CoreError> is_service_enabled(Programs& programs);

// Writes the autostart entry (enabled) or removes it (a missing one counts as removed). Io.
Result<void, CoreError> set_autostart_entry(const UserDirs& dirs, bool enabled);

// Writes the unit (and, unless headless, both entries) for root/tessaryn, then daemon-reload,
// enable --quiet and restart, each only after the one before succeeded. What was written before a
// failing step stays. Every unit and entry is written whole through the atomic writer (a cut
// leaves the old file or the new one), and what cut writes left beside them is swept first.
Result<void, CoreError> install_user_service(const UserDirs& dirs, Programs& programs,
                                             const std::filesystem::path& root, bool headless);
// disable --now (outcome ignored) while the unit is there, removes the unit, the roll-back unit
// and both entries (each one that is there, so that a second uninstall finishes what a cut one
// began), then daemon-reload. False when none of them was there: nothing was installed.
Result<bool, CoreError> uninstall_user_service(const UserDirs& dirs, Programs& programs);

// The agent's start-up refresh: brings the entries and the unit that exist up to date with this
// root, without ever installing a service. A unit that names another data root is left alone.
// Failures are logged at DEBUG.
void install_service_files(const UserDirs& dirs, Programs& programs, const std::filesystem::path& root,
                           bool headless);

// Adds the app-menu entry for `program` when there is none (and refreshes the desktop's caches);
// true when it added one.
bool add_app_menu_entry(const UserDirs& dirs, Programs& programs, const std::filesystem::path& program);
// Removes the app-menu entry when it is exactly the one this program would write; true when it did.
bool remove_app_menu_entry(const UserDirs& dirs, Programs& programs, const std::filesystem::path& program);

// Whether a unit's text runs the agent on `root` (its TESSARYN_ROOT line names it).
bool unit_names_root(std::string_view unit_text, const std::filesystem::path& root);

// The data root the installed service runs: the one the unit's TESSARYN_ROOT line names, or the
// roll-back unit's when only that one is left (a cut uninstall). None when neither names one.
std::optional<std::filesystem::path> installed_service_root(const UserDirs& dirs);
// Whether two spellings name one data root: the same normal form, or the same folder (one a link
// to the other).
bool same_data_root(const std::filesystem::path& a, const std::filesystem::path& b);
// The data root the installed service runs when it is another than `root`: an install on `root`
// must then leave that service's units and entries as they are.
std::optional<std::filesystem::path> another_roots_service(const UserDirs& dirs,
                                                           const std::filesystem::path& root);

// What remove_service_entries_of removed.
struct RemovedEntries {
  bool unit = false;
  bool roll_back_unit = false;
  bool menu_entry = false;
  bool autostart_entry = false;
};

// The install on `root` taken off the desktop and the service manager, and nothing of another
// install: the unit (disabled and stopped first) and the roll-back unit when they name this root,
// the user manager reloaded after; the app-menu entry when it starts root/tessaryn; the autostart
// entry once no unit is left for it to start.
RemovedEntries remove_service_entries_of(const UserDirs& dirs, Programs& programs,
                                         const std::filesystem::path& root);

// Starts the installed program (root/tessaryn when it is a regular file, else the running
// executable) with `args` outside this process: as a transient user unit through `systemd-run`
// (5 s on `clock`), else directly, detached, with TESSARYN_ROOT set. Fails only when neither way
// started it.
Result<void, CoreError> relaunch_with_systemd_run(Programs& programs, const std::filesystem::path& root,
                                                  const std::vector<std::string>& args, runtime::Clock& clock);

// The hidden command a running copy asks a staged program before it hands it the listening
// sockets of the apps' ports, and what a program that serves on them answers (exit 0). An older
// program, which knows no such command, answers otherwise.
inline constexpr std::string_view kTakesListenersCommand = "takes-listeners";
inline constexpr std::string_view kTakesListenersAnswer = "takes handed listeners";
// How long the ask may take.
inline constexpr std::chrono::seconds kTakesListenersLimit{30};
// Whether `program` answers kTakesListenersCommand with kTakesListenersAnswer within the limit on
// `clock`.
bool program_takes_handed_listeners(const std::filesystem::path& program, runtime::Clock& clock);

// Replaces this process with root/tessaryn run, every open descriptor (0 to 2 included) closed on
// the way but the listening sockets `handed` names, which stay open and are named to the new
// program in http::kHandedListenersVariable (see http::ListenerHandOver), and the keeper's `note`
// when given (named in listener_keeper::kHandOverNoteVariable). Returns only when that failed,
// with the error (Io); `handed` and `note` are closed then.
CoreError exec_installed_program(const std::filesystem::path& root, std::span<const int> handed = {},
                                 int note = -1);
// exec_installed_program handing over what `hand_over` holds at the moment of the exec (the
// listeners its servers list and those handed in and not adopted yet) when the installed program
// takes them (program_takes_handed_listeners), with a keeper of their own copies until it serves
// on them (listener_keeper.hpp; the keeper's note this copy was handed, when it has one still);
// none: nothing is. The ask's limit runs on `clock`, which must outlive the function.
std::function<CoreError(const std::filesystem::path& root)> exec_installed_handing_over(
    std::shared_ptr<http::ListenerHandOver> hand_over, runtime::Clock& clock);

// Moves what the former application identifier named to the current one: the web views' storage
// folder (a person's settings and site data), the app-menu and autostart entries (only ones this
// program wrote) and the icon, then refreshes the desktop caches when anything moved. Each one is
// the old or the new at every moment: the new is renamed or written into place before the old
// goes. Failures are logged and leave the old in place. Runs before any web view opens.
void move_former_application_files(const UserDirs& dirs, Programs& programs);

// update-desktop-database, gtk-update-icon-cache and the KDE service cache builder for the
// user's data folder; every failure ignored.
void refresh_desktop_caches(Programs& programs, const std::filesystem::path& data_dir);

}  // namespace vurn_core::platform::service
