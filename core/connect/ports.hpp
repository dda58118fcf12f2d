#pragma once

// Models whose serving port another program holds, for the upkeep, which restarts the model engine
// on free ports when one is named on two rounds in a row; and the ports apps are pointed at, with
// the Claude gateway's looked at now, for the connect prompt and command.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/facts/port_holder.hpp"
#include "core/status/app_serving.hpp"

namespace vurn_core::connect {

// A model of the engine's and whether the engine runs it now (starting, loading or loaded: then
// its own server listens on its port).
struct ModelAsked {
  std::string name;
  bool running = false;
};

// The names among `models` whose local port in the engine's swap configuration (under the data
// root) another program holds now: another account's listener whatever the model's state (it
// would be sent the model's requests and the engine key), and for a model the engine doesn't run,
// any listener. An empty list reads nothing; names the configuration does not list are never
// named. Who listens on a port is asked of `holders_of`.
std::set<std::string> models_with_bound_ports(
    const std::filesystem::path& root, const std::vector<ModelAsked>& models,
    const facts::PortHoldersLookup& holders_of = facts::loopback_port_holders);
// The same with the models' ports given (name -> port), as the engine published them when it wrote
// that configuration: nothing is read from disk.
std::set<std::string> models_with_bound_ports(const std::map<std::string, std::uint16_t>& ports,
                                              const std::vector<ModelAsked>& models,
                                              const facts::PortHoldersLookup& holders_of);

// Whether an error text says that another program holds a port.
// The port of an address "http://127.0.0.1:<port>" (the form the apps are given the agent's ports
// in); none for any other text.
std::optional<std::uint16_t> loopback_url_port(std::string_view url);

bool port_in_use_text(std::string_view error);

// The ports of the snapshot, and the Claude gateway's port (`gateway_port`) as held when another
// account listens there now: the snapshot is the agent's last look, and an app pointed at a port
// taken since would send its requests there until the agent's next round put it back.
status::AppPorts app_ports_now(const status::StatusSnapshot& snapshot, std::uint16_t gateway_port);

// Why an app can't be pointed at the Claude gateway's `port` now: no listener of this account
// that a connection to 127.0.0.1 reaches holds it, or another account listens there too. None
// when the gateway's port is this account's. Who listens is asked of `holders_of`.
std::optional<std::string> gateway_port_not_held(
    std::uint16_t port, const facts::PortHoldersLookup& holders_of = facts::loopback_port_holders);

}  // namespace vurn_core::connect
