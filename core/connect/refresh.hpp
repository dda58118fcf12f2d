#pragma once

// Keeping connected apps on the served models: every connected app whose file still holds what the
// agent wrote and that takes automatic updates (Claude and Codex; a connected OpenCode is never
// rewritten here) gets its model lists brought in line with the models offered now. A model the
// user picked inside the app stays while it is offered. While the app part concerned is open the
// rewrite waits as one `update` entry in `pending.json`.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/connect/engine_state.hpp"
#include "core/connect/integration.hpp"
#include "core/connect/job.hpp"
#include "core/connect/offered.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::connect {

struct RefreshedApp {
  std::string tool;
  std::optional<std::string> part;
  std::filesystem::path path;  // the configuration file, as the listing gives it
};
struct RefreshFailure {
  RefreshedApp app;
  CoreError error;
};
struct RefreshOutcome {
  std::vector<RefreshedApp> updated;
  std::vector<RefreshedApp> waiting;
  std::vector<RefreshFailure> failed;
};

// Each app is looked at and rewritten inside one hold of the connect lock, so that what the app's
// integration reads and what it writes cannot be split by another change. Only a failure to list
// the connected apps ends the run.
Result<RefreshOutcome, CoreError> refresh_connected_apps(const JobContext& job, const Registry& apps,
                                                         const std::filesystem::path& connect_dir,
                                                         EngineState& state,
                                                         const std::vector<OfferedModel>& offered,
                                                         runtime::Clock& clock);

}  // namespace vurn_core::connect
