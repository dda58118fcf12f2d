/*
 * Remembers which apps have sent requests, with a time for each, in a JSON file fronted by an
 * in-memory copy. A request's user agent is matched to a key, and a blocking job then records that
 * key, so the request path does no file work itself. `UsedAppsMemo` compares the file's stamp
 * before every answer and reads the file again when it differs. `AppUseNotes` holds one in-flight
 * mark per known key, so a burst of requests from one app leads to one job at a time.
 */
#include "core/connect/used.hpp"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "core/connect/files.hpp"
#include "core/connect/lock.hpp"
#include "core/json/record.hpp"
#include "core/json/write.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/host.hpp"
#include "core/runtime/runtime.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vurn_core::connect::used";
constexpr const char* kRequestsTarget = "vurn_core::requests";

// The keys this module produces; each has its in-flight mark.
constexpr std::array<std::string_view, 5> kKeys{"claude", "codex", "opencode", "openwhispr", "codex:chatgpt"};

fs::path used_file(const fs::path& dir) { return dir / "used.json"; }

// Only `text` is folded, so the needle must already be lower case. Folding covers ASCII letters;
// other bytes have to match exactly.
bool ascii_contains_folded(std::string_view text, std::string_view lower_needle) noexcept {
  if (lower_needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + lower_needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < lower_needle.size()) {
      char ch = text[i + k];
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (ch != lower_needle[k]) break;
      ++k;
    }
    if (k == lower_needle.size()) return true;
  }
  return false;
}

std::optional<std::size_t> key_index(std::string_view key) noexcept {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return i;
  }
  return std::nullopt;
}

}  // namespace

static_assert(kKeys.size() == 5, "one in-flight mark per key");

// With the memo's mutex held.
void UsedAppsMemo::refresh_locked(const fs::path& dir) {
  // The stamp is taken before the file is read. If the file is replaced in between, the stored
  // stamp is the older one and the next call reads again.
  const fs::path file = used_file(dir);
  std::optional<Stamp> stamp;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) stamp = Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ino, st.st_size};
  // A missing file has no stamp and so never matches: each call looks for it again until it
  // exists.
  if (filled_ && stamp && stamp_ == stamp && folder_ == dir) return;
  file_reads_.fetch_add(1, std::memory_order_relaxed);
  // An unreadable or invalid file leaves this empty, so no app counts as used.
  UsedApps apps;
  if (auto text = read_file_if_exists(file); text && *text) {
    if (auto parsed = parse_used_apps(**text)) apps = std::move(*parsed);
  }
  apps_ = std::move(apps);
  stamp_ = stamp;
  folder_ = dir;
  filled_ = true;
}

// With the memo's mutex held: the next reader reads the file again.
Result<void, CoreError> UsedAppsMemo::save_locked(const fs::path& dir) {
  // Cleared before the write, so that after a failed write the entry changed in memory is not
  // trusted and the next call goes back to the file.
  filled_ = false;
  return write_shared_connect_file(used_file(dir), used_apps_text(apps_));
}

Result<void, CoreError> UsedAppsMemo::record_use(const JobContext& job, const fs::path& connect_dir,
                                                 std::string_view key, std::uint64_t now) {
  // The common case, a key already recorded, ends here without taking the connect lock. This check
  // locks and releases `mu_` by itself, so it must stay ahead of the lock on `mu_` below.
  if (was_used(connect_dir, key)) return {};
  ConnectLock lock(job, connect_dir);
  if (!lock) return fail(lock.error());
  std::lock_guard lk(mu_);
  refresh_locked(connect_dir);
  // Checked again because another thread or process may have recorded the key while this one
  // waited for the lock. An existing time is kept, so the stored value is that of the first
  // recorded use, not the latest.
  if (apps_.find(key) != apps_.end()) return {};
  apps_.emplace(std::string(key), now);
  return save_locked(connect_dir);
}

bool UsedAppsMemo::was_used(const fs::path& connect_dir, std::string_view key) {
  std::lock_guard lk(mu_);
  refresh_locked(connect_dir);
  return apps_.find(key) != apps_.end();
}

