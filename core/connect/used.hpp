#pragma once

// Which coding apps really send the agent requests. The first request of each app since its entry
// was last cleared is recorded in `used.json` in the connect folder: usage key -> Unix seconds of
// that request. The serving proxy names the app from the User-Agent and the Claude gateway counts
// its Messages requests as Claude's; the recording runs as a job on the runtime's blocking pool, so
// a request never waits on the file. Every change an app's integration makes clears the app's
// entries, so that its next request is recorded afresh.
//
// The file is read through a memo that is refreshed by the file's modification time: the common
// case, an app already recorded, costs one file-status call and a lookup. The connection engine's
// state holds one memo and the agent's recorder another.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/connect/job.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/json/error.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::connect {

// Usage key -> Unix seconds of the first request recorded since the key was last cleared.
using UsedApps = std::map<std::string, std::uint64_t, std::less<>>;

// The usage key an app's User-Agent names: "claude-cli/" -> "claude", "codex_" and
// "Codex Desktop/" -> "codex", "opencode/" -> "opencode" (prefixes of the trimmed text,
// case-sensitive), else "openwhispr" when the text holds "openwhispr" or "open-whispr" in any
// case of its ASCII letters; else none.
std::optional<std::string_view> app_from_user_agent(std::string_view user_agent) noexcept;

// The memo of `used.json`: what the file held when it was last read, with the file's status then,
// checked against the file's status before every answer, and how many times it read the file
// itself. It holds one folder's file at a time (another folder is read afresh). Any thread may use
// it.
class UsedAppsMemo {
 public:
  UsedAppsMemo() = default;
  UsedAppsMemo(const UsedAppsMemo&) = delete;
  UsedAppsMemo& operator=(const UsedAppsMemo&) = delete;

  // Records the first use of `key` at `now` unless the file holds it already: under the connect
  // lock, then the memo's mutex, the file is read again and written with the key added.
  Result<void, CoreError> record_use(const JobContext& job, const std::filesystem::path& connect_dir,
                                     std::string_view key, std::uint64_t now);
  // Whether `used.json` holds the key (byte for byte).
  bool was_used(const std::filesystem::path& connect_dir, std::string_view key);
  // Removes the key and every key that begins with it and ":" ("codex" also clears
  // "codex:chatgpt"); writes only when something was removed. The caller holds the connect lock.
  Result<void, CoreError> clear_last_use(const std::filesystem::path& connect_dir, std::string_view key);
  // A copy of the map as the memo holds it after a refresh.
  UsedApps read(const std::filesystem::path& connect_dir);
  // How many times this memo read `used.json` itself (not only its status).
  std::uint64_t file_reads() const noexcept { return file_reads_.load(std::memory_order_relaxed); }

 private:
  // The file's modification time, with its inode and size: every write replaces the file, so a new
  // inode tells a write apart even within one tick of the file system's clock.
  struct Stamp {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };

  void refresh_locked(const std::filesystem::path& dir);
  Result<void, CoreError> save_locked(const std::filesystem::path& dir);

  std::mutex mu_;
  bool filled_ = false;              // guarded by mu_, as are the three below
  std::filesystem::path folder_;
  std::optional<Stamp> stamp_;       // none: the file's status could not be read
  UsedApps apps_;
  std::atomic<std::uint64_t> file_reads_{0};
};

// One agent's recorder of the apps' uses: its connect folder, its clock, its memo of the file and
// the in-flight mark of each key. The agent makes it at start-up; a process that makes none (a
// command) records nothing.
class AppUseNotes : public std::enable_shared_from_this<AppUseNotes> {
 public:
  AppUseNotes(std::filesystem::path connect_dir, runtime::Clock& clock);

  const std::filesystem::path& folder() const noexcept { return folder_; }
  UsedAppsMemo& memo() noexcept { return memo_; }

  // For every inference request the router routes: records the app its User-Agent names (and
  // "codex:chatgpt" beside "codex" for Codex's desktop clients) on the blocking pool of the calling
  // thread's runtime. Never waits; at most one recording per key is in flight, so a burst of
  // requests does not fill the pool. A header that names no app, or none, only gives a DEBUG event.
  void note_app_request(std::optional<std::string_view> user_agent);
  // The same for a key the caller knows (the Claude gateway: "claude").
  void note_app_use(std::string_view key);

 private:
  void start_known(std::size_t i);

  std::filesystem::path folder_;
  runtime::Clock* clock_;
  UsedAppsMemo memo_;
  std::array<std::atomic<bool>, 5> in_flight_{};
};

// The recording job: records the use at the clock's Unix seconds through the memo; a failure is a
// DEBUG event.
void note_app_use_job(UsedAppsMemo& memo, const std::filesystem::path& connect_dir, std::string_view key,
                      runtime::Clock& clock);

// The file's form: one object of non-negative integers; pretty, members in byte order, no final
// line break.
Result<UsedApps, json::Error> parse_used_apps(std::string_view text);
std::string used_apps_text(const UsedApps& apps);

}  // namespace vurn_core::connect
