#pragma once

// The process-wide log of connected-app change records, per connect folder, until the analytics
// take them. At most 1000 records are kept per folder (the oldest goes).

#include <cstddef>
#include <filesystem>
#include <vector>

#include "core/status/ipc/messages.hpp"

namespace vurn_core::connect {

using AppChange = daemon::ipc::Report;

inline constexpr std::size_t kMaxChangeRecordsPerFolder = 1000;

// Appends the record under the log's lock. Never fails.
void store_change_record(const std::filesystem::path& connect_folder, AppChange record);
// Every record stored for that folder, in order; none is left behind.
std::vector<AppChange> take_app_change_records(const std::filesystem::path& connect_folder);

}  // namespace vurn_core::connect
