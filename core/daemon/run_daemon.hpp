#pragma once

// The agent: `run_daemon` starts it in order (`start_daemon`, startup.hpp), runs what comes once
// before the first round, waits on its sources one event at a time (the main loop, loop.hpp) and
// finally shuts it down in order (shutdown.hpp).

#include <boost/asio/awaitable.hpp>

#include "core/daemon/channels.hpp"
#include "core/daemon/startup.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::daemon {

// The whole agent: start-up, preamble, rounds and the ordered shutdown.
boost::asio::awaitable<Result<void, CoreError>> run_daemon(DaemonContext ctx, DaemonDeps deps = {});

}  // namespace vurn_core::daemon
