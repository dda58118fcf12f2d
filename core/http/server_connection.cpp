// One accepted connection of the HTTP server: its task reads request head after head within the
// head limit and size, hands each to the handler and ends the reply the handler left; beside it a
// watch acts on the head and body time limits on the server's clock.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>

#include <exception>
#include <span>
#include <string>

#include "core/http/server_internal.hpp"
#include "core/runtime/select.hpp"

namespace vurn_core::http::detail {

void Conn::kill(int how) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  ::shutdown(sock.native_handle(), how);
}

void Conn::end_if_between_requests() {
  std::lock_guard lk(mu_);
  if (closed_ || !between_requests.load() || !answered_one.load()) return;
  ::shutdown(sock.native_handle(), SHUT_RD);
}

void Conn::close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  alarm_.stop();
  error_code ig;
  sock.shutdown(tcp::socket::shutdown_both, ig);
  sock.close(ig);
}

std::optional<runtime::Instant> Conn::check_limits() {
  std::lock_guard lk(mu_);
  if (closed_ || head_expired) return std::nullopt;
  const Instant t = now();
  const auto head = head_deadline.load(std::memory_order_acquire);
  if (head != 0 && head <= ticks(t)) {
    head_expired = true;
    ::shutdown(sock.native_handle(), SHUT_RDWR);
    return std::nullopt;
  }
  if (body_deadline_ && *body_deadline_ <= t) {
    body_deadline_.reset();
    body_expired = true;
    ::shutdown(sock.native_handle(), SHUT_RD);
  }
  // With no head awaited, a head wait that begins meanwhile ends one head limit from its
  // start at the latest: looking again one head limit from now finds it in time.
  Instant next = head != 0 ? Instant(std::chrono::nanoseconds(head)) : t + state->options.head_timeout;
  if (body_deadline_ && *body_deadline_ < next) next = *body_deadline_;
  alarm_.set(next);  // under mu_, so that a body limit set meanwhile is not overwritten
  return next;
}

asio::awaitable<void> Conn::watch_limits() {
  for (;;) {
    if (!check_limits()) co_return;
    runtime::AlarmArm due(alarm_);
    // The list's own select, without the frame of the one that makes the list: every open
    // connection holds this wait.
    runtime::Arm* const arms[] = {&due};
    co_await runtime::select(std::span<runtime::Arm* const>(arms));
  }
}

