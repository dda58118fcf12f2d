#pragma once

// The logging facade. Code logs through four macros:
//
//   LOG_INFO("vurn_core::daemon", "tessaryn daemon starting", {"version", v}, {"edition", e});
//   LOG_WARN("vurn_core::state::desired", "desired state unreadable; using the last good copy",
//            {"error", err}, {"path", file});
//
// The target is the module path. Field values may be texts, integers of any width, bool, double,
// CoreError, std::error_code and paths. Fields and messages are only rendered when the record will
// be written (or a Capture is alive), so a disabled level costs one relaxed atomic load.
//
// A written line is: [UTC time (file sink only)] LEVEL target: message key=value ...; values with
// spaces, quotes, '=' or control characters (and empty values) are quoted. Every line passes the
// masking function (set_mask) before it reaches the sink.

#include <atomic>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/log_record.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::log {

namespace detail {
extern std::atomic<int> g_max_level;  // highest level any filter directive lets through
extern std::atomic<int> g_captures;   // live Capture objects
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields);
// The same with a field list built at run time (fields that are present only sometimes).
void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);
}  // namespace detail

// True when a record of `level` might be written or captured. Cheap; use it to guard costly
// preparation of fields.
inline bool enabled(Level level) noexcept {
  return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed) ||
         detail::g_captures.load(std::memory_order_relaxed) > 0;
}

// --- set-up ------------------------------------------------------------------------------------

// The environment variable that overrides the default filter.
inline constexpr const char* kFilterVariable = "TESSARYN_LOG";

// Sets the filter from directives: a comma-separated list of a level ("info") and of
// "target=level" entries ("vurn_core::serve=debug", "vurn_core::routing=off"). A target entry
// applies to that module path and the modules below it; the longest matching entry wins. Returns
// false, changing nothing, when the text does not parse.
bool set_filter(std::string_view directives);
// Sets a single level for every target.
void set_level(Level level);
// The filter from TESSARYN_LOG when set and valid, else "info".
std::string filter_from_environment();

enum class ConsoleStream { Stdout, Stderr };
// Console sink: no timestamp; colours on a terminal unless NO_COLOR is set to a non-empty value.
// Before any sink is chosen records go to standard error without colours.
void use_console(ConsoleStream stream = ConsoleStream::Stdout);
// File sink: appends to `file` (created owner-only, 0600, when missing: its lines are unmasked; a
// missing folder is created owner-only, 0700); lines carry a UTC timestamp and never colour codes.
// Lines are written together: within a second, at once with a warning or an error, on flush()
// and when the process dies of a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, whose
// earlier handlers then run as before). On failure the previous sink stays.
Result<void, CoreError> use_file(const std::filesystem::path& file);
// With the file sink: each line it takes is also written to standard error as it is logged, as in
// the file (a development run's terminal shows this process's own lines, where following the file
// would show every command's that logs to it too). Ends with use_console().
void mirror_file_to_stderr();
// Writes out what the current sink holds (at shutdown, and before the log file is read or cut).
void flush();

// The masking function every line passes before it is written. An empty function masks nothing.
using MaskFn = std::function<std::string(std::string_view line)>;
void set_mask(MaskFn mask);

// Called (on the logging thread) for every record the filter lets through, after masking; used
// by the health record and the log forwarding. An empty function removes it.
using Observer = std::function<void(const Record&)>;
void set_observer(Observer observer);
// The same for the records of the targets and levels `wants` takes: no record is made for the
// observer of any other line (the lines of every request, for one).
using ObserverWants = bool (*)(std::string_view target, Level level) noexcept;
void set_observer(Observer observer, ObserverWants wants);

// Records every record logged (from any thread, whatever the filter) while it lives.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Records of one level, optionally only those whose message equals `message`.
  std::vector<Record> at(Level level, std::string_view message = {}) const;
  std::size_t count(Level level, std::string_view message = {}) const;
  void clear();

  // Used by the logger.
  void add(const Record& r);

 private:
  struct State;
  State* state_;
};

}  // namespace vurn_core::log

#define VURN_LOG_AT(lvl, target, message, ...)                                              \
  do {                                                                                      \
    if (::vurn_core::log::enabled(lvl))                                                     \
      ::vurn_core::log::detail::write(lvl, target, message, {__VA_ARGS__});                 \
  } while (0)

#define LOG_ERROR(target, message, ...) \
  VURN_LOG_AT(::vurn_core::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN(target, message, ...) \
  VURN_LOG_AT(::vurn_core::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INFO(target, message, ...) \
  VURN_LOG_AT(::vurn_core::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DEBUG(target, message, ...) \
  VURN_LOG_AT(::vurn_core::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
