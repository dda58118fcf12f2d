#pragma once

// The coding apps the agent connects, as one registry: OpenCode, Claude (Claude Code with Claude
// Desktop) and Codex, each over this user's folders, one process inspector, the agent's clock and
// the connection engine's state.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/connect/engine_state.hpp"
#include "core/connect/integration.hpp"
#include "core/connect/procs.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::connect {

struct AppsSetup {
  UserDirs dirs;
  // The local API the apps are pointed at ("http://127.0.0.1:8100").
  std::string api_base;
  // The Claude gateway's port on 127.0.0.1.
  std::uint16_t gateway_port = 0;
  std::filesystem::path connect_dir;
};

// The integrations keep references to `inspector`, `clock` and the engine's `state`: all three must
// outlive the registry.
Registry apps_registry(const AppsSetup& setup, ProcessInspector& inspector, runtime::Clock& clock,
                       EngineState& state);

// The registry together with the process inspector (over the setup's host root) that its
// integrations keep a reference to; `clock` and `state` must outlive it.
struct UserApps {
  std::unique_ptr<ProcessInspector> inspector;
  Registry registry;

  UserApps(const AppsSetup& setup, runtime::Clock& clock, EngineState& state);
};

}  // namespace vurn_core::connect
