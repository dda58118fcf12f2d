#pragma once

// The Claude gateway: a small HTTP server on 127.0.0.1 (and [::1]) that Claude apps on this
// computer are pointed at. It refuses browsers and non-local Host names, lists the served models under Claude
// model names, maps the Claude name of each message request onto a served model and forwards the
// request over loopback to the serving proxy, which routes, forwards and translates it like any
// other. Replies stream back unchanged.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/catalog.hpp"
#include "core/connect/offered.hpp"
#include "core/facts/settings.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/http/server.hpp"
#include "core/json/value.hpp"
#include "core/runtime/clock.hpp"
#include "core/serve/admission.hpp"

namespace vurn_core::serve::anthropic::gateway {

// ---- Model names --------------------------------------------------------------------------------

// The models offered to coding apps, and the Claude model names they are listed under, are the
// connect engine's (connect::OfferedModel, connect::claude_model_slots).
using connect::OfferedModel;

// The Anthropic-style model entries of the pairs, with the gateway's own members.
json::Value gateway_model_entries(std::span<const connect::AliasedModel> pairs);

struct JsonReply {
  int status = 200;
  std::string body;
};

// The body of the gateway's model list.
std::string list_gateway_models(std::span<const OfferedModel> entries);
// The reply for a single model: the entry, or 404 "Tessaryn Vurn lists no model named <id>".
JsonReply resolve_gateway_model(std::string_view path, std::span<const OfferedModel> entries);
// The served model a request naming `requested` goes to: a served name as it is, the model paired
// with a Claude name, else the first in preference order; none when nothing is served.
std::optional<std::string> match_claude_model_alias(std::optional<std::string_view> requested,
                                                    std::span<const OfferedModel> entries);

// ---- Listener -----------------------------------------------------------------------------------

struct GatewayOptions {
  // Where the gateway listens, on 127.0.0.1 only.
  std::uint16_t port = facts::kDefaultClaudeGatewayPort;
  // The serving proxy on 127.0.0.1.
  std::uint16_t serve_port = facts::kDefaultServePort;
  // The port of the serving proxy's own listener for the gateway, read for every request (0: the
  // proxy holds none now, and the request gets 502 with nothing sent). The agent always sets it,
  // so that no request goes to whichever program holds `serve_port`; unset, `serve_port` is used.
  std::function<std::uint16_t()> proxy_port;
  // The models served now; read for every mapping and listing.
  std::function<std::vector<OfferedModel>()> served_models;
  // Notes in the background that an app used the agent ("claude"); must return at once.
  std::function<void(std::string_view app)> note_used_app;
  // The clock of the listener's time limits (request heads and bodies) and of its client; the
  // caller's, required.
  runtime::Clock* clock = nullptr;
  // The memory request bodies may hold: the serving proxy's, which the agent hands in.
  std::shared_ptr<runtime::Semaphore> body_budget = new_request_body_budget(facts::kDefaultMaxRequestMib << 20);
  // The largest request body taken.
  std::uint64_t max_request_bytes = facts::kDefaultMaxRequestMib << 20;
  // Where the gateway's listeners come from when the program's last copy handed them over, and
  // where they are listed for the next copy; none: they are bound.
  std::shared_ptr<http::ListenerHandOver> hand_over;
};

// The ports (TESSARYN_CLAUDE_GATEWAY_PORT, TESSARYN_SERVE_PORT) and the request limit
// (TESSARYN_MAX_REQUEST_MIB) as the program's start read them.
GatewayOptions gateway_options(const facts::Settings& settings);

class ClaudeGateway {
 public:
  // Binds 127.0.0.1 and [::1] (where this computer has an IPv6 loopback) at the gateway port, or
  // adopts the sockets there that the program's last copy handed over, and starts accepting;
  // fails with "cannot bind the Claude gateway port <port>: <reason>".
  static Result<std::unique_ptr<ClaudeGateway>, CoreError> start(boost::asio::any_io_executor executor,
                                                                 GatewayOptions options);
  ~ClaudeGateway();
  ClaudeGateway(const ClaudeGateway&) = delete;
  ClaudeGateway& operator=(const ClaudeGateway&) = delete;

  http::PeerAddress local_address() const;
  // Stops listening; the requests begun by then are answered to their end, also once the gateway
  // is dropped, and their connections then close.
  void wind_down();
  // Resumes once the listening sockets of a wind-down are closed, the port free again.
  boost::asio::awaitable<void> closed();

  struct State;

 private:
  ClaudeGateway() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace vurn_core::serve::anthropic::gateway
