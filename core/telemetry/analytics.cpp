/*
 * Builds the analytics events, queues them, and keeps the queue in a file. Events handed out for
 * sending stay at the front of the queue, and the outgoing batches only record how many of them
 * belong to each batch, so code that removes queued events must keep those counts in step. A batch
 * that was taken moves its events to the in-flight list, from which they can be put back; one that
 * was not sent just loses its record. AnalyticsBuffer is a separate, locked holding place that
 * stamps events with the consent generation. finish_setup_attempt ties the two halves together,
 * deciding when a setup is ready and queueing its event.
 */
#include "core/telemetry/analytics.hpp"

#include <cerrno>
#include <cstring>
#include <limits>

#include <algorithm>

#include <fmt/core.h>

#include "core/foundation/atomic.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/foundation/version.hpp"
#include "core/json/fields.hpp"
#include "core/json/json.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/uuid.hpp"
#include "core/state/desired.hpp"
#include "core/state/files.hpp"

namespace vurn_core::telemetry::analytics {

namespace {

using policy::BackupDestination;
using policy::Destination;
using policy::RoutingPolicyDocument;

// Days since 1970-01-01 to a civil date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01, so that a leap day is the last day of its year. Day 0 becomes 719468,
  // which is era 4, day 135080 of the era, year 369 and day 306 of that year; this comes out as
  // 1970-01-01.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted to round down: -1 gives era -1,
  // and doe stays within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February, which belong to the next
  // calendar year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// The routing policy as the agent applies it: out of view while Brennix does not know the device.
const RoutingPolicyDocument* applied_policy(const ReadinessInputs& in) {
  if (in.device_unknown || !in.desired->routing_policy) return nullptr;
  return &*in.desired->routing_policy;
}

std::optional<std::uint64_t> policy_version(const RoutingPolicyDocument& p) {
  return p.meta ? p.meta->config_version : std::nullopt;
}

// True as soon as one installed pipeline is ready. Language models and audio transcribers without
// a serving part are passed over, and without a model_ready callback nothing counts as ready.
bool local_model_ready(const ReadinessInputs& in) {
  for (const auto& e : in.desired->pipelines) {
    if (!e.installed) continue;
    const auto kind = e.pipeline.kind();
    if ((kind == state::desired::PipelineKind::LanguageModel || kind == state::desired::PipelineKind::AudioTranscriber) &&
        !e.pipeline.has_serving()) {
      continue;
    }
    if (in.model_ready && in.model_ready(e.pipeline_id())) return true;
  }
  return false;
}

bool routing_ready(const ReadinessInputs& in, const state::setup_attempt::SetupAttempt& attempt, bool proxy_healthy) {
  const RoutingPolicyDocument* policy = applied_policy(in);
  if (!policy) return false;
  const auto version = policy_version(*policy);
  if (!version) return false;
  // Only a policy newer than the one in force at the start counts: for an attempt begun at version
  // 7, version 7 is not enough and 8 is. Without a starting version, any version will do.
  if (attempt.config_version_at_start && *version <= *attempt.config_version_at_start) return false;
  // A peer needs the healthy proxy and the membership credential; a key destination needs its
  // provider key to be held. Neither looks at the other's conditions.
  if (std::holds_alternative<Destination::Peer>(policy->default_.value)) {
    return proxy_healthy && in.membership_credential_held;
  }
  if (const auto* key = std::get_if<Destination::Key>(&policy->default_.value)) {
    return in.route_keys && policy::has_provider_key(*in.route_keys, key->key_id);
  }
  return false;  // the device itself
}

// None without an applied policy or a config version; the setup-ready event then goes out without
// its routing members.
std::optional<RoutingSummary> routing_summary(const ReadinessInputs& in) {
  const RoutingPolicyDocument* policy = applied_policy(in);
  if (!policy) return std::nullopt;
  const AppliedRouting facts = routing_facts(*policy);
  if (!facts.config_version) return std::nullopt;
  return RoutingSummary{*facts.config_version, std::string(facts.primary_type), facts.backup_count};
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t secs = total / 1'000'000'000;
  std::int64_t nanos = total % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
  // nanosecond before the epoch becomes second -1 with 999999999 nanoseconds.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  return rfc3339_utc_parts(secs, nanos);
}

// Expects nanos within 0 to 999999999, as rfc3339_utc prepares them; seconds may be negative.
// Second -1 becomes day -1 with 86399 seconds left, thus 1969-12-31T23:59:59Z.
std::string rfc3339_utc_parts(std::int64_t secs, std::int64_t nanos) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  // The text has room for four year digits only, so other years give an empty text that callers
  // must expect.
  if (year < 0 || year > 9999) return {};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, rem / 3600, (rem / 60) % 60,
                                rem % 60);
  if (nanos != 0) {
    // Nine padded digits lose their trailing zeros: 120000000 becomes ".12". The trimming stops
    // because nanos is not zero here.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

// Only builds the event; queueing is up to the caller. consent_generation stays 0 until
// push_analytics_event or AnalyticsBuffer::push stamps it, and properties that are not an object
// are replaced by an empty one.
Event emit_analytics_event(std::string_view name, std::chrono::system_clock::time_point time,
                           json::Value properties) {
  Event e;
  e.event = std::string(name);
  e.event_id = runtime::new_uuid_v4();
  e.occurred_at = rfc3339_utc(time);
  e.schema_version = 1;
  e.release = std::string(agent_version());
  e.consent_generation = 0;
  e.properties = properties.is_object() ? std::move(properties) : json::Value::object();
  return e;
}

// Times before 1970 give 0 and times too large for the result give the largest value, so the
// outcome never wraps around.
std::uint64_t unix_millis(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const auto s = static_cast<std::uint64_t>(secs.count());
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The first check guards the multiplication by 1000, the last one the addition of the leftover
  // milliseconds.
  if (s > kMax / 1000) return kMax;
  const std::uint64_t ms = s * 1000;
  const auto extra = static_cast<std::uint64_t>(nanos / 1'000'000);
  return ms > kMax - extra ? kMax : ms + extra;
}

Event build_device_setup_ready_event(const state::setup_attempt::SetupAttempt& attempt, std::string_view path,
                                     const std::optional<RoutingSummary>& routing,
                                     std::chrono::system_clock::time_point time) {
  const std::uint64_t now_ms = unix_millis(time);
  json::Value p;
  json::Writer w(p);
  w.begin_object().member("setup_path", path).member("workflow_attempt_id", attempt.id);
  // A wall clock set back since the start would make the unsigned difference wrap, so the elapsed
  // time is then 0.
  w.member("elapsed_ms", now_ms > attempt.started_ms ? now_ms - attempt.started_ms : 0);
  w.member("start_coverage", attempt.analytics_at_start ? "complete" : "partial");
  if (routing) {
    w.member("config_version", routing->config_version).member("primary_type", routing->primary_type);
    w.member("backup_count", routing->backup_count);
  }
  w.end_object();
  return emit_analytics_event("device_setup_ready", time, std::move(p));
}

// Without meta the version and the ids stay unset, and build_routing_configuration_applied_event
// then gives no event. apply_duration_ms is not filled in here.
AppliedRouting routing_facts(const RoutingPolicyDocument& policy) {
  AppliedRouting r;
  if (policy.meta) {
    r.config_version = policy.meta->config_version;
    r.operation_id = policy.meta->operation_id;
    r.routing_attempt_id = policy.meta->routing_attempt_id;
    r.workflow_attempt_id = policy.meta->workflow_attempt_id;
  }
  r.primary_type = std::holds_alternative<Destination::Device>(policy.default_.value) ? "local"
                   : std::holds_alternative<Destination::Key>(policy.default_.value)  ? "cloud"
                                                                                       : "peer";
  // Only the first five entries are looked at, and one with an empty model still uses up its
  // place: six backups with the second one empty give a count of 4.
  const std::size_t n = std::min<std::size_t>(policy.default_backups.size(), 5);
  for (std::size_t i = 0; i < n; ++i) {
    const BackupDestination& b = policy.default_backups[i];
    if (b.model().empty()) continue;
    ++r.backup_count;
    // Another kind of backup, such as a key, raises the count but sets neither flag.
    if (std::holds_alternative<BackupDestination::Device>(b.value)) r.has_local_backup = true;
    if (std::holds_alternative<BackupDestination::Peer>(b.value)) r.has_peer_backup = true;
  }
  return r;
}

Event build_setup_opened_event(std::string_view attempt_id, std::chrono::system_clock::time_point time) {
  json::Value p;
  json::Writer(p).begin_object().member("workflow_attempt_id", attempt_id).member("os_family", "linux").end_object();
  return emit_analytics_event("vurn_setup_opened", time, std::move(p));
}

// defer_action_id is new on each call, so building the event twice for one deferral yields two
// different actions.
Event build_setup_deferred_event(std::string_view attempt_id, std::chrono::system_clock::time_point time) {
  json::Value p;
  json::Writer(p)
      .begin_object()
      .member("workflow_attempt_id", attempt_id)
      .member("step_id", "vurn_choose")
      .member("defer_action_id", runtime::new_uuid_v4())
      .end_object();
  return emit_analytics_event("device_setup_deferred", time, std::move(p));
}

Event build_setup_path_selected_event(std::string_view attempt_id, std::string_view path,
                                      std::chrono::system_clock::time_point time) {
  json::Value p;
  json::Writer(p)
      .begin_object()
      .member("workflow_attempt_id", attempt_id)
      .member("setup_path", path)
      .member("path_choice_id", runtime::new_uuid_v4())
      .end_object();
  return emit_analytics_event("device_setup_path_selected", time, std::move(p));
}

// None without a config version, because the event reports that version as applied. The duration
// is sent as it stands in r, so the caller has to set it beforehand.
std::optional<Event> build_routing_configuration_applied_event(const AppliedRouting& r,
                                                               std::chrono::system_clock::time_point time) {
  if (!r.config_version) return std::nullopt;
  json::Value p;
  json::Writer w(p);
  w.begin_object().member("config_version", *r.config_version).member("primary_type", r.primary_type);
  w.member("backup_count", r.backup_count).member("has_local_backup", r.has_local_backup);
  w.member("has_peer_backup", r.has_peer_backup).member("apply_duration_ms", r.apply_duration_ms);
  w.optional_member("operation_id", r.operation_id).optional_member("routing_attempt_id", r.routing_attempt_id);
  w.optional_member("workflow_attempt_id", r.workflow_attempt_id).end_object();
  return emit_analytics_event("routing_configuration_applied", time, std::move(p));
}

// Returns a view of one of the fixed codes, not of the argument, so it outlives the text passed
// in. Free text such as a system error message becomes "unknown_sanitised" and doesn't reach the
// event.
std::string_view analytics_failure_reason_text(std::string_view text) noexcept {
  static constexpr std::string_view kCodes[] = {"timed_out",         "config_changed",    "no_model_served",
                                                "model_not_offered", "config_unreadable", "config_write_failed"};
  for (auto code : kCodes) {
    if (code == text) return code;
  }
  return "unknown_sanitised";
}

std::optional<Event> build_connected_app_change_event(const AppChangeFacts& c) {
  auto one_of = [](std::string_view w, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), w) != words.end();
  };
  // One word outside these lists means no event at all. The outcome is checked only for a resolved
  // change, since a requested one doesn't report it.
  if (!one_of(c.app, {"codex", "claude", "opencode", "openwhispr"}) ||
      !one_of(c.action, {"connect", "disconnect", "change_model"}) || !one_of(c.initiated_from, {"cli", "desktop"}) ||
      (c.resolved && !one_of(c.outcome, {"applied", "failed", "cancelled"}))) {
    return std::nullopt;
  }
  json::Value p;
  json::Writer w(p);
  w.begin_object().member("change_id", c.change_id).member("app", c.app).member("action", c.action);
  w.member("initiated_from", c.initiated_from);
  if (c.resolved) {
    w.member("outcome", c.outcome);
    if (c.error_category) w.member("error_category", analytics_failure_reason_text(*c.error_category));
  }
  w.end_object();
  // Dated by the record's own second, which may lie beyond what a clock time holds.
  Event e = emit_analytics_event(c.resolved ? "connected_app_change_resolved" : "connected_app_change_requested",
                                 std::chrono::system_clock::time_point(), std::move(p));
  // A second too large for the signed type would turn negative in the cast, so it gives an empty
  // date instead.
  e.occurred_at = c.at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                      ? std::string()
                      : rfc3339_utc_parts(static_cast<std::int64_t>(c.at), 0);
  return e;
}

