/*
 * Provides an installer with an empty body that ignores both arguments.
 */
#include "vurn_core/platform/service.hpp"

namespace vurn_core::platform::service {

void install_service_files(const std::filesystem::path&, bool) {}

}  // namespace vurn_core::platform::service
