#pragma once

// The agent's health record: a verdict, the conditions that hold now and the recent problems
// (the agent's own warnings and errors, newest first, at most 20, an immediate repeat folded
// into the entry before it). The agent owns one problem list, which its log forwarding fills from
// any logging thread; the connection owns the outage clock of its session attempts.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/clock.hpp"

namespace vurn_core::telemetry::health {

enum class Severity : std::uint8_t { Warning = 0, Error = 1 };
enum class Verdict : std::uint8_t { Healthy = 0, Warnings = 1, Errors = 2 };

const char* severity_word(Severity s) noexcept;  // "warning", "error"
const char* verdict_word(Verdict v) noexcept;    // "healthy", "warnings", "errors"

struct Problem {
  std::uint64_t at = 0;
  Severity severity = Severity::Warning;
  std::string message;
  std::uint32_t count = 1;

  friend bool operator==(const Problem&, const Problem&) = default;
};

struct Health {
  Verdict verdict = Verdict::Healthy;
  std::vector<std::string> conditions;
  std::vector<Problem> recent;

  friend bool operator==(const Health&, const Health&) = default;
};

// "errors" when an error problem is less than 600 s old at `now_secs`; else "warnings" when
// there are conditions or a problem less than 600 s old; else "healthy". A problem dated ahead of
// the clock counts as age 0.
Verdict health_verdict(const std::vector<std::string>& conditions,
                       const std::vector<Problem>& recent, std::uint64_t now_secs);

// The agent's recent problems behind their own lock, dated on the agent's clock.
class ProblemList {
 public:
  explicit ProblemList(const runtime::Clock& clock) : clock_(&clock) {}
  ProblemList(const ProblemList&) = delete;
  ProblemList& operator=(const ProblemList&) = delete;

  const runtime::Clock& clock() const noexcept { return *clock_; }

 private:
  friend std::vector<Problem> recent_problems(const ProblemList& list);
  friend void record_problem(ProblemList& list, Severity severity, std::string message, std::uint64_t at_secs);
  friend void reset_problems(ProblemList& list);

  const runtime::Clock* clock_;
  mutable std::mutex mu_;
  std::vector<Problem> problems_;
};

// A copy of the list.
std::vector<Problem> recent_problems(const ProblemList& list);
// Adds one problem at `at_secs`: a repeat of the newest entry (same severity and message) raises
// its count (saturating) and moves its time; otherwise the problem goes in front and the list
// keeps the newest 20. The entries that said the same event was being tried again ("X; trying
// again…") are taken out by a problem that says how the tries ended ("X; stopped trying…").
void record_problem(ProblemList& list, Severity severity, std::string message, std::uint64_t at_secs);
// Records a warning or error log event as a problem, dated now on the list's clock. `text` is
// the event's line, already masked; a trailing " at <file>.cpp:<line>" location is cut off.
void note_problem_from_log(ProblemList& list, Severity severity, std::string text);
// The message kept for an event's line: the line without a trailing source location.
std::string_view problem_message(std::string_view text) noexcept;
// Empties the list (a device registered anew starts without the old device's problems).
void reset_problems(ProblemList& list);

// The connection outage clock: the time since the first call after the last clearing (zero for
// that first call). The connection clears it after each successful open of the session and logs
// a failed attempt as a warning only once 30 s have passed. Used by one task only.
class ConnectOutage {
 public:
  runtime::Duration elapsed(runtime::Instant now);
  void clear() noexcept { start_.reset(); }

 private:
  std::optional<runtime::Instant> start_;
};

}  // namespace vurn_core::telemetry::health
