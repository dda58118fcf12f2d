#pragma once

#include <string_view>

namespace vurn_core {

// The running agent's version, "major.minor.patch".
std::string_view agent_version() noexcept;

}  // namespace vurn_core
