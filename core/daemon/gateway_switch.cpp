// The Claude gateway follows whether a Claude app is connected.

#include "core/connect/connect_folder.hpp"
#include "core/daemon/agent.hpp"
#include "core/daemon/claude_gateway.hpp"
#include "core/daemon/run_daemon.hpp"
#include "core/daemon/upkeep.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/context.hpp"

namespace vurn_core::daemon {

boost::asio::awaitable<void> update_claude_gateway(Agent& a) {
  bool connected = false;
  // No app record in the connect folder: no Claude app can be connected, and nothing is read.
  bool records = true;
  if (!a.deps.app_upkeep.claude_app_connected)
    records = (co_await look_at_connect_folder(a.ctx.root, a.apps)).records;
  if (records) {
    try {
      auto ask = [asked = a.deps.app_upkeep.claude_app_connected, dir = connect::connect_state_dir(a.ctx.root)] {
        return asked ? asked(dir) : connect::claude_app_connected(dir);
      };
      connected = co_await runtime::spawn_blocking(std::move(ask));
    } catch (...) {
      connected = false;
    }
  }
  if (!a.apps.claude_gateway_start) {
    a.apps.claude_gateway_start =
        claude_gateway::gateway_starter(a.ex, a.apps.apps_tx.subscribe(), a.clock, a.ctx.settings,
                                        a.serving.serve->admission.request_body_budget, a.apps.app_uses);
  }
  claude_gateway::switch_claude_gateway(a.apps.claude_gateway, a.apps.claude_gateway_not_before, connected, a.clock.now(),
                                        a.apps.claude_gateway_start);
}

}  // namespace vurn_core::daemon
