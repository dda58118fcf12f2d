#pragma once

// Forwarding the agent's own log events to Brennix: which events go, the category each carries,
// the one line (masked) that stands for an event, and the bounded channel that carries them from
// any logging thread to the main loop. Warnings and errors also become problems of the health
// record. The agent's process makes one LogForwarder and installs its observer on the logging
// facade before anything else logs; the agent takes the channel and reads the problems.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/log.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/telemetry/health.hpp"

namespace vurn_core::telemetry::log_forward {

inline constexpr std::size_t kLogChannelCapacity = 256;

struct ForwardedLog {
  std::string message;   // masked line
  std::string severity;  // "error", "warning", "info"
  std::string category;

  friend bool operator==(const ForwardedLog&, const ForwardedLog&) = default;
};

// INFO, WARN and ERROR events of "vurn", "vurn::...", "vurn_core" and "vurn_core::..." targets,
// except exactly "vurn_core::requests".
bool is_own_log_target(std::string_view target, log::Level level) noexcept;

// "authentication", "deployment", "configuration", "execution", "health" or "system".
std::string_view log_category_for_target(std::string_view target) noexcept;

// Whether a field's value is left out of a forwarded line (after ASCII lower-casing: exactly
// "token", ending in "_token", or holding password, passwd, secret, api_key, apikey, credential,
// authorization, bearer or device_code).
bool is_secret_field_name(std::string_view name);

// The event as one line: the message, then " name=value" per field; texts in double quotes with
// escapes, errors, paths and codes as their text, numbers and booleans plain, secret-named fields
// as "***". A field named "message" replaces the line so far. Not yet masked.
std::string log_event_line(const log::Record& record);

// The problem list the agent's warnings and errors go to, and the channel its own events go to,
// both fed from any logging thread.
class LogForwarder {
 public:
  // Problems are dated on `clock`.
  explicit LogForwarder(const runtime::Clock& clock) : problems(clock) {}
  ~LogForwarder();
  LogForwarder(const LogForwarder&) = delete;
  LogForwarder& operator=(const LogForwarder&) = delete;

  health::ProblemList problems;

 private:
  friend std::optional<runtime::Receiver<ForwardedLog>> open_log_record_channel(LogForwarder& forwarder);
  friend void forward_log_event(LogForwarder& forwarder, const log::Record& record);

  // Set once; freed with the forwarder, which the observer keeps alive while it runs.
  std::atomic<runtime::Sender<ForwardedLog>*> sender_{nullptr};
};

// Makes the channel and keeps its sending end in the forwarder; the first call returns the
// receiving end, every later call nothing.
std::optional<runtime::Receiver<ForwardedLog>> open_log_record_channel(LogForwarder& forwarder);

// For an own event, masks its line, notes warnings and errors as problems, and puts a record into
// the channel without waiting (dropped when the channel is full, closed or not open).
void forward_log_event(LogForwarder& forwarder, const log::Record& record);

// The logging facade's observer that forwards every record to `forwarder`.
log::Observer log_forwarding_observer(std::shared_ptr<LogForwarder> forwarder);

}  // namespace vurn_core::telemetry::log_forward
