#pragma once

// What the agent asks of the coding-app connection engine: the connect folder's records, the change
// journal with its recovery, the connect lock, waiting and paused changes, the connected apps and
// the models offered to them, used apps, the small stores and the upkeep passes (their own
// headers, included here).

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
#include "core/connect/engine_state.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/ports.hpp"
#include "core/connect/routes.hpp"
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

}  // namespace vurn_core::connect
