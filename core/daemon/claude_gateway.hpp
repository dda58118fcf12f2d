#pragma once

// The Claude gateway switch: the Anthropic-compatible gateway on 127.0.0.1 listens only while a
// Claude app on this computer is connected to the agent. A gateway that cannot start (its port
// is taken) is tried again no sooner than 60 s later.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/connect/offered.hpp"
#include "core/connect/used.hpp"
#include "core/facts/settings.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/watch.hpp"
#include "core/serve/gateway.hpp"

namespace vurn_core::daemon {

namespace claude_gateway {

inline constexpr std::chrono::seconds kRestartHoldOff{60};
// How long a connect's hold keeps the gateway listening at most: a connect ends its hold once its
// change is made or refused, and one that never says so (a connect killed) lets it lapse then.
inline constexpr std::chrono::seconds kConnectHold{120};

using GatewayPtr = std::shared_ptr<serve::anthropic::gateway::ClaudeGateway>;
// The coding-app records the gateway lists, replaced whole on their watch.
using AppRecords = std::vector<connect::OfferedModel>;
using AppRecordsPtr = std::shared_ptr<const AppRecords>;
// Starts a gateway, or says why it could not.
using StartGateway = std::function<Result<GatewayPtr, CoreError>()>;

// Why the gateway is to listen, as the log says it.
inline constexpr std::string_view kClaudeAppConnected = "a Claude app is connected";
inline constexpr std::string_view kClaudeAppToConnect = "a Claude app is to be connected";
inline constexpr std::string_view kConnectHolds = "a connect is pointing a Claude app at it";

// Brings the gateway in line with why it is to listen (`why`, empty: nothing wants it), at `now`:
// `running` is the gateway while it runs; after a failed start `not_before` holds the next one off
// for 60 s. Its start is logged with the reason.
void switch_claude_gateway(GatewayPtr& running, std::optional<runtime::Instant>& not_before, std::string_view why,
                           runtime::Instant now, const StartGateway& start);
// The same for a Claude app connected or not.
void switch_claude_gateway(GatewayPtr& running, std::optional<runtime::Instant>& not_before, bool claude_connected,
                           runtime::Instant now, const StartGateway& start);

// The production gateway: on the settings' Claude gateway port, forwarding to the serving proxy on
// the port `proxy_port` gives for each request (the proxy's own listener; unset: the settings'
// serve port), listing the coding-app records newest on `apps`, its bodies held in the serving
// proxy's `body_budget`, noting Claude's requests with `uses` when given, its listeners adopted
// from and handed over through `hand_over` when given.
StartGateway gateway_starter(boost::asio::any_io_executor executor, runtime::WatchReceiver<AppRecordsPtr> apps,
                             runtime::Clock& clock, const facts::Settings& settings,
                             std::shared_ptr<runtime::Semaphore> body_budget,
                             std::shared_ptr<connect::AppUseNotes> uses = nullptr,
                             std::function<std::uint16_t()> proxy_port = {},
                             std::shared_ptr<http::ListenerHandOver> hand_over = nullptr);

}  // namespace claude_gateway


}  // namespace vurn_core::daemon
