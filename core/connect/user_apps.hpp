#pragma once

// The registry of integrations over this user's folders, made from the list of apps (apps.hpp):
// each over one process inspector, the agent's clock and the connection engine's state.

#include <memory>
#include <span>

#include "core/connect/apps.hpp"
#include "core/connect/engine_state.hpp"
#include "core/connect/integration.hpp"
#include "core/connect/procs.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::connect {

// The integrations keep references to `inspector`, `clock` and the engine's `state`: all three must
// outlive the registry. `entries` is the list of apps, a test's own where it adds one.
Registry apps_registry(const AppsSetup& setup, ProcessInspector& inspector, runtime::Clock& clock,
                       EngineState& state, std::span<const AppEntry> entries = known_apps());

// The registry together with the process inspector (over the setup's host root) that its
// integrations keep a reference to; `clock` and `state` must outlive it.
struct UserApps {
  std::unique_ptr<ProcessInspector> inspector;
  Registry registry;

  UserApps(const AppsSetup& setup, runtime::Clock& clock, EngineState& state,
           std::span<const AppEntry> entries = known_apps());
};

}  // namespace vurn_core::connect
