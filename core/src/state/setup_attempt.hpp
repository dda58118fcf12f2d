#pragma once

// The setup attempt: one run of the device setup, from the setup window's opening until the
// device is ready (or the user leaves). Kept in `setup-attempt.json` in the `state` folder,
// compact and owner-only, so that an attempt survives restarts and its readiness is counted once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vurn_core/error.hpp"
#include "vurn_core/json/value.hpp"
#include "vurn_core/result.hpp"
#include "vurn_core/routing/keys.hpp"
#include "vurn_core/state/json_read.hpp"

namespace vurn_core::telemetry::analytics {
struct Analytics;
}

namespace vurn_core::state::desired {
struct DesiredState;
}

namespace vurn_core::state::setup_attempt {

struct SetupAttempt {
  std::string id;  // a version-4 UUID
  std::optional<std::string> device_id;
  std::uint64_t started_ms = 0;
  bool analytics_at_start = false;
  std::optional<std::uint64_t> config_version_at_start;
  std::optional<std::string> setup_path;  // "local" or "cloud"
  bool operator==(const SetupAttempt&) const = default;
};

std::filesystem::path setup_attempt_file(const std::filesystem::path& root);

json::Value to_json(const SetupAttempt& attempt);
// The file form: compact, members in declared order, absent members left out.
std::string render_setup_attempt(const SetupAttempt& attempt);
// The object form (members in any order, null reads as absent) or the array form of four to six
// values in declared order.
Result<SetupAttempt, json_read::ReadError> parse_setup_attempt(std::string_view bytes);

// The attempt in the file; a missing, unreadable or malformed file gives none, silently.
std::optional<SetupAttempt> read_setup_attempt(const std::filesystem::path& root);
// Writes the file owner-only (0600).
Result<void, CoreError> write_setup_attempt(const SetupAttempt& attempt, const std::filesystem::path& root);
// write_setup_attempt, logging a failure ("setup attempt not saved").
void save_setup_attempt(const SetupAttempt& attempt, const std::filesystem::path& root);
// Deletes the file; a missing file is no failure, others are logged ("setup attempt not removed").
void remove_setup_attempt(const std::filesystem::path& root);

// What finish_setup_attempt reads and changes of the agent's state record.
struct ReadinessInputs {
  // The current attempt; cleared when the device is ready.
  std::optional<SetupAttempt>* attempt = nullptr;
  // The analytics state; `ready_attempt` is set and the event queued here.
  telemetry::analytics::Analytics* analytics = nullptr;
  // The live desired state (with the pipelines' installed flags).
  const desired::DesiredState* desired = nullptr;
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
  const routing::RouteKeys* route_keys = nullptr;
  // The realtime clock; the system clock when not set.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The analytics gate: an event may be queued.
bool analytics_gate_open(const ReadinessInputs& in);

// Ends the current attempt when the device is ready (a ready local model, or the routing policy's
// cloud or peer destination); true when the analytics state changed and must be saved.
bool finish_setup_attempt(ReadinessInputs& in, const std::filesystem::path& root, bool proxy_healthy);

}  // namespace vurn_core::state::setup_attempt
