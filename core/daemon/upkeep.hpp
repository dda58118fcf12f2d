#pragma once

// What the 5 s upkeep round asks of the coding-app connection engine, as calls a test can stand
// in for. An empty member means the connect engine's own function.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/connect/mod.hpp"

namespace vurn_core::daemon {

struct AppUpkeepCalls {
  // Waiting app changes in the connect folder (blocking).
  std::function<decltype(connect::read_pending_changes)> read_pending_changes;
  // The pass over waiting changes and connected apps (blocking, beside the loop).
  std::function<connect::ConnectedAppsCheck(const std::filesystem::path&, std::map<std::string, runtime::Instant>,
                                            std::vector<json::Value>, bool, std::shared_ptr<std::atomic<bool>>)>
      check_connected_apps;
  // Apps whose session ended, disconnected (blocking).
  std::function<decltype(connect::disconnect_apps_of_ended_sessions)> disconnect_apps_of_ended_sessions;
  // Whether a Claude app is connected (blocking; read by the Claude gateway switch).
  std::function<decltype(connect::claude_app_connected)> claude_app_connected;
};

}  // namespace vurn_core::daemon
