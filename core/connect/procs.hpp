#pragma once

// The user's processes as the connection engine sees them, read from /proc under a host root
// ("/" in production; a folder of fixtures in tests): the set of the user's process ids (kept for
// half a second), a process's command name and start time (`stat`) and its command line, and a
// table kept across walks that finds processes by command name without reading every process
// again on every call. An inspector owns its caches; the agent makes one and shares it.
//
// A process table entry is read again on every walk during the process's first 10 s (it may still
// carry its parent's name before it runs its own program) and at most once a minute after that,
// unless its name matches; its command line is read once per identity (name and start time).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/connect/records.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::connect {

struct ProcStat {
  std::string comm;              // between the first "(" and the last ")"
  std::uint64_t start_time = 0;  // field 22: clock ticks after boot

  friend bool operator==(const ProcStat&, const ProcStat&) = default;
};

// One line of /proc/<pid>/stat; none for a zombie ("Z"), a line without "(" and a later ")",
// fewer than 22 fields or a start time that is no decimal number.
std::optional<ProcStat> parse_proc_stat(std::string_view text);
// The arguments of /proc/<pid>/cmdline: trailing NULs dropped, split at NUL, invalid UTF-8
// replaced.
std::vector<std::string> parse_proc_cmdline(std::string_view bytes);
// A /proc entry's name as a process id: ASCII digits with one optional leading "+", at most
// 4294967295.
std::optional<std::uint32_t> parse_pid_name(std::string_view name);

using PidSet = std::unordered_set<std::uint32_t>;
// Adds to `out` every entry of the folder that is owned by `uid` (examined without following a
// link) and named as a process id. Never fails: what cannot be read is skipped.
void list_user_processes(const std::filesystem::path& proc_dir, std::uint32_t uid, PidSet& out);

struct ProcMatch {
  std::uint64_t start_time = 0;
  std::uint32_t pid = 0;

  friend bool operator==(const ProcMatch&, const ProcMatch&) = default;
};

class ProcessInspector {
 public:
  ProcessInspector(std::filesystem::path host_root, runtime::Clock& clock);
  ProcessInspector(const ProcessInspector&) = delete;
  ProcessInspector& operator=(const ProcessInspector&) = delete;

  // The clock the inspector reads its times on.
  runtime::Clock& clock() const noexcept { return clock_; }

  // The pids of the processes owned by the agent's user (the owner of /proc/self), taken afresh
  // at most every 0.5 s. Failing to examine /proc/self or to list /proc is an Io error.
  Result<PidSet, CoreError> find_running_processes();
  std::optional<ProcStat> read_proc_stat(std::uint32_t pid) const;
  std::optional<std::vector<std::string>> read_proc_cmdline(std::uint32_t pid) const;

  // The user's processes whose command name is one of `names` (byte for byte).
  std::vector<ProcMatch> processes_named(std::span<const std::string_view> names);
  // The same, without those whose command line holds the argument `excluded` (an unreadable
  // command line holds none); the command lines come from the table.
  std::vector<ProcMatch> processes_named_without(std::span<const std::string_view> names, std::string_view excluded);
  // Whether a process of the user is named "ChatGPT".
  bool chatgpt_desktop_running();
  // The user's processes whose name passes `name_test` and whose command line is unreadable or
  // passes `program_test`.
  std::vector<ProcMatch> matching_processes(const std::function<bool(std::string_view comm)>& name_test,
                                            const std::function<bool(std::string_view program)>& program_test);
  // Whether a noted process still runs: its stat reads (not a zombie) and, when the note has a
  // start time, with that start time.
  bool process_alive(const Proc& proc) const;

  // Files this inspector read inside process folders (stat and cmdline), and of them the command
  // lines, for the benchmark.
  std::uint64_t files_read() const noexcept { return files_read_; }
  std::uint64_t cmdlines_read() const noexcept { return cmdlines_read_; }
  const std::filesystem::path& proc_dir() const noexcept { return proc_; }

 private:
  struct Entry {
    std::string comm;
    std::uint64_t start_time = 0;
    enum class Cmdline : std::uint8_t { NotRead, Unreadable, Read } cmdline_state = Cmdline::NotRead;
    std::vector<std::string> cmdline;
    runtime::Instant first_seen{};
    runtime::Instant last_read{};
  };

  std::vector<ProcMatch> walk(const std::function<bool(std::string_view)>& name_test,
                              const std::function<bool(const Entry&)>& accept);

  std::filesystem::path proc_;
  runtime::Clock& clock_;
  std::mutex pids_mutex_;
  std::optional<std::pair<runtime::Instant, PidSet>> pids_;
  std::mutex table_mutex_;
  std::unordered_map<std::uint32_t, Entry> table_;
  mutable std::uint64_t files_read_ = 0;
  mutable std::uint64_t cmdlines_read_ = 0;
};

// The processes of the user whose command name is one of `names` and whose command line does not
// hold `excluded` as one whole argument (an unreadable command line does not exclude).
std::vector<ProcMatch> find_app_processes(ProcessInspector& inspector, std::span<const std::string_view> names,
                                          std::optional<std::string_view> excluded);

}  // namespace vurn_core::connect
