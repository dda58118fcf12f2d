#pragma once

// The hidden `keep-listeners`: the keeper an update's restart starts beside the new program
// (core/platform/listener_keeper.hpp). It holds copies of the listening sockets of the ports the
// apps are pointed at until the new program says it serves on them; when no copy is left to say so
// (the new program failed at its start) or it is asked to stop, it puts the apps back first and
// lets the ports go after.

#include <boost/asio/awaitable.hpp>

#include "app/src/runner.hpp"

namespace tessaryn {

// Leaves the process that started it at once (the caller's fork): the keeper goes on in a session
// of its own with the stop signals blocked, to be read as the wait's end. True in the keeper.
bool detach_listener_keeper();

boost::asio::awaitable<CommandResult> run_keep_listeners_command(CliContext& ctx);

}  // namespace tessaryn
