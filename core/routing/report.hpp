#pragma once

// The routing policy's status report as the status snapshot carries it whole: which policy is
// installed, whether its override is in force, the rule in force and the signal that tripped it,
// where the last request went, the destinations that keep failing and the device backups this
// computer does not serve.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace vurn_core::routing::report {

struct TrippingSignal {
  std::string signal;
  json::Value value;  // carried unchanged

  friend bool operator==(const TrippingSignal&, const TrippingSignal&) = default;
};

struct FailingDestination {
  json::Value destination;  // carried unchanged
  std::optional<std::string> rule_id;
  std::string failure_class;
  std::optional<std::uint64_t> since;

  friend bool operator==(const FailingDestination&, const FailingDestination&) = default;
};

struct RoutingStatusReport {
  std::string policy_id;
  std::string revision;
  bool override_active = false;
  std::optional<std::string> active_rule_id;
  std::optional<TrippingSignal> tripping;
  std::optional<std::string> last_placement;
  std::vector<FailingDestination> failing_destinations;
  std::vector<std::string> missing_backups;

  friend bool operator==(const RoutingStatusReport&, const RoutingStatusReport&) = default;
};

}  // namespace vurn_core::routing::report

#include "core/foundation/result.hpp"

namespace vurn_core::routing::report {

// The nullable members are always written (null when absent); the two lists only when not empty.
void to_json(json::Writer& w, const RoutingStatusReport& r);
void to_json(json::Writer& w, const TrippingSignal& t);
void to_json(json::Writer& w, const FailingDestination& d);

// The records as members of other records (json::RecordReader) or through json::read_as.
Result<RoutingStatusReport, json::Error> read_json(const json::Value& v, json::Tag<RoutingStatusReport>);
Result<TrippingSignal, json::Error> read_json(const json::Value& v, json::Tag<TrippingSignal>);
Result<FailingDestination, json::Error> read_json(const json::Value& v, json::Tag<FailingDestination>);

}  // namespace vurn_core::routing::report
