#pragma once

// The control socket: the agent's local door for other processes of the same user. A Unix stream
// socket `tessaryn.sock` in the `state` folder, owner-only; each connection carries request lines
// (at most 1 MiB each) and gets one reply line per request. Connections from another user are
// closed unanswered. `Status` is answered from the status watch; every other request goes to the
// agent's request queue, and serving, settings and removal changes wait a bounded time to be
// confirmed.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "core/daemon/channels.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/unix_socket.hpp"
#include "core/status/ipc/messages.hpp"

namespace vurn_core::daemon::ipc {

// The control socket's messages.
using vurn_core::status::ipc::ModelSettings;
using vurn_core::status::ipc::Reply;
using vurn_core::status::ipc::Request;

inline constexpr std::size_t kMaxRequestLine = 1024 * 1024;
inline constexpr std::chrono::seconds kServingConfirmation{5};
inline constexpr std::chrono::seconds kSettingsConfirmation{5};
inline constexpr std::chrono::seconds kRemovalConfirmation{60};

inline constexpr std::string_view kServingNotConfirmed =
    "Vurn didn't confirm the change; its log (agent.log) says why";
inline constexpr std::string_view kSettingsNotConfirmed =
    "Vurn didn't confirm the new settings; its log (agent.log) says why";
// How long a hold of the Claude gateway waits for the agent's answer (within the caller's 5 s).
inline constexpr std::chrono::seconds kGatewayHoldConfirmation{4};
inline constexpr std::string_view kGatewayHoldNotConfirmed =
    "Tessaryn Vurn didn't say in time whether it listens on the Claude gateway's port; try again in a moment";
inline constexpr std::string_view kRemovalNotConfirmed =
    "Vurn didn't confirm the removal; its log (agent.log) says why";
inline constexpr std::string_view kChannelClosed = "channel closed";
// How long an update check or an update asked for over the socket is waited for: the release's
// checksums, its download and the trial run of the new program.
inline constexpr std::chrono::minutes kUpdateOutcomeLimit{15};
inline constexpr std::string_view kUpdateOutcomeUnknown =
    "Vurn didn't say in time what became of the update; its log (agent.log) says why";

// Whether a connection whose peer runs as `peer_uid` (none when the system could not tell) may be
// served by an agent running as `own_uid`.
bool peer_allowed(std::optional<uid_t> peer_uid, uid_t own_uid) noexcept;

// Binds the socket of `root`, removing a file other than a socket left by an earlier run. The
// agent's start ends when this fails: an agent nobody can reach would look alive and serve nothing.
Result<runtime::UnixListener, CoreError> bind_control_socket(const boost::asio::any_io_executor& ex,
                                                             const std::filesystem::path& root);

// The server task on a bound socket: serves every connection in a task of its own. A failed
// accept is logged ("control socket failed") and accepting goes on after 100 ms.
boost::asio::awaitable<void> serve_control_listener(runtime::UnixListener listener, StatusReceiver status_rx,
                                                    RequestSender request_tx, runtime::Clock& clock);

// Queues one request; `Ok` once queued, `Err` "channel closed" when the loop has gone.
boost::asio::awaitable<Reply> send_to_daemon_loop(RequestSender& tx, AgentRequest request);

// True when within 5 s the status shows the pipeline's serving as asked.
boost::asio::awaitable<bool> await_serving_confirmation(StatusReceiver rx, std::string pipeline_id, bool serve,
                                                        runtime::Clock& clock);
// True when within 5 s the status shows the pipeline's model with these settings.
boost::asio::awaitable<bool> await_settings_confirmation(StatusReceiver rx, std::string pipeline_id,
                                                         ModelSettings settings, runtime::Clock& clock);
// The agent's answer within 60 s, else the not-confirmed text.
boost::asio::awaitable<RemovalOutcome> await_removal_confirmation(runtime::OneshotReceiver<RemovalOutcome> rx,
                                                                  runtime::Clock& clock);

// Handles one request as the server does (for the server's connections and the desktop pages).
boost::asio::awaitable<Reply> handle_request(const Request& request, StatusReceiver& status_rx,
                                             RequestSender& request_tx, runtime::Clock& clock);

// The text of the Io failure of a connection that ended before the agent answered.
inline constexpr std::string_view kAgentStopped = "the agent stopped";

// One request to the running agent over a connection of its own: the agent's reply, or an Io
// failure (no agent, connection lost, reply not UTF-8; kAgentStopped when the connection ended
// without an answer) or a Json failure (reply unreadable).
boost::asio::awaitable<Result<Reply, CoreError>> call_control_socket(std::filesystem::path root, Request request);

}  // namespace vurn_core::daemon::ipc
