/*
 * Runs both ends of the local control socket. `serve_control_socket` accepts connections and gives
 * each its own coroutine, which reads one JSON request per line and writes one reply line before
 * turning to the next. A status request is answered from the status watch; the rest are queued to
 * the daemon loop, and for serving, settings and removal the reply waits, up to a limit, until the
 * change is confirmed. `call_control_socket` is the client's side: one connection, one request,
 * one reply.
 */
#include "vurn_core/daemon/ipc/server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "vurn_core/log.hpp"
#include "vurn_core/root.hpp"
#include "vurn_core/runtime/runtime.hpp"
#include "vurn_core/runtime/time.hpp"

namespace vurn_core::daemon::ipc {

namespace asio = boost::asio;
using asio::awaitable;
using Local = asio::local::stream_protocol;

namespace {

// Makes an operation return its error code as the first element of a tuple instead of throwing, so
// a dropped connection is handled in line.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Asks the kernel who connected, so the answer doesn't rest on anything the peer sends. No value
// means the lookup failed, which `peer_allowed` treats as a refusal.
std::optional<uid_t> peer_uid_of(Local::socket& sock) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// Splits the next line off `buf`: the bytes before the first line feed (a carriage return before
// it dropped), or at the end of the stream whatever is left.
std::string take_line(std::string& buf, std::size_t lf) {
  // With "a\r\nb" and `lf` = 2, the line is "a" and "b" stays in `buf` for the next round.
  std::string line = buf.substr(0, lf);
  buf.erase(0, lf == std::string::npos ? buf.size() : lf + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A model missing from the snapshot matches neither value of `serve`, so switching off an unknown
// model isn't taken as confirmed.
bool shows_serving(const status::StatusSnapshot& s, std::string_view id, bool serve) {
  for (const auto& m : s.models) {
    if (m.pipeline_id == id && m.serving == serve) return true;
  }
  return false;
}

bool shows_settings(const status::StatusSnapshot& s, std::string_view id, const ModelSettings& want) {
  for (const auto& m : s.models) {
    // A model with no settings in the snapshot never matches, whatever `want` holds.
    if (m.pipeline_id == id && m.settings && *m.settings == want) return true;
  }
  return false;
}

// Waits on the status watch until `holds` is true of a snapshot, or `limit` passes.
template <class Pred>
awaitable<bool> confirm_by_status(StatusReceiver rx, runtime::Clock& clock, runtime::Duration limit, Pred holds) {
  // Set once, so that a stream of unrelated status changes can't stretch the wait beyond `limit`.
  const runtime::Instant deadline = clock.now() + limit;
  // The wanted state may be showing already, in which case nothing further need change and waiting
  // would only run into the limit.
  if (holds(rx.borrow_and_update())) co_return true;
  for (;;) {
    const auto now = clock.now();
    if (now >= deadline) co_return false;
    std::optional<bool> changed = co_await runtime::timeout(clock, deadline - now, rx.changed());
    // An empty outer value means the time ran out, a false inner one that the watch has no more
    // changes to give. Either way nothing was confirmed.
    if (!changed || !*changed) co_return false;
    if (holds(rx.borrow())) co_return true;
  }
}

awaitable<void> handle_control_connection(Local::socket sock, StatusReceiver status_rx,
                                          RequestSender request_tx, runtime::Clock& clock) {
  // Comes before the first read, so nothing from another user's process is ever parsed.
  if (!peer_allowed(peer_uid_of(sock), ::geteuid())) {
    boost::system::error_code ignored;
    sock.close(ignored);
    co_return;
  }
  std::string buf;
  bool eof = false;
  for (;;) {
    // One read can bring several lines, so what is left in `buf` is searched before waiting on the
    // socket; otherwise a request already received could sit unanswered.
    std::size_t lf = buf.find('\n');
    while (lf == std::string::npos && !eof) {
      if (buf.size() > kMaxRequestLine) co_return;  // over-long line: end the connection
      char chunk[8192];
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), kAsTuple);
      buf.append(chunk, n);
      if (ec) {
        if (ec != asio::error::eof) co_return;
        // The end of the stream doesn't drop what came before it: a last request without a line
        // feed is still answered, and the loop ends once `buf` is empty.
        eof = true;
      }
      // Only the new bytes are searched. After 20 bytes join a buffer of 100, the search starts at
      // 100, since the first 100 are known to hold no line feed.
      lf = buf.find('\n', buf.size() - n);
    }
    if (lf == std::string::npos && buf.empty()) break;  // end of stream
    // The check inside the read loop only stops further reading; one chunk may carry a line past
    // the limit together with its line feed. This one measures the line itself, and exactly
    // `kMaxRequestLine` bytes are still allowed.
    if ((lf == std::string::npos ? buf.size() : lf) > kMaxRequestLine) co_return;
    std::string line = take_line(buf, lf);
    // Bytes that aren't UTF-8 end the connection without a reply, whereas a line that is merely a
    // bad request gets an error reply and the connection goes on.
    if (!is_valid_utf8(line)) co_return;

    Reply reply;
    auto request = read_request(line);
    if (!request) {
      reply = Reply::err(request.error().text());
    } else {
      reply = co_await handle_request(*request, status_rx, request_tx, clock);
    }
    std::string text = reply_text(reply);
    auto [ec1, n1] = co_await asio::async_write(sock, asio::buffer(text), kAsTuple);
    if (ec1) co_return;
    // The length of 1 leaves out the literal's closing zero byte.
    auto [ec2, n2] = co_await asio::async_write(sock, asio::buffer("\n", 1), kAsTuple);
    if (ec2) co_return;
  }
  boost::system::error_code ignored;
  sock.shutdown(Local::socket::shutdown_send, ignored);
  sock.close(ignored);
}

}  // namespace

// Only the daemon's own user gets in. Root is no exception: with `own_uid` 1000, a peer with uid 0
// is refused.
bool peer_allowed(std::optional<uid_t> peer_uid, uid_t own_uid) noexcept {
  return peer_uid.has_value() && *peer_uid == own_uid;
}

// Returns the reason to refuse, or nothing if there is none. An unknown model also gives nothing,
// so its request still goes to the daemon loop.
std::optional<std::string> model_not_servable_reason(const std::vector<status::ModelView>& models,
                                                     std::string_view pipeline_id) {
  for (const auto& m : models) {
    if (m.pipeline_id != pipeline_id) continue;
    if (!m.installed) return std::string("the model isn't downloaded yet, so it can't serve");
    if (!m.size_bytes) {
      return std::string(
          "the model's file is missing from this computer, so it can't serve; remove it and download it again");
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Ok here means only that the request was queued, not that it was carried out; callers that
// promise more have to wait for a confirmation themselves.
awaitable<Reply> send_to_daemon_loop(RequestSender& tx, AgentRequest request) {
  bool queued = co_await tx.send(std::move(request));
  if (!queued) co_return Reply::err(std::string(kChannelClosed));
  co_return Reply::ok();
}

awaitable<bool> await_serving_confirmation(StatusReceiver rx, std::string pipeline_id, bool serve,
                                           runtime::Clock& clock) {
  // This is an ordinary function, not a coroutine: its parameters are gone before the returned
  // awaitable runs. The id is therefore moved into the predicate, which `confirm_by_status` holds
  // by value, while `clock` stays a reference and must outlive the wait.
  return confirm_by_status(std::move(rx), clock, kServingConfirmation,
                           [id = std::move(pipeline_id), serve](const status::StatusSnapshot& s) {
                             return shows_serving(s, id, serve);
                           });
}

awaitable<bool> await_settings_confirmation(StatusReceiver rx, std::string pipeline_id, ModelSettings settings,
                                            runtime::Clock& clock) {
  return confirm_by_status(std::move(rx), clock, kSettingsConfirmation,
                           [id = std::move(pipeline_id), settings](const status::StatusSnapshot& s) {
                             return shows_settings(s, id, settings);
                           });
}

awaitable<RemovalOutcome> await_removal_confirmation(runtime::OneshotReceiver<RemovalOutcome> rx,
                                                     runtime::Clock& clock) {
  // Three layers: the outer optional is empty on timeout, the inner one when the channel closed
  // without an answer, and `**got` is the outcome itself. The first two give the same "not
  // confirmed" error.
  std::optional<std::optional<RemovalOutcome>> got =
      co_await runtime::timeout(clock, kRemovalConfirmation, rx.recv());
  if (!got || !*got) co_return fail(std::string(kRemovalNotConfirmed));
  co_return std::move(**got);
}

awaitable<Reply> handle_request(const Request& request, StatusReceiver& status_rx, RequestSender& request_tx,
                                runtime::Clock& clock) {
  using R = Request;
  using A = AgentRequest;
  if (std::holds_alternative<R::Status>(request.value)) co_return Reply{status_rx.borrow()};

  if (const auto* s = std::get_if<R::SetServing>(&request.value)) {
    // Only switching on is checked up front, so the user gets the reason at once instead of a
    // timeout; switching off is always passed on.
    if (s->serve) {
      std::optional<std::string> reason;
      {
        // Only the check looks at the snapshot; the copy is dropped before any wait.
        auto snap = status_rx.borrow();
        reason = model_not_servable_reason(snap.models, s->pipeline_id);
      }
      if (reason) co_return Reply::err(std::move(*reason));
    }
    Reply queued = co_await send_to_daemon_loop(request_tx, A{A::SetServing{s->pipeline_id, s->serve}});
    if (!queued.is_ok()) co_return queued;
    // The receiver is passed by value, so the wait works on a copy and the connection keeps its
    // own for later requests.
    bool ok = co_await await_serving_confirmation(status_rx, s->pipeline_id, s->serve, clock);
    if (ok) co_return Reply::ok();
    co_return Reply::err(std::string(kServingNotConfirmed));
  }
  if (const auto* s = std::get_if<R::SetModelSettings>(&request.value)) {
    // The model isn't looked up first, so settings for an unlisted one are queued and then end in
    // the "not confirmed" error when the limit passes.
    Reply queued = co_await send_to_daemon_loop(request_tx, A{A::SetModelSettings{s->pipeline_id, s->settings}});
    if (!queued.is_ok()) co_return queued;
    bool ok = co_await await_settings_confirmation(status_rx, s->pipeline_id, s->settings, clock);
    if (ok) co_return Reply::ok();
    co_return Reply::err(std::string(kSettingsNotConfirmed));
  }
  if (const auto* s = std::get_if<R::RemoveModel>(&request.value)) {
    // Removal is confirmed by a direct answer rather than the status watch, which lets the reply
    // carry the actual error text when it fails.
    auto [reply_tx, reply_rx] = runtime::oneshot<RemovalOutcome>();
    Reply queued = co_await send_to_daemon_loop(request_tx, A{A::RemoveModel{s->pipeline_id, std::move(reply_tx)}});
    if (!queued.is_ok()) co_return queued;
    RemovalOutcome outcome = co_await await_removal_confirmation(std::move(reply_rx), clock);
    if (outcome) co_return Reply::ok();
    co_return Reply::err(std::move(outcome).error());
  }

  // The remaining kinds are answered as soon as they are queued. A new request kind needs its own
  // branch here, or a default-constructed `AgentRequest` would be sent in its place.
  A forward;
  if (std::holds_alternative<R::UpdateNow>(request.value)) forward = A{A::UpdateNow{}};
  else if (std::holds_alternative<R::UpdateApply>(request.value)) forward = A{A::UpdateApply{}};
  else if (std::holds_alternative<R::Reload>(request.value)) forward = A{A::Reload{}};
  else if (std::holds_alternative<R::Shutdown>(request.value)) forward = A{A::Shutdown{}};
  else if (std::holds_alternative<R::ConnectChanged>(request.value)) forward = A{A::ConnectChanged{}};
  else if (std::holds_alternative<R::ShowWindow>(request.value)) forward = A{A::ShowWindow{}};
  else if (const auto* l = std::get_if<R::LoadModel>(&request.value)) forward = A{A::LoadModel{l->pipeline_id}};
  else if (const auto* a = std::get_if<R::AppChanges>(&request.value)) forward = A{A::AppChanges{a->reports}};
  co_return co_await send_to_daemon_loop(request_tx, std::move(forward));
}

awaitable<void> serve_control_socket(std::filesystem::path root, StatusReceiver status_rx, RequestSender request_tx,
                                     runtime::Clock& clock) {
  const auto path = control_socket_path(root);
  auto ex = co_await asio::this_coro::executor;
  std::error_code ignored;
  // A socket file outlives the process that bound it, and `bind` fails while the path exists. The
  // error is ignored because usually there is nothing to remove.
  std::filesystem::remove(path, ignored);

  Local::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(Local(), ec);
  if (!ec) acceptor.bind(Local::endpoint(path.string()), ec);
  // Done between bind and listen: nobody can connect until the socket listens, and by then the
  // file is open to its owner only. `errno` is read right after the failed call, before anything
  // can overwrite it.
  if (!ec && ::chmod(path.c_str(), 0600) != 0) ec.assign(errno, boost::system::system_category());
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    LOG_ERROR("vurn_core::daemon", "control socket failed", {"error", ec.message()});
    co_return;
  }
  for (;;) {
    auto [aec, sock] = co_await acceptor.async_accept(kAsTuple);
    if (aec) {
      if (aec == asio::error::operation_aborted && !acceptor.is_open()) co_return;
      // A passing failure (too many open files, an aborted connection) must not close the door.
      LOG_ERROR("vurn_core::daemon", "control socket failed", {"error", aec.message()});
      // When the process is out of file descriptors, accept fails again at once; without the pause
      // this loop would spin and flood the log.
      co_await runtime::sleep_for(clock, std::chrono::milliseconds(100));
      continue;
    }
    // Detached, so a client waiting for a confirmation doesn't hold up the others. Each connection
    // gets its own copies of the receiver and sender, but shares `clock`, which must outlive them
    // all.
    runtime::spawn_detached(ex, handle_control_connection(std::move(sock), status_rx, request_tx, clock));
  }
}

// An error result means the exchange itself failed; a refusal by the daemon arrives as a
// successful result holding `Reply::Err`. There is no time limit here, so the call lasts as long
// as the daemon takes, confirmation waits included.
awaitable<Result<Reply, CoreError>> call_control_socket(std::filesystem::path root, Request request) {
  auto ex = co_await asio::this_coro::executor;
  Local::socket sock(ex);
  auto [cec] = co_await sock.async_connect(Local::endpoint(control_socket_path(root).string()), kAsTuple);
  if (cec) co_return fail(CoreError::io(std::error_code(cec.value(), std::system_category())));
  const std::string text = request_text(request);
  auto [w1, n1] = co_await asio::async_write(sock, asio::buffer(text), kAsTuple);
  if (!w1) {
    // Sent only if the text went out whole; `w1` then holds the first error of the two writes, if
    // there was one.
    auto [w2, n2] = co_await asio::async_write(sock, asio::buffer("\n", 1), kAsTuple);
    w1 = w2;
  }
  if (w1) co_return fail(CoreError::io(std::error_code(w1.value(), std::system_category())));

  std::string line;
  for (;;) {
    char chunk[8192];
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(chunk), kAsTuple);
    line.append(chunk, n);
    if (auto lf = line.find('\n', line.size() - n); lf != std::string::npos) {
      // Anything after the first line is dropped. The line feed kept at the end is plain
      // whitespace to JSON.
      line.resize(lf + 1);
      break;
    }
    // A reply cut off before its line feed is still tried: if complete it is accepted, and if
    // empty or partial it fails in `read_reply` as a JSON error.
    if (rec == asio::error::eof) break;
    if (rec) {
      boost::system::error_code ignored;
      sock.close(ignored);
      co_return fail(CoreError::io(std::error_code(rec.value(), std::system_category())));
    }
  }
  boost::system::error_code ignored;
  sock.shutdown(Local::socket::shutdown_send, ignored);
  sock.close(ignored);
  if (!is_valid_utf8(line)) {
    co_return fail(CoreError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                 "stream did not contain valid UTF-8"));
  }
  auto reply = read_reply(line);
  if (!reply) co_return fail(CoreError::json(reply.error().text()));
  co_return std::move(reply).value();
}

}  // namespace vurn_core::daemon::ipc
