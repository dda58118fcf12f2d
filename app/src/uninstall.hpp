#pragma once

// Managing the agent as an installed program from the command line: `service` (the user unit and
// the command on PATH), `update` (asks the agent), `reset` (stops the agent and clears what
// Brennix deployed, optionally the registration and the downloaded files) and `uninstall`, with
// the clean-up they share. Clean-up never fails a command: what cannot be removed is a
// "warning: " line on standard error and the command goes on.
//
// Whole folders are removed only from a data root that is one: never "/", the home folder or one
// of its ancestors, nor a folder that holds none of `state`, `session.json` and `tessaryn`, so a
// mistyped --root or TESSARYN_ROOT cannot take the user's files with it.

#include <filesystem>
#include <functional>
#include <ostream>

#include <boost/asio/awaitable.hpp>

#include "app/src/cli.hpp"
#include "app/src/runner.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/platform/programs.hpp"

namespace tessaryn {

// Sleeps between the attempts of remove_dir_with_retries.
using Sleeper = std::function<void(vc::runtime::Duration)>;

inline constexpr int kRemoveAttempts = 20;
inline constexpr std::chrono::milliseconds kRemovePause{250};

// Deletes desired.json and status.json in the `state` folder; a missing file is fine, any other
// failure "warning: could not remove {}: {}".
void remove_state_files(const std::filesystem::path& root, std::ostream& err);

// Removes the folder tree; a failure other than "not found" is tried again after a pause, 20
// attempts in all, then "warning: could not remove {} ({})".
void remove_dir_with_retries(const std::filesystem::path& dir, std::ostream& err, const Sleeper& sleep);

// Whether whole folders may be removed from `root` (see above). When not, prints "warning: not
// removing {}: it isn't a Tessaryn Vurn data folder" naming `what`. A root that does not exist
// gives false without a word: there is nothing to remove.
bool may_remove_from_root(const std::filesystem::path& root, const vc::UserDirs& dirs, const std::filesystem::path& what,
                          std::ostream& err);

// The command off PATH, the data root, the application's data folder, the unit's drop-in folder
// and the icon (the desktop's caches refreshed when the icon went). Blocks; reports nothing but
// the warnings of the removals.
void remove_installed_files(const std::filesystem::path& root, const vc::UserDirs& dirs,
                            vc::platform::Programs& programs, std::ostream& err, const Sleeper& sleep);

boost::asio::awaitable<CommandResult> run_service_command(ServiceCommand command, CliContext& ctx);
boost::asio::awaitable<CommandResult> run_update_command(CliCommand::Update command, CliContext& ctx);
boost::asio::awaitable<CommandResult> run_reset_command(CliCommand::Reset command, CliContext& ctx);
boost::asio::awaitable<CommandResult> run_uninstall_command(CliCommand::Uninstall command, CliContext& ctx);

}  // namespace tessaryn
