#pragma once

// The file steps of the connect engine: every write, deletion and rename of an app's file or of
// a connect-folder file goes through here. A write replaces its file whole (a temporary sibling
// renamed over it): a kill at any point leaves the old file or the new one, and at most a sibling
// that the next recovery clears.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/atomic.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::connect {

// Where a file stood when it was read: the file, its size and its times (all zero: no file).
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// The stamp of the file a path names now (its links followed); none when it can't be looked at.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The whole file; none when it is missing. Refuses what isn't a regular file and a file over
// 16 MiB (read_user_file); any other failure is Io.
Result<std::optional<std::string>, CoreError> read_file_if_exists(const std::filesystem::path& path);

// Reads a regular file of at most 16 MiB (as read_file_if_exists) a piece at a time, handing each
// piece to `each`, which may stop the reading by answering false: a large file is looked through
// without being held. False when the file is missing, can't be read or is refused.
bool read_file_in_pieces(const std::filesystem::path& path, const std::function<bool(std::string_view)>& each);

// Replaces a connect-folder file atomically, owner-only (0600), flushed.
Result<void, CoreError> write_connect_file(const std::filesystem::path& path, std::string_view text);
// The same for a file that others may read (mode 0666 before the umask).
Result<void, CoreError> write_shared_connect_file(const std::filesystem::path& path, std::string_view text);
// Replaces an app's file through write_file_atomic_with_mode.
Result<void, ConditionalWriteError> write_app_file_step(const std::filesystem::path& path, std::string_view text,
                                                        const WriteConditions& conditions);
// Deletes a file; a missing one is no error.
Result<void, CoreError> remove_file_if_exists(const std::filesystem::path& path);
// Flushes the folder that holds `path` (after a deletion that must survive a power loss).
void flush_parent_folder(const std::filesystem::path& path) noexcept;
// Renames `from` over `to` and flushes the folder.
Result<void, CoreError> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Opens (creating it, 0666 before the umask, and the folder, 0777) a lock file in `folder` for
// writing, without truncating it; the caller takes its flock and closes it. Failures are Io.
Result<int, CoreError> open_lock_file(const std::filesystem::path& folder, std::string_view name);
// Whether a file that the agent names and creates in an app's folder can be the agent's own: nothing
// stands at the name, or a regular file that is not a symbolic link. A link there leads to a file
// the agent never wrote, which it must neither write through nor remove.
bool may_be_own_app_file(const std::filesystem::path& path);
// Removes a folder when it is empty; false when it is not (or cannot be removed).
bool remove_empty_folder(const std::filesystem::path& folder);
// The final target of a chain of symbolic links (the path itself when it is none); a chain that
// loops or cannot be read is an error. A target that does not exist yet is fine: it is written.
Result<std::filesystem::path, CoreError> final_link_target(const std::filesystem::path& path);
// Removes the temporaries that writers of an app's file killed before their rename left: beside
// the file and beside the file its links lead to, where the writes went. Others' files and a
// live writer's stay. Never fails.
void sweep_app_file_temporaries(const std::filesystem::path& path) noexcept;

}  // namespace vurn_core::connect
