/*
 * Finds the user's processes under the proc folder by command name, start time and arguments. The
 * public queries hand a name test and an acceptance test to walk, which takes the current pid set,
 * drops table entries whose pid has left it, refreshes stat data where due and reads a command
 * line only after the name has matched. The parsers near the top work on text alone and open no
 * files. The pid set and the table have a mutex each; walk has released the first, taken inside
 * find_running_processes, before it locks the second, so the two are not held together.
 */
#include "core/connect/procs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <iterator>

#include "core/foundation/host.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPidSetLife = 500ms;
// Counted from the first walk that saw the pid, not from the process's own start: one that has run
// for days is still young for 10 s.
constexpr auto kYoung = 10s;
constexpr auto kRereadEvery = 60s;

// Read with plain system calls: a process that ends between the open and the read makes the read
// fail with "no such process", and a stream buffer would throw that out of the walk. A process
// gone mid-read is simply gone.
std::optional<std::string> read_small_file(const fs::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> chunk{};
  // Read until end of file, because files in /proc report a size of 0 and can't be sized
  // beforehand.
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      // An error after some chunks discards them too, so a caller never parses half a file.
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const auto open = text.find('(');
  // The last ")" is taken because a command name may itself hold parentheses and spaces: "12 (a)
  // b) S 1" gives the name "a) b".
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat stat;
  stat.comm = std::string(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  std::size_t field = 0;  // fields after the ")": 0 is the state, 19 the start time
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_space(rest[i])) ++i;
    if (i >= rest.size()) break;
    std::size_t end = i;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    const std::string_view word = rest.substr(i, end - i);
    if (field == 0 && word == "Z") return std::nullopt;
    // The state is field 3 of the whole line, so index 19 here is field 22.
    if (field == 19) {
      std::uint64_t value = 0;
      auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
      if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
      stat.start_time = value;
      return stat;
    }
    ++field;
    i = end;
  }
  return std::nullopt;
}

