#pragma once

// Managing the agent as an installed program from the command line: `service` (the user unit and
// the command on PATH), `update` (asks the agent), `reset` (stops the agent and clears what
// Brennix deployed, optionally the registration and the downloaded files) and `uninstall`, with
// the clean-up they share. Clean-up never fails a command: what cannot be removed is a
// "warning: " line on standard error and the command goes on.
//
// `reset` and `uninstall` first decide whether the data root is one of ours, before anything
// writes into it, from files only this program leaves there (the installed program, a session or
// desired state that reads as the agent's, the agent's socket); "/", the home folder and its
// ancestors never are. Anything else is refused whole, so a mistyped --root or TESSARYN_ROOT
// cannot take the user's files with it. They then remove only what the agent made, and a folder
// only when nothing else is left in it. An `uninstall` of a root deleted by hand removes what
// still names it.

#include <filesystem>
#include <functional>
#include <ostream>
#include <set>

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

// The hard reset's line when Brennix was not told: the usual words, then the truth.
inline constexpr std::string_view kResetHardUnderegistered =
    "reset (hard): deregistered and session removed \u2014 except the deregistration: Brennix still lists this "
    "device; remove it there";
// The uninstall's line when something stayed (the warnings above say what).
inline constexpr std::string_view kRemovedButNotWhole =
    "tessaryn removed from this device. Some of it stayed: see the warnings above.";

// What a command means to do with a data root: remove from it (`uninstall`, `reset`) or change
// what it holds (`disconnect`, `finish-disconnects`, `roll-back`).
enum class RootUse { Remove, Change };

// Fails with "not removing {root}: it isn't a Tessaryn Vurn data folder" unless `root` is one of
// ours (see above), or with "nothing to remove: {root} doesn't exist"; for a change "not changing
// {root}: …" and "not changing {root}: it doesn't exist". Reads only.
vc::Result<void, vc::CoreError> check_data_root(const std::filesystem::path& root, const vc::UserDirs& dirs,
                                                RootUse use = RootUse::Remove);

// Removes what the agent made in the data root, each folder by its own rule (the program only when
// the install recorded it, the session, `state`, `logs` and `previous` files by the names the
// agent writes, nothing of `bin`, which it never writes; models by their size
// markers or as the desired state names them, engine copies by the store's markers), then each folder and the root
// itself when empty (a root that is a link: the folder it names, then the link). Anything else is kept with one
// "warning: kept {}: it also holds {}, which Tessaryn Vurn didn't put there"; true when the root
// is gone.
// With `keep_connect` the connect folder stays whole, with a warning that names it (records of
// app changes that couldn't be undone are in it).
bool remove_data_root(const std::filesystem::path& root, std::ostream& err, const Sleeper& sleep,
                      bool keep_connect = false);

// Whether the root holds nothing but what an uninstall cut after its last file leaves: no entry,
// or only an empty `state` folder (with, at most, an empty `connect` folder in it), and an
// uninstall of it noted that it began (see note_uninstall): any other empty folder is no data
// folder of ours. Reads only.
bool left_by_a_cut_uninstall(const std::filesystem::path& root);

// The note an uninstall keeps outside its data root, from before it removes anything until the
// root is gone, so that the next one knows what a cut left there for its own: ".<root's
// name>.tessaryn-uninstall" beside the root (in the folder the root's removal writes to anyway),
// naming the root. note_uninstall writes it (false when it can't); uninstall_noted tells whether
// it names `root`; end_uninstall_note removes `note` (the root's, as uninstall_note_path named it
// before the removal) once nothing of a cut is left to finish there (the root gone, or holding
// more than empty folders), and answers whether it was there.
std::filesystem::path uninstall_note_path(const std::filesystem::path& root);
bool note_uninstall(const std::filesystem::path& root);
bool uninstall_noted(const std::filesystem::path& root);
bool end_uninstall_note(const std::filesystem::path& root, const std::filesystem::path& note);

// The files of the models the data root's desired state names: each model, its size marker, its
// projector and their partial downloads. Reads only.
std::set<std::filesystem::path> desired_model_files(const std::filesystem::path& root);

// `reset --artifacts`: the engine copies and the models (as remove_data_root judges them, with
// `models` from desired_model_files read before the state was cleared) out of `engines` and
// `models`, each folder removed when nothing else is left in it ("removed {}"), kept with the
// warning above otherwise. True when both are gone.
bool remove_artifacts(const std::filesystem::path& root, const std::set<std::filesystem::path>& models,
                      std::ostream& out, std::ostream& err, const Sleeper& sleep);

// The command off PATH, the application's data folder, the unit's drop-in folder and the icon
// (the desktop's caches refreshed when the icon went), then the data root (remove_data_root, the
// files that prove it ours last). Blocks;
// reports nothing but the warnings of the removals; true when the data root is gone.
bool remove_installed_files(const std::filesystem::path& root, const vc::UserDirs& dirs,
                            vc::platform::Programs& programs, std::ostream& err, const Sleeper& sleep,
                            bool keep_connect = false);

boost::asio::awaitable<CommandResult> run_service_command(ServiceCommand command, CliContext& ctx);
boost::asio::awaitable<CommandResult> run_update_command(CliCommand::Update command, CliContext& ctx);
boost::asio::awaitable<CommandResult> run_reset_command(CliCommand::Reset command, CliContext& ctx);
boost::asio::awaitable<CommandResult> run_uninstall_command(CliCommand::Uninstall command, CliContext& ctx);

}  // namespace tessaryn
