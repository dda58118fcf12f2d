#pragma once

// App change records and the tie between waiting changes and the operations that left them.
//
// A change log keeps the `AppChange` records of each connect folder until the analytics take them
// (at most 1000 per folder; the oldest goes). The agent, the command line and the desktop shell
// each make one for their run and hand it to what changes apps; records cross from the command
// line and the shell to the agent over the control socket. An operation is reported twice: when it
// is asked for and when it is resolved; a waiting change carries its operation so that the
// resolution can come later, from another code path or another process.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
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

using AppChange = status::ipc::Report;

inline constexpr std::size_t kMaxChangeRecordsPerFolder = 1000;
// Operations whose waiting changes are this old (seconds) are given up.
inline constexpr std::uint64_t kWaitingOperationAgeLimit = 604800;

// The records of one run, behind a lock of its own (any thread may store or take), stamped on the
// run's clock. `clock` must outlive the log.
class ChangeLog {
 public:
  explicit ChangeLog(runtime::Clock& clock) noexcept : clock_(&clock) {}
  ChangeLog(const ChangeLog&) = delete;
  ChangeLog& operator=(const ChangeLog&) = delete;

  runtime::Clock& clock() const noexcept { return *clock_; }

 private:
  friend void store_change_record(ChangeLog& log, const std::filesystem::path& connect_folder, AppChange record);
  friend std::vector<AppChange> take_app_change_records(ChangeLog& log, const std::filesystem::path& connect_folder);

  struct Entry {
    std::filesystem::path folder;
    AppChange record;
  };
  runtime::Clock* clock_;
  std::mutex mu_;
  std::deque<Entry> entries_;  // guarded by mu_
};

// Appends the record under the log's lock. Never fails.
void store_change_record(ChangeLog& log, const std::filesystem::path& connect_folder, AppChange record);
// Every record stored for that folder, in order; none is left behind. Folders compare component
// by component.
std::vector<AppChange> take_app_change_records(ChangeLog& log, const std::filesystem::path& connect_folder);

// A record of the operation for `app`, stamped with the clock's Unix seconds (0 before 1970).
AppChange new_app_change(const Operation& operation, std::string_view app,
                         std::variant<AppChange::Requested, AppChange::Resolved> step, runtime::Clock& clock);

// Stores a cancelled record for each operation that `before` carries and `after` no longer does,
// once per operation, stamped on the log's clock. Touches no file.
void record_cancelled_changes(ChangeLog& log, const std::filesystem::path& connect_folder,
                              const std::vector<Pending>& before, const std::vector<Pending>& after);

// Whether no pair (app id, optional part) names the waiting change's app and part.
bool is_waiting_change_unlisted(const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs,
                                const Pending& change);

}  // namespace vurn_core::connect
