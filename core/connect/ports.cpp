#include "core/connect/ports.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/engines/llm/config.hpp"
#include "core/facts/port_holder.hpp"

namespace vurn_core::connect {

std::set<std::string> models_with_bound_ports(const std::filesystem::path& root,
                                              const std::vector<ModelAsked>& models,
                                              const facts::PortHoldersLookup& holders_of) {
  if (models.empty()) return {};
  const auto table = engines::llm::config::read_swap_config_models(root);
  if (!table) return {};
  std::map<std::string, std::uint16_t> ports;
  for (const auto& model : models) {
    const json::Value* member = table->find(model.name);
    if (member == nullptr) continue;
    if (const auto port = engines::llm::config::proxy_port(*member)) ports.emplace(model.name, *port);
  }
  return models_with_bound_ports(ports, models, holders_of);
}

std::set<std::string> models_with_bound_ports(const std::map<std::string, std::uint16_t>& ports,
                                              const std::vector<ModelAsked>& models,
                                              const facts::PortHoldersLookup& holders_of) {
  std::set<std::string> held;
  for (const auto& model : models) {
    const auto port = ports.find(model.name);
    if (port == ports.end()) continue;
    const auto holders = holders_of(port->second);
    if (model.running ? holders.by_another_account() : !holders.free()) held.insert(model.name);
  }
  return held;
}

status::AppPorts app_ports_now(const status::StatusSnapshot& snapshot, std::uint16_t gateway_port) {
  status::AppPorts ports = status::app_ports(snapshot);
  if (!ports.gateway_taken && facts::loopback_port_holders(gateway_port).by_another_account())
    ports.gateway_taken = gateway_port;
  return ports;
}

std::optional<std::string> gateway_port_not_held(std::uint16_t port, const facts::PortHoldersLookup& holders_of) {
  const facts::PortHolders holders = holders_of(port);
  if (holders.by_another_account()) {
    status::AppPorts taken;
    taken.gateway_taken = port;
    return status::why_apps_miss_the_agent(taken, true);
  }
  if (holders.reached_from_ipv4().free()) {
    return fmt::format("Tessaryn Vurn isn't listening on the Claude gateway's port {} yet; try again in a moment",
                       port);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> loopback_url_port(std::string_view url) {
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  if (!url.starts_with(kLoopback)) return std::nullopt;
  std::string_view digits = url.substr(kLoopback.size());
  if (digits.ends_with('/')) digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const unsigned long port = std::stoul(std::string(digits));
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

bool port_in_use_text(std::string_view error) {
  std::string lower(error);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view needle :
       {"program was using port", "couldn't bind http server socket", "address already in use"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vurn_core::connect
