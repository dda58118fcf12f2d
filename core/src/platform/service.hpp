#pragma once

// The user service unit, the app-menu entry and the autostart entry. Not installed by this build
// yet: refreshing them does nothing.

#include <filesystem>

namespace vurn_core::platform::service {

void install_service_files(const std::filesystem::path& root, bool headless);

}  // namespace vurn_core::platform::service