namespace {

asio::awaitable<void> write_canned(tcp::socket& sock, std::string_view text) {
  error_code ec;
  co_await asio::async_write(sock, asio::buffer(text.data(), text.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

// One request after another: a head in, the handler's exchange,
// the reply ended, and on to the next while the exchange leaves the connection reusable. One
// coroutine for the whole session, its steps plain calls: a coroutine called for each step would
// cost every request a frame per step (the reads and writes that wait are its only suspensions).
asio::awaitable<void> Conn::run() {
  std::string error;
  for (;;) {
    RequestParser& parser = next_parser();
    // The head: read and parsed until it is in, or `ec` says why not.
    if (!begin_head()) break;
    error_code ec;
    bool drained = false;  // the last read left the socket empty
    while (!parse_head(parser, buf, ec)) {
      const std::size_t size = next_read_size(drained, ec);
      if (size == 0) break;
      std::size_t n = read_now(size, ec);
      if (n == 0 && !ec) {
        // Completes in place right after the reactor's recv (see note_read_empty).
        n = co_await sock.async_read_some(buf.prepare(size), asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!took_read(parser, n, size, drained, ec)) break;
    }
    const HeadEnd head = end_head(parser, drained, ec, error);
    if (head == HeadEnd::failed) co_await end_without_head(ec, error);
    if (head != HeadEnd::arrived) break;

    // The handler's exchange, then what its reply still owes.
    Exchange ex(*this, parser);
    ServerRequest req(ex);
    ServerResponse res(ex);
    bool handler_failed = false;
    try {
      co_await state->handler(req, res);
    } catch (const std::exception& e) {
      handler_failed = true;
      error = std::string("request handler failed: ") + e.what();
    } catch (...) {
      handler_failed = true;
      error = "request handler failed";
    }
    // What a gathering reply still holds goes out before the connection serves on or closes.
    if (!gathered.empty() && !ex.write_failed()) (void)co_await ex.flush_gathered();
    gathered.clear();
    if (gathered.capacity() > kGatherLimit / 4) std::string().swap(gathered);  // an idle connection keeps little
    if (!ex.head_sent() && !ex.write_failed()) {
      // A handler that wrote nothing: an empty reply, 500 when it failed.
      if (handler_failed) {
        ex.status = 500;
        ex.reply_headers.clear();
      }
      if (!co_await res.write_all(std::string{})) break;
    }
    if (handler_failed || !ex.finished() || ex.state.close_after || ex.write_failed()) break;
    answered_one.store(true);
  }
  if (!error.empty() && state->options.on_connection_error) state->options.on_connection_error(error);
  close();
  release_permit();
  state->worker_open[worker].fetch_sub(1, std::memory_order_relaxed);
  {
    std::lock_guard lk(state->mu);
    state->conns.erase(this);
  }
  if (state->winding_down.load()) state->connection_ended.notify_waiters();
}

bool Conn::begin_head() {
  begin_head_wait();
  // A server winding down takes no further request (wind_down() ends the waits that began
  // before it looked: the flag and the mark are each written before the other is read), but the
  // first of a connection it accepted.
  between_requests.store(buf.size() == 0);
  return !state->winding_down.load() || !answered_one.load();
}

std::size_t Conn::next_read_size(bool drained, error_code& ec) {
  if (drained) note_read_empty(sock);  // a head cut short by a close waits for the head limit
  const std::size_t size = boost::beast::read_size(buf, 64 * 1024);
  if (size == 0) ec = bhttp::error::buffer_overflow;
  return size;
}

bool Conn::took_read(RequestParser& parser, std::size_t n, std::size_t size, bool& drained, error_code& ec) {
  if (ec) {
    // A head cut short by the end of the stream, or none begun.
    if (ec == asio::error::eof)
      ec = parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
    return false;
  }
  buf.commit(n);
  between_requests.store(false);
  drained = n < size;
  return true;
}

Conn::HeadEnd Conn::end_head(const RequestParser& parser, bool drained, const error_code& ec, std::string& error) {
  // A body still owed is read with a recv first: an end of stream that came with the head
  // raises no further readiness event (see read_note.hpp). A message held whole, body and all,
  // owes nothing: the next request's read waits in the reactor.
  if (drained && held_whole(parser, buf)) note_read_empty(sock);
  between_requests.store(false);
  head_deadline.store(0, std::memory_order_release);
  if (head_expired) {
    // A head begun and not finished in time; an idle keep-alive connection just ends.
    if (!ec || ec != bhttp::error::end_of_stream) error = "request head not received in time";
    return HeadEnd::expired;
  }
  return ec ? HeadEnd::failed : HeadEnd::arrived;
}

asio::awaitable<void> Conn::end_without_head(const error_code& ec, std::string& error) {
  // Closed between requests by the client, or by the server: nothing to say.
  if (ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted ||
      ec == asio::error::bad_descriptor) {
    co_return;
  }
  error = ec.message();
  if (ec.category() == error_code(bhttp::error::header_limit).category() && ec != bhttp::error::partial_message) {
    co_await write_canned(sock, ec == bhttp::error::header_limit
                                    ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                      "content-length: 0\r\nconnection: close\r\n\r\n"
                                    : "HTTP/1.1 400 Bad Request\r\n"
                                      "content-length: 0\r\nconnection: close\r\n\r\n");
  }
}

}  // namespace vurn_core::http::detail
