/*
 * Builds analytics events and decides when a setup attempt counts as ready. Event builders fill a
 * JSON object and hand it to emit_analytics_event, which adds id, time and release with consent
 * generation 0; push_analytics_event or AnalyticsBuffer::push then stamps the real generation and
 * bounds the queue. finish_setup_attempt tests local models first and routing second, records the
 * attempt id, queues the event if the gate is open and drops the attempt. AnalyticsBuffer works
 * under its own lock and ignores changes once that lock is poisoned; the Analytics state is
 * changed here without a lock.
 */
#include "vurn_core/telemetry/analytics.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/random.h>

#include <algorithm>

#include <fmt/core.h>

#include "vurn_core/runtime/clock.hpp"
#include "vurn_core/state/desired.hpp"
#include "vurn_core/version.hpp"

namespace vurn_core::telemetry::analytics {

namespace {

using routing::policy::BackupDestination;
using routing::policy::Destination;
using routing::policy::RoutingPolicyDocument;

// Fills all 16 bytes or returns false. getrandom may deliver fewer bytes than asked or be
// interrupted by a signal, hence the loop; on another error /dev/urandom fills the array again
// from the start, so a partial first result does no harm.
bool os_random(unsigned char (&bytes)[16]) {
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof bytes) return true;
  std::FILE* f = std::fopen("/dev/urandom", "rb");
  if (!f) return false;
  const bool ok = std::fread(bytes, 1, sizeof bytes, f) == sizeof bytes;
  std::fclose(f);
  return ok;
}

// Days since 1970-01-01 to a civil date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years that start in March the leap day is the last day of the
  // year, so month lengths follow one formula. For z = 0: era 4, doe 135080, yoe 369, doy 306, mp
  // 10, which gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
  z += 719468;
  // Integer division truncates toward zero, so negative days are shifted by 146096 first to round
  // down; doe then stays within 0 to 146096, as the unsigned arithmetic below needs.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they add one to reach the
  // calendar year.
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

// One installed pipeline that passes is enough. Language models and audio transcribers must also
// have a serving part before model_ready is asked; other kinds go straight to it. Without a
// model_ready callback nothing counts as ready.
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

// Tells whether requests can leave this device under a policy applied since the attempt began. A
// policy without a version cannot be dated against the attempt and so never counts.
bool routing_ready(const ReadinessInputs& in, const state::setup_attempt::SetupAttempt& attempt, bool proxy_healthy) {
  const RoutingPolicyDocument* policy = applied_policy(in);
  if (!policy) return false;
  const auto version = policy_version(*policy);
  if (!version) return false;
  // The version must have grown: with 7 at the start, 7 is refused and 8 passes. If no version was
  // recorded at the start, any version passes.
  if (attempt.config_version_at_start && *version <= *attempt.config_version_at_start) return false;
  if (std::holds_alternative<Destination::Peer>(policy->default_.value)) {
    return proxy_healthy && in.membership_credential_held;
  }
  if (const auto* key = std::get_if<Destination::Key>(&policy->default_.value)) {
    return in.route_keys && routing::has_provider_key(*in.route_keys, key->key_id);
  }
  // A policy that points at this device proves nothing by itself; local_model_ready covers that
  // case.
  return false;  // the device itself
}

std::optional<RoutingSummary> routing_summary(const ReadinessInputs& in) {
  const RoutingPolicyDocument* policy = applied_policy(in);
  if (!policy) return std::nullopt;
  const auto version = policy_version(*policy);
  if (!version) return std::nullopt;
  RoutingSummary s;
  s.config_version = *version;
  s.primary_type = std::holds_alternative<Destination::Device>(policy->default_.value) ? "local"
                   : std::holds_alternative<Destination::Key>(policy->default_.value)  ? "cloud"
                                                                                        : "peer";
  // At most the first five backups are looked at, and those with an empty model are left out of
  // the count: seven backups with one empty model among the first five give 4. The min also keeps
  // the end iterator inside the list.
  const std::size_t n = std::min<std::size_t>(policy->default_backups.size(), 5);
  s.backup_count = static_cast<std::uint64_t>(
      std::count_if(policy->default_backups.begin(), policy->default_backups.begin() + static_cast<std::ptrdiff_t>(n),
                    [](const BackupDestination& b) { return !b.model().empty(); }));
  return s;
}

}  // namespace