namespace {

// The events of the batches out for their put.
std::size_t outgoing_events(const Analytics& state) {
  std::size_t n = 0;
  for (const auto& b : state.outgoing) n += b.count;
  return n;
}

// Drops the oldest events while more than kMaxQueuedEvents wait; a batch out for its put holds
// fewer events after it.
void trim_queue(Analytics& state) {
  // The popped event belongs to the first batch that still has events. With batches of 1 and 3 and
  // two events too many, the counts end at 0 and 2. An emptied batch stays in the list, so its
  // outcome still finds its id.
  auto batch = state.outgoing.begin();
  while (state.queue.size() > kMaxQueuedEvents) {
    state.queue.pop_front();
    while (batch != state.outgoing.end() && batch->count == 0) ++batch;
    if (batch != state.outgoing.end()) --batch->count;
  }
}

// Removes the queued events `drop` picks, in order; a batch out for its put holds fewer events
// for each one of its own removed.
template <class Pred>
void erase_queued_if(Analytics& state, Pred drop) {
  // Compacts the queue in place. batch_end is a position in the queue as it was before any
  // removal, so lowering a count doesn't shift it. With batches of 2 and 3 and events 1 and 2
  // dropped, the counts become 1 and 2, and three events are kept.
  std::size_t kept = 0;
  auto batch = state.outgoing.begin();
  std::size_t batch_end = batch != state.outgoing.end() ? batch->count : 0;  // where its events end
  for (std::size_t i = 0; i < state.queue.size(); ++i) {
    // A loop, not a single step, because a batch emptied earlier ends where it begins and has to
    // be skipped.
    while (batch != state.outgoing.end() && i == batch_end) {
      ++batch;
      if (batch != state.outgoing.end()) batch_end += batch->count;
    }
    if (drop(state.queue[i])) {
      if (batch != state.outgoing.end()) --batch->count;
      continue;
    }
    if (kept != i) state.queue[kept] = std::move(state.queue[i]);
    ++kept;
  }
  state.queue.resize(kept);
}

}  // namespace

