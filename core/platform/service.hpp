#pragma once

// The user service unit, the app-menu entry and the autostart entry (not installed by this build
// yet: refreshing them does nothing), and hidden commands started as transient user units.

#include <filesystem>
#include <string>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::platform::service {

void install_service_files(const std::filesystem::path& root, bool headless);

// Starts this executable with `args` as a transient user unit (`systemd-run --user --collect
// --quiet`, TESSARYN_ROOT set to `root`), so that it outlives this process. Blocks until
// systemd-run answers (at most 10 s); its failure text, or its exit code, is the error.
Result<void, CoreError> relaunch_with_systemd_run(const std::filesystem::path& root,
                                                  const std::vector<std::string>& args);

}  // namespace vurn_core::platform::service
