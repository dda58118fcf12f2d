#include "core/daemon/claude_gateway.hpp"

#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/gateway.hpp"

namespace vurn_core::daemon {

namespace claude_gateway {

namespace {
constexpr const char* kTarget = "vurn_core::daemon";
namespace gw = serve::anthropic::gateway;
}  // namespace

void switch_claude_gateway(GatewayPtr& running, std::optional<runtime::Instant>& not_before, std::string_view why,
                           runtime::Instant now, const StartGateway& start) {
  if (why.empty()) {
    if (running) {
      // Requests under way (a reply streaming to Claude) run to their end.
      running->wind_down();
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
  LOG_INFO(kTarget, "Claude gateway started: " + std::string(why));
}

void switch_claude_gateway(GatewayPtr& running, std::optional<runtime::Instant>& not_before, bool claude_connected,
                           runtime::Instant now, const StartGateway& start) {
  switch_claude_gateway(running, not_before, claude_connected ? kClaudeAppConnected : std::string_view(), now,
                        start);
}

StartGateway gateway_starter(boost::asio::any_io_executor executor, runtime::WatchReceiver<AppRecordsPtr> apps,
                             runtime::Clock& clock, const facts::Settings& settings,
                             std::shared_ptr<runtime::Semaphore> body_budget,
                             std::shared_ptr<connect::AppUseNotes> uses, std::function<std::uint16_t()> proxy_port,
                             std::shared_ptr<http::ListenerHandOver> hand_over) {
  return [executor, apps, &clock, taken = gw::gateway_options(settings), body_budget, uses, proxy_port,
          hand_over]() -> Result<GatewayPtr, CoreError> {
    auto options = taken;
    options.clock = &clock;
    options.body_budget = body_budget;
    options.proxy_port = proxy_port;
    options.hand_over = hand_over;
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

}  // namespace vurn_core::daemon
