#include "core/connect/mod.hpp"

#include <algorithm>
#include <cctype>

#include "core/foundation/root.hpp"

namespace vurn_core::connect {

std::filesystem::path connect_state_dir(const std::filesystem::path& root) { return state_dir(root) / "connect"; }

bool port_in_use_text(std::string_view error) {
  std::string lower(error);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view needle : {"another program was using port", "couldn't bind http server socket",
                                  "address already in use"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

void push_app_change_events(telemetry::analytics::AnalyticsBuffer&, bool, std::optional<std::uint64_t>) {}

Result<std::vector<UntickedApp>, std::string> untick_connected_apps(const std::filesystem::path&, Deadline) {
  return std::vector<UntickedApp>{};
}

ConnectedAppsCheck check_connected_apps(const std::filesystem::path&, std::map<std::string, runtime::Instant> seen,
                                        std::vector<json::Value>, bool, std::shared_ptr<std::atomic<bool>>) {
  return ConnectedAppsCheck{std::move(seen), false};
}

bool disconnect_apps_of_ended_sessions(const std::filesystem::path&) { return false; }

}  // namespace vurn_core::connect
