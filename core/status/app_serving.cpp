#include "core/status/app_serving.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vurn_core::status {

AppPorts app_ports(const StatusSnapshot& snapshot) {
  return AppPorts{snapshot.serve_port, snapshot.serve_problem, snapshot.claude_gateway_taken,
                  snapshot.claude_gateway_cut_off};
}

bool serving_port_settling(const std::optional<std::string>& serve_problem) {
  return serve_problem && (*serve_problem == "starting" || serve_problem->ends_with("; trying again"));
}

std::optional<std::string> why_apps_miss_the_agent(const AppPorts& ports, bool claude) {
  if (ports.serve_problem) {
    // The listener's own words: "starting", "port 8100 is in use; trying again", "port 8100 was
    // held by another program when Tessaryn Vurn started; …" (the listener isn't tried again),
    // "port 8100 can't be used: …".
    if (*ports.serve_problem == "starting") return "Tessaryn Vurn's local API is starting; try again in a moment";
    if (ports.serve_problem->find(" was held by another program when") != std::string::npos) {
      return fmt::format(
          "port {} was held by another program when Tessaryn Vurn started; stop that program if it still "
          "holds the port and restart Tessaryn Vurn so that it serves there, or set TESSARYN_SERVE_PORT to a "
          "free port",
          ports.serve_port);
    }
    if (ports.serve_problem->find(" is in use") != std::string::npos) {
      return fmt::format(
          "port {} is held by another program; stop that program and restart Tessaryn Vurn so that it serves "
          "there, "
          "or set TESSARYN_SERVE_PORT to a free port",
          ports.serve_port);
    }
    return fmt::format("Tessaryn Vurn's local API isn't serving ({}); restart Tessaryn Vurn",
                       *ports.serve_problem);
  }
  if (claude && ports.gateway_taken) {
    return fmt::format(
        "port {} is held by another program; stop that program and connect again, or set "
        "TESSARYN_CLAUDE_GATEWAY_PORT to a free port and restart Tessaryn Vurn",
        *ports.gateway_taken);
  }
  if (claude && ports.gateway_cut_off) {
    return std::string("the Claude gateway can't reach Tessaryn Vurn's local API; restart Tessaryn Vurn");
  }
  return std::nullopt;
}

bool model_serves_apps(const ModelView& model) {
  // Only language models carry settings: no other kind is a model an app could talk to.
  if (!model.installed || !model.serving || !model.settings || !model.alias) return false;
  if (model.state == ModelState::Failed) return false;
  // The engine says the context of a model it runs, unless the model's file doesn't tell it.
  const bool listed =
      model.state == ModelState::Idle || model.state == ModelState::Loading || model.state == ModelState::Loaded;
  return listed || model.context.has_value();
}

bool model_serves_any_app(const StatusSnapshot& snapshot) {
  if (snapshot.serving_via) return true;
  return std::any_of(snapshot.models.begin(), snapshot.models.end(), model_serves_apps);
}

bool apps_can_be_served(const StatusSnapshot& snapshot, bool claude) {
  return !why_apps_miss_the_agent(app_ports(snapshot), claude) && model_serves_any_app(snapshot);
}

void set_apps_serving(StatusSnapshot& snapshot) {
  snapshot.serves_apps = apps_can_be_served(snapshot);
  snapshot.apps_port_problem.reset();
  snapshot.claude_port_problem.reset();
  const AppPorts ports = app_ports(snapshot);
  snapshot.local_api_problem = why_apps_miss_the_agent(ports, false);
  if (!model_serves_any_app(snapshot)) return;
  snapshot.apps_port_problem = why_apps_miss_the_agent(ports, false);
  snapshot.claude_port_problem = why_apps_miss_the_agent(ports, true);
}

}  // namespace vurn_core::status
