#pragma once

// Atomic replacement of files: the new content goes into a fresh sibling in the target's folder,
// is flushed and renamed over the target, so readers see the old or the new content, never a mix.
// Sibling names are "<file name>.<pid>.<counter>.tmp" with one process-wide counter.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core {

// A filled (or partly filled) temporary sibling. The file exists; the caller renames or removes it.
struct TempSibling {
  std::filesystem::path path;
  std::optional<CoreError> fill_error;  // none when every byte was written (and flushed, if asked)
};

// Creates the sibling create-new (mode 0600 when owner_only, else 0666 before the umask), up to 17
// attempts while names exist already, and fills it; fsync when `sync`. An error (Io) means no file
// was created.
Result<TempSibling, CoreError> write_temp_sibling(const std::filesystem::path& target, std::string_view bytes,
                                                  bool owner_only, bool sync);

// The default writer: creates the parent folder, writes and flushes the sibling, renames it over
// the target and flushes the folder. Any failure before the rename leaves the target as it was
// and removes the sibling. The writers fail with Io errors.
Result<void, CoreError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                          bool owner_only);

// The same without any flush and without owner-only mode, for files rewritten often whose loss
// in a power failure is harmless.
Result<void, CoreError> write_file_atomic_unsynced(const std::filesystem::path& target, std::string_view bytes);

// The target no longer holds what the caller last read. Renders as kText (kind Other).
struct Changed {
  static constexpr const char* kText = "the file changed while it was being written";
};

// Who a file belongs to.
struct FileOwner {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

struct WriteConditions {
  // Permission bits the new file gets before it replaces the target. The sibling is created with
  // no bit beyond these (nor beyond 0600 when owner-only), so what it holds is never readable by
  // more people than the file it becomes.
  std::optional<std::uint32_t> mode;
  // The owner and group the new file keeps (those of the file replaced), as far as this process
  // may give them: a privileged one fully, others only a group of their own.
  std::optional<FileOwner> owner;
  // What the caller last read: present with nullopt inside means "the file did not exist". A view
  // of the caller's text, which stays alive for the write: a large file is not copied to be checked.
  std::optional<std::optional<std::string_view>> expected;
  // The file compared with `expected`; the target when not given.
  std::optional<std::filesystem::path> check_path;
};

using ConditionalWriteError = std::variant<CoreError, Changed>;

inline bool is_changed(const ConditionalWriteError& e) { return std::holds_alternative<Changed>(e); }
// The Io error as it is, Other with Changed's text for Changed.
CoreError to_core_error(const ConditionalWriteError& e);

// The writer for files another program also edits: optional mode, and a check just before the
// rename that the file still holds `expected`.
Result<void, ConditionalWriteError> write_file_atomic_with_mode(const std::filesystem::path& target,
                                                                std::string_view bytes,
                                                                bool owner_only, bool sync,
                                                                const WriteConditions& conditions);

// Writes a file in place (created or truncated, mode 0666 before the umask), its parent folders
// made first. For the files the user and their desktop read as they are, where a reader that
// catches the write half done only sees an entry it reads again later.
Result<void, CoreError> write_file_directly(const std::filesystem::path& target, std::string_view bytes);

// fsync of a file, and of a folder (a file system that cannot flush folders counts as success:
// ENOSYS, EOPNOTSUPP, EINVAL).
Result<void, CoreError> flush_file(const std::filesystem::path& file);
Result<void, CoreError> flush_folder(const std::filesystem::path& folder);

// Whether `name` is a temporary sibling's name: "<file name>.<pid>.<counter>.tmp" with a positive
// decimal pid and a decimal counter, neither with a leading zero. Gives the pid.
std::optional<int> temp_sibling_pid(std::string_view name) noexcept;

// Removes the temporary siblings that writers killed before their rename left behind: regular
// files of this user with a temporary sibling's name whose process no longer exists, in `folder`
// and in the folders below it down to `depth` levels (links are not followed). Everything else
// stays, and so does a file of a live process (this one's own writes among them). Never fails:
// whatever cannot be read or removed is left alone. Returns how many files it removed. Blocking.
std::size_t sweep_stale_temp_siblings(const std::filesystem::path& folder, unsigned depth = 4) noexcept;
// The same for the siblings of one file only ("<its name>.<pid>.<counter>.tmp" beside it), for
// folders that belong to others, where nothing else may be touched.
std::size_t sweep_stale_temp_siblings_of(const std::filesystem::path& target) noexcept;

}  // namespace vurn_core
