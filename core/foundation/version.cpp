/*
 * Gives the version text fixed when the program is built.
 */
#include "core/foundation/version.hpp"

namespace vurn_core {

std::string_view agent_version() noexcept { return VURN_VERSION; }

}  // namespace vurn_core
