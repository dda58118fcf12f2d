#pragma once

// A program that an app's connect would run as the person (Codex, to read its built-in model list)
// is run only when no other account could have put it where it is found: one such account's
// program run as the person gets to do what the person can, and its output reaches the person's
// files.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vurn_core::connect {

// Why another account than `self` (and root) could have put the program at `path` there, or could
// replace it, as words that follow "because"; none when it can't:
// - the file, or the folder that holds it, can be written by every account (a folder of mode 1777
//   included: another account may put its own file there while the person has none);
// - a folder above can be written by every account and does not keep the entry below it to its
//   owner (no sticky bit, or an entry that neither `self` nor root owns);
// - the file belongs to an account other than `self`, root or the account that owns its folder (a
//   Homebrew prefix's own account owns both and stays usable).
// Both the path as found and the file it leads to (links followed) are looked at. A file or folder
// that can't be looked at counts as one another account could have put there.
std::optional<std::string> why_another_account_could_have_put(const std::filesystem::path& path, uid_t self);

}  // namespace vurn_core::connect
