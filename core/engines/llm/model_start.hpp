#pragma once

// A model server's start as the agent asks the model-swapping proxy for it. The proxy starts a
// model's server on the request that names it and hands that request on to whatever listens on
// the model's port, which after the server's exec and before its bind may be another account's
// program that learnt the port while an earlier server listened there. So no request with a body
// or the engine key ever starts a server: a start is GET /upstream/<alias>/health carrying the
// proxy's start key alone, which is replaced as soon as the start is answered; the port is then
// looked at, and a request goes on only once the look finds the agent's own server there (the
// proxy's child, whose end is watched).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/engines/context.hpp"
#include "core/foundation/error.hpp"
#include "core/http/client.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::engines::llm {

// How long a start may take (a large model's load included).
inline constexpr auto kModelStartLimit = std::chrono::seconds(150);
// How long the server the proxy said it started may take to be seen on its port.
inline constexpr auto kOwnServerWait = std::chrono::seconds(10);
// How long the proxy may take to give up a spent start key.
inline constexpr auto kStartKeyReplaceWait = std::chrono::seconds(5);

struct ModelStart {
  // Whether a start was sent (none is while the model's own server is seen on its port).
  bool sent = false;
  // The proxy's answer's status, when it answered.
  std::optional<int> status;
  // The start's failure (no connection, time limit, transport error).
  std::optional<CoreError> error;
  // Why no request for the model may go to the engine now; none once its own server is seen on
  // its port (or while the ends of model servers aren't watched, when no look can tell).
  std::optional<std::string> refusal;
  // The look found another account's program on the model's port.
  bool another_account = false;
};

// One path segment: unreserved characters kept, every other byte as %XX ("." and ".." with their
// dots encoded, so that no client resolves them).
std::string encode_path_segment(std::string_view text);

// Whether a request for `alias` waits for a start first: the model has a port, the ends of model
// servers are watched, and no look has found its own server there.
bool model_start_needed(const EngineContext& engines, std::string_view alias);

// Starts `alias`'s server unless the model has no port or its own server was seen there (one start
// at a time; a start that finds the server seen after waiting for another sends nothing),
// replaces the start key it carried, and looks at the model's port. `client` reaches the proxy at
// the backend port.
boost::asio::awaitable<ModelStart> start_model_server(std::shared_ptr<EngineContext> engines, http::Client& client,
                                                      runtime::Clock& clock, std::string alias);

}  // namespace vurn_core::engines::llm
