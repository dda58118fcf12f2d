#pragma once

// App change records and the tie between waiting changes and the operations that left them.
//
// The process-wide log keeps the `AppChange` records of each connect folder until the analytics
// take them (at most 1000 per folder; the oldest goes). An operation is reported twice: when it
// is asked for and when it is resolved; a waiting change carries its operation so that the
// resolution can come later, from another code path or another process.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/connect/records.hpp"
#include "core/status/ipc/messages.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::connect {

using AppChange = daemon::ipc::Report;

inline constexpr std::size_t kMaxChangeRecordsPerFolder = 1000;
// Operations whose waiting changes are this old (seconds) are given up.
inline constexpr std::uint64_t kWaitingOperationAgeLimit = 604800;

// Appends the record under the log's lock. Never fails.
void store_change_record(const std::filesystem::path& connect_folder, AppChange record);
// Every record stored for that folder, in order; none is left behind. Folders compare component
// by component.
std::vector<AppChange> take_app_change_records(const std::filesystem::path& connect_folder);

// A record of the operation for `app`, stamped with the clock's Unix seconds (0 before 1970).
AppChange new_app_change(const Operation& operation, std::string_view app,
                         std::variant<AppChange::Requested, AppChange::Resolved> step,
                         runtime::Clock& clock = runtime::Clock::system());

// This thread runs an app change now: pending writers leave the resolution of the waiting
// changes their rewrite removed to the change's runner.
bool change_in_progress() noexcept;
class ChangeRunScope {
 public:
  ChangeRunScope() noexcept;
  ~ChangeRunScope();
  ChangeRunScope(const ChangeRunScope&) = delete;
  ChangeRunScope& operator=(const ChangeRunScope&) = delete;

 private:
  bool saved_;
};

// Stores a cancelled record for each operation that `before` carries and `after` no longer does,
// once per operation. Touches no file.
void record_cancelled_changes(const std::filesystem::path& connect_folder, const std::vector<Pending>& before,
                              const std::vector<Pending>& after, runtime::Clock& clock = runtime::Clock::system());

// Whether no pair (app id, optional part) names the waiting change's app and part.
bool is_waiting_change_unlisted(const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs,
                                const Pending& change);

}  // namespace vurn_core::connect
