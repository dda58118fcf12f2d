#pragma once

// Presence of another agent, seen through its control socket: one request with a time limit
// (`ask_agent`), and what the program's entry and the command line build on it: handing a
// desktop start over to a running agent, asking whether one runs, stopping one and waiting for it
// to go, and the guard of the hidden `run` command, which waits for another agent to go away and
// refuses to start beside one that still answers. Every call opens a connection of its own;
// nothing is kept between calls.

#include <chrono>
#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/facts/settings.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/status/ipc/messages.hpp"

namespace vurn_core::daemon {

inline constexpr std::chrono::milliseconds kOtherAgentPoll{250};
// An answer to a serving or settings change waits for the agent's confirmation (5 s) first.
inline constexpr std::chrono::seconds kChangeAnswerLimit{10};
inline constexpr std::chrono::seconds kAnswerLimit{5};
inline constexpr std::chrono::seconds kShutdownWait{20};
inline constexpr std::chrono::milliseconds kShutdownPoll{150};

inline constexpr std::string_view kNoAnswerInTime = "the agent didn't answer in time";
// What the command line prints (after "warning: ") when the agent outlasts kShutdownWait.
inline constexpr std::string_view kStillRunningAfterShutdown =
    "agent still running after shutdown request; continuing";

// How long `ask_agent` waits for the answer to `request`.
runtime::Duration answer_limit(const vurn_core::status::ipc::Request& request) noexcept;

// One request to the running agent: its reply, whatever kind; the control socket client's own
// failure as it is; or, when the answer limit passes first, the call dropped and Other
// "the agent didn't answer in time".
boost::asio::awaitable<Result<vurn_core::status::ipc::Reply, CoreError>> ask_agent(std::filesystem::path root, vurn_core::status::ipc::Request request,
                                                                runtime::Clock& clock);

// A desktop start's hand-over: when an agent answers a status request, it is asked to show its
// window (whatever that answer) and the result is true; false when none answered.
boost::asio::awaitable<bool> show_running_instance(std::filesystem::path root,
                                                   runtime::Clock& clock);

// True when an agent answered a status request with any reply.
boost::asio::awaitable<bool> agent_is_running(std::filesystem::path root,
                                              runtime::Clock& clock);

// Whether a failed call shows that no agent is there at all: no socket file, or nobody listening.
bool no_agent_there(const CoreError& failure) noexcept;

// Whether a failed status call still means an agent is there: it timed out, its reply did not
// read, or the connection was reset, aborted, broken or ended early. No socket file and a refused
// connection mean it is gone.
bool other_agent_still_there(const CoreError& failure) noexcept;

// Whether a failed call met an agent that holds the control socket but gives no answer: the
// answer limit passed, or what came back did not read (see other_agent_still_there).
bool agent_not_answering(const CoreError& failure);

// The truth added after already_running() when the agent there holds its socket but never answers.
inline constexpr std::string_view kRunningNotAnswering =
    "it is running but not answering: end that process (or restart the service) and start again";

enum class StopOutcome { Gone, StillRunning };

// Asks the agent to shut down (the answer is not looked at), then asks for its status every
// 150 ms until a call finds no agent there (`no_agent_there`: every other outcome, a reply, a
// time limit or a broken connection, means it still runs), or 20 s have passed. A status call
// that starts just before then may run its full 5 s.
boost::asio::awaitable<StopOutcome> stop_agent_and_wait(std::filesystem::path root,
                                                        runtime::Clock& clock);
// The entry's stop before it copies a portable image over the installed program.
boost::asio::awaitable<StopOutcome> stop_agent_before_install(std::filesystem::path root,
                                                              runtime::Clock& clock);

// Success once no agent answers; at the deadline (looked at after each call) the refusal
// "Tessaryn Vurn is already running on this computer; ...". Calls the control socket directly
// under `call_limit`, so that its own time limit stays told apart from the agent's failures. The
// refusal names the command as `settings` say the program was started (held by the wait itself,
// which outlives its caller's statement).
boost::asio::awaitable<Result<void, CoreError>> wait_for_other_agent_exit(std::filesystem::path root,
                                                                          runtime::Duration total_wait,
                                                                          runtime::Duration call_limit,
                                                                          runtime::Clock& clock,
                                                                          facts::Settings settings);

}  // namespace vurn_core::daemon
