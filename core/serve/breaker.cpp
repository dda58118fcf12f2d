#include "core/serve/breaker.hpp"

#include <algorithm>

#include "core/foundation/log.hpp"
#include "core/json/write.hpp"
#include "core/routing/describe.hpp"
#include "core/telemetry/analytics.hpp"

namespace vurn_core::serve {

namespace {
constexpr const char* kTarget = "vurn_core::serve";
}  // namespace

std::string_view failure_class_name(FailureClass c) noexcept {
  switch (c) {
    case FailureClass::Auth: return "auth";
    case FailureClass::ModelNotFound: return "model_not_found";
    case FailureClass::Outage: return "outage";
    case FailureClass::PeerOffline: return "peer_offline";
    case FailureClass::PeerModelNotOffered: return "peer_model_not_offered";
  }
  return "outage";
}

json::Value failing_destination_json(const FailingDestination& f) {
  json::Value out;
  json::Writer(out)
      .begin_object()
      .member("destination", f.destination)
      .member("rule_id", f.rule_id)
      .member("failure_class", failure_class_name(f.failure_class))
      .member("since", f.since)
      .end_object();
  return out;
}

void CircuitBreaker::note_listed_locked() { listed_.store(!entries_.empty(), std::memory_order_release); }

bool CircuitBreaker::try_probe(std::string_view key) {
  if (!listed_.load(std::memory_order_acquire)) return true;
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.open_until) return true;
  const runtime::Instant now = clock_->now();
  if (now < *it->second.open_until) return false;
  it->second.open_until = now + kHoldOff;
  it->second.probing = true;
  return true;
}

bool CircuitBreaker::allows(std::string_view key) const {
  if (!listed_.load(std::memory_order_acquire)) return true;
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.open_until) return true;
  return clock_->now() >= *it->second.open_until;
}

void CircuitBreaker::record_failure(std::string_view key, const std::optional<BreakerStep>& step,
                                    FailureClass failure_class, bool offline, runtime::Instant at) {
  if (failure_class == FailureClass::Auth) auth_.notify_one();
  std::optional<runtime::Instant> opened_until;
  std::uint32_t failures = 0;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      it = entries_.emplace(std::string(key), BreakerEntry{}).first;
      note_listed_locked();
    }
    BreakerEntry& e = it->second;
    // Failures of attempts that were under way when the hold-off began do not open it again.
    const bool held_off = e.open_until && at < *e.open_until && !e.probing;
    e.failures += e.failures < UINT32_MAX ? 1 : 0;
    e.offline = offline;
    e.unserved = false;
    e.probing = false;
    if (failure_class == FailureClass::Auth || offline) e.failures = std::max(e.failures, kFailureThreshold);
    if (e.failures >= kFailureThreshold) {
      e.open_until = at + kHoldOff;
      if (!held_off) opened_until = e.open_until;
    }
    failures = e.failures;
    if (step) {
      if (!e.first_failure) e.first_failure = at;
      e.last_failure = at;
      e.destination = step->destination;
      e.rule_id = step->rule_id;
      e.failure_class = failure_class;
    }
  }
  if (opened_until) {
    // Said once per hold-off: every request skips the destination until then, and without this
    // line nothing would tell why.
    const runtime::Duration left = *opened_until > clock_->now() ? *opened_until - clock_->now() : runtime::Duration{};
    const auto until = clock_->wall_now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
    LOG_WARN(kTarget, "destination failing; holding it off", {"destination", key},
             {"reason", failure_class_name(failure_class)}, {"offline", offline}, {"failures", failures},
             {"until", telemetry::analytics::rfc3339_utc(until)});
  }
}

void CircuitBreaker::record_success(std::string_view key, bool reset) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    it = entries_.emplace(std::string(key), BreakerEntry{}).first;
    note_listed_locked();
  }
  if (reset) it->second = BreakerEntry{};
  it->second.unserved = true;
  it->second.probing = false;
}

void CircuitBreaker::forget(std::string_view key) {
  if (!listed_.load(std::memory_order_acquire)) return;
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  entries_.erase(it);
  note_listed_locked();
}

bool CircuitBreaker::remove_marked(std::string_view key) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.offline) return false;
  entries_.erase(it);
  note_listed_locked();
  return true;
}

std::vector<std::string> CircuitBreaker::offline_keys() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, e] : entries_) {
    if (e.offline) out.push_back(k);
  }
  return out;
}

std::vector<FailingDestination> CircuitBreaker::failing_destinations_report(runtime::Instant now) {
  struct Row {
    policy::Destination destination;
    std::optional<std::string> rule_id;
    runtime::Instant first;
    FailureClass failure_class;
  };
  std::vector<Row> rows;
  {
    std::lock_guard lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const auto& last = it->second.last_failure;
      if (last && *last <= now && now - *last >= std::chrono::seconds(360)) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    note_listed_locked();
    for (const auto& [k, e] : entries_) {
      if (!e.first_failure || !e.last_failure || !e.destination || !e.failure_class) continue;
      if (*e.last_failure < *e.first_failure + std::chrono::seconds(180)) continue;
      rows.push_back(Row{*e.destination, e.rule_id, *e.first_failure, *e.failure_class});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.first < b.first; });
  const runtime::WallTime wall_now = clock_->wall_now();
  std::vector<FailingDestination> out;
  for (auto& r : rows) {
    if (out.size() == kFailingListed) break;
    auto dest = routing::destination_json(r.destination);
    if (!dest) continue;
    FailingDestination f;
    f.destination = std::move(*dest);
    f.rule_id = std::move(r.rule_id);
    f.failure_class = r.failure_class;
    const runtime::Duration ago = r.first <= now ? now - r.first : runtime::Duration::zero();
    const runtime::WallTime at = wall_now - std::chrono::duration_cast<std::chrono::system_clock::duration>(ago);
    if (at >= runtime::WallTime{}) f.since = runtime::unix_seconds(at);
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<BreakerEntry> CircuitBreaker::entry(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vurn_core::serve