// Stamps the event with the given generation, replacing whatever it carried, and then makes room
// by dropping from the old end.
void push_analytics_event(Analytics& state, Event event, std::uint64_t consent_generation) {
  event.consent_generation = consent_generation;
  state.queue.push_back(std::move(event));
  trim_queue(state);
}

// Only fills the record and doesn't save it. Without a device id finish_setup_attempt leaves the
// attempt alone, and config_version_at_start is the version that routing_ready wants to see
// passed.
state::setup_attempt::SetupAttempt new_setup_attempt(std::optional<std::string> device_id, bool analytics_at_start,
                                                     std::optional<std::uint64_t> config_version_at_start,
                                                     std::chrono::system_clock::time_point now) {
  state::setup_attempt::SetupAttempt a;
  a.id = runtime::new_uuid_v4();
  a.device_id = std::move(device_id);
  a.started_ms = unix_millis(now);
  a.analytics_at_start = analytics_at_start;
  a.config_version_at_start = config_version_at_start;
  return a;
}

namespace {

// The failure words that events may carry unchanged; request_failure_code turns other text into
// "unknown_sanitised", so a new code must be added here to be reported.
constexpr std::string_view kFailureCodes[] = {
    "rate_limited",         "peer_offline",         "request_invalid",      "model_unavailable",
    "connectivity_failure", "internet_unavailable", "credentials_rejected", "response_interrupted",
    "destination_unavailable"};
constexpr std::string_view kReportedProviders[] = {"kimi", "openai", "gemini", "deepseek", "anthropic"};

// Leaves the provider out when it is not among the reported ones, while the destination type is
// still sent. The position's key is a parameter because the finished event uses another name for
// it.
void destination_properties(json::Writer& w, const TrackedDestination& d, std::string_view position_key) {
  w.member("destination_type", d.destination_type);
  if (d.provider) {
    for (auto known : kReportedProviders) {
      if (known == *d.provider) {
        w.member("provider", known);
        break;
      }
    }
  }
  w.optional_member(position_key, d.position);
}

void request_properties(json::Writer& w, const RequestFacts& r) {
  w.member("request_id", r.request_id).optional_member("config_version", r.config_version);
}

}  // namespace

