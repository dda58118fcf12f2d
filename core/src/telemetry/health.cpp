/*
 * Keeps the latest problems in memory, newest first, and boils a list of them, together with the
 * conditions in force, down to one verdict. The list and its mutex are function statics, and the
 * functions that reach the list hold the lock for their whole body. health_verdict works on the
 * lists it is given and takes no lock.
 */
#include "vurn_core/telemetry/health.hpp"

#include <limits>
#include <mutex>

#include "vurn_core/runtime/clock.hpp"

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
    // A time ahead of now counts as age 0, since the unsigned subtraction would wrap. With now at
    // 1000, a problem at 401 is recent and one at 400 is not.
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
  // Only the newest entry is compared, so A, A, B, A leaves three entries, with counts 1, 1 and 2
  // from the front.
  if (!list.empty() && list.front().severity == severity && list.front().message == message) {
    auto& p = list.front();
    if (p.count != std::numeric_limits<std::uint32_t>::max()) ++p.count;
    p.at = at_secs;
    return;
  }
  list.insert(list.begin(), Problem{at_secs, severity, std::move(message), 1});
  // The oldest entries are at the back, so these are the ones dropped.
  if (list.size() > kMaxProblems) list.resize(kMaxProblems);
}

void clear_problems() {
  std::lock_guard lock(problems_lock());
  problems().clear();
}

}  // namespace vurn_core::telemetry::health
