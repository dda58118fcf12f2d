#pragma once

// The agent's state record as far as its status, control socket and catalogue names read and
// change it. The main loop owns it; every handler has it to itself while it runs. Further members
// (the Brennix client and connection, the engines' queues, the app connections) join it with the
// parts of the agent that use them.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vurn_core/daemon/model_downloads.hpp"
#include "vurn_core/daemon/model_runtime.hpp"
#include "vurn_core/daemon/status/records.hpp"
#include "vurn_core/routing/policy.hpp"
#include "vurn_core/routing/report.hpp"
#include "vurn_core/runtime/clock.hpp"
#include "vurn_core/state/desired.hpp"
#include "vurn_core/state/model_settings.hpp"
#include "vurn_core/state/session.hpp"

namespace vurn_core::daemon {

// One download in progress.
struct DownloadProgress {
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  double bytes_per_sec = 0.0;
  std::uint8_t pct = 0;
};

// The routing state's marks of the route in force, by the position of each destination of its
// plan (the override alone, or the default followed by the backups).
struct LiveRouteMarks {
  bool rule_in_force = false;
  std::optional<routing::policy::Destination> rule_destination;
  std::vector<status::StepState> now;
  std::vector<std::optional<status::PeerTrouble>> trouble;
};

struct DaemonState {
  std::optional<state::session::Session> session;
  state::desired::DesiredState desired;
  // The engines' last reported health, one record per engine kind.
  std::vector<status::EngineHealth> engine_statuses;
  std::optional<std::string> update_available;
  std::optional<routing::report::RoutingStatusReport> routing_report;
  std::optional<LiveRouteMarks> route_marks;
  std::optional<std::string> lan_api;
  model_runtime::RuntimeMaps runtime;

  // Downloads: in progress, the last failure per pipeline, and when held-back downloads are tried
  // again (Unix seconds).
  std::unordered_map<std::string, DownloadProgress> download_progress;
  std::unordered_map<std::string, std::string> download_failures;
  std::optional<std::uint64_t> download_retry_at;
  // The downloads in flight with what they need (the data root, the deploy event channel, the
  // Brennix and HTTP clients, the clock).
  model_downloads::Downloads downloads;

  // Catalogue display names by model id (`model-names.json`), when each unnamed pipeline was last
  // asked about, and whether the agent was connected at the last fetch decision.
  std::map<std::string, std::string> model_names;
  std::unordered_map<std::string, runtime::Instant> names_requested_at;
  bool names_fetch_armed = false;

  state::model_settings::ModelSettingsMap model_settings;
  std::optional<std::uint64_t> free_disk_bytes;
  std::uint64_t connect_revision = 0;
  bool device_unknown = false;
  bool headless = false;
};

}  // namespace vurn_core::daemon
