#include "core/connect/pending.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <set>
#include <system_error>

#include "core/connect/change_log.hpp"
#include "core/connect/files.hpp"
#include "core/connect/lock.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vurn_core::connect";

fs::path pending_file(const fs::path& dir) { return dir / "pending.json"; }

bool file_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// One writer's steps: lock, read again, change, write, report the operations that went.
template <class F>
auto rewrite(const JobContext& job, const fs::path& dir, ChangeLog& log, F change)
    -> Result<decltype(change(std::declval<std::vector<Pending>&>())), CoreError> {
  auto lock = lock_pending_changes(dir);
  if (!lock) return fail(std::move(lock).error());
  auto old = read_pending_for_rewrite(dir);
  if (!old) return fail(std::move(old).error());
  std::vector<Pending> next = *old;
  auto out = change(next);
  if (auto written = write_pending_changes(dir, next); !written) return fail(std::move(written).error());
  if (!job.in_change) record_cancelled_changes(log, dir, *old, next);
  return out;
}

// How many holds of pending.lock this thread has: flock gives a second open of the file on the
// same thread no lock, only a wait for ever. Kept per thread rather than in the job, since the
// wait it guards against is the thread's own: two jobs on one thread would deadlock alike.
thread_local int t_pending_holds = 0;

bool untagged_new_change(const Pending& p, std::string_view app, const std::set<std::string>& before_ids) {
  return p.tool == app && before_ids.count(p.id) == 0 && p.change.kind != PendingChange::Kind::Update;
}

}  // namespace

PendingLock::PendingLock(int fd) noexcept : fd_(fd) {
  if (fd_ >= 0) ++t_pending_holds;
}

PendingLock& PendingLock::operator=(PendingLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) {
      ::close(fd_);
      --t_pending_holds;
    }
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

PendingLock::~PendingLock() {
  if (fd_ >= 0) {
    ::close(fd_);
    --t_pending_holds;
  }
}

bool pending_lock_held_here() noexcept { return t_pending_holds > 0; }