Result<void, CoreError> UsedAppsMemo::clear_last_use(const fs::path& connect_dir, std::string_view key) {
  std::lock_guard lk(mu_);
  refresh_locked(connect_dir);
  const std::size_t removed = std::erase_if(apps_, [&](const auto& entry) {
    const std::string_view k = entry.first;
    // Sub-keys go with their app: "codex" removes "codex" and "codex:chatgpt", but a key such as
    // "codexfoo" stays because the next character isn't a colon.
    return k == key || (k.size() > key.size() && k.starts_with(key) && k[key.size()] == ':');
  });
  if (removed == 0) return {};
  return save_locked(connect_dir);
}

UsedApps UsedAppsMemo::read(const fs::path& connect_dir) {
  std::lock_guard lk(mu_);
  refresh_locked(connect_dir);
  return apps_;
}

AppUseNotes::AppUseNotes(fs::path connect_dir, runtime::Clock& clock) : folder_(std::move(connect_dir)), clock_(&clock) {}

// Starts the recording of a key this module knows, unless one is in flight.
void AppUseNotes::start_known(std::size_t i) {
  runtime::Runtime* rt = runtime::Runtime::current();
  // The runtime is tested first, so the mark isn't set when there is no job to clear it. If the
  // mark was already set, a job for this key is under way and this request is dropped.
  if (rt == nullptr || in_flight_[i].exchange(true, std::memory_order_acq_rel)) return;
  // The captured shared pointer keeps the object alive until the job ends, so it must be owned by
  // a `shared_ptr`.
  rt->post_blocking(runtime::detail::Job([self = shared_from_this(), i] {
    note_app_use_job(self->memo_, self->folder_, kKeys[i], *self->clock_);
    self->in_flight_[i].store(false, std::memory_order_release);
  }));
}

std::optional<std::string_view> app_from_user_agent(std::string_view user_agent) noexcept {
  // Prefixes are matched with their case after trimming, while the last test accepts its names
  // anywhere in any case. The returned view points into the static key table and outlives the
  // argument.
  const std::string_view t = trim_unicode_space_view(user_agent);
  if (t.starts_with("claude-cli/")) return kKeys[0];
  if (t.starts_with("codex_") || t.starts_with("Codex Desktop/")) return kKeys[1];
  if (t.starts_with("opencode/")) return kKeys[2];
  if (ascii_contains_folded(t, "openwhispr") || ascii_contains_folded(t, "open-whispr")) return kKeys[3];
  return std::nullopt;
}

void AppUseNotes::note_app_request(std::optional<std::string_view> user_agent) {
  const auto key = user_agent ? app_from_user_agent(*user_agent) : std::nullopt;
  if (!key) {
    LOG_DEBUG(kRequestsTarget, "request from an app Vurn can't name", {"agent", user_agent.value_or("")});
    return;
  }
  // The key came from the table, so the lookup finds it.
  start_known(*key_index(*key));
  const std::string_view t = trim_unicode_space_view(*user_agent);
  // The desktop app is noted under two keys: "codex" above and, here, the last table entry
  // "codex:chatgpt". That entry must stay last in `kKeys`.
  if (t.starts_with("Codex Desktop/") || t.starts_with("codex_work_desktop")) start_known(kKeys.size() - 1);
}

void AppUseNotes::note_app_use(std::string_view key) {
  if (auto i = key_index(key)) {
    start_known(*i);
    return;
  }
  // A key outside the table has no in-flight mark, so each call posts a job of its own, and
  // `record_use` sorts out repeats. The key is copied because the caller's view may be gone when
  // the job runs.
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) return;
  rt->post_blocking(runtime::detail::Job([self = shared_from_this(), key = std::string(key)] {
    note_app_use_job(self->memo_, self->folder_, key, *self->clock_);
  }));
}

void note_app_use_job(UsedAppsMemo& memo, const fs::path& connect_dir, std::string_view key, runtime::Clock& clock) {
  // A failure is only logged; as the key stays unrecorded, the app's next request tries again.
  auto recorded = memo.record_use({}, connect_dir, key, runtime::unix_seconds(clock.wall_now()));
  if (!recorded) LOG_DEBUG(kTarget, "app's request not noted", {"app", key}, {"error", recorded.error()});
}

Result<UsedApps, json::Error> parse_used_apps(std::string_view text) {
  auto map = json::read_text<std::map<std::string, std::uint64_t>>(text);
  if (!map) return fail(std::move(map).error());
  return UsedApps(map->begin(), map->end());
}

std::string used_apps_text(const UsedApps& apps) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  for (const auto& [key, at] : apps) w.member(key, at);
  w.end_object();
  return out;
}

}  // namespace vurn_core::connect
