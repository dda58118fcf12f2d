#pragma once

// The guard of the hidden `run` command: waits for another agent to go away (asking its control
// socket for the status every 250 ms) and refuses to start beside one that still answers.

#include <chrono>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::daemon {

inline constexpr std::chrono::milliseconds kOtherAgentPoll{250};

// Whether a failed status call still means an agent is there: it timed out, its reply did not
// read, or the connection was reset, aborted, broken or ended early. No socket file and a refused
// connection mean it is gone.
bool other_agent_still_there(const CoreError& failure) noexcept;

// Success once no agent answers; at the deadline (looked at after each call) the refusal
// "Tessaryn Vurn is already running on this computer; ...".
boost::asio::awaitable<Result<void, CoreError>> wait_for_other_agent_exit(
    std::filesystem::path root, runtime::Duration total_wait, runtime::Duration call_limit,
    runtime::Clock& clock = runtime::Clock::system());

}  // namespace vurn_core::daemon
