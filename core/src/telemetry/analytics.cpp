#include "vurn_core/telemetry/analytics.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/random.h>

#include <fmt/core.h>

#include "vurn_core/version.hpp"

namespace vurn_core::telemetry::analytics {

namespace {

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
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

}  // namespace

std::string uuid_v4_from_bytes(const unsigned char (&in)[16]) {
  unsigned char b[16];
  std::memcpy(b, in, 16);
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
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A 128-bit big-endian number whose high half is the sign extension.
    const auto value = static_cast<__int128>(ns);
    for (int i = 0; i < 16; ++i) bytes[15 - i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
  }
  return uuid_v4_from_bytes(bytes);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t secs = total / 1'000'000'000;
  std::int64_t nanos = total % 1'000'000'000;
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
  e.consent_generation = 0;
  e.properties = properties.is_object() ? std::move(properties) : json::Value::object();
  return e;
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  if (since.count() < 0) return 0;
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
  p.push_member("elapsed_ms", json::Value(now_ms > attempt.started_ms ? now_ms - attempt.started_ms : 0));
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

}  // namespace vurn_core::telemetry::analytics
