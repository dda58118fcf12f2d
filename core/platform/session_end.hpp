#pragma once

// The end of the OS session as the agent sees it: a channel on which the end-of-session handler
// sends one notice, and the agent-stopped flag that the handler waits for before it lets the
// session end.

#include <chrono>

#include "core/runtime/channel.hpp"

namespace vurn_core::platform::session_end {

struct SessionEnding {};

// A receiver of the end-of-session notices; its sender stays in the process-wide slot (only the
// first call fills it). No handler is installed here yet, so no notice is sent.
runtime::Receiver<SessionEnding> subscribe_session_end();

// Raises the process-wide agent-stopped flag and wakes every thread that waits for it.
void mark_agent_stopped();
// Waits on the calling thread until the flag is raised or `limit` has passed; true when raised.
bool wait_agent_stopped(std::chrono::milliseconds limit);
bool agent_stopped();

}  // namespace vurn_core::platform::session_end
