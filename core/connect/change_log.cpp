/*
 * Holds app change records in memory, tagged by connect folder, until they are taken. Storing and
 * taking both lock the log's mutex, so they can run on different threads. record_cancelled_changes
 * compares two snapshots of waiting changes and stores a record for each operation that vanished;
 * it must not hold that mutex itself, since store_change_record locks it on each call.
 */
#include "core/connect/change_log.hpp"

#include <algorithm>
#include <set>
#include <utility>


namespace vurn_core::connect {

namespace fs = std::filesystem;

void store_change_record(ChangeLog& log, const fs::path& connect_folder, AppChange record) {
  std::lock_guard lock(log.mu_);
  auto& entries = log.entries_;
  entries.push_back(ChangeLog::Entry{connect_folder, std::move(record)});
  std::size_t kept = 0;
  for (const auto& e : entries) kept += e.folder == connect_folder ? 1 : 0;
  // Each store adds one record, so a folder is at most one over the limit and dropping one is
  // enough: the 1001st pushes out that folder's first. Other folders' records aren't counted or
  // dropped.
  if (kept <= kMaxChangeRecordsPerFolder) return;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->folder == connect_folder) {
      entries.erase(it);
      return;
    }
  }
}

std::vector<AppChange> take_app_change_records(ChangeLog& log, const fs::path& connect_folder) {
  std::lock_guard lock(log.mu_);
  std::vector<AppChange> out;
  std::deque<ChangeLog::Entry> rest;
  for (auto& e : log.entries_) {
    if (e.folder == connect_folder) {
      out.push_back(std::move(e.record));
    } else {
      rest.push_back(std::move(e));
    }
  }
  // Other folders' records were moved across in their old order, so the oldest still comes first
  // for later evictions.
  log.entries_.swap(rest);
  return out;
}

AppChange new_app_change(const Operation& operation, std::string_view app,
                         std::variant<AppChange::Requested, AppChange::Resolved> step, runtime::Clock& clock) {
  AppChange c;
  c.at = runtime::unix_seconds(clock.wall_now());
  c.change_id = operation.id;
  c.app = std::string(app);
  c.action = operation.action;
  c.initiated_from = operation.from;
  c.step = std::move(step);
  return c;
}

void record_cancelled_changes(ChangeLog& log, const fs::path& connect_folder, const std::vector<Pending>& before,
                              const std::vector<Pending>& after) {
  std::set<std::string> still;
  for (const auto& p : after) {
    if (p.operation) still.insert(p.operation->id);
  }
  std::set<std::string> reported;
  for (const auto& p : before) {
    // An operation with two waiting changes isn't cancelled while one of them remains. If both are
    // gone, the second insert into `reported` fails and only one record is stored. Changes without
    // an operation are skipped.
    if (!p.operation || still.count(p.operation->id) || !reported.insert(p.operation->id).second) continue;
    store_change_record(log, connect_folder,
                        new_app_change(*p.operation, p.tool,
                                       AppChange::Resolved{status::ipc::ChangeOutcome::Cancelled, std::nullopt},
                                       log.clock()));
  }
}

bool is_waiting_change_unlisted(const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs,
                                const Pending& change) {
  // Both halves must match: a pair without a part doesn't cover a change that names one.
  return std::none_of(pairs.begin(), pairs.end(),
                      [&](const auto& pair) { return pair.first == change.tool && pair.second == change.part; });
}

}  // namespace vurn_core::connect
