#pragma once

// Reads of the files in a person's folders (coding apps' settings, their session records, shell
// profiles). Anything may stand at such a path: a named pipe that never ends a read, a link to
// /dev/zero that never ends a file, or a file of gigabytes. Only a regular file of a size a
// settings file can have is read, and the open never waits for a writer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core {

inline constexpr std::uint64_t kUserFileLimit = 16u * 1024u * 1024u;

// All bytes of the regular file at `path` (links followed). Refuses, as AppChange errors of the
// category "config_unreadable", "<path> isn't a regular file" and "<path> is larger than 16 MiB;
// Vurn doesn't edit files this large"; other failures are Io with the system's error (a missing
// file: no such file or directory).
Result<std::string, CoreError> read_user_file(const std::filesystem::path& path);

// The same with a missing file as none.
Result<std::optional<std::string>, CoreError> read_user_file_if_exists(const std::filesystem::path& path);

}  // namespace vurn_core
