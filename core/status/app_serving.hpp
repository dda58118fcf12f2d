#pragma once

// Whether a coding app pointed at this device gets answers now, and from this agent. The connect
// prompt asks it before it invites an app, the connect command before it changes an app's files,
// the agent's upkeep of connected apps before it ticks an app again, and the status carries its
// answer for the windows' Apps page, so that all of them say the same: of a model whose load
// failed (it serves no app), and of a port another program holds (no app is pointed at it).

#include <cstdint>
#include <optional>
#include <string>

#include "core/status/records.hpp"

namespace vurn_core::status {

// The ports apps are pointed at, as the agent holds them.
struct AppPorts {
  std::uint16_t serve_port = 8100;
  // Why the serving proxy does not hold its own listener on `serve_port` (the listener's problem
  // as the status carries it); none while it does.
  std::optional<std::string> serve_problem;
  // The Claude gateway's port while another program holds it; none while the gateway holds it or
  // could take it.
  std::optional<std::uint16_t> gateway_taken;
  // The Claude gateway can't reach the serving proxy (the proxy runs without its listener for the
  // gateway): every request through the gateway would fail.
  bool gateway_cut_off = false;
};

// The ports of a snapshot.
AppPorts app_ports(const StatusSnapshot& snapshot);

// Whether the serving proxy is still at its first bind ("starting", or its port in use and tried
// again in a moment): what it will hold is not known yet, so the apps are left as they are.
bool serving_port_settling(const std::optional<std::string>& serve_problem);

// Why an app would not reach this agent on the ports it is given, as a refusal says it ("port 8100
// is held by another program; …"); none while the serving proxy holds its own listener and, for an
// app that goes through the Claude gateway (`claude`), the gateway can hold its own and reach the
// proxy.
std::optional<std::string> why_apps_miss_the_agent(const AppPorts& ports, bool claude);

// A language model of this device that an app's requests reach: installed, serving, run by the
// engine (which lists it, and loads a parked model when a request comes; its context may be
// unknown, then the apps go by their own default) and not failed to load.
bool model_serves_apps(const ModelView& model);

// A model of this device serves apps, or the route in force sends requests to another device or a
// cloud provider: the ports aside.
bool model_serves_any_app(const StatusSnapshot& snapshot);

// Sets the snapshot's serves_apps and its port problems from its models and ports: the one place
// the agent words them for the pages.
void set_apps_serving(StatusSnapshot& snapshot);

// The agent holds the ports the app is given (`claude`: an app through the Claude gateway), and a
// model of this device serves apps or the route in force sends requests to another device or a
// cloud provider.
bool apps_can_be_served(const StatusSnapshot& snapshot, bool claude = false);

}  // namespace vurn_core::status
