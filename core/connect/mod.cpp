/*
 * Places the connect folder under the state folder, and recognises a taken port from an error's
 * wording alone.
 */
#include "core/connect/mod.hpp"

#include <algorithm>
#include <cctype>

#include "core/foundation/root.hpp"

namespace vurn_core::connect {

std::filesystem::path connect_state_dir(const std::filesystem::path& root) { return state_dir(root) / "connect"; }

bool port_in_use_text(std::string_view error) {
  std::string lower(error);
  // Taken as unsigned char because std::tolower is undefined for negative values, which non-ASCII
  // bytes can be.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Needles must stay lower case, since they are sought in the lowered copy: "Address already in
  // use" matches the third.
  for (std::string_view needle : {"another program was using port", "couldn't bind http server socket",
                                  "address already in use"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vurn_core::connect
