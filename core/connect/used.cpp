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

// The cache below is a memo of files on disk, checked against each file's status before it
// answers and keyed by the folder, so it holds no agent's state: one per process, with the count
// of the file reads it made.
std::atomic<std::uint64_t> g_file_reads{0};

// The file's modification time, with its inode and size: every write replaces the file, so a new
// inode tells a write apart even within one tick of the file system's clock.
struct Stamp {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// The cache of the one used.json this process records in.
struct Cache {
  std::mutex mu;
  bool filled = false;
  fs::path folder;
  std::optional<Stamp> stamp;  // none: the file's status could not be read
  UsedApps apps;
};

Cache& cache() {
  static Cache c;
  return c;
}

fs::path used_file(const fs::path& dir) { return dir / "used.json"; }

// With the cache's mutex held.
void refresh_locked(Cache& c, const fs::path& dir) {
  const fs::path file = used_file(dir);
  std::optional<Stamp> stamp;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) stamp = Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ino, st.st_size};
  if (c.filled && stamp && c.stamp == stamp && c.folder == dir) return;
  g_file_reads.fetch_add(1, std::memory_order_relaxed);
  UsedApps apps;
  if (auto text = read_file_if_exists(file); text && *text) {
    if (auto parsed = parse_used_apps(**text)) apps = std::move(*parsed);
  }
  c.apps = std::move(apps);
  c.stamp = stamp;
  c.folder = dir;
  c.filled = true;
}

// With the cache's mutex held: the next reader reads the file again.
Result<void, CoreError> save_locked(Cache& c, const fs::path& dir, const UsedApps& apps) {
  c.filled = false;
  return write_shared_connect_file(used_file(dir), used_apps_text(apps));
}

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

AppUseNotes::AppUseNotes(fs::path connect_dir, runtime::Clock& clock) : folder_(std::move(connect_dir)), clock_(&clock) {}

// Starts the recording of a key this module knows, unless one is in flight.
void AppUseNotes::start_known(std::size_t i) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr || in_flight_[i].exchange(true, std::memory_order_acq_rel)) return;
  rt->post_blocking(runtime::detail::Job([self = shared_from_this(), i] {
    note_app_use_job(self->folder_, kKeys[i], *self->clock_);
    self->in_flight_[i].store(false, std::memory_order_release);
  }));
}

std::optional<std::string_view> app_from_user_agent(std::string_view user_agent) noexcept {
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
  start_known(*key_index(*key));
  const std::string_view t = trim_unicode_space_view(*user_agent);
  if (t.starts_with("Codex Desktop/") || t.starts_with("codex_work_desktop")) start_known(kKeys.size() - 1);
}

void AppUseNotes::note_app_use(std::string_view key) {
  if (auto i = key_index(key)) {
    start_known(*i);
    return;
  }
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) return;
  rt->post_blocking(runtime::detail::Job([self = shared_from_this(), key = std::string(key)] {
    note_app_use_job(self->folder_, key, *self->clock_);
  }));
}

void note_app_use_job(const fs::path& connect_dir, std::string_view key, runtime::Clock& clock) {
  auto recorded = record_app_use(connect_dir, key, runtime::unix_seconds(clock.wall_now()));
  if (!recorded) LOG_DEBUG(kTarget, "app's request not noted", {"app", key}, {"error", recorded.error()});
}

Result<void, CoreError> record_app_use(const fs::path& connect_dir, std::string_view key, std::uint64_t now) {
  if (app_was_used(connect_dir, key)) return {};
  ConnectLock lock(connect_dir);
  if (!lock) return fail(lock.error());
  Cache& c = cache();
  std::lock_guard lk(c.mu);
  refresh_locked(c, connect_dir);
  if (c.apps.find(key) != c.apps.end()) return {};
  c.apps.emplace(std::string(key), now);
  const UsedApps copy = c.apps;
  return save_locked(c, connect_dir, copy);
}

bool app_was_used(const fs::path& connect_dir, std::string_view key) {
  Cache& c = cache();
  std::lock_guard lk(c.mu);
  refresh_locked(c, connect_dir);
  return c.apps.find(key) != c.apps.end();
}

Result<void, CoreError> clear_app_last_use(const fs::path& connect_dir, std::string_view key) {
  Cache& c = cache();
  std::lock_guard lk(c.mu);
  refresh_locked(c, connect_dir);
  const std::size_t removed = std::erase_if(c.apps, [&](const auto& entry) {
    const std::string_view k = entry.first;
    return k == key || (k.size() > key.size() && k.starts_with(key) && k[key.size()] == ':');
  });
  if (removed == 0) return {};
  const UsedApps copy = c.apps;
  return save_locked(c, connect_dir, copy);
}

UsedApps read_used_apps(const fs::path& connect_dir) {
  Cache& c = cache();
  std::lock_guard lk(c.mu);
  refresh_locked(c, connect_dir);
  return c.apps;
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

std::uint64_t used_apps_file_reads() noexcept { return g_file_reads.load(std::memory_order_relaxed); }

}  // namespace vurn_core::connect
