#include "core/connect/change_log.hpp"

#include <deque>
#include <mutex>
#include <utility>

namespace vurn_core::connect {

namespace {

struct Entry {
  std::filesystem::path folder;
  AppChange record;
};

struct Log {
  std::mutex mu;
  std::deque<Entry> entries;
};

Log& change_log() {
  static Log log;
  return log;
}

}  // namespace

void store_change_record(const std::filesystem::path& connect_folder, AppChange record) {
  Log& log = change_log();
  std::lock_guard lock(log.mu);
  log.entries.push_back(Entry{connect_folder, std::move(record)});
  std::size_t kept = 0;
  for (const auto& e : log.entries) kept += e.folder == connect_folder ? 1 : 0;
  if (kept <= kMaxChangeRecordsPerFolder) return;
  for (auto it = log.entries.begin(); it != log.entries.end(); ++it) {
    if (it->folder == connect_folder) {
      log.entries.erase(it);
      return;
    }
  }
}

std::vector<AppChange> take_app_change_records(const std::filesystem::path& connect_folder) {
  Log& log = change_log();
  std::lock_guard lock(log.mu);
  std::vector<AppChange> out;
  std::deque<Entry> rest;
  for (auto& e : log.entries) {
    if (e.folder == connect_folder) {
      out.push_back(std::move(e.record));
    } else {
      rest.push_back(std::move(e));
    }
  }
  log.entries.swap(rest);
  return out;
}

}  // namespace vurn_core::connect
