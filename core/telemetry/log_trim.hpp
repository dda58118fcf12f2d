#pragma once

// Keeps the logs folder small: a log file over 10 MiB is cut to its last 1 MiB of whole lines
// under a trim line, and a folder over 128 MiB loses its rotated logs (oldest first) and then has
// its largest logs cut until it is back within 128 MiB. Writers are not paused: they append, so
// their next line lands at the file's new end.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vurn_core::telemetry::health {

inline constexpr std::uint64_t kLogKeptTail = 1048576;
inline constexpr std::uint64_t kLogFileLimit = 10485760;
inline constexpr std::uint64_t kLogFolderBudget = 134217728;
inline constexpr std::string_view kLogTrimLine = "[earlier lines trimmed to keep the logs folder small]\n";

// Trims and prunes the folder (regular files directly inside it; subfolders are left alone).
// Failures go to the debug log only.
void run_log_trim(const std::filesystem::path& logs);

// Cuts one file to the trim line and the whole lines of its last 1 MiB, when it is larger than
// that. On success `recorded_size` becomes the file's new size and true is returned; on failure
// (logged at debug) it stays as it was.
bool trim_log_file(const std::filesystem::path& file, std::uint64_t& recorded_size);

// Whether `name` is a log file's name: its extension (after the last dot, unless that dot is the
// first character) is exactly "log".
bool is_log_file_name(std::string_view name) noexcept;

}  // namespace vurn_core::telemetry::health
