#pragma once

// What the agent asks of the coding-app connection engine. The connect folder's records, the
// change journal with its recovery, the connect lock, waiting changes, used apps and the small
// stores are real (their own headers, included here); connecting apps and the passes over them
// are not part of this build yet: nothing is connected and nothing is put back.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/connected.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/ports.hpp"
#include "core/connect/upkeep.hpp"
#include "core/connect/used.hpp"
#include "core/json/value.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/telemetry/analytics.hpp"

namespace vurn_core::connect {

// The `connect` folder under `state`.
std::filesystem::path connect_state_dir(const std::filesystem::path& root);

// Whether an error text says that another program holds a port.
bool port_in_use_text(std::string_view error);

// Queues the app-change analytics events that wait into the buffer, under `generation`, when
// `record` is set.
void push_app_change_events(telemetry::analytics::AnalyticsBuffer& buffer, bool record,
                            std::optional<std::uint64_t> generation);
// One app put back: its name.
struct UntickedApp {
  std::string tool;
};
// Runs within the deadline (the connect lock gives up when its clock passes it).
Result<std::vector<UntickedApp>, std::string> untick_connected_apps(const std::filesystem::path& connect_dir,
                                                                   Deadline deadline);
// The apps' waiting changes applied, and apps ticked or unticked as serving comes and goes:
// the updated seen-map and whether app configuration changed. `offered` is the agent's list of
// connected tools and `up_to_date` whether the apps were last brought in line with it; `stop`
// is set when the agent shuts down.
ConnectedAppsCheck check_connected_apps(const std::filesystem::path& root,
                                        std::map<std::string, runtime::Instant> seen,
                                        std::vector<json::Value> offered, bool up_to_date,
                                        std::shared_ptr<std::atomic<bool>> stop);
// Disconnects apps whose session ended; whether app configuration changed.
bool disconnect_apps_of_ended_sessions(const std::filesystem::path& root);

}  // namespace vurn_core::connect
