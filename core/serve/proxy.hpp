#pragma once

// The serving proxy's listener: the agent's OpenAI-compatible API on TESSARYN_SERVE_PORT (8100),
// held on 127.0.0.1 and [::1] (where this computer has an IPv6 loopback) for the proxy's whole
// run, and on 0.0.0.0 beside them while peer serving is on. The loopback port is never let go
// while the proxy runs, so no other account can take it: the LAN listener follows the
// peer-serving flag beside it, and a failed LAN bind is retried every 30 s. A second loopback
// listener on a port of the system's choosing is the Claude gateway's way in. Every connection of
// every listener counts in the same caps (512 from loopback, 64 from other hosts) and goes
// through the router.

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
// A port in use at the start is tried this many times more, this far apart: the leftover engines
// of an agent that was killed may hold it until this start has ended them. A port another
// account holds is not tried again.
inline constexpr int kFirstBindRetries = 5;
inline constexpr runtime::Duration kFirstBindRetryWait = std::chrono::seconds(1);

// Runs until the peer-serving flag's sender is gone (then it ends normally) or the loopback port
// can't be held (then it ends with that error; a port in use, at 127.0.0.1 or at [::1], is tried
// again first unless another account holds it, see kFirstBindRetries). The loopback and LAN
// listeners are handed over to the program's next copy and adopted from its last one through the
// context's `listener.hand_over`. The context's listener fields (`problem`, `own_port`,
// `own_missing`, `ipv4_only`) follow what it holds. After every change of its listeners it
// sends on `lan` whether the proxy is reachable from other hosts. `port` 0 takes a port of the
// system's choosing; the context's `listener.port` names the port held.
boost::asio::awaitable<Result<void, CoreError>> run_serving_proxy(std::uint16_t port,
                                                                  runtime::WatchReceiver<bool> peer_serving,
                                                                  runtime::WatchSender<bool> lan,
                                                                  std::shared_ptr<ServeContext> ctx);

}  // namespace vurn_core::serve
