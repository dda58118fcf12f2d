#include "core/connect/connect_folder.hpp"

#include "core/foundation/root.hpp"

namespace vurn_core::connect {

std::filesystem::path connect_state_dir(const std::filesystem::path& root) { return state_dir(root) / "connect"; }

}  // namespace vurn_core::connect
