#pragma once

// `tessaryn` as a command in the user's terminals: a symbolic link named `tessaryn` to the
// installed program (root/tessaryn) in a folder on the search path, that folder added to the
// search path in the user's shell start-up file when it is not on it yet, and the marker
// state/command-on-path so that this happens once. Undone by remove_command_from_path. Blocking.
//
// The folder goes into the shell file single-quoted, so nothing in its name is expanded when the
// shell starts; a folder whose name holds a control character gets no line at all.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/user_dirs.hpp"

namespace vurn_core::platform::command_path {

// Every line added to a shell file carries it; removal finds the lines by it.
inline constexpr std::string_view kInstallerComment = "# added by the tessaryn installer";

// A folder that may receive the link: where it is on this computer, and how the search path and
// the shell name it (the same unless a fixed system folder is looked up under a host root).
struct PathFolder {
  std::filesystem::path folder;
  std::filesystem::path named;
};

// TESSARYN_BIN_DIR alone when set, else ~/.local/bin (with a home folder) and /usr/local/bin.
std::vector<PathFolder> candidate_folders(const UserDirs& dirs);

// What place_command_alias did: the link is there, or the name is another install's command
// (left as it is), or the link could not be made.
enum class Placement { Placed, Taken, Failed };

// The first candidate that is a folder named on the search path (byte for byte or component by
// component) and received the link. `taken`, when given and still empty, gets the first link
// path left to another install.
std::optional<PathFolder> find_path_dir(const std::vector<PathFolder>& candidates,
                                        std::optional<std::string_view> search_path,
                                        const std::filesystem::path& root,
                                        std::optional<std::filesystem::path>* taken = nullptr);

// Makes folder/tessaryn a link to root/tessaryn. An existing right link stays; a link that is
// dangling, leads to no program any more, or points into this root is replaced. Anything else
// (a link to another install's program, a program file, a folder) is another command: Taken.
Placement place_command_alias(const std::filesystem::path& root, const std::filesystem::path& folder);

// The note for the user when the folder had to be added to the search path in a shell file:
// "added {folder} to your PATH in {file}; new terminals can run `tessaryn`", or "{folder} is on
// your PATH in {file} already; …" when the file named it before, or, when an installer line there
// names another folder (the file is left as it is), "{file} names another folder in an earlier
// install's PATH line; add {folder} to your PATH to run `tessaryn` by name". When the name is another
// install's command and no folder took the link: "left {link} as it is: it starts {target}; this
// copy runs as {program}" (no marker then: the next call tries again).
std::optional<std::string> install_command_on_path(const UserDirs& dirs, const std::filesystem::path& root);

// The note install_command_on_path gives when another install's command keeps the name, while
// it applies: no folder holds this root's link and one of them holds another's. Only looks.
std::optional<std::string> command_left_to_another(const UserDirs& dirs, const std::filesystem::path& root);

// What remove_command_from_path removed.
struct RemovedCommand {
  std::vector<std::filesystem::path> links;
  bool profile_lines = false;  // the fish file or an installer's line of a shell file
};

// Removes the links to root/tessaryn from the candidate folders and the recorded one; then, unless
// another install's command still stands in the first candidate folder (the one the shell line
// names), the fish file and the installer's lines from the other shell files (rewritten
// atomically, through symbolic links, with their mode kept). The marker stays.
RemovedCommand remove_command_from_path(const UserDirs& dirs, const std::filesystem::path& root);

// The text without every line that holds the installer comment; other lines byte for byte.
std::string remove_profile_lines(std::string_view text);

// The lines written for `folder`: the sh line (without its line break) and the fish file; none
// when the folder's name holds a control character.
std::optional<std::string> shell_path_line(std::string_view folder);
std::optional<std::string> fish_path_file(std::string_view folder);

// The shell file for the shell's last path component, in the home folder, and whether it is
// fish's (written whole) rather than appended to.
struct ShellFile {
  std::filesystem::path path;
  bool fish = false;
};
ShellFile shell_file_for(const std::optional<std::string>& shell, const std::filesystem::path& home);

}  // namespace vurn_core::platform::command_path