// The result points at a fixed word, never into text, so it stays valid after the argument is
// gone.
std::string_view request_failure_code(std::string_view text) noexcept {
  for (auto code : kFailureCodes) {
    if (code == text) return code;
  }
  return "unknown_sanitised";
}

Event build_routing_destination_selected_event(const RequestFacts& request, const TrackedDestination& destination,
                                               const Trigger& trigger, std::chrono::system_clock::time_point time) {
  json::Value p;
  json::Writer w(p);
  w.begin_object().member("attempt_index", destination.attempt_index);
  destination_properties(w, destination, "destination_position");
  // The failure text matters only when the trigger is neither None nor DestinationSkipped, and it
  // passes through request_failure_code first.
  std::string_view t = trigger.kind == Trigger::Kind::None                 ? std::string_view("none")
                       : trigger.kind == Trigger::Kind::DestinationSkipped ? std::string_view("destination_skipped")
                                                                           : request_failure_code(trigger.failure);
  w.member("trigger", t);
  request_properties(w, request);
  w.end_object();
  return emit_analytics_event("routing_destination_selected", time, std::move(p));
}

// Both this event and the selected one carry attempt_index and the request id, which is what lets
// them be matched.
Event build_routing_destination_failed_event(const RequestFacts& request, const TrackedDestination& destination,
                                             std::string_view failure_category, bool will_try_next,
                                             std::chrono::system_clock::time_point time) {
  json::Value p;
  json::Writer w(p);
  w.begin_object().member("attempt_index", destination.attempt_index);
  w.member("failure_category", request_failure_code(failure_category)).member("will_try_next", will_try_next);
  destination_properties(w, destination, "destination_position");
  request_properties(w, request);
  w.end_object();
  return emit_analytics_event("routing_destination_failed", time, std::move(p));
}

