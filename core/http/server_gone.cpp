// The HTTP server's client-gone watch: a look at the socket without waiting that sees a closed or
// broken connection (keeping a pipelined next request's bytes for later), and GoneArm, which
// waits for the socket to move, or pauses where its bytes are not the watch's to take.

#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>

#include "core/http/server_internal.hpp"
#include "core/runtime/select.hpp"

namespace vurn_core::http {

using detail::BodyPhase;
using detail::Conn;

namespace {

// The most of what follows the body that the watch holds in the connection's buffer.
constexpr std::size_t kGoneBufferCap = 1 << 20;

}  // namespace

void detail::Exchange::probe_gone() {
  if (state.client_gone) return;
  int fd = conn.sock.native_handle();
  if (!body_read()) {
    // Body bytes must stay for the handler: only an end of stream with nothing before it
    // can be seen here.
    char c;
    if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) state.client_gone = true;
    return;
  }
  while (state.body == BodyPhase::read) {
    if (conn.buf.size() >= kGoneBufferCap) {
      state.body = BodyPhase::read_ahead_full;
      return;
    }
    // Into the room the buffer has (at least 512 bytes, growing as it fills): a connection that
    // holds its reply open keeps no buffer larger than what came.
    auto space = conn.buf.prepare(boost::beast::read_size(conn.buf, 16 * 1024));
    ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      conn.buf.commit(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) state.client_gone = true;
    return;
  }
}

asio::awaitable<void> ServerRequest::client_gone() {
  GoneArm gone(*this);
  try {
    co_await runtime::select(gone);
  } catch (const boost::system::system_error& e) {
    // Cancelled: the other branch of the caller's race won.
    if (e.code() != asio::error::operation_aborted) throw;
  }
}

bool ServerRequest::is_client_gone() {
  ex_->probe_gone();
  return ex_->state.client_gone;
}

// What the socket wait of a GoneArm shares with its completion, which may come after the arm
// is gone. Both run on the connection's worker.
struct GoneArm::Watch {
  runtime::detail::Waiter* waiter = nullptr;  // while subscribed
  bool pending = false;                       // a socket wait is under way
  // A look found the socket empty while the pending wait was already under way: until that wait
  // completes nothing has come, so a look would only be an empty read.
  bool quiet = false;
  bool failed = false;  // the socket wait failed: the connection broke
  asio::cancellation_signal stop;
  runtime::detail::TimerLink pause;  // the next look when the socket cannot be waited on
};

namespace {

// A watch of the connection's own when no arm or socket wait holds it any more, else a new one.
std::shared_ptr<GoneArm::Watch> fresh_watch(Conn& conn) {
  std::shared_ptr<GoneArm::Watch>& spare = conn.spare_watch;
  if (spare && spare.use_count() == 1) {
    spare->waiter = nullptr;
    spare->failed = false;
    spare->quiet = false;
    return spare;
  }
  spare = std::make_shared<GoneArm::Watch>();
  return spare;
}

}  // namespace

GoneArm::GoneArm(ServerRequest& request) : ex_(request.ex_), watch_(fresh_watch(request.ex_->conn)) {}

GoneArm::~GoneArm() {
  ex_->conn.state->clock->disarm(watch_->pause);
  watch_->waiter = nullptr;
  if (watch_->pending) watch_->stop.emit(asio::cancellation_type::terminal);
}

bool GoneArm::poll() {
  if (watch_->failed) ex_->state.client_gone = true;
  // A relay polls this each time it waits for its destination, several times a wait: only a look
  // after the socket moved can find anything.
  const bool waiting = watch_->pending;
  if (!(waiting && watch_->quiet)) {
    ex_->probe_gone();
    watch_->quiet = waiting && !ex_->gone_needs_pause();
  }
  if (ex_->state.client_gone) return true;
  if (watch_->waiter != nullptr) rearm();
  return false;
}

void GoneArm::subscribe(runtime::detail::Waiter& w) {
  watch_->waiter = &w;
  rearm();
}

void GoneArm::unsubscribe() {
  watch_->waiter = nullptr;
  ex_->conn.state->clock->disarm(watch_->pause);
  // A socket wait under way is kept for the next select on this arm.
}

void GoneArm::rearm() {
  Conn& conn = ex_->conn;
  if (ex_->gone_needs_pause()) {
    if (!watch_->pause.armed) {
      conn.state->clock->arm(watch_->pause, conn.now() + std::chrono::milliseconds(100), *watch_->waiter);
    }
    return;
  }
  if (watch_->pending) return;
  watch_->pending = true;
  conn.sock.async_wait(tcp::socket::wait_read,
                       asio::bind_cancellation_slot(watch_->stop.slot(), [w = watch_](error_code ec) {
                         w->pending = false;
                         w->quiet = false;
                         if (ec == asio::error::operation_aborted) return;
                         if (ec) w->failed = true;
                         if (w->waiter != nullptr) w->waiter->wake();
                       }));
}

}  // namespace vurn_core::http