std::string uuid_v4_from_bytes(const unsigned char (&in)[16]) {
  unsigned char b[16];
  std::memcpy(b, in, 16);
  // The high four bits of byte 6 become 4, the version, and the top two bits of byte 8 become
  // binary 10, the variant. Input bytes of 0xFF turn into 0x4F and 0xBF; the other 122 bits pass
  // through.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::string new_uuid_v4() {
  unsigned char bytes[16] = {};
  if (!os_random(bytes)) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        runtime::Clock::system().wall_now().time_since_epoch())
                        .count();
    // A 128-bit big-endian number whose high half is the sign extension.
    const auto value = static_cast<__int128>(ns);
    // The lowest byte goes to bytes[15] and the highest to bytes[0]. The value is widened to 128
    // bits beforehand because the shift reaches 120, which would be undefined on a 64-bit type.
    for (int i = 0; i < 16; ++i) bytes[15 - i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
  }
  return uuid_v4_from_bytes(bytes);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t secs = total / 1'000'000'000;
  std::int64_t nanos = total % 1'000'000'000;
  // Division truncates toward zero, so times before the epoch leave negative remainders; here and
  // for the days below, one unit is borrowed. One nanosecond before the epoch gives nanos
  // 999999999, secs -1, rem 86399 and days -1, that is 1969-12-31T23:59:59.999999999Z.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  if (year < 0 || year > 9999) return {};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, rem / 3600, (rem / 60) % 60,
                                rem % 60);
  if (nanos != 0) {
    // Nine padded digits keep the place value: 120000000 ns becomes ".12" and 5000 ns becomes
    // ".000005". The trimming loop must stop at a digit because nanos is not zero here.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

Event emit_analytics_event(std::string_view name, std::chrono::system_clock::time_point time,
                           json::Value properties) {
  Event e;
  e.event = std::string(name);
  e.event_id = new_uuid_v4();
  e.occurred_at = rfc3339_utc(time);
  e.schema_version = 1;
  e.release = std::string(agent_version());
  // Holds until the event is queued; both push functions overwrite it with the generation in
  // force.
  e.consent_generation = 0;
  // Properties that are not a JSON object are replaced by an empty one, so consumers can rely on
  // the type.
  e.properties = properties.is_object() ? std::move(properties) : json::Value::object();
  return e;
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  if (since.count() < 0) return 0;
  // Whole seconds and the remainder are converted apart so that each step can be checked for
  // overflow: 1.234567890 s gives 1000 + 234 = 1234. Fractions of a millisecond are cut off.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const auto s = static_cast<std::uint64_t>(secs.count());
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (s > kMax / 1000) return kMax;
  const std::uint64_t ms = s * 1000;
  const auto extra = static_cast<std::uint64_t>(nanos / 1'000'000);
  return ms > kMax - extra ? kMax : ms + extra;
}

Event build_device_setup_ready_event(const state::setup_attempt::SetupAttempt& attempt, std::string_view path,
                                     const std::optional<RoutingSummary>& routing,
                                     std::chrono::system_clock::time_point time) {
  const std::uint64_t now_ms = unix_millis(time);
  json::Value p = json::Value::object();
  p.push_member("setup_path", json::Value(path));
  p.push_member("workflow_attempt_id", json::Value(attempt.id));
  // A wall clock set back during setup would make the unsigned difference wrap to a huge number,
  // so it is reported as 0.
  p.push_member("elapsed_ms", json::Value(now_ms > attempt.started_ms ? now_ms - attempt.started_ms : 0));
  // "partial" marks attempts that began while analytics was off, whose earlier steps may have no
  // events.
  p.push_member("start_coverage", json::Value(attempt.analytics_at_start ? "complete" : "partial"));
  if (routing) {
    p.push_member("config_version", json::Value(routing->config_version));
    p.push_member("primary_type", json::Value(routing->primary_type));
    p.push_member("backup_count", json::Value(routing->backup_count));
  }
  return emit_analytics_event("device_setup_ready", time, std::move(p));
}

void push_analytics_event(Analytics& state, Event event, std::uint64_t consent_generation) {
  event.consent_generation = consent_generation;
  state.queue.push_back(std::move(event));
  while (state.queue.size() > kMaxQueuedEvents) state.queue.pop_front();
}

state::setup_attempt::SetupAttempt new_setup_attempt(std::optional<std::string> device_id, bool analytics_at_start,
                                                     std::optional<std::uint64_t> config_version_at_start,
                                                     std::chrono::system_clock::time_point now) {
  state::setup_attempt::SetupAttempt a;
  a.id = new_uuid_v4();
  a.device_id = std::move(device_id);
  a.started_ms = unix_millis(now);
  a.analytics_at_start = analytics_at_start;
  a.config_version_at_start = config_version_at_start;
  return a;
}

namespace {

constexpr std::string_view kFailureCodes[] = {
    "rate_limited",         "peer_offline",         "request_invalid",      "model_unavailable",
    "connectivity_failure", "internet_unavailable", "credentials_rejected", "response_interrupted",
    "destination_unavailable"};
constexpr std::string_view kReportedProviders[] = {"kimi", "openai", "gemini", "deepseek", "anthropic"};

// Adds the members that describe a destination. A provider outside kReportedProviders is left out
// altogether, and so is an absent position. The caller names the position member because the
// finished event uses a different key from the other two.
void destination_properties(json::Value& p, const TrackedDestination& d, std::string_view position_key) {
  p.push_member("destination_type", json::Value(d.destination_type));
  if (d.provider) {
    for (auto known : kReportedProviders) {
      if (known == *d.provider) {
        p.push_member("provider", json::Value(known));
        break;
      }
    }
  }
  if (d.position) p.push_member(position_key, json::Value(*d.position));
}

void request_properties(json::Value& p, const RequestFacts& r) {
  p.push_member("request_id", json::Value(r.request_id));
  if (r.config_version) p.push_member("config_version", json::Value(*r.config_version));
}

}  // namespace

// Maps free text to a fixed set of codes, so that arbitrary error text does not enter an event.
// The result views static text and not the argument, and thus stays valid after the argument is
// gone.
std::string_view request_failure_code(std::string_view text) noexcept {
  for (auto code : kFailureCodes) {
    if (code == text) return code;
  }
  return "unknown_sanitised";
}

Event build_routing_destination_selected_event(const RequestFacts& request, const TrackedDestination& destination,
                                               const Trigger& trigger, std::chrono::system_clock::time_point time) {
  json::Value p = json::Value::object();
  p.push_member("attempt_index", json::Value(destination.attempt_index));
  destination_properties(p, destination, "destination_position");
  // The failure text is read just for the remaining trigger kind, and it passes through
  // request_failure_code before it is reported.
  std::string_view t = trigger.kind == Trigger::Kind::None                 ? std::string_view("none")
                       : trigger.kind == Trigger::Kind::DestinationSkipped ? std::string_view("destination_skipped")
                                                                           : request_failure_code(trigger.failure);
  p.push_member("trigger", json::Value(t));
  request_properties(p, request);
  return emit_analytics_event("routing_destination_selected", time, std::move(p));
}

Event build_routing_destination_failed_event(const RequestFacts& request, const TrackedDestination& destination,
                                             std::string_view failure_category, bool will_try_next,
                                             std::chrono::system_clock::time_point time) {
  json::Value p = json::Value::object();
  p.push_member("attempt_index", json::Value(destination.attempt_index));
  p.push_member("failure_category", json::Value(request_failure_code(failure_category)));
  p.push_member("will_try_next", json::Value(will_try_next));
  destination_properties(p, destination, "destination_position");
  request_properties(p, request);
  return emit_analytics_event("routing_destination_failed", time, std::move(p));
}

Event build_inference_request_finished_event(const RequestFacts& request, const RequestOutcome& outcome,
                                             std::uint64_t duration_ms, std::uint32_t attempt_count,
                                             const std::optional<TrackedDestination>& final_destination,
                                             std::chrono::system_clock::time_point time) {
  json::Value p = json::Value::object();
  static constexpr std::string_view kOutcomes[] = {"succeeded", "failed", "cancelled"};
  // The enum value is the array index, so the enumerators of RequestOutcome::Kind must keep the
  // values 0 to 2 in the order of kOutcomes.
  p.push_member("outcome", json::Value(kOutcomes[static_cast<std::size_t>(outcome.kind)]));
  p.push_member("request_purpose", json::Value("user_inference"));
  p.push_member("request_surface", json::Value(request.request_surface));
  p.push_member("duration_ms", json::Value(duration_ms));
  p.push_member("attempt_count", json::Value(attempt_count));
  if (outcome.kind == RequestOutcome::Kind::Failed) {
    // These two codes are missing from kFailureCodes and would otherwise be reported as
    // "unknown_sanitised", so they are let through by exact match.
    const bool passes = outcome.failure == "vurn_unavailable" || outcome.failure == "no_eligible_destination";
    p.push_member("failure_category", json::Value(passes ? outcome.failure : request_failure_code(outcome.failure)));
  }
  if (final_destination) {
    destination_properties(p, *final_destination, "final_destination_position");
    // Position 0 is the primary destination: 0 gives false, 2 gives true. With no position the
    // member is omitted, since neither answer is known.
    if (final_destination->position) p.push_member("used_backup", json::Value(*final_destination->position != 0));
  }
  request_properties(p, request);
  return emit_analytics_event("inference_request_finished", time, std::move(p));
}

// Applies a consent change to what already waits. Switching off drops the whole buffer; staying on
// or switching on keeps just the events stamped with the given generation, in their old order, so
// events gathered under another consent are not sent under this one.
void AnalyticsBuffer::set(bool enabled, std::uint64_t generation) {
  auto s = state_.lock();
  if (s.poisoned()) return;
  s->enabled = enabled;
  s->generation = generation;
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

// Swapping hands over the whole queue in one step and leaves the buffer empty, so two callers
// cannot receive the same event. A poisoned lock yields an empty result.
std::deque<Event> AnalyticsBuffer::take() {
  std::deque<Event> out;
  auto s = state_.lock();
  if (!s.poisoned()) out.swap(s->events);
  return out;
}

void AnalyticsBuffer::clear() {
  auto s = state_.lock();
  if (!s.poisoned()) s->events.clear();
}

// Returns whether the event was accepted. The enabled check and the stamp happen under one lock,
// so set cannot change the generation between them. When the limit is passed the oldest event
// goes, and the call still returns true.
bool AnalyticsBuffer::push(Event event) {
  auto s = state_.lock();
  if (s.poisoned() || !s->enabled) return false;
  event.consent_generation = s->generation;
  s->events.push_back(std::move(event));
  while (s->events.size() > kMaxQueuedEvents) s->events.pop_front();
  return true;
}

bool AnalyticsBuffer::enabled() {
  auto s = state_.lock();
  return !s.poisoned() && s->enabled;
}

// A generation must be present as well as the enabled flag; finish_setup_attempt relies on this
// when it dereferences analytics_generation after the gate.
bool analytics_gate_open(const ReadinessInputs& in) {
  return !in.headless && in.has_device_id && !in.device_unknown && in.desired->analytics_generation &&
         in.desired->analytics_enabled;
}

// Ends the current attempt once the device is usable; an attempt without a device id or without
// readiness is left for a later call. The result tells whether the analytics state changed, not
// whether an attempt ended: an id that was already recorded still has its attempt removed but
// returns false.
bool finish_setup_attempt(ReadinessInputs& in, const std::filesystem::path& root, bool proxy_healthy) {
  if (!in.attempt || !*in.attempt || !(*in.attempt)->device_id) return false;
  const state::setup_attempt::SetupAttempt& attempt = **in.attempt;

  std::string_view path;
  if (local_model_ready(in)) {
    path = "local";
  } else if (routing_ready(in, attempt, proxy_healthy)) {
    path = "cloud";
  } else {
    return false;
  }

  bool changed = false;
  auto& analytics = *in.analytics;
  if (analytics.ready_attempt != attempt.id) {
    // Recorded even when the gate is closed, so an attempt that became ready without consent is
    // not reported later, and no id is counted twice in a row.
    analytics.ready_attempt = attempt.id;
    changed = true;
    if (analytics_gate_open(in)) {
      const auto now = (in.clock ? *in.clock : runtime::Clock::system()).wall_now();
      auto event = build_device_setup_ready_event(attempt, path, routing_summary(in), now);
      push_analytics_event(analytics, std::move(event), *in.desired->analytics_generation);
    }
  }
  // `attempt` refers into this optional, so the reset has to follow its last use.
  in.attempt->reset();
  state::setup_attempt::remove_setup_attempt(root);
  return changed;
}

}  // namespace vurn_core::telemetry::analytics