Event build_inference_request_finished_event(const RequestFacts& request, const RequestOutcome& outcome,
                                             std::uint64_t duration_ms, std::uint32_t attempt_count,
                                             const std::optional<TrackedDestination>& final_destination,
                                             std::chrono::system_clock::time_point time) {
  json::Value p;
  json::Writer w(p);
  static constexpr std::string_view kOutcomes[] = {"succeeded", "failed", "cancelled"};
  // The kind's numeric value is the index, so the words must keep the order of the enumerators,
  // and a new kind needs a word here.
  w.begin_object().member("outcome", kOutcomes[static_cast<std::size_t>(outcome.kind)]);
  w.member("request_purpose", "user_inference").member("request_surface", request.request_surface);
  w.member("duration_ms", duration_ms).member("attempt_count", attempt_count);
  if (outcome.kind == RequestOutcome::Kind::Failed) {
    // These two are not in kFailureCodes and would come out as "unknown_sanitised", so they are
    // let through by name, for this event only.
    const bool passes = outcome.failure == "vurn_unavailable" || outcome.failure == "no_eligible_destination";
    w.member("failure_category", passes ? std::string_view(outcome.failure) : request_failure_code(outcome.failure));
  }
  if (final_destination) {
    destination_properties(w, *final_destination, "final_destination_position");
    // Position 0 is the primary, so 0 gives false and 2 gives true. Without a position the member
    // is left out instead of guessed.
    if (final_destination->position) w.member("used_backup", *final_destination->position != 0);
  }
  request_properties(w, request);
  w.end_object();
  return emit_analytics_event("inference_request_finished", time, std::move(p));
}

