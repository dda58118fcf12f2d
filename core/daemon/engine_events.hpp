#pragma once

// The loop's handler of the engines' events, on the models' state and an outbox only: each event
// is folded into the models' records; a load that failed on a port another program holds starts
// the model engine again on free ports (at most once in 30 s); the load states follow.

#include <chrono>

#include "core/engines/engine_event.hpp"
#include "core/lifecycle/deploy.hpp"
#include "core/lifecycle/outbox.hpp"
#include "core/runtime/clock.hpp"
#include "core/state/desired.hpp"

namespace vurn_core::daemon {

inline constexpr std::chrono::seconds kFreePortRestartGap{30};

// `connected`: a Brennix session is held (changed load states then go out as model statuses).
void handle_engine_event(lifecycle::Models& models, const state::desired::DesiredState& desired, bool connected,
                         runtime::Instant now, runtime::WallTime wall_now, lifecycle::Outbox& out, engines::EngineEvent event);

}  // namespace vurn_core::daemon