// Empty arguments in the middle are kept, those at the end go with the terminators: "a", NUL, NUL,
// "b", NUL gives "a", "" and "b". Empty input gives an empty list.
std::vector<std::string> parse_proc_cmdline(std::string_view bytes) {
  while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  std::vector<std::string> args;
  if (bytes.empty()) return args;
  std::size_t start = 0;
  while (true) {
    const auto nul = bytes.find('\0', start);
    const auto piece = bytes.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
    args.push_back(lossy_utf8(piece));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return args;
}

std::optional<std::uint32_t> parse_pid_name(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value can't wrap before it is refused; 4294967296
    // fails on its last digit.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void list_user_processes(const fs::path& proc_dir, std::uint32_t uid, PidSet& out) {
  std::error_code ec;
  fs::directory_iterator it(proc_dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    auto pid = parse_pid_name(name);
    if (!pid) continue;
    struct stat st {};
    // A process that ended since the listing fails here and is passed over.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (st.st_uid != uid) continue;
    out.insert(*pid);
  }
}

ProcessInspector::ProcessInspector(fs::path host_root, runtime::Clock& clock)
    : proc_(std::move(host_root) / "proc"), clock_(clock) {}

Result<PidSet, CoreError> ProcessInspector::find_running_processes() {
  std::lock_guard lock(pids_mutex_);
  const auto now = clock_.now();
  // A clock reading before the stored one forces a new listing. A set taken at 1000 ms still
  // serves at 1499 ms and is replaced at 1500 ms.
  if (pids_ && now >= pids_->first && now - pids_->first < kPidSetLife) return pids_->second;
  struct stat self {};
  if (::stat((proc_ / "self").c_str(), &self) != 0) return fail(CoreError::io_errno(errno));
  std::error_code ec;
  // list_user_processes swallows a folder it can't open, which would look like a user without
  // processes; this trial opening turns that into an error.
  fs::directory_iterator probe(proc_, ec);
  if (ec) return fail(CoreError::io(ec));
  PidSet set;
  list_user_processes(proc_, self.st_uid, set);
  pids_.emplace(now, set);
  return set;
}

std::optional<ProcStat> ProcessInspector::read_proc_stat(std::uint32_t pid) const {
  ++files_read_;
  auto text = read_small_file(proc_ / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

// None means the file couldn't be read; a process without arguments gives an empty list instead.
std::optional<std::vector<std::string>> ProcessInspector::read_proc_cmdline(std::uint32_t pid) const {
  ++files_read_;
  ++cmdlines_read_;
  auto bytes = read_small_file(proc_ / std::to_string(pid) / "cmdline");
  if (!bytes) return std::nullopt;
  return parse_proc_cmdline(*bytes);
}

std::vector<ProcMatch> ProcessInspector::walk(const std::function<bool(std::string_view)>& name_test,
                                              const std::function<bool(const Entry&)>& accept) {
  auto pids = find_running_processes();
  if (!pids) return {};
  // Held through the file reads and both callbacks, so a test passed in must not start another
  // walk on this inspector: the mutex is not recursive.
  std::lock_guard lock(table_mutex_);
  for (auto it = table_.begin(); it != table_.end();) {
    it = pids->count(it->first) ? std::next(it) : table_.erase(it);
  }
  const auto now = clock_.now();
  std::vector<ProcMatch> found;
  for (const std::uint32_t pid : *pids) {
    auto it = table_.find(pid);
    if (it == table_.end()) {
      auto stat = read_proc_stat(pid);
      if (!stat) continue;
      Entry e;
      e.comm = std::move(stat->comm);
      e.start_time = stat->start_time;
      e.first_seen = now;
      e.last_read = now;
      it = table_.emplace(pid, std::move(e)).first;
    } else {
      Entry& e = it->second;
      bool reread = true;
      // A matching name is read again on each walk, so a reused pid isn't reported under its
      // former name. Another name, first seen at 0 s and last read at 9 s, is skipped from 10 s
      // and read again at 69 s.
      if (!name_test(e.comm)) {
        // A clock reading before the stored time counts as young and as recently read.
        const bool young = now < e.first_seen || now - e.first_seen < kYoung;
        const bool recent = now < e.last_read || now - e.last_read < kRereadEvery;
        if (!young && recent) reread = false;
      }
      if (reread) {
        auto stat = read_proc_stat(pid);
        if (!stat) {
          // Gone or a zombie since the pid set was taken: it no longer runs.
          table_.erase(it);
          continue;
        }
        e.last_read = now;
        // The pid now runs another program or belongs to another process, so the stored arguments
        // no longer apply.
        if (stat->comm != e.comm || stat->start_time != e.start_time) {
          e.comm = std::move(stat->comm);
          e.start_time = stat->start_time;
          e.cmdline_state = Entry::Cmdline::NotRead;
          e.cmdline.clear();
        }
      }
    }
    Entry& e = it->second;
    // Tested after the refresh, since the name may have just changed.
    if (!name_test(e.comm)) continue;
    if (e.cmdline_state == Entry::Cmdline::NotRead) {
      if (auto args = read_proc_cmdline(pid)) {
        e.cmdline = std::move(*args);
        e.cmdline_state = Entry::Cmdline::Read;
      } else {
        // Remembered, so the file isn't tried again until the name or start time changes.
        e.cmdline_state = Entry::Cmdline::Unreadable;
      }
    }
    if (accept(e)) found.push_back(ProcMatch{e.start_time, pid});
  }
  return found;
}

namespace {

// A process name test: the name is one of `names`.
auto name_in(std::span<const std::string_view> names) {
  return [names](std::string_view comm) {
    for (auto n : names) {
      if (n == comm) return true;
    }
    return false;
  };
}

}  // namespace

std::vector<ProcMatch> ProcessInspector::processes_named(std::span<const std::string_view> names) {
  if (names.empty()) return {};
  return walk(name_in(names), [](const Entry&) { return true; });
}

std::vector<ProcMatch> ProcessInspector::processes_named_without(std::span<const std::string_view> names,
                                                                 std::string_view excluded) {
  if (names.empty()) return {};
  return walk(name_in(names), [excluded](const Entry& e) {
    // Whole arguments are compared: excluding "serve" keeps a process started with "serve-now". An
    // unreadable command line left the list empty, so that process stays.
    for (const auto& a : e.cmdline) {
      if (a == excluded) return false;
    }
    return true;
  });
}

bool ProcessInspector::chatgpt_desktop_running() {
  static constexpr std::string_view kNames[] = {"ChatGPT"};
  return !processes_named(kNames).empty();
}

std::vector<ProcMatch> ProcessInspector::matching_processes(
    const std::function<bool(std::string_view comm)>& name_test,
    const std::function<bool(std::string_view program)>& program_test) {
  return walk(name_test, [&](const Entry& e) {
    if (e.cmdline_state != Entry::Cmdline::Read) return true;
    // Without arguments the program test gets an empty view, and its answer decides.
    return program_test(e.cmdline.empty() ? std::string_view() : std::string_view(e.cmdline.front()));
  });
}

bool ProcessInspector::process_alive(const Proc& proc) const {
  auto stat = read_proc_stat(proc.pid);
  if (!stat) return false;
  // The start time tells the noted process from a later one given the same pid; a note without it
  // accepts whichever process has the pid now.
  return !proc.started || *proc.started == stat->start_time;
}

std::vector<ProcMatch> find_app_processes(ProcessInspector& inspector, std::span<const std::string_view> names,
                                          std::optional<std::string_view> excluded) {
  if (!excluded) return inspector.processes_named(names);
  return inspector.processes_named_without(names, *excluded);
}

}  // namespace vurn_core::connect
