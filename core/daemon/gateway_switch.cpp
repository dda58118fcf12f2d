// The Claude gateway follows whether a Claude app is connected.

#include <fmt/format.h>

#include "core/connect/connect_folder.hpp"
#include "core/connect/paused.hpp"
#include "core/daemon/agent.hpp"
#include "core/daemon/claude_gateway.hpp"
#include "core/daemon/run_daemon.hpp"
#include "core/daemon/upkeep.hpp"
#include "core/facts/port_holder.hpp"
#include "core/foundation/log.hpp"
#include "core/http/hand_over.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/context.hpp"
#include "core/status/app_serving.hpp"

namespace vurn_core::daemon {

namespace {

constexpr const char* kTarget = "vurn_core::daemon";

// The gateway's port while another program holds it: looked at only while the gateway is wanted
// and the agent's own doesn't run (then the port is the gateway's); with no Claude app to serve
// the port is nobody's business, and a connect looks at it itself. Judged by who listens there:
// the socket of a gateway just stopped, which closes a moment later, is the agent's own and holds
// nothing.
std::optional<std::uint16_t> gateway_port_taken(const Agent& a, bool wanted) {
  if (a.apps.claude_gateway || !wanted) return std::nullopt;
  const std::uint16_t port = a.ctx.settings.claude_gateway_port;
  if (!facts::loopback_port_holders(port).by_another_program()) return std::nullopt;
  return port;
}

// Holds the apps to the ports that are the agent's: while the serving proxy holds no listener of
// its own no model is offered to them (they are put back and wait), and the apps through the
// Claude gateway also need the gateway's port. While the proxy is still at its first bind no
// update of the apps starts.
void hold_apps_to_agent_ports(Agent& a, bool gateway_wanted) {
  std::optional<std::string> problem;
  bool cut_off = false;
  if (a.serving.serve) {
    problem = *a.serving.serve->listener.problem.load();
    cut_off = a.serving.serve->listener.own_missing.load();
  }
  const vurn_core::status::AppPorts ports{a.ctx.settings.serve_port, problem, a.apps.claude_gateway_taken,
                                          cut_off};
  a.apps.ports_settling = vurn_core::status::serving_port_settling(problem);
  a.apps.held_ports.serve = !vurn_core::status::why_apps_miss_the_agent(ports, false);
  // A Claude app is pointed at the gateway's port only while the agent's own gateway listens there
  // (with no Claude app connected, put back or waiting, there is none to point).
  const bool listening = a.apps.claude_gateway || !gateway_wanted;
  a.apps.held_ports.claude = listening && !vurn_core::status::why_apps_miss_the_agent(ports, true);
  if (!a.apps.held_ports.serve) a.apps.connected_tools.clear();
}

// Whether a Claude app is put back or waits to be connected: read again only after the connect
// folder changed.
boost::asio::awaitable<bool> claude_app_waiting(Agent& a) {
  if (a.apps.claude_waiting_changes_seen == a.apps.connect_folder_changes) co_return a.apps.claude_app_waiting;
  a.apps.claude_waiting_changes_seen = a.apps.connect_folder_changes;
  try {
    a.apps.claude_app_waiting = co_await runtime::spawn_blocking(
        [dir = connect::connect_state_dir(a.ctx.root)] { return connect::claude_app_waiting(dir); });
  } catch (...) {
    a.apps.claude_app_waiting = false;
  }
  co_return a.apps.claude_app_waiting;
}

// Why the gateway is to listen (empty: it isn't): a Claude app is connected, is to be connected
// again or waits to be, or a connect holds the gateway. The port is bound before any of them names
// it in a file. A connect's hold keeps the gateway whatever else changes meanwhile (a disconnect
// that ends at the same moment) until the connect ends it or it lapses; with no hold left a
// disconnect stops the gateway at once.
boost::asio::awaitable<std::string_view> claude_gateway_wanted(Agent& a, bool connected) {
  auto& holds = a.apps.claude_gateway_holds;
  auto& until = a.apps.claude_gateway_hold_until;
  if (holds > 0 && (!until || a.clock.now() >= *until)) {
    holds = 0;
    until.reset();
  }
  if (connected) co_return claude_gateway::kClaudeAppConnected;
  if (co_await claude_app_waiting(a)) co_return claude_gateway::kClaudeAppToConnect;
  if (holds > 0) co_return claude_gateway::kConnectHolds;
  co_return std::string_view();
}

// The log says why the gateway listens whenever that changes while it runs.
void say_why_the_gateway_listens(Agent& a, std::string_view why) {
  if (!a.apps.claude_gateway) {
    a.apps.claude_gateway_reason = {};
    return;
  }
  if (a.apps.claude_gateway_reason == why) return;
  if (!a.apps.claude_gateway_reason.empty()) LOG_INFO(kTarget, "Claude gateway listens on: " + std::string(why));
  a.apps.claude_gateway_reason = why;
}

}  // namespace

GatewayHold claude_gateway_hold(const Agent& a) {
  if (a.apps.claude_gateway) return {};
  const std::uint16_t port = a.ctx.settings.claude_gateway_port;
  if (facts::loopback_port_holders(port).by_another_program()) {
    vurn_core::status::AppPorts taken;
    taken.gateway_taken = port;
    return fail(CoreError::other(*vurn_core::status::why_apps_miss_the_agent(taken, true)));
  }
  return fail(CoreError::other(fmt::format(
      "Tessaryn Vurn couldn't listen on the Claude gateway's port {}; its log (agent.log) says why, or "
      "set TESSARYN_CLAUDE_GATEWAY_PORT to a free port and restart Tessaryn Vurn",
      port)));
}

boost::asio::awaitable<void> update_claude_gateway(Agent& a) {
  bool connected = false;
  // No app record in the connect folder: no Claude app can be connected, and nothing is read.
  bool records = true;
  if (!a.deps.app_upkeep.claude_app_connected)
    records = (co_await look_at_connect_folder(a.ctx.root, a.apps)).records;
  // The records and the apps' files are read again only after the folder or one of the files changed.
  const bool folder_changed = a.apps.connect_folder_changes != a.apps.claude_check_changes_seen;
  a.apps.claude_check_changes_seen = a.apps.connect_folder_changes;
  if (records) {
    try {
      auto ask = [asked = a.deps.app_upkeep.claude_app_connected, dir = connect::connect_state_dir(a.ctx.root),
                  check = a.apps.claude_check,
                  folder_changed] { return asked ? asked(dir) : check->ask(dir, folder_changed); };
      connected = co_await runtime::spawn_blocking(std::move(ask));
    } catch (...) {
      connected = false;
    }
  }
  if (!a.apps.claude_gateway_start) {
    a.apps.claude_gateway_start = claude_gateway::gateway_starter(
        a.ex, a.apps.apps_tx.subscribe(), a.clock, a.ctx.settings, a.serving.serve->admission.request_body_budget,
        a.apps.app_uses, [serve = a.serving.serve] { return serve->listener.own_port.load(); },
        a.serving.serve->listener.hand_over);
  }
  const std::string_view why = co_await claude_gateway_wanted(a, connected);
  const bool wanted = !why.empty();
  // The hold-off after a failed start is for a port that stays taken: once nobody listens there,
  // the gateway binds it at once, before an app put back while it was taken is pointed there again.
  auto& not_before = a.apps.claude_gateway_not_before;
  if (wanted && !a.apps.claude_gateway && not_before && a.clock.now() < *not_before &&
      facts::loopback_port_holders(a.ctx.settings.claude_gateway_port).free()) {
    not_before.reset();
  }
  const claude_gateway::GatewayPtr was_running = a.apps.claude_gateway;
  claude_gateway::switch_claude_gateway(a.apps.claude_gateway, not_before, why, a.clock.now(),
                                        a.apps.claude_gateway_start);
  // A gateway stopped closes its listening sockets a moment later: the port is free again before
  // the next step here, so that a connect right after the disconnect binds it.
  if (was_running && !a.apps.claude_gateway) co_await was_running->closed();
  say_why_the_gateway_listens(a, why);
  // The gateway adopted what the last copy handed over at its port when it started; what is left
  // there has no listener to come (no Claude app is connected any more) and goes.
  if (const auto& hand_over = a.serving.serve->listener.hand_over)
    hand_over->drop_unadopted(a.ctx.settings.claude_gateway_port);
  const auto taken = gateway_port_taken(a, wanted);
  if (taken != a.apps.claude_gateway_taken) {
    a.apps.claude_gateway_taken = taken;
    a.publish_status();
  }
  hold_apps_to_agent_ports(a, wanted);
}

}  // namespace vurn_core::daemon
