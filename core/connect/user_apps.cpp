/*
 * Builds the registry by asking each entry of the app list for its integration, in list order,
 * over one shared environment.
 */
#include "core/connect/user_apps.hpp"

#include <vector>

namespace vurn_core::connect {

Registry apps_registry(const AppsSetup& setup, ProcessInspector& inspector, runtime::Clock& clock,
                       EngineState& state, std::span<const AppEntry> entries) {
  const AppEnv env{setup, inspector, clock, state};
  std::vector<std::shared_ptr<const Integration>> made;
  made.reserve(entries.size());
  for (const AppEntry& app : entries) made.push_back(app.integration(env));
  return Registry(std::move(made));
}

// `inspector` is declared before `registry`, so it already exists when the registry's initialiser
// dereferences it.
UserApps::UserApps(const AppsSetup& setup, runtime::Clock& clock, EngineState& state,
                   std::span<const AppEntry> entries)
    : inspector(std::make_unique<ProcessInspector>(setup.dirs.host_root, clock)),
      registry(apps_registry(setup, *inspector, clock, state, entries)) {}

}  // namespace vurn_core::connect
