#pragma once

// The end of the OS session as the agent sees it. The agent's main loop subscribes once: the
// first subscription's sender stays in a process-wide cell, a later one's is dropped at once (its
// receiver ends). The only sender is stop_agent_on_exit, which the desktop shell calls when its
// event loop ends; it then waits a short while for the agent to finish its shutdown
// (mark_agent_stopped). Under the user service the end of the graphical session stops the unit
// instead, which the agent hears as SIGTERM.

#include <chrono>

#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::platform::session_end {

struct SessionEnding {};

runtime::Receiver<SessionEnding> subscribe_session_end();

// Tells the subscribed agent that the session ends and waits until it has stopped or `timeout`
// has passed on `clock`. Returns at once when no agent subscribed in this process or its loop has
// already ended.
void stop_agent_on_exit(runtime::Duration timeout, runtime::Clock& clock);

// Raises the process-wide agent-stopped flag and wakes every thread that waits for it.
void mark_agent_stopped();
bool agent_stopped();

}  // namespace vurn_core::platform::session_end
