#include "core/daemon/ipc/server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include <boost/asio/this_coro.hpp>

#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/reporting/telemetry_publish.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"
#include "core/runtime/unix_socket.hpp"

namespace vurn_core::daemon::ipc {

using vurn_core::status::ipc::is_valid_utf8;
using vurn_core::status::ipc::read_reply;
using vurn_core::status::ipc::read_request;
using vurn_core::status::ipc::reply_line;
using vurn_core::status::ipc::request_line;

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// A reply may be as long as the agent's status; the agent is trusted, so replies are not bounded.
constexpr std::size_t kUnboundedReply = std::numeric_limits<std::size_t>::max() / 2;

void drop_carriage_return(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

bool shows_serving(const vurn_core::status::StatusSnapshot& s, std::string_view id, bool serve) {
  for (const auto& m : s.models) {
    if (m.pipeline_id == id && m.serving == serve) return true;
  }
  return false;
}

bool shows_settings(const vurn_core::status::StatusSnapshot& s, std::string_view id, const ModelSettings& want) {
  for (const auto& m : s.models) {
    if (m.pipeline_id == id && m.settings && *m.settings == want) return true;
  }
  return false;
}

// Waits on the status watch until `holds` is true of a snapshot, or `limit` passes.
template <class Pred>
awaitable<bool> confirm_by_status(StatusReceiver rx, runtime::Clock& clock, runtime::Duration limit, Pred holds) {
  const runtime::Instant deadline = clock.now() + limit;
  if (holds(rx.borrow_and_update())) co_return true;
  for (;;) {
    const auto now = clock.now();
    if (now >= deadline) co_return false;
    std::optional<bool> changed = co_await runtime::timeout(clock, deadline - now, rx.changed());
    if (!changed || !*changed) co_return false;
    if (holds(rx.borrow())) co_return true;
  }
}

awaitable<void> handle_control_connection(runtime::UnixStream conn, StatusReceiver status_rx,
                                          RequestSender request_tx, runtime::Clock& clock) {
  auto cred = conn.peer_cred();
  if (!peer_allowed(cred ? std::optional<uid_t>(cred->uid) : std::nullopt, ::geteuid())) {
    conn.close();
    co_return;
  }
  for (;;) {
    // Ends at the end of the stream, on a read failure or on a line over the bound (unanswered).
    auto line = co_await conn.read_line(kMaxRequestLine);
    if (!line) break;
    drop_carriage_return(*line);
    if (!is_valid_utf8(*line)) co_return;

    Reply reply;
    auto request = read_request(*line);
    if (!request) {
      reply = Reply::err(request.error().text());
    } else {
      reply = co_await handle_request(*request, status_rx, request_tx, clock);
    }
    const std::string out = reply_line(reply);
    auto written = co_await conn.write_all(out);
    if (!written) co_return;
  }
  conn.shutdown_send();
  conn.close();
}

}  // namespace

bool peer_allowed(std::optional<uid_t> peer_uid, uid_t own_uid) noexcept {
  return peer_uid.has_value() && *peer_uid == own_uid;
}

awaitable<Reply> send_to_daemon_loop(RequestSender& tx, AgentRequest request) {
  bool queued = co_await tx.send(std::move(request));
  if (!queued) co_return Reply::err(std::string(kChannelClosed));
  co_return Reply::ok();
}

awaitable<bool> await_serving_confirmation(StatusReceiver rx, std::string pipeline_id, bool serve,
                                           runtime::Clock& clock) {
  return confirm_by_status(std::move(rx), clock, kServingConfirmation,
                           [id = std::move(pipeline_id), serve](const vurn_core::status::StatusSnapshot& s) {
                             return shows_serving(s, id, serve);
                           });
}

awaitable<bool> await_settings_confirmation(StatusReceiver rx, std::string pipeline_id, ModelSettings settings,
                                            runtime::Clock& clock) {
  return confirm_by_status(std::move(rx), clock, kSettingsConfirmation,
                           [id = std::move(pipeline_id), settings](const vurn_core::status::StatusSnapshot& s) {
                             return shows_settings(s, id, settings);
                           });
}

awaitable<RemovalOutcome> await_removal_confirmation(runtime::OneshotReceiver<RemovalOutcome> rx,
                                                     runtime::Clock& clock) {
  std::optional<std::optional<RemovalOutcome>> got =
      co_await runtime::timeout(clock, kRemovalConfirmation, rx.recv());
  if (!got || !*got) co_return fail(CoreError::other(std::string(kRemovalNotConfirmed)));
  co_return std::move(**got);
}

awaitable<Reply> handle_request(const Request& request, StatusReceiver& status_rx, RequestSender& request_tx,
                                runtime::Clock& clock) {
  using R = Request;
  using A = AgentRequest;
  if (std::holds_alternative<R::Status>(request.value)) co_return Reply{status_rx.borrow()};

  if (const auto* s = std::get_if<R::SetServing>(&request.value)) {
    if (s->serve) {
      std::optional<std::string> reason;
      {
        // Only the check looks at the snapshot; the copy is dropped before any wait.
        auto snap = status_rx.borrow();
        if (auto why = reporting::telemetry_publish::model_not_servable_reason(snap.models, s->pipeline_id)) {
          reason = std::string(*why);
        }
      }
      if (reason) co_return Reply::err(std::move(*reason));
    }
    Reply queued = co_await send_to_daemon_loop(request_tx, A{A::SetServing{s->pipeline_id, s->serve}});
    if (!queued.is_ok()) co_return queued;
    bool ok = co_await await_serving_confirmation(status_rx, s->pipeline_id, s->serve, clock);
    if (ok) co_return Reply::ok();
    co_return Reply::err(std::string(kServingNotConfirmed));
  }
  if (const auto* s = std::get_if<R::SetModelSettings>(&request.value)) {
    Reply queued = co_await send_to_daemon_loop(request_tx, A{A::SetModelSettings{s->pipeline_id, s->settings}});
    if (!queued.is_ok()) co_return queued;
    bool ok = co_await await_settings_confirmation(status_rx, s->pipeline_id, s->settings, clock);
    if (ok) co_return Reply::ok();
    co_return Reply::err(std::string(kSettingsNotConfirmed));
  }
  if (const auto* s = std::get_if<R::RemoveModel>(&request.value)) {
    auto [reply_tx, reply_rx] = runtime::oneshot<RemovalOutcome>();
    Reply queued =
        co_await send_to_daemon_loop(request_tx, A{A::RemoveModel{s->pipeline_id, std::move(reply_tx)}});
    if (!queued.is_ok()) co_return queued;
    RemovalOutcome outcome = co_await await_removal_confirmation(std::move(reply_rx), clock);
    if (outcome) co_return Reply::ok();
    co_return Reply::err(std::move(outcome).error().text());
  }

  if (std::holds_alternative<R::HoldClaudeGateway>(request.value)) {
    auto [reply_tx, reply_rx] = runtime::oneshot<GatewayHold>();
    Reply queued = co_await send_to_daemon_loop(request_tx, A{A::HoldClaudeGateway{std::move(reply_tx)}});
    if (!queued.is_ok()) co_return queued;
    auto got = co_await runtime::timeout(clock, kGatewayHoldConfirmation, reply_rx.recv());
    if (!got || !*got) co_return Reply::err(std::string(kGatewayHoldNotConfirmed));
    if (!**got) co_return Reply::err((**got).error().text());
    co_return Reply::ok();
  }

  const bool check = std::holds_alternative<R::UpdateNow>(request.value);
  if (check || std::holds_alternative<R::UpdateApply>(request.value)) {
    // Answered once the agent knows: the status, with the version found or staged as the update
    // offered (none when nothing newer is published), or why it failed.
    auto [reply_tx, reply_rx] = runtime::oneshot<UpdateOutcome>();
    A ask{A::UpdateApply{std::move(reply_tx)}};
    if (check) ask = A{A::UpdateNow{std::move(std::get<A::UpdateApply>(ask.value).reply)}};
    Reply queued = co_await send_to_daemon_loop(request_tx, std::move(ask));
    if (!queued.is_ok()) co_return queued;
    auto got = co_await runtime::timeout(clock, kUpdateOutcomeLimit, reply_rx.recv());
    if (!got || !*got) co_return Reply::err(std::string(kUpdateOutcomeUnknown));
    if (!**got) co_return Reply::err((**got).error().text());
    vurn_core::status::StatusSnapshot snapshot = status_rx.borrow();
    snapshot.update_available = std::move(***got);
    co_return Reply{std::move(snapshot)};
  }

  A forward;
  if (std::holds_alternative<R::Reload>(request.value))
    forward = A{A::Reload{}};
  else if (std::holds_alternative<R::Shutdown>(request.value))
    forward = A{A::Shutdown{}};
  else if (std::holds_alternative<R::ConnectChanged>(request.value))
    forward = A{A::ConnectChanged{}};
  else if (std::holds_alternative<R::EndClaudeGatewayHold>(request.value))
    forward = A{A::EndClaudeGatewayHold{}};
  else if (std::holds_alternative<R::ShowWindow>(request.value))
    forward = A{A::ShowWindow{}};
  else if (const auto* l = std::get_if<R::LoadModel>(&request.value))
    forward = A{A::LoadModel{l->pipeline_id}};
  else if (const auto* a = std::get_if<R::AppChanges>(&request.value))
    forward = A{A::AppChanges{a->reports}};
  co_return co_await send_to_daemon_loop(request_tx, std::move(forward));
}

Result<runtime::UnixListener, CoreError> bind_control_socket(const asio::any_io_executor& ex,
                                                             const std::filesystem::path& root) {
  const auto path = control_socket_path(root);
  // Something other than a socket left at the path (an earlier run's leftover) is cleared; a
  // leftover socket is replaced by the listener itself, which keeps a live agent's socket.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  return runtime::UnixListener::bind(ex, path, 0600);
}

awaitable<void> serve_control_listener(runtime::UnixListener listener, StatusReceiver status_rx,
                                       RequestSender request_tx, runtime::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await listener.accept();
    if (!conn) {
      if (conn.error().io_code() == std::errc::operation_canceled) co_return;  // the listener was closed
      // A passing failure (too many open files, an aborted connection) must not close the door.
      LOG_ERROR("vurn_core::daemon", "control socket failed", {"error", conn.error().detail()});
      co_await runtime::sleep_for(clock, std::chrono::milliseconds(100));
      continue;
    }
    runtime::spawn_detached(ex, handle_control_connection(std::move(*conn), status_rx, request_tx, clock));
  }
}

