#pragma once

// The circuit breaker: how each destination of a route has been failing. Three consecutive
// counted failures, or one rejected key or failure while this computer is offline, hold the
// destination off for 30 s; after that exactly one attempt goes through (the probe) and the
// destination is held off again until its outcome is known. Keys are routing::destination_key
// texts. One breaker per agent run, behind one lock held only for a map operation.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/policy/document.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/sync.hpp"

namespace vurn_core::serve {

enum class FailureClass : std::uint8_t { Auth = 0, ModelNotFound = 1, Outage = 2, PeerOffline = 3, PeerModelNotOffered = 4 };
// "auth", "model_not_found", "outage", "peer_offline", "peer_model_not_offered"
std::string_view failure_class_name(FailureClass c) noexcept;

// The plan step whose attempt failed, when a routing policy placed it.
struct BreakerStep {
  policy::Destination destination;
  std::optional<std::string> rule_id;
};

struct BreakerEntry {
  std::optional<policy::Destination> destination;
  std::optional<std::string> rule_id;
  std::optional<runtime::Instant> open_until;
  std::optional<runtime::Instant> first_failure;
  std::optional<runtime::Instant> last_failure;
  std::uint32_t failures = 0;
  bool offline = false;
  bool unserved = false;
  std::optional<FailureClass> failure_class;
  bool probing = false;  // the attempt let through a passed hold-off has not ended yet
};

// A row of the routing status report's "failing_destinations".
struct FailingDestination {
  json::Value destination;
  std::optional<std::string> rule_id;
  FailureClass failure_class = FailureClass::Outage;
  std::optional<std::uint64_t> since;  // Unix seconds of the first failure
};
json::Value failing_destination_json(const FailingDestination& f);

class CircuitBreaker {
 public:
  static constexpr runtime::Duration kHoldOff = std::chrono::seconds(30);
  static constexpr std::uint32_t kFailureThreshold = 3;

  explicit CircuitBreaker(runtime::Clock& clock) : clock_(&clock) {}

  // Whether the destination may be tried now; lets one attempt through a passed hold-off and
  // holds the destination off again for the next 30 s.
  bool try_probe(std::string_view key);
  // Whether the destination is not held off now; changes nothing.
  bool allows(std::string_view key) const;
  // Logs a warning whenever the failure holds the destination off anew (also after a failed probe).
  void record_failure(std::string_view key, const std::optional<BreakerStep>& step, FailureClass failure_class,
                      bool offline, runtime::Instant at);
  // An attempt that ended without serving and without a counted failure; `reset` clears the
  // destination's failure state.
  void record_success(std::string_view key, bool reset);
  void forget(std::string_view key);
  // Removes the entry when it is marked offline; whether it did.
  bool remove_marked(std::string_view key);
  std::vector<std::string> offline_keys() const;
  // How many failing destinations the report lists at most.
  static constexpr std::size_t kFailingListed = 8;

  // Destinations failing for 180 s or more, those failing longest first, at most 8 of them;
  // drops entries quiet for 360 s.
  std::vector<FailingDestination> failing_destinations_report(runtime::Instant now);
  // Woken when a destination rejected the credentials it was given (the one wake-up is kept
  // while nobody waits; several collapse into one), for a wait over several sources
  // (runtime::NotifiedArm).
  runtime::Notify& auth_notifier() noexcept { return auth_; }

  // A copy of the key's entry (the route view and tests).
  std::optional<BreakerEntry> entry(std::string_view key) const;

 private:
  void note_listed_locked();

  runtime::Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, BreakerEntry, std::less<>> entries_;
  // Whether entries_ holds any, read without mu_: every request asks the breaker about its
  // destination and tells it the outcome, and mostly there is nothing to look up.
  std::atomic<bool> listed_{false};
  runtime::Notify auth_;
};

}  // namespace vurn_core::serve
