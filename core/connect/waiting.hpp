#pragma once

// Waiting changes applied once their app has closed, and the small builders of waiting entries.
// The plain form looks at every entry; the interval form (the agent's upkeep) looks at each
// entry's app at most once per the app's check interval, keeping the next check times in a map
// its caller owns.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/engine_state.hpp"
#include "core/connect/integration.hpp"
#include "core/connect/job.hpp"
#include "core/connect/offered.hpp"
#include "core/connect/records.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::connect {

// The key of a waiting entry's next check time: tool, part and folder joined by "/" (an absent
// part or folder is empty): "claude/code/" or "codex//".
std::string pending_change_key(const Pending& entry);

// New waiting entries: id "<ns since the epoch>-<pid>" (never repeating in one process while the
// clock moves forward), `since` in Unix seconds.
Pending new_pending(std::string tool, PendingChange change, runtime::Clock& clock);
Pending new_pending_for_part(std::string tool, std::string part, PendingChange change,
                             runtime::Clock& clock);
Pending pending_with_dir(Pending entry, std::optional<std::string> dir);

using NextChecks = std::map<std::string, runtime::Instant>;

// Applies the waiting connects and disconnects whose app part has closed and returns them with
// the waiting updates that are due (which are not applied here). A connect waits for its model to
// be offered, or for any model when it names none; an update for any model. Entries of unknown
// apps are dropped. Stops at the first lock or write failure (its error), and at the first connect or
// disconnect once the folder's apps were put back for shutdown.
Result<std::vector<Pending>, CoreError> apply_closed_app_changes(const JobContext& job, const Registry& apps,
                                                                 const std::filesystem::path& connect_dir,
                                                                 EngineState& state,
                                                                 const std::vector<OfferedModel>& offered);
// The interval form: an entry is looked at when it has no next check time or that time is at
// most 1 s after `now`, and is then due again its app's check interval later.
Result<std::vector<Pending>, CoreError> apply_closed_app_changes(const JobContext& job, const Registry& apps,
                                                                 const std::filesystem::path& connect_dir,
                                                                 EngineState& state,
                                                                 const std::vector<OfferedModel>& offered,
                                                                 NextChecks& next_checks, runtime::Instant now);

// Carries out the waiting disconnects whose app has closed (the command line's finish after the
// agent quit, and the next run's upkeep): how long to wait before looking again while some still
// wait; none when none is left.
Result<std::optional<std::chrono::seconds>, CoreError> finish_waiting_disconnects(
    const JobContext& job, const Registry& apps, const std::filesystem::path& connect_dir, EngineState& state);

// How long `finish-disconnects` waits before it looks at the waiting disconnects again: the
// shortest recheck interval of the apps whose disconnect waits (Claude Code's is 15 s, the
// others' 5 s); none when no disconnect of an app of the registry waits.
std::optional<std::chrono::seconds> waiting_disconnect_recheck(const Registry& apps,
                                                               const std::filesystem::path& connect_dir);

}  // namespace vurn_core::connect
