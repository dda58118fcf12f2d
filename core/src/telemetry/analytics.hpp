#pragma once

// Analytics events and the analytics state, as far as the setup attempt uses them: the event
// record, the UUID generator every id of the system comes from, the "device_setup_ready" event,
// the bounded event queue and the record of the last attempt whose readiness was counted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "vurn_core/json/value.hpp"
#include "vurn_core/state/setup_attempt.hpp"

namespace vurn_core::telemetry::analytics {

// A random version-4 UUID, lower-case, 8-4-4-4-12. The bytes come from the operating system's
// random source, else from the realtime clock's nanoseconds since the epoch (big-endian).
std::string new_uuid_v4();
// The same formatting applied to 16 given bytes (version and variant bits set).
std::string uuid_v4_from_bytes(const unsigned char (&bytes)[16]);

// A time as RFC 3339 in UTC ("2026-12-15T04:05:11Z", nanoseconds only when not zero, trailing
// zeros removed); empty when the year does not fit four digits.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// One analytics event, members in the order they are written.
struct Event {
  std::string event;
  std::string event_id;
  std::string occurred_at;
  std::uint32_t schema_version = 1;
  std::string release;
  std::uint64_t consent_generation = 0;
  json::Value properties = json::Value::object();
  bool operator==(const Event&) const = default;
};

// The common last step of every event builder: a fresh id, the time, schema 1, this release.
Event emit_analytics_event(std::string_view name, std::chrono::system_clock::time_point time,
                           json::Value properties);

// The routing facts a readiness event carries.
struct RoutingSummary {
  std::uint64_t config_version = 0;
  std::string primary_type;  // "local", "cloud" or "peer"
  std::uint64_t backup_count = 0;
};

Event build_device_setup_ready_event(const state::setup_attempt::SetupAttempt& attempt, std::string_view path,
                                     const std::optional<RoutingSummary>& routing,
                                     std::chrono::system_clock::time_point time);

inline constexpr std::size_t kMaxQueuedEvents = 5000;

// The analytics state (its file, the in-flight list and sending belong to the telemetry round).
struct Analytics {
  std::optional<std::string> device;
  std::deque<Event> queue;
  std::optional<std::uint64_t> applied_version;
  // The id of the last setup attempt whose readiness was recorded.
  std::optional<std::string> ready_attempt;
};

// Stamps the event with the consent generation and queues it; the oldest events go while more
// than kMaxQueuedEvents wait.
void push_analytics_event(Analytics& state, Event event, std::uint64_t consent_generation);

// milliseconds since the epoch, saturating; 0 before the epoch.
std::uint64_t unix_millis(std::chrono::system_clock::time_point time);

// A new attempt: fresh id, started now, no path chosen.
state::setup_attempt::SetupAttempt new_setup_attempt(std::optional<std::string> device_id, bool analytics_at_start,
                                                     std::optional<std::uint64_t> config_version_at_start,
                                                     std::chrono::system_clock::time_point now =
                                                         std::chrono::system_clock::now());

}  // namespace vurn_core::telemetry::analytics
