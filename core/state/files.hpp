#pragma once

// Whole-file reads for the shared documents, telling a missing file apart from other failures.

#include <filesystem>
#include <string>
#include <system_error>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::state::files {

// All bytes of `path` in one pass. A failure is Io with the system's error: a missing file is
// std::errc::no_such_file_or_directory, a folder in the file's place EISDIR.
Result<std::string, CoreError> read_all(const std::filesystem::path& path);

inline bool is_missing(const CoreError& e) { return e.is_not_found(); }

}  // namespace vurn_core::state::files
