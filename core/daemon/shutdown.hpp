#pragma once

// The agent's ordered shutdown, run once the main loop has ended.

#include "core/runtime/runtime.hpp"

namespace vurn_core::daemon {

struct Agent;

// The last analytics round, what is still queued for Brennix with the offline message, the last
// status, the connected apps put back (when the loop ended for a reason that asks for it), for an
// update's restart the replies in flight let end (30 s at most) while new connections wait for the
// new copy, the engines stopped (10 s at most), the Brennix session dropped and the running marker
// removed.
runtime::Task<void> run_shutdown(Agent& agent);

}  // namespace vurn_core::daemon