// Switching off discards what is held. Switching on keeps only events stamped with the same
// generation, so nothing gathered under an earlier consent is carried into a new one. With a
// poisoned lock nothing changes.
void AnalyticsBuffer::set(bool enabled, std::uint64_t generation) {
  auto s = state_.lock();
  if (s.poisoned()) return;
  s->enabled = enabled;
  s->generation = generation;
  enabled_.store(enabled, std::memory_order_release);
  if (!enabled) {
    s->events.clear();
    return;
  }
  std::deque<Event> kept;
  for (auto& e : s->events) {
    if (e.consent_generation == generation) kept.push_back(std::move(e));
  }
  s->events.swap(kept);
}

// Swaps the events out under the lock, so each is handed over once and a later push starts on an
// empty buffer. A poisoned lock gives an empty result.
std::deque<Event> AnalyticsBuffer::take() {
  std::deque<Event> out;
  auto s = state_.lock();
  if (!s.poisoned()) out.swap(s->events);
  return out;
}

// Leaves the switch and the generation alone, so pushes go on being accepted as before.
void AnalyticsBuffer::clear() {
  auto s = state_.lock();
  if (!s.poisoned()) s->events.clear();
}

// Checks the switch again under the lock, because set may have run since the caller asked
// enabled(). False means the event was discarded; true holds even when an older one had to make
// room.
bool AnalyticsBuffer::push(Event event) {
  auto s = state_.lock();
  if (s.poisoned() || !s->enabled) return false;
  event.consent_generation = s->generation;
  s->events.push_back(std::move(event));
  while (s->events.size() > kMaxQueuedEvents) s->events.pop_front();
  return true;
}

// The answer may be outdated by the time it is used; it spares callers the work of building an
// event, and push decides.
bool AnalyticsBuffer::enabled() {
  // Every request asks, from every worker: read without the lock.
  return enabled_.load(std::memory_order_acquire) && !state_.poisoned();
}

// An open gate guarantees that analytics_generation is present, which finish_setup_attempt relies
// on when it reads the value.
bool analytics_gate_open(const ReadinessInputs& in) {
  return !in.headless && in.has_device_id && !in.device_unknown && in.desired->analytics_generation &&
         in.desired->analytics_enabled;
}

// Ends the attempt once a local model or the routing is ready, and reports whether analytics
// changed. The changed state is not saved here, so on true that is left to the caller.
bool finish_setup_attempt(ReadinessInputs& in, const std::filesystem::path& root, bool proxy_healthy) {
  if (!in.attempt || !*in.attempt || !(*in.attempt)->device_id) return false;
  const state::setup_attempt::SetupAttempt& attempt = **in.attempt;

  std::string_view path;
  // Local comes first, so a device with both a ready model and ready routing reports "local". The
  // "cloud" path covers a peer destination as well as a key.
  if (local_model_ready(in)) {
    path = "local";
  } else if (routing_ready(in, attempt, proxy_healthy)) {
    path = "cloud";
  } else {
    return false;
  }

  bool changed = false;
  auto& analytics = *in.analytics;
  // The id is recorded even when the gate is closed, so an attempt that finishes without consent
  // is not reported later, and one seen again after a restart is not reported twice.
  if (analytics.ready_attempt != attempt.id) {
    analytics.ready_attempt = attempt.id;
    changed = true;
    if (analytics_gate_open(in)) {
      const auto now = in.clock->wall_now();
      auto event = build_device_setup_ready_event(attempt, path, routing_summary(in), now);
      push_analytics_event(analytics, std::move(event), *in.desired->analytics_generation);
    }
  }
  // Last, because attempt refers to the object this destroys.
  in.attempt->reset();
  state::setup_attempt::remove_setup_attempt(root);
  return changed;
}

}  // namespace vurn_core::telemetry::analytics

// --- the queue and its file -------------------------------------------------------------------

