#pragma once

// Whole-file reads for the shared documents, telling a missing file apart from other failures.

#include <filesystem>
#include <string>
#include <system_error>

#include "core/foundation/result.hpp"

namespace vurn_core::state::files {

// All bytes of `path` in one pass. A missing file is std::errc::no_such_file_or_directory; a
// folder in the file's place fails with the system's error (EISDIR).
Result<std::string, std::error_code> read_all(const std::filesystem::path& path);

inline bool is_missing(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory;
}

}  // namespace vurn_core::state::files
