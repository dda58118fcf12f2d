#pragma once

// What the agent's upkeep of connected apps works with: the apps' integrations and the view of the
// user's processes, and the connect engine's passes as calls a test can stand in for. An empty
// member means the connect engine's own (the standard registry, processes under "/").

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/connect/connect_folder.hpp"

namespace vurn_core::daemon {

struct AppUpkeepCalls {
  // The connection engine's state for this agent (its change records, the folders put back for
  // shutdown); the agent makes it on its clock when none is given.
  std::shared_ptr<connect::EngineState> engine;
  std::shared_ptr<const connect::Registry> apps;
  std::shared_ptr<connect::ProcessInspector> procs;
  // Waiting app changes in the connect folder (blocking).
  std::function<std::vector<connect::Pending>(const std::filesystem::path& connect_dir)> read_pending_changes;
  // The pass over waiting changes and connected apps (blocking, beside the loop).
  std::function<connect::ConnectedAppsCheck(const std::filesystem::path& connect_dir, connect::NextChecks seen,
                                            std::vector<connect::OfferedModel> offered, bool up_to_date,
                                            connect::StopFlag stop)>
      check_connected_apps;
  // Apps whose session ended, disconnected (blocking).
  std::function<bool(const std::filesystem::path& connect_dir)> disconnect_apps_of_ended_sessions;
  // Whether a Claude app is connected (blocking; read by the Claude gateway switch).
  std::function<bool(const std::filesystem::path& connect_dir)> claude_app_connected;
  // The pass that keeps the apps on what is served, the apps through the Claude gateway only with
  // `claude_served` (blocking; its job carries the 60 s deadline).
  std::function<connect::ServingUpdate(const connect::JobContext& job, const std::filesystem::path& connect_dir,
                                       std::vector<connect::OfferedModel> offered, bool claude_served,
                                       connect::StopFlag stop)>
      update_connected_apps_to_serving;
};

}  // namespace vurn_core::daemon
