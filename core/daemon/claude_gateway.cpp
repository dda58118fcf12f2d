#include "core/daemon/claude_gateway.hpp"

#include "core/connect/mod.hpp"
#include "core/daemon/agent.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/gateway.hpp"

namespace vurn_core::daemon {

namespace claude_gateway {

namespace {
constexpr const char* kTarget = "vurn_core::daemon";
namespace gw = serve::anthropic::gateway;
}  // namespace

void switch_claude_gateway(GatewayPtr& running, std::optional<runtime::Instant>& not_before, bool claude_connected,
                           runtime::Instant now, const StartGateway& start) {
  if (!claude_connected) {
    if (running) {
      running.reset();
      LOG_INFO(kTarget, "Claude gateway stopped: no Claude app is connected");
    }
    return;
  }
  if (running) return;
  if (not_before && now < *not_before) return;
  auto started = start();
  if (!started) {
    LOG_WARN(kTarget, "Claude gateway not started", {"error", started.error()});
    not_before = now + kRestartHoldOff;
    return;
  }
  running = std::move(*started);
  not_before.reset();
  LOG_INFO(kTarget, "Claude gateway started: a Claude app is connected");
}

StartGateway gateway_starter(boost::asio::any_io_executor executor, runtime::WatchReceiver<AppRecordsPtr> apps,
                             runtime::Clock& clock, std::shared_ptr<runtime::Semaphore> body_budget,
                             std::shared_ptr<connect::AppUseNotes> uses) {
  return [executor, apps, &clock, body_budget, uses]() -> Result<GatewayPtr, std::string> {
    auto options = gw::gateway_options_from_env();
    options.clock = &clock;
    options.body_budget = body_budget;
    if (uses) options.note_used_app = [uses](std::string_view app) { uses->note_app_use(app); };
    options.served_models = [apps] {
      auto records = apps.borrow();
      return records ? *records : AppRecords{};
    };
    auto started = gw::ClaudeGateway::start(executor, std::move(options));
    if (!started) return fail(std::move(started).error());
    return GatewayPtr(std::move(*started));
  };
}

}  // namespace claude_gateway

boost::asio::awaitable<void> update_claude_gateway(Agent& a) {
  bool connected = false;
  try {
    auto ask = [asked = a.deps.app_upkeep.claude_app_connected, dir = connect::connect_state_dir(a.ctx.root)] {
      return asked ? asked(dir) : connect::claude_app_connected(dir);
    };
    connected = co_await runtime::spawn_blocking(std::move(ask));
  } catch (...) {
    connected = false;
  }
  auto& s = a.st();
  if (!s.claude_gateway_start) {
    s.claude_gateway_start =
        claude_gateway::gateway_starter(a.ex, s.apps_tx.subscribe(), a.clock, s.serve->request_body_budget, s.app_uses);
  }
  claude_gateway::switch_claude_gateway(s.claude_gateway, s.claude_gateway_not_before, connected, a.clock.now(),
                                        s.claude_gateway_start);
}

}  // namespace vurn_core::daemon