Result<PendingLock, CoreError> lock_pending_changes(const fs::path& connect_dir) {
  assert(!runtime::Runtime::on_worker_thread() && "pending.lock is taken on blocking threads only");
  if (pending_lock_held_here()) {
    LOG_ERROR(kTarget, "pending.lock taken again on the thread that holds it");
    return fail(CoreError::other("the waiting app changes are locked by this very change already"));
  }
  auto fd = open_lock_file(connect_dir, "pending.lock");
  if (!fd) return fail(std::move(fd).error());
  PendingLock lock(*fd);
  while (::flock(*fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(CoreError::io_errno(errno));
  }
  return lock;
}

std::vector<Pending> read_pending_changes(const fs::path& connect_dir) {
  return read_connect_record<std::vector<Pending>>(pending_file(connect_dir)).value_or(std::vector<Pending>{});
}

Result<std::vector<Pending>, CoreError> read_pending_for_rewrite(const fs::path& connect_dir) {
  const fs::path file = pending_file(connect_dir);
  auto text = read_file_if_exists(file);
  if (!text) return fail(std::move(text).error());
  if (!*text) return std::vector<Pending>{};
  auto list = parse_connect_file<std::vector<Pending>>(**text);
  if (list) return std::move(*list);
  // Written over, the changes it held would be lost for good: it is kept aside instead.
  auto moved = rename_file(file, connect_dir / "pending.damaged");
  if (!moved) return fail(std::move(moved).error());
  LOG_WARN(kTarget, "the list of waiting app changes can't be read; it's kept", {"error", list.error().text()});
  return std::vector<Pending>{};
}

std::vector<Pending> pending_changes_for_app(const fs::path& connect_dir, std::string_view app) {
  std::vector<Pending> out;
  for (auto& p : read_pending_changes(connect_dir)) {
    if (p.tool == app) out.push_back(std::move(p));
  }
  return out;
}

bool pending_change_for_app(const fs::path& connect_dir, std::string_view app) {
  const auto list = read_pending_changes(connect_dir);
  return std::any_of(list.begin(), list.end(), [&](const Pending& p) {
    return p.tool == app && p.change.kind == PendingChange::Kind::Connect;
  });
}

bool has_pending_changes(const fs::path& connect_dir) {
  const auto list = read_pending_changes(connect_dir);
  return std::any_of(list.begin(), list.end(),
                     [](const Pending& p) { return p.change.kind == PendingChange::Kind::Disconnect; });
}

bool same_waiting_slot(const Pending& wanted, const Pending& stored) {
  if (wanted.tool != stored.tool || wanted.part != stored.part) return false;
  if (!wanted.dir || !stored.dir) return true;
  return fs::path(*wanted.dir) == fs::path(*stored.dir);
}

Result<void, CoreError> write_pending_changes(const fs::path& connect_dir, const std::vector<Pending>& list) {
  if (list.empty()) return remove_file_if_exists(pending_file(connect_dir));
  auto text = pending_list_to_json(list);
  if (!text) return fail(CoreError::json(text.error().text()));
  return write_connect_file(pending_file(connect_dir), *text);
}

Result<void, CoreError> record_pending_change(const JobContext& job, const fs::path& connect_dir, ChangeLog& log,
                                              const Pending& change) {
  auto done = rewrite(job, connect_dir, log, [&](std::vector<Pending>& list) {
    std::erase_if(list, [&](const Pending& p) { return same_waiting_slot(change, p); });
    list.push_back(change);
    return true;
  });
  if (!done) return fail(std::move(done).error());
  return {};
}

Result<bool, CoreError> cancel_pending_change(const JobContext& job, const fs::path& connect_dir, ChangeLog& log,
                                              std::string_view app) {
  if (!file_exists(pending_file(connect_dir))) return false;
  return rewrite(job, connect_dir, log, [&](std::vector<Pending>& list) {
    return std::erase_if(list, [&](const Pending& p) { return p.tool == app; }) > 0;
  });
}

Result<bool, CoreError> clear_pending_change(const JobContext& job, const fs::path& connect_dir, ChangeLog& log,
                                             std::string_view app, const std::optional<std::string>& part,
                                             const std::optional<std::string>& folder) {
  if (!file_exists(pending_file(connect_dir))) return false;
  Pending wanted;
  wanted.tool = std::string(app);
  wanted.part = part;
  wanted.dir = folder;
  return rewrite(job, connect_dir, log, [&](std::vector<Pending>& list) {
    return std::erase_if(list, [&](const Pending& p) { return same_waiting_slot(wanted, p); }) > 0;
  });
}

Result<bool, CoreError> remove_pending_changes(const JobContext& job, const fs::path& connect_dir, ChangeLog& log,
                                               const std::vector<std::string>& ids) {
  if (ids.empty()) return false;
  const std::set<std::string> gone(ids.begin(), ids.end());
  return rewrite(job, connect_dir, log, [&](std::vector<Pending>& list) {
    return std::erase_if(list, [&](const Pending& p) { return gone.count(p.id) > 0; }) > 0;
  });
}

Result<void, CoreError> restore_pending_changes(const JobContext& job, const fs::path& connect_dir, ChangeLog& log,
                                                std::string_view app, const std::vector<Pending>& saved) {
  auto done = rewrite(job, connect_dir, log, [&](std::vector<Pending>& list) {
    std::erase_if(list, [&](const Pending& p) { return p.tool == app; });
    list.insert(list.end(), saved.begin(), saved.end());
    return true;
  });
  if (!done) return fail(std::move(done).error());
  return {};
}

Result<bool, CoreError> tag_new_waiting_changes(const JobContext& job, const fs::path& connect_folder,
                                                ChangeLog& log, std::string_view app,
                                                const std::vector<Pending>& before, const Operation& operation) {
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
  if (!job.in_change) record_cancelled_changes(log, connect_folder, *old, next);
  return tagged;
}

Result<void, CoreError> check_waiting_change_age(const JobContext& job, const fs::path& connect_folder,
                                                 ChangeLog& log, std::uint64_t now) {
  struct stat st {};
  if (::stat((connect_folder / "pending.json").c_str(), &st) != 0) return {};
  ConnectLock connect_lock(job, connect_folder);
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
                                 AppChange::Resolved{status::ipc::ChangeOutcome::Cancelled, std::string("timed_out")},
                                 log.clock());
    c.at = now;
    store_change_record(log, connect_folder, std::move(c));
  }
  return {};
}

}  // namespace vurn_core::connect
