#include "core/connect/apps.hpp"

#include <memory>

#include "core/connect/claude_code.hpp"
#include "core/connect/claude_desktop.hpp"
#include "core/connect/codex.hpp"
#include "core/connect/opencode.hpp"

namespace vurn_core::connect {

Registry apps_registry(const AppsSetup& setup, ProcessInspector& inspector, runtime::Clock& clock,
                       EngineState& state) {
  return Registry({std::make_shared<OpenCodeIntegration>(setup.dirs, inspector, clock, setup.api_base),
                   std::make_shared<ClaudeIntegration>(
                       setup.dirs, inspector, clock, state, setup.gateway_port,
                       std::make_shared<const ClaudeDesktopProfileFiles>(setup.dirs, inspector), setup.connect_dir),
                   std::make_shared<CodexIntegration>(setup.dirs, inspector, clock, setup.api_base)});
}

UserApps::UserApps(const AppsSetup& setup, runtime::Clock& clock, EngineState& state)
    : inspector(std::make_unique<ProcessInspector>(setup.dirs.host_root, clock)),
      registry(apps_registry(setup, *inspector, clock, state)) {}

}  // namespace vurn_core::connect
