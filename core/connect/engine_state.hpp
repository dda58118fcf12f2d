#pragma once

// What one run of the connection engine keeps in memory between its calls: the change records the
// analytics have not taken yet, the folders whose apps it put back for shutdown, what the Claude
// Code session listings came to and its memo of the apps' first uses. The agent, the
// command line and the desktop shell each make one at start-up, on their clock, and hand it to
// what changes apps; it must outlive every call it is handed to.

#include "core/connect/change_log.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/session_memo.hpp"
#include "core/connect/used.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::connect {

struct EngineState {
  explicit EngineState(runtime::Clock& clock) noexcept : changes(clock) {}
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  ChangeLog changes;
  UntickedFolders unticked;
  SessionProbe claude_sessions;
  UsedAppsMemo used;
};

}  // namespace vurn_core::connect
