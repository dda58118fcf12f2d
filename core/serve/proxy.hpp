#pragma once

// The serving proxy's listener: the agent's OpenAI-compatible API on TESSARYN_SERVE_PORT (8100),
// bound to 0.0.0.0 while peer serving is on and to 127.0.0.1 otherwise. It follows the
// peer-serving flag, retries a failed LAN bind every 30 s, and serves every connection within
// the connection caps (512 from loopback, 64 from other hosts) through the router.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/watch.hpp"
#include "core/serve/context.hpp"

namespace vurn_core::serve {

inline constexpr runtime::Duration kLanRecheck = std::chrono::seconds(30);
inline constexpr runtime::Duration kRebindWait = std::chrono::seconds(5);
// A port in use at the start is tried this many times more, this far apart: the leftover engines
// of an agent that was killed may hold it until this start has ended them.
inline constexpr int kFirstBindRetries = 5;
inline constexpr runtime::Duration kFirstBindRetryWait = std::chrono::seconds(1);

// Runs until the peer-serving flag's sender is gone (then it ends normally) or the first bind
// fails (then it ends with that error; a port in use is tried again first, see
// kFirstBindRetries). The context's `listener_problem` follows what it holds. After every bind
// it sends on `lan` whether the proxy is reachable from other hosts. `port` 0 takes a port of the
// system's choosing; the context's `listener.port` names the port held.
boost::asio::awaitable<Result<void, CoreError>> run_serving_proxy(std::uint16_t port,
                                                                  runtime::WatchReceiver<bool> peer_serving,
                                                                  runtime::WatchSender<bool> lan,
                                                                  std::shared_ptr<ServeContext> ctx);

}  // namespace vurn_core::serve
