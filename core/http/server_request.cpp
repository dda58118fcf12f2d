// The request as the HTTP server's handler sees it: the parsed head, and the body read as a
// stream or whole under the handler's limits (with the "100 Continue" a waiting client is owed).

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/http/server_internal.hpp"

namespace vurn_core::http {

using detail::BodyPhase;
using detail::note_read_empty;
using runtime::Instant;

asio::awaitable<Result<std::size_t, BodyError>> detail::Exchange::read_some(std::span<char> out) {
  if (body_read()) co_return std::size_t{0};
  if (state.body == BodyPhase::failed) co_return fail(state.body_error);
  if (state.body == BodyPhase::continue_owed) {
    state.body = BodyPhase::reading;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    error_code ec;
    co_await asio::async_write(conn.sock, asio::buffer(kContinue.data(), kContinue.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      state.client_gone = true;
      co_return fail(fail_body(BodyError::unreadable));
    }
  }
  if (out.empty()) co_return std::size_t{0};
  bool drained = false;  // the last read left the socket empty
  for (;;) {
    if (body_deadline && *body_deadline <= conn.now()) co_return fail(fail_body(BodyError::timed_out));
    // Bytes that came with the head or with an earlier read are taken without a wait.
    error_code ec;
    std::size_t got = 0;
    const bool framed = parse_body(parser, conn.buf, out, got, ec);
    // Only once the body is in does the next read wait for readiness without a recv: an end of
    // stream that came with the body's last bytes raises no further readiness event.
    if (std::exchange(drained, false) && parser.is_done()) note_read_empty(conn.sock);
    if (framed && got == 0 && !parser.is_done()) {
      const std::size_t size = boost::beast::read_size(conn.buf, 64 * 1024);
      if (size == 0) {
        ec = bhttp::error::buffer_overflow;
      } else {
        std::size_t n = conn.read_now(size, ec);
        if (n == 0 && !ec) {
          if (body_deadline) conn.set_body_deadline(body_deadline);
          // Completes in place right after the reactor's recv (see note_read_empty).
          n = co_await conn.sock.async_read_some(conn.buf.prepare(size),
                                                 asio::redirect_error(asio::use_awaitable, ec));
          if (body_deadline) conn.set_body_deadline(std::nullopt);
        }
        if (ec == asio::error::eof) ec = bhttp::error::partial_message;  // the body broke off
        if (!ec) {
          conn.buf.commit(n);
          drained = n < size;
          continue;  // parse what came
        }
      }
    }
    if (ec) {
      if (conn.body_expired) co_return fail(fail_body(BodyError::timed_out));
      if (ec == bhttp::error::partial_message || ec == asio::error::connection_reset) state.client_gone = true;
      co_return fail(fail_body(BodyError::unreadable));
    }
    if (parser.is_done()) state.body = BodyPhase::read;
    if (got > 0 || body_read()) co_return got;
  }
}

std::string_view ServerRequest::method() const { return ex_->method; }
std::string_view ServerRequest::target() const { return ex_->target; }
std::string_view ServerRequest::path() const {
  std::string_view t = ex_->target;
  return t.substr(0, t.find('?'));
}
std::string_view ServerRequest::query() const {
  std::string_view t = ex_->target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}
int ServerRequest::version() const { return ex_->version; }
HeaderView ServerRequest::headers() const { return ex_->headers(); }
const PeerAddress& ServerRequest::peer() const { return ex_->conn.peer; }
std::uint16_t ServerRequest::local_port() const { return ex_->conn.local_port; }
std::optional<std::uint64_t> ServerRequest::content_length() const { return ex_->content_length; }
bool ServerRequest::body_may_have_data() const {
  return ex_->chunked || (ex_->content_length && *ex_->content_length > 0);
}
bool ServerRequest::body_done() const { return ex_->body_read(); }

void ServerRequest::set_body_deadline(std::optional<Instant> deadline) { ex_->body_deadline = deadline; }

runtime::Clock& ServerRequest::clock() const { return *ex_->conn.state->clock; }
std::pmr::memory_resource& ServerRequest::storage() const { return ex_->conn.arena; }

asio::awaitable<Result<std::size_t, BodyError>> ServerRequest::read_some(std::span<char> buf) {
  return ex_->read_some(buf);
}

asio::awaitable<Result<std::string, BodyError>> ServerRequest::read_all(std::size_t limit,
                                                                        std::chrono::milliseconds time_limit) {
  auto* ex = ex_;
  if (ex->content_length && *ex->content_length > limit) {
    co_return fail(BodyError::too_large);
  }
  auto saved = ex->body_deadline;
  if (time_limit.count() > 0) {
    auto d = ex->conn.now() + time_limit;
    if (!ex->body_deadline || d < *ex->body_deadline) ex->body_deadline = d;
  }
  // A declared body is read straight into a string of its size; a chunked one into a string
  // that doubles as it fills. `filled` counts the bytes read, the rest is room.
  const bool sized = ex->content_length.has_value();
  const std::size_t cap = limit < std::numeric_limits<std::size_t>::max() ? limit + 1 : limit;
  std::string out;
  std::size_t filled = 0;
  if (sized) out.resize(static_cast<std::size_t>(*ex->content_length));
  std::optional<BodyError> err;
  for (;;) {
    if (filled == out.size()) {
      if (sized) break;  // the declared length is in: the body is done
      out.resize(std::min(cap, std::max<std::size_t>(16 * 1024, out.size() * 2)));
    }
    auto r = co_await ex->read_some(std::span<char>(out.data() + filled, out.size() - filled));
    if (!r) {
      err = r.error();
      break;
    }
    filled += *r;
    if (filled > limit) {
      err = BodyError::too_large;
      // A body read whole but refused leaves the connection to close after the reply; one not
      // read whole reads no further.
      if (ex->body_read()) {
        ex->close_after_reply();
      } else {
        ex->fail_body(BodyError::too_large);
      }
      break;
    }
    if (*r == 0) break;
  }
  out.resize(filled);
  ex->body_deadline = saved;
  if (err) co_return fail(*err);
  co_return out;
}

}  // namespace vurn_core::http
