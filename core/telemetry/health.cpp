#include "core/telemetry/health.hpp"

#include <limits>
#include <mutex>
#include <optional>

#include "core/runtime/clock.hpp"

namespace vurn_core::telemetry::health {

namespace {

constexpr std::size_t kMaxProblems = 20;
constexpr std::uint64_t kRecentSecs = 600;

std::mutex& problems_lock() {
  static std::mutex m;
  return m;
}
std::vector<Problem>& problems() {
  static std::vector<Problem> list;
  return list;
}

}  // namespace

const char* severity_word(Severity s) noexcept { return s == Severity::Error ? "error" : "warning"; }

const char* verdict_word(Verdict v) noexcept {
  switch (v) {
    case Verdict::Healthy: return "healthy";
    case Verdict::Warnings: return "warnings";
    case Verdict::Errors: return "errors";
  }
  return "healthy";
}

Verdict health_verdict(const std::vector<std::string>& conditions,
                       const std::vector<Problem>& recent, std::uint64_t now_secs) {
  bool recent_any = false;
  for (const auto& p : recent) {
    std::uint64_t age = p.at > now_secs ? 0 : now_secs - p.at;
    if (age < kRecentSecs) {
      if (p.severity == Severity::Error) return Verdict::Errors;
      recent_any = true;
    }
  }
  return (recent_any || !conditions.empty()) ? Verdict::Warnings : Verdict::Healthy;
}

Verdict health_verdict(const std::vector<std::string>& conditions,
                       const std::vector<Problem>& recent) {
  return health_verdict(conditions, recent, runtime::unix_seconds(runtime::Clock::system().wall_now()));
}

std::vector<Problem> recent_problems() {
  std::lock_guard lock(problems_lock());
  return problems();
}

void record_problem(Severity severity, std::string message, std::uint64_t at_secs) {
  std::lock_guard lock(problems_lock());
  auto& list = problems();
  if (!list.empty() && list.front().severity == severity && list.front().message == message) {
    auto& p = list.front();
    if (p.count != std::numeric_limits<std::uint32_t>::max()) ++p.count;
    p.at = at_secs;
    return;
  }
  list.insert(list.begin(), Problem{at_secs, severity, std::move(message), 1});
  if (list.size() > kMaxProblems) list.resize(kMaxProblems);
}

void reset_problems() {
  std::lock_guard lock(problems_lock());
  problems().clear();
}

std::string_view problem_message(std::string_view text) noexcept {
  const auto at = text.rfind(" at ");
  if (at == std::string_view::npos) return text;
  const auto tail = text.substr(at);
  if (tail.find(".cpp:") == std::string_view::npos && tail.find(".hpp:") == std::string_view::npos) return text;
  return text.substr(0, at);
}

void note_problem_from_log(Severity severity, std::string text) {
  const auto kept = problem_message(text);
  if (kept.size() != text.size()) text.resize(kept.size());
  record_problem(severity, std::move(text), runtime::unix_seconds(runtime::Clock::system().wall_now()));
}

namespace {

std::mutex& outage_lock() {
  static std::mutex m;
  return m;
}
std::optional<runtime::Instant>& outage_start() {
  static std::optional<runtime::Instant> start;
  return start;
}

}  // namespace

runtime::Duration connect_outage_elapsed(const runtime::Clock& clock) {
  const auto now = clock.now();
  std::lock_guard lock(outage_lock());
  auto& start = outage_start();
  if (!start || *start > now) start = now;
  return now - *start;
}

void clear_connect_outage() {
  std::lock_guard lock(outage_lock());
  outage_start().reset();
}

}  // namespace vurn_core::telemetry::health
