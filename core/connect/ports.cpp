#include "core/connect/ports.hpp"

#include <algorithm>
#include <cctype>

#include "core/engines/llm/backend.hpp"
#include "core/engines/llm/config.hpp"

namespace vurn_core::connect {

std::set<std::string> models_with_bound_ports(const std::filesystem::path& root, const std::vector<std::string>& names) {
  std::set<std::string> held;
  if (names.empty()) return held;
  const auto models = engines::llm::config::read_swap_config_models(root);
  if (!models) return held;
  for (const auto& name : names) {
    const json::Value* member = models->find(name);
    if (member == nullptr) continue;
    const auto port = engines::llm::config::proxy_port(*member);
    if (port && !engines::llm::backend::port_free(*port)) held.insert(name);
  }
  return held;
}

bool port_in_use_text(std::string_view error) {
  std::string lower(error);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view needle :
       {"another program was using port", "couldn't bind http server socket", "address already in use"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vurn_core::connect
