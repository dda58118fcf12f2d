#pragma once

// Models whose serving port another program holds: the upkeep asks about the models that are not
// starting, loading or loaded, and restarts the model engine on free ports when one is named on
// two rounds in a row.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vurn_core::connect {

// The names among `names` whose local port in the engine's swap configuration (under the data
// root) cannot be bound on 127.0.0.1 now. An empty list reads nothing; names the configuration
// does not list are never named.
std::set<std::string> models_with_bound_ports(const std::filesystem::path& root, const std::vector<std::string>& names);

// Whether an error text says that another program holds a port.
bool port_in_use_text(std::string_view error);

}  // namespace vurn_core::connect