awaitable<Result<Reply, CoreError>> call_control_socket(std::filesystem::path root, Request request) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = co_await runtime::UnixStream::connect(ex, control_socket_path(root));
  if (!conn) co_return fail(std::move(conn).error());
  // The reply (or the end of the stream) is read even when sending failed: a server that closed
  // without answering, read or not, reads as an empty reply rather than as a broken pipe.
  auto sent = co_await conn->write_all(request_line(request));
  auto got = co_await conn->read_line(kUnboundedReply);
  conn->shutdown_send();
  conn->close();
  std::string line;
  if (got) {
    line = std::move(*got);
  } else if (got.error().io_code() != std::errc::connection_aborted &&
             got.error().io_code() != std::errc::connection_reset) {
    co_return fail(sent ? std::move(got).error() : std::move(sent).error());
  } else {
    // The connection ended before an answer: the agent went away while it held the request.
    co_return fail(CoreError::io(got.error().io_code(), std::string(kAgentStopped)));
  }
  drop_carriage_return(line);
  if (!is_valid_utf8(line)) {
    co_return fail(CoreError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                 "stream did not contain valid UTF-8"));
  }
  auto reply = read_reply(line);
  if (!reply) co_return fail(CoreError::json(reply.error().text()));
  co_return std::move(reply).value();
}

}  // namespace vurn_core::daemon::ipc
