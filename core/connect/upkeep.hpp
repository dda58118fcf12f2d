#pragma once

// The agent's passes over connected apps, run on blocking threads beside its main loop: the
// waiting-changes pass of the 5 s tick, the check for apps connected for a session that ended,
// and the pass that keeps the apps on what is served (ticked, unticked, model lists rewritten).
// Every pass stops early once the agent's stop flag is set, and never fails: failures are logged.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/connect/integration.hpp"
#include "core/connect/job.hpp"
#include "core/connect/offered.hpp"
#include "core/connect/procs.hpp"
#include "core/connect/used.hpp"
#include "core/connect/waiting.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::connect {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct ConnectedAppsCheck {
  NextChecks seen;
  bool changed = false;
};

// Ages the waiting changes, applies those whose app has closed, writes the model lists that waiting
// updates asked for and removes the updates that are done. `offered` is the latest round's list and
// `up_to_date` whether the apps were last brought in line with it (else the pass works with no
// models: only disconnects are applied). Returns the next check times and whether app
// configuration (or what is known about Claude Code's sessions) changed.
ConnectedAppsCheck check_connected_apps(const JobContext& job, const Registry& apps,
                                        const std::filesystem::path& connect_dir, EngineState& state,
                                        const std::vector<OfferedModel>& offered, bool up_to_date, NextChecks seen,
                                        const StopFlag& stop, runtime::Clock& clock);

// Puts back every app connected for a session none of whose processes still runs (a zombie has
// ended; a reused pid with another start time has too); records of unknown apps are forgotten.
// Whether an app was disconnected.
bool disconnect_ended_sessions(const JobContext& job, const Registry& apps,
                               const std::filesystem::path& connect_dir, UsedAppsMemo& used,
                               const ProcessInspector& procs);

struct ServingUpdate {
  bool changed = false;
  bool failed = false;
  bool paused = false;  // models are offered, but apps are still paused
};
// Ticks and unticks the apps for what is served and rewrites their model lists; without
// `claude_served` the apps through the Claude gateway are put back and stay so.
ServingUpdate update_connected_apps_to_serving(const JobContext& job, const Registry& apps,
                                               const std::filesystem::path& connect_dir, EngineState& state,
                                               const std::vector<OfferedModel>& offered, const StopFlag& stop,
                                               runtime::Clock& clock, bool claude_served = true);

}  // namespace vurn_core::connect
