#pragma once

// Building and publishing the agent's status snapshot: the initial snapshot, the model views, the
// route view, the health conditions, and `publish_status`, which sends a changed snapshot on the
// status watch and writes it to `status.json` (an unchanged one is dropped).

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/daemon/channels.hpp"
#include "core/daemon/state.hpp"
#include "core/daemon/status/initial.hpp"
#include "core/facts/facts.hpp"
#include "core/runtime/runtime.hpp"
#include "core/status/records.hpp"
#include "core/telemetry/health.hpp"

namespace vurn_core::daemon::status {

// The status layer's records, which this module builds.
using vurn_core::status::ModelView;
using vurn_core::status::RouteView;
using vurn_core::status::StatusSnapshot;

// What the status publishing needs of the agent's context.
struct PublishContext {
  std::filesystem::path root;
  StatusSender* status_tx = nullptr;
  bool headless = false;
  // Writes status.json off the caller's thread, newest copy only; written in place when null.
  runtime::LatestJob* file_writer = nullptr;
  // The agent's recent problems, dated on its clock; none: no problems.
  const telemetry::health::ProblemList* problems = nullptr;
  // The ports the settings name for served pipelines.
  state::desired::ServingPorts serving_ports{facts::kDefaultServePort, facts::kDefaultSttBackendPort};
};

// Pipeline id -> alias for the installed language models served only as a routing backup.
using BackupAliases = std::unordered_map<std::string, std::string>;
BackupAliases backup_alias_index(const state::desired::DesiredState& desired);

ModelView build_model_view(const state::desired::PipelineEntry& pipeline, const StatusInputs& state,
                           const BackupAliases& backups, const std::filesystem::path& root,
                           const state::desired::ServingPorts& ports);

// The route view of the effective desired state with the routing state's marks.
std::optional<RouteView> build_route_view(const state::desired::DesiredState& desired,
                                          const std::optional<LiveRouteMarks>& marks);

// The conditions that hold now and hold back models or engines.
std::vector<std::string> collect_health_conditions(const StatusInputs& state, const std::filesystem::path& root);

// The whole snapshot, built afresh.
StatusSnapshot build_status_snapshot(const PublishContext& ctx, const StatusInputs& state, bool transport_connected);

// Builds the snapshot and publishes it when it differs from the one the watch holds. Returns
// whether it published.
bool publish_status(const PublishContext& ctx, const StatusInputs& state, bool transport_connected);

}  // namespace vurn_core::daemon::status
