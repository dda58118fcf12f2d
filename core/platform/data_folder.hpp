#pragma once

// What makes a folder a data folder of ours, the one proof every path that writes into a root it
// did not make or removes from one goes by (a command's logging, `uninstall`, `reset`, a first
// run's clean-up); and the record of the installed program, which alone makes a file named
// `tessaryn` at a root the agent's.

#include <filesystem>
#include <string_view>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::platform::data_folder {

// state/installed-program: the installed program's size and SHA-256, written by whatever puts a
// program in place as root/tessaryn (the install, the update and its roll-back, `service install`
// of a program already there).
std::filesystem::path installed_program_record_path(const std::filesystem::path& root);

// Records root/tessaryn as the installed program (through the atomic writer). Io.
Result<void, CoreError> record_installed_program(const std::filesystem::path& root);

// An install an earlier version made has no record: when `running` (the running program: the
// portable image or the executable) is root/tessaryn, links resolved, and no record is there, it
// is recorded. Failures are logged at DEBUG.
void record_running_installed_program(const std::filesystem::path& root, const std::filesystem::path& running);

// Whether root/tessaryn is a regular file (not a link) that the record names: its size and digest
// as recorded. A plain file of that name is no program of ours.
bool is_installed_program(const std::filesystem::path& root);

// Whether the folder holds a file only this program leaves, each in its place and of its kind:
// the installed program by its record, the agent's socket, the record of its command on PATH, a
// session or a desired state that reads as ours, a record of the connect engine. A bare `state`
// or `logs` folder, or a file that merely bears one of our names, says nothing.
bool holds_our_files(const std::filesystem::path& root);

}  // namespace vurn_core::platform::data_folder
