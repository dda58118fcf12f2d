#include "core/telemetry/health.hpp"

#include <limits>
#include <string_view>
#include <vector>

namespace vurn_core::telemetry::health {

namespace {

constexpr std::size_t kMaxProblems = 20;
constexpr std::uint64_t kRecentSecs = 600;

// The event's name of a problem's line: its text before the first "; " ("serving port in use").
std::string_view event_of(std::string_view message) { return message.substr(0, message.find("; ")); }

// Whether `earlier` is one of the tries that `later` ends: the same event, said then with "; trying
// again" ("serving port in use; trying again shortly" before "serving port in use; stopped trying
// after 5 times"). Once the tries end, they no longer say what happens.
bool ended_by(const Problem& earlier, std::string_view later) {
  const std::string_view event = event_of(later);
  if (event.size() == later.size() || event_of(earlier.message) != event) return false;
  return std::string_view(earlier.message).substr(event.size()).starts_with("; trying again") &&
         !later.substr(event.size()).starts_with("; trying again");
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

std::vector<Problem> recent_problems(const ProblemList& problems) {
  std::lock_guard lock(problems.mu_);
  return problems.problems_;
}

void record_problem(ProblemList& problems, Severity severity, std::string message, std::uint64_t at_secs) {
  std::lock_guard lock(problems.mu_);
  auto& list = problems.problems_;
  if (!list.empty() && list.front().severity == severity && list.front().message == message) {
    auto& p = list.front();
    if (p.count != std::numeric_limits<std::uint32_t>::max()) ++p.count;
    p.at = at_secs;
    return;
  }
  std::erase_if(list, [&](const Problem& p) { return ended_by(p, message); });
  list.insert(list.begin(), Problem{at_secs, severity, std::move(message), 1});
  if (list.size() > kMaxProblems) list.resize(kMaxProblems);
}

void reset_problems(ProblemList& problems) {
  std::lock_guard lock(problems.mu_);
  problems.problems_.clear();
}

std::string_view problem_message(std::string_view text) noexcept {
  const auto at = text.rfind(" at ");
  if (at == std::string_view::npos) return text;
  const auto tail = text.substr(at);
  if (tail.find(".cpp:") == std::string_view::npos && tail.find(".hpp:") == std::string_view::npos) return text;
  return text.substr(0, at);
}

void note_problem_from_log(ProblemList& problems, Severity severity, std::string text) {
  const auto kept = problem_message(text);
  if (kept.size() != text.size()) text.resize(kept.size());
  const std::uint64_t now = runtime::unix_seconds(problems.clock().wall_now());
  record_problem(problems, severity, std::move(text), now);
}

runtime::Duration ConnectOutage::elapsed(runtime::Instant now) {
  if (!start_ || *start_ > now) start_ = now;
  return now - *start_;
}

}  // namespace vurn_core::telemetry::health
