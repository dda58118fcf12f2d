#pragma once

// What the agent asks of the coding-app connection engine. The engine itself (connecting apps,
// the change journal, used apps) is not part of this build yet: nothing is connected, no change
// waits and nothing is put back. The folder and the port-conflict test are real.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/telemetry/analytics.hpp"

namespace vurn_core::connect {

// The `connect` folder under `state`.
std::filesystem::path connect_state_dir(const std::filesystem::path& root);

// Whether an error text says that another program holds a port.
bool port_in_use_text(std::string_view error);

// One waiting change of an app's configuration.
struct PendingChange {
  std::string key;
};
// The text a waiting change is known by between upkeep rounds.
std::string pending_change_key(const PendingChange& change);

// Finishes or undoes a change that an interruption cut short.
void recover_cut_short_changes(const std::filesystem::path& connect_dir);
// Hands the folder to the used-app recorder.
void send_used_app_note(const std::filesystem::path& connect_dir);
// Queues the app-change analytics events that wait into the buffer, under `generation`, when
// `record` is set.
void push_app_change_events(telemetry::analytics::AnalyticsBuffer& buffer, bool record,
                            std::optional<std::uint64_t> generation);
bool claude_app_connected(const std::filesystem::path& connect_dir);
bool has_pending_changes(const std::filesystem::path& connect_dir);
std::vector<PendingChange> read_pending_changes(const std::filesystem::path& connect_dir);
// One app put back: its name.
struct UntickedApp {
  std::string tool;
};
Result<std::vector<UntickedApp>, std::string> untick_connected_apps(const std::filesystem::path& connect_dir,
                                                                   runtime::Instant deadline);
// Served models whose port another program holds.
std::vector<std::string> find_foreign_port_holders(const std::filesystem::path& root,
                                                   const std::vector<std::string>& models);
// The apps' waiting changes applied, and apps ticked or unticked as serving comes and goes:
// the updated seen-map and whether app configuration changed. `offered` is the agent's list of
// connected tools and `up_to_date` whether the apps were last brought in line with it; `stop`
// is set when the agent shuts down.
struct ConnectedAppsCheck {
  std::map<std::string, runtime::Instant> seen;
  bool changed = false;
};
ConnectedAppsCheck check_connected_apps(const std::filesystem::path& root,
                                        std::map<std::string, runtime::Instant> seen,
                                        std::vector<json::Value> offered, bool up_to_date,
                                        std::shared_ptr<std::atomic<bool>> stop);
// Disconnects apps whose session ended; whether app configuration changed.
bool disconnect_apps_of_ended_sessions(const std::filesystem::path& root);

}  // namespace vurn_core::connect