namespace vurn_core::telemetry::analytics {

namespace {

constexpr const char* kFileTarget = "vurn_core::telemetry::analytics";
constexpr const char* kAgentTarget = "vurn_core::daemon::analytics";

// One list serves both to_json and read_json, so a change here alters what is written and what is
// accepted from files already saved.
constexpr auto kEventFields = [](auto& f, auto& e) {
  f.required("event", e.event);
  f.required("event_id", e.event_id);
  f.required("occurred_at", e.occurred_at);
  f.required("schema_version", e.schema_version);
  f.required("release", e.release);
  f.required("consent_generation", e.consent_generation);
  f.required("properties", e.properties, json::read_plain);
};

// analytics.json: the events in flight are not kept.
constexpr auto kAnalyticsFields = [](auto& f, auto& a) {
  // Outgoing batches are not listed either, but their events are still in the queue, so after a
  // restart they are handed out again.
  f.omittable("device", a.device);
  f.defaulted("queue", a.queue);
  f.omittable("applied_version", a.applied_version);
  f.omittable("ready_attempt", a.ready_attempt);
};

Result<Analytics, json::Error> read_state(const json::Value& v) {
  return json::read_fields<Analytics>(v, "struct Analytics", kAnalyticsFields);
}

}  // namespace

void to_json(json::Writer& w, const Event& e) { json::write_fields(w, e, kEventFields); }

Result<Event, json::Error> read_json(const json::Value& v, json::Tag<Event>) {
  return json::read_fields<Event>(v, "struct Event", kEventFields);
}

std::string render_analytics_state(const Analytics& state) {
  std::string out;
  json::Writer w(out);
  json::write_fields(w, state, kAnalyticsFields);
  return out;
}

Result<Analytics, json::Error> parse_analytics_state(std::string_view text) {
  return json::read_document(text, read_state);
}

// Also drops events whose date can't be parsed, as their age is unknown. An event of exactly
// kMaxEventAge is kept, and so is one dated in the future.
void drop_expired_analytics(Analytics& state, std::chrono::system_clock::time_point now) {
  erase_queued_if(state, [&](const Event& e) {
    const auto at = parse_rfc3339(e.occurred_at);
    return !at || *at < now - kMaxEventAge;
  });
}

// A file that is missing or can't be parsed gives a fresh state, without device, applied version
// or ready attempt, and not only without events.
Analytics load_analytics_state(const std::filesystem::path& root, std::chrono::system_clock::time_point now) {
  auto bytes = state::files::read_all(analytics_file_path(root));
  if (!bytes) return {};
  auto parsed = parse_analytics_state(*bytes);
  if (!parsed) {
    LOG_WARN(kFileTarget, "analytics file unreadable; its events are dropped",
             {"error", CoreError::json(parsed.error().text())});
    return {};
  }
  Analytics a = std::move(parsed).value();
  drop_expired_analytics(a, now);
  return a;
}

Result<void, CoreError> save_analytics_state(const Analytics& state, const std::filesystem::path& root) {
  if (auto w = write_file_atomic(analytics_file_path(root), render_analytics_state(state), true); !w) {
    return fail(w.error());
  }
  return {};
}

// For callers that can't act on a failed save: it is logged, and the state in memory stays as it
// is.
void persist_analytics_state(const Analytics& state, const std::filesystem::path& root) {
  if (auto r = save_analytics_state(state, root); !r) {
    LOG_WARN(kAgentTarget, "analytics not saved", {"error", r.error()});
  }
}

// Copies the events and leaves them queued. It starts after those already out: with 10 queued and
// 4 out it begins at index 4 and takes at most 6. Expired events go first, since dropping them
// also changes the batch counts.
std::optional<std::vector<Event>> take_analytics_batch(Analytics& state, std::chrono::system_clock::time_point now) {
  drop_expired_analytics(state, now);
  const std::size_t out = outgoing_events(state);
  if (state.queue.size() <= out) return std::nullopt;
  const std::size_t n = std::min(state.queue.size() - out, kAnalyticsBatchSize);
  const auto first = state.queue.begin() + static_cast<std::ptrdiff_t>(out);
  return std::vector<Event>(first, first + static_cast<std::ptrdiff_t>(n));
}

// Records how many events went out under a new id; the caller reports back with that id through
// analytics_batch_taken or analytics_batch_not_sent.
std::optional<BatchToSend> hand_out_analytics_batch(Analytics& state, std::chrono::system_clock::time_point now) {
  auto events = take_analytics_batch(state, now);
  if (!events) return std::nullopt;
  const std::uint64_t id = ++state.last_batch;
  state.outgoing.push_back(OutgoingBatch{id, events->size()});
  return BatchToSend{id, std::move(*events)};
}

// False for an id that is no longer out, for instance after a requeue or a reset, so a late
// outcome changes nothing.
bool analytics_batch_taken(Analytics& state, std::uint64_t id, std::chrono::steady_clock::time_point at) {
  // Outcomes come in hand-out order, so a batch still out is the first one.
  if (state.outgoing.empty() || state.outgoing.front().id != id) return false;
  // May be smaller than the number sent, as events trimmed or erased meanwhile were taken off the
  // count. Using the original size would move events that were never sent.
  const std::size_t count = state.outgoing.front().count;
  state.outgoing.pop_front();
  track_analytics_in_flight(state, count, at);
  return true;
}

// Forgets this batch and all those after it; their events never left the queue, so the next
// hand-out starts with them again, in order. With 5, 6 and 7 out, a failure of 6 leaves only 5. An
// unknown id removes nothing.
void analytics_batch_not_sent(Analytics& state, std::uint64_t id) {
  auto it = std::find_if(state.outgoing.begin(), state.outgoing.end(),
                         [id](const OutgoingBatch& b) { return b.id == id; });
  state.outgoing.erase(it, state.outgoing.end());
}

// Takes events from the front of the queue, so their batch must already be off the outgoing list,
// as analytics_batch_taken sees to; otherwise the counts would cover events that are gone.
void track_analytics_in_flight(Analytics& state, std::size_t count, std::chrono::steady_clock::time_point now) {
  const std::size_t n = std::min(count, state.queue.size());
  for (std::size_t i = 0; i < n; ++i) {
    state.in_flight.push_back(InFlightEvent{now, std::move(state.queue.front())});
    state.queue.pop_front();
  }
  // Entries are added in sending order, so the search can stop at the first one still within
  // kInFlightKeep.
  while (!state.in_flight.empty() && now > state.in_flight.front().sent_at &&
         now - state.in_flight.front().sent_at > kInFlightKeep) {
    state.in_flight.pop_front();
  }
}

// Puts sent events back for another try, except those sent longer than kInFlightKeep ago. True
// means at least one was put back.
bool requeue_in_flight_analytics(Analytics& state, std::chrono::steady_clock::time_point now) {
  std::deque<InFlightEvent> sent;
  sent.swap(state.in_flight);
  // The counts describe the front of the queue, which is about to change, so no batch may stay
  // out.
  state.outgoing.clear();
  bool any = false;
  // Walking backwards while pushing to the front keeps the order: A, B, C go in as C, B, A and
  // again stand as A, B, C ahead of the rest.
  for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
    if (now > it->sent_at && now - it->sent_at > kInFlightKeep) continue;
    state.queue.push_front(std::move(it->event));
    any = true;
  }
  // The events put back are now the oldest, so they are the first to go if the queue is too long.
  trim_queue(state);
  return any;
}

// last_batch is kept on purpose of matching: ids go on rising, so a late outcome for the former
// device can't hit a new batch.
bool reset_analytics_for_device(Analytics& state, const std::optional<std::string>& device) {
  if (state.device == device) return false;
  state.queue.clear();
  state.in_flight.clear();
  state.outgoing.clear();
  state.applied_version.reset();
  state.ready_attempt.reset();
  state.device = device;
  return true;
}

// In-flight events are filtered too, or requeue_in_flight_analytics could bring back events of
// another generation.
void keep_analytics_generation(Analytics& state, std::uint64_t generation) {
  erase_queued_if(state, [&](const Event& e) { return e.consent_generation != generation; });
  std::erase_if(state.in_flight, [&](const InFlightEvent& e) { return e.event.consent_generation != generation; });
}

// Keeps device, applied_version and ready_attempt, so a setup already reported is not reported
// again after the events are cleared.
void clear_analytics_events(Analytics& state) {
  state.queue.clear();
  state.in_flight.clear();
  state.outgoing.clear();
}

}  // namespace vurn_core::telemetry::analytics
