#include "core/connect/change_log.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "core/connect/lock.hpp"
#include "core/connect/pending.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

namespace {

struct Entry {
  fs::path folder;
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

thread_local bool t_change_in_progress = false;

bool untagged_new_change(const Pending& p, std::string_view app, const std::set<std::string>& before_ids) {
  return p.tool == app && before_ids.count(p.id) == 0 && p.change.kind != PendingChange::Kind::Update;
}

}  // namespace

void store_change_record(const fs::path& connect_folder, AppChange record) {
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

std::vector<AppChange> take_app_change_records(const fs::path& connect_folder) {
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

bool change_in_progress() noexcept { return t_change_in_progress; }

ChangeRunScope::ChangeRunScope() noexcept : saved_(t_change_in_progress) { t_change_in_progress = true; }
ChangeRunScope::~ChangeRunScope() { t_change_in_progress = saved_; }

void record_cancelled_changes(const fs::path& connect_folder, const std::vector<Pending>& before,
                              const std::vector<Pending>& after, runtime::Clock& clock) {
  std::set<std::string> still;
  for (const auto& p : after) {
    if (p.operation) still.insert(p.operation->id);
  }
  std::set<std::string> reported;
  for (const auto& p : before) {
    if (!p.operation || still.count(p.operation->id) || !reported.insert(p.operation->id).second) continue;
    store_change_record(connect_folder,
                        new_app_change(*p.operation, p.tool,
                                       AppChange::Resolved{daemon::ipc::ChangeOutcome::Cancelled, std::nullopt}, clock));
  }
}

Result<bool, CoreError> tag_new_waiting_changes(const fs::path& connect_folder, std::string_view app,
                                                const std::vector<Pending>& before, const Operation& operation,
                                                runtime::Clock& clock) {
  std::set<std::string> before_ids;
  for (const auto& p : before) before_ids.insert(p.id);
  const auto first = read_pending_changes(connect_folder);
  if (std::none_of(first.begin(), first.end(),
                   [&](const Pending& p) { return untagged_new_change(p, app, before_ids); })) {
    return false;
  }
  auto lock = lock_pending_changes(connect_folder);
  if (!lock) return fail(std::move(lock).error());
  auto old = read_pending_for_rewrite(connect_folder);
  if (!old) return fail(std::move(old).error());
  std::vector<Pending> next = *old;
  bool tagged = false;
  for (auto& p : next) {
    if (!untagged_new_change(p, app, before_ids)) continue;
    p.operation = operation;
    tagged = true;
  }
  if (auto written = write_pending_changes(connect_folder, next); !written) return fail(std::move(written).error());
  if (!change_in_progress()) record_cancelled_changes(connect_folder, *old, next, clock);
  return tagged;
}

Result<void, CoreError> check_waiting_change_age(const fs::path& connect_folder, std::uint64_t now) {
  struct stat st {};
  if (::stat((connect_folder / "pending.json").c_str(), &st) != 0) return {};
  ConnectLock connect_lock(connect_folder);
  if (!connect_lock) return fail(connect_lock.error());
  auto pending_lock = lock_pending_changes(connect_folder);
  if (!pending_lock) return fail(std::move(pending_lock).error());
  auto list = read_pending_for_rewrite(connect_folder);
  if (!list) return fail(std::move(list).error());
  const std::uint64_t cutoff = now < kWaitingOperationAgeLimit ? 0 : now - kWaitingOperationAgeLimit;
  std::vector<std::pair<Operation, std::string>> expired;  // operation, its app
  std::set<std::string> ids;
  for (const auto& p : *list) {
    if (p.since > cutoff || !p.operation || !ids.insert(p.operation->id).second) continue;
    expired.emplace_back(*p.operation, p.tool);
  }
  if (expired.empty()) return {};
  for (auto& p : *list) {
    if (p.operation && ids.count(p.operation->id)) p.operation.reset();
  }
  if (auto written = write_pending_changes(connect_folder, *list); !written) return fail(std::move(written).error());
  for (const auto& [operation, app] : expired) {
    AppChange c = new_app_change(operation, app,
                                 AppChange::Resolved{daemon::ipc::ChangeOutcome::Cancelled, std::string("timed_out")});
    c.at = now;
    store_change_record(connect_folder, std::move(c));
  }
  return {};
}

bool is_waiting_change_unlisted(const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs,
                                const Pending& change) {
  return std::none_of(pairs.begin(), pairs.end(),
                      [&](const auto& pair) { return pair.first == change.tool && pair.second == change.part; });
}

}  // namespace vurn_core::connect
