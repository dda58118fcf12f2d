#pragma once

// The connect folder under the agent's state, and what the agent keeps in it and asks of it: the
// records of connected apps and the models offered to them, the change journal with its recovery,
// the connect lock, waiting and paused changes, used apps, the small stores and the upkeep passes
// (their own headers, included here).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/connect/connected.hpp"
#include "core/connect/engine_state.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/ports.hpp"
#include "core/connect/routes.hpp"
#include "core/connect/upkeep.hpp"
#include "core/connect/used.hpp"
#include "core/foundation/result.hpp"
#include "core/json/value.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::connect {

// The `connect` folder under `state`.
std::filesystem::path connect_state_dir(const std::filesystem::path& root);

}  // namespace vurn_core::connect
