#pragma once

// Analytics events and the analytics state, as far as the setup attempt and the request path use
// them: the event record, the UUID generator every id of the system comes from, the
// "device_setup_ready" event and the three request events, the bounded event queue, the record of
// the last attempt whose readiness was counted, the rule that ends a setup attempt once the device
// is ready, and the request analytics buffer.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/guarded.hpp"
#include "core/foundation/result.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/policy/keys.hpp"
#include "core/runtime/rfc3339.hpp"
#include "core/state/setup_attempt.hpp"

namespace vurn_core::runtime {
class Clock;
}

namespace vurn_core::state::desired {
struct DesiredState;
}

namespace vurn_core::telemetry::analytics {

// A time as RFC 3339 in UTC ("2026-12-15T04:05:11Z", nanoseconds only when not zero, trailing
// zeros removed); empty when the year does not fit four digits.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);
// The same for seconds and nanoseconds (0..999999999) since the epoch.
std::string rfc3339_utc_parts(std::int64_t secs, std::int64_t nanos);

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

// "vurn_setup_opened", "device_setup_deferred" (a fresh defer action id) and
// "device_setup_path_selected" (a fresh path choice id) of a setup attempt.
Event build_setup_opened_event(std::string_view attempt_id, std::chrono::system_clock::time_point time);
Event build_setup_deferred_event(std::string_view attempt_id, std::chrono::system_clock::time_point time);
Event build_setup_path_selected_event(std::string_view attempt_id, std::string_view path,
                                      std::chrono::system_clock::time_point time);

// The applied routing configuration's facts.
struct AppliedRouting {
  std::optional<std::uint64_t> config_version;
  std::string_view primary_type;  // "local", "cloud" or "peer"
  std::uint64_t backup_count = 0;  // backups (at most 5) that name their target
  bool has_local_backup = false;
  bool has_peer_backup = false;
  std::uint64_t apply_duration_ms = 0;
  std::optional<std::string> operation_id;
  std::optional<std::string> routing_attempt_id;
  std::optional<std::string> workflow_attempt_id;
};
// The facts of a routing policy as the analytics count them (its meta, the default's kind, the
// first five backups that name a target).
AppliedRouting routing_facts(const policy::RoutingPolicyDocument& policy);
// "routing_configuration_applied"; none without a configuration version.
std::optional<Event> build_routing_configuration_applied_event(const AppliedRouting& routing,
                                                               std::chrono::system_clock::time_point time);

// The failure code of a connected-app change: one of the known codes, else "unknown_sanitised".
std::string_view analytics_failure_reason_text(std::string_view text) noexcept;

// One step of a connected-app change, as its words.
struct AppChangeFacts {
  std::uint64_t at = 0;  // Unix seconds
  std::string_view change_id;
  std::string_view app;             // "codex", "claude", "opencode", "openwhispr"
  std::string_view action;          // "connect", "disconnect", "change_model"
  std::string_view initiated_from;  // "cli", "desktop"
  bool resolved = false;
  std::string_view outcome;  // resolved: "applied", "failed", "cancelled"
  std::optional<std::string_view> error_category;
};
// "connected_app_change_requested" or "connected_app_change_resolved" at `at`; none when a word
// is not one of those listed.
std::optional<Event> build_connected_app_change_event(const AppChangeFacts& change);

inline constexpr std::size_t kMaxQueuedEvents = 5000;

// An event of a batch that was put on the wire, with the monotonic time of the put.
struct InFlightEvent {
  std::chrono::steady_clock::time_point sent_at;
  Event event;
  bool operator==(const InFlightEvent&) const = default;
};

// A batch handed out for its put whose outcome is not known yet: its number and how many events
// it holds of the front of the queue (after those of the batches handed out before it).
struct OutgoingBatch {
  std::uint64_t id = 0;
  std::size_t count = 0;
  bool operator==(const OutgoingBatch&) const = default;
};

// The analytics state: the queue mirrored to analytics.json, the events sent in the last 40 s
// (memory only) and the bookkeeping that ties them to one device registration. The events of the
// batches out for their put stay at the front of the queue (and in the file) until the put's
// outcome moves them on.
struct Analytics {
  std::optional<std::string> device;
  std::deque<Event> queue;
  std::deque<InFlightEvent> in_flight;
  std::deque<OutgoingBatch> outgoing;  // memory only, in the order they were handed out
  std::uint64_t last_batch = 0;        // the number of the last batch handed out
  std::optional<std::uint64_t> applied_version;
  // The id of the last setup attempt whose readiness was recorded.
  std::optional<std::string> ready_attempt;
  bool operator==(const Analytics&) const = default;
};

inline constexpr std::size_t kAnalyticsBatchSize = 50;
inline constexpr auto kInFlightKeep = std::chrono::seconds(40);
inline constexpr auto kMaxEventAge = std::chrono::seconds(604800);

// Event times are RFC 3339 text (runtime/rfc3339.hpp).
using runtime::parse_rfc3339;

// The event as its object in analytics.json and on the analytics key.
void to_json(json::Writer& w, const Event& event);
// All seven members are required; unknown members are ignored.
Result<Event, json::Error> read_json(const json::Value& v, json::Tag<Event>);

// analytics.json: {"device"?, "queue", "applied_version"?, "ready_attempt"?}, compact.
std::string render_analytics_state(const Analytics& state);
Result<Analytics, json::Error> parse_analytics_state(std::string_view text);

// Drops events whose time does not read or that are more than 7 days older than `now` (exactly
// 7 days is kept, a time ahead of `now` too); the order of the rest stays.
void drop_expired_analytics(Analytics& state, std::chrono::system_clock::time_point now);

// The state saved under `root`: a file that can't be read starts empty silently; one that does
// not parse logs "analytics file unreadable; its events are dropped" and starts empty (it is
// left where it is; the next save replaces it). Expired events are dropped.
Analytics load_analytics_state(const std::filesystem::path& root, std::chrono::system_clock::time_point now);
// Writes analytics.json atomically, owner-only, flushed before the rename.
Result<void, CoreError> save_analytics_state(const Analytics& state, const std::filesystem::path& root);
// Saves; a failure logs "analytics not saved" and leaves the state in memory as it is.
void persist_analytics_state(const Analytics& state, const std::filesystem::path& root);

// The next batch: the expired events are dropped first; then the first min(queue, 50) events
// after those of the batches out for their put, or none when no such event is queued. Nothing
// leaves the queue.
std::optional<std::vector<Event>> take_analytics_batch(Analytics& state, std::chrono::system_clock::time_point now);

// A batch handed out for its put: its number and a copy of its events for the body.
struct BatchToSend {
  std::uint64_t id = 0;
  std::vector<Event> events;
};
// The next batch (take_analytics_batch), noted as out until its outcome is known.
std::optional<BatchToSend> hand_out_analytics_batch(Analytics& state, std::chrono::system_clock::time_point now);

// What became of the batches handed out, reported in the order they were handed out.
struct BatchTaken {  // the put succeeded at `at` (monotonic)
  std::uint64_t id = 0;
  std::chrono::steady_clock::time_point at;
};
struct BatchNotSent {  // the put failed, or was given up with its session
  std::uint64_t id = 0;
};
struct BatchesEnd {  // the last batch of a round was dealt with; whether any of them was taken
  bool taken = false;
};
using BatchReport = std::variant<BatchTaken, BatchNotSent, BatchesEnd>;

// A taken batch that is still out moves to the in-flight list (track_analytics_in_flight) with
// the time of its put; true when it did. The report of a batch no longer out changes nothing.
bool analytics_batch_taken(Analytics& state, std::uint64_t id, std::chrono::steady_clock::time_point at);
// A batch that went nowhere: it and the batches handed out after it are no longer out, and their
// events stay queued where they are, for a later round.
void analytics_batch_not_sent(Analytics& state, std::uint64_t id);
// After a batch of `count` events was put: they move from the queue to the in-flight list; the
// in-flight entries older than 40 s are forgotten (counted as delivered).
void track_analytics_in_flight(Analytics& state, std::size_t count, std::chrono::steady_clock::time_point now);
// The connection is gone: in-flight events sent at most 40 s ago go back to the front of the
// queue in their order; older ones are forgotten. The batches out for their put count as not
// sent (their events stay queued behind those that came back; a late outcome is ignored). True
// when any came back.
bool requeue_in_flight_analytics(Analytics& state, std::chrono::steady_clock::time_point now);
// Binds the state to `device`: when it differs from the stored one, empties the queue, the
// in-flight list and the bookkeeping and stores it. True when it reset.
bool reset_analytics_for_device(Analytics& state, const std::optional<std::string>& device);
// Keeps, in the queue and in flight, only the events queued under `generation`.
void keep_analytics_generation(Analytics& state, std::uint64_t generation);
void clear_analytics_events(Analytics& state);

// Stamps the event with the consent generation and queues it; the oldest events go while more
// than kMaxQueuedEvents wait.
void push_analytics_event(Analytics& state, Event event, std::uint64_t consent_generation);

// milliseconds since the epoch, saturating; 0 before the epoch.
std::uint64_t unix_millis(std::chrono::system_clock::time_point time);

// A new attempt started at `now` (the clock's wall time): fresh id, no path chosen.
state::setup_attempt::SetupAttempt new_setup_attempt(std::optional<std::string> device_id, bool analytics_at_start,
                                                     std::optional<std::uint64_t> config_version_at_start,
                                                     std::chrono::system_clock::time_point now);

// What finish_setup_attempt reads and changes of the agent's state record.
struct ReadinessInputs {
  // The current attempt; cleared when the device is ready.
  std::optional<state::setup_attempt::SetupAttempt>* attempt = nullptr;
  // The analytics state; `ready_attempt` is set and the event queued here.
  Analytics* analytics = nullptr;
  // The live desired state (with the pipelines' installed flags).
  const state::desired::DesiredState* desired = nullptr;
  // The session's device id is known.
  bool has_device_id = false;
  // Brennix no longer knows the device: the routing policy is out of view and analytics stop.
  bool device_unknown = false;
  // The headless edition queues no analytics.
  bool headless = false;
  // Whether a pipeline's model is loaded or idle, from the per-model load records.
  std::function<bool(std::string_view pipeline_id)> model_ready;
  // The credential holder holds the device's own membership credential, not expired.
  bool membership_credential_held = false;
  // The current route keys: a key destination is reachable when they hold a usable key for it.
  const policy::RouteKeys* route_keys = nullptr;
  // The clock whose wall time the event carries (the agent's).
  runtime::Clock* clock = nullptr;
};

// The analytics gate: an event may be queued.
bool analytics_gate_open(const ReadinessInputs& in);

// Ends the current attempt when the device is ready (a ready local model, or the routing policy's
// cloud or peer destination), recording "device_setup_ready" once per attempt; true when the
// analytics state changed and must be saved.
bool finish_setup_attempt(ReadinessInputs& in, const std::filesystem::path& root, bool proxy_healthy);

// --- request events ----------------------------------------------------------------------------

// The failure code of a request or destination failure: the text when it is one of the known
// codes, else "unknown_sanitised".
std::string_view request_failure_code(std::string_view text) noexcept;

// The fixed part of a tracked request that every request event carries.
struct RequestFacts {
  std::string request_id;
  std::optional<std::uint64_t> config_version;
  std::string_view request_surface = "other";  // "workspace" or "other"
};

// One destination a tracked request tried.
struct TrackedDestination {
  std::string_view destination_type;   // "local", "peer" or "cloud"
  std::optional<std::string> provider;  // cloud only
  std::uint32_t attempt_index = 0;
  std::optional<std::uint8_t> position;
  bool operator==(const TrackedDestination&) const = default;
};

// Why a destination was chosen.
struct Trigger {
  enum class Kind : std::uint8_t { None, DestinationSkipped, Failure };
  Kind kind = Kind::None;
  std::string_view failure;  // the previous destination's failure category (Kind::Failure)
};

struct RequestOutcome {
  enum class Kind : std::uint8_t { Succeeded, Failed, Cancelled };
  Kind kind = Kind::Succeeded;
  std::string_view failure;  // the failure category (Kind::Failed)
};

Event build_routing_destination_selected_event(const RequestFacts& request, const TrackedDestination& destination,
                                               const Trigger& trigger, std::chrono::system_clock::time_point time);
Event build_routing_destination_failed_event(const RequestFacts& request, const TrackedDestination& destination,
                                             std::string_view failure_category, bool will_try_next,
                                             std::chrono::system_clock::time_point time);
Event build_inference_request_finished_event(const RequestFacts& request, const RequestOutcome& outcome,
                                             std::uint64_t duration_ms, std::uint32_t attempt_count,
                                             const std::optional<TrackedDestination>& final_destination,
                                             std::chrono::system_clock::time_point time);

// --- the request analytics buffer ------------------------------------------------------------------

// Events the request path produces, waiting for the agent's analytics to take them, with the
// consent state that decides whether they are kept. One per agent process. Every operation holds
// the buffer's lock for its whole (short) duration; after a holder failed the buffer does nothing.
class AnalyticsBuffer {
 public:
  // Stores both, then keeps only the events of this generation when enabled, none when not.
  void set(bool enabled, std::uint64_t generation);
  // Every event, oldest first; the buffer is left empty.
  std::deque<Event> take();
  void clear();
  // Stamps the event with the generation and appends it when enabled (dropping the oldest while
  // more than kMaxQueuedEvents wait); discards it otherwise. True when kept.
  bool push(Event event);
  bool enabled();

 private:
  struct State {
    bool enabled = false;
    std::uint64_t generation = 0;
    std::deque<Event> events;
  };
  Guarded<State> state_;
  std::atomic<bool> enabled_{false};  // State::enabled, as set() last stored it
};

inline void set_request_analytics(AnalyticsBuffer& b, bool enabled, std::uint64_t generation) {
  b.set(enabled, generation);
}
inline std::deque<Event> take_request_analytics(AnalyticsBuffer& b) { return b.take(); }
inline void clear_request_analytics(AnalyticsBuffer& b) { b.clear(); }
inline bool push_request_event(AnalyticsBuffer& b, Event event) { return b.push(std::move(event)); }
inline bool analytics_buffer_enabled(AnalyticsBuffer& b) { return b.enabled(); }

}  // namespace vurn_core::telemetry::analytics
