// Reply framing of the HTTP server: the reply head with the server's own framing fields, a
// reply of known length in one write, a stream in chunks (HTTP/1.0: the bytes alone until the
// connection closes), gathered writes, and the reply phases each write is allowed in.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include <charconv>
#include <cstring>

#include "core/http/server_internal.hpp"

namespace vurn_core::http {

using detail::io_error;
using detail::kGatherLimit;
using detail::ReplyPhase;

namespace {

// A reply field the server writes itself, told by its length first: every field of every reply
// head is looked at.
bool is_framing_field(std::string_view name) {
  switch (name.size()) {
    case 10: return iequals(name, "connection");
    case 14: return iequals(name, "content-length");
    case 17: return iequals(name, "transfer-encoding");
    default: return false;
  }
}
// A write the reply's state does not allow (a second head, a chunk after the end).
CoreError not_permitted() { return CoreError::io(std::make_error_code(std::errc::operation_not_permitted)); }

}  // namespace

namespace detail {

void Exchange::format_head(std::optional<std::size_t> length, bool chunked_reply, bool keep) {
  std::string& out = conn.head_out;
  out.clear();
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  char num[24];
  auto put_number = [&](std::uint64_t v) {
    auto r = std::to_chars(num, num + sizeof num, v);
    out.append(num, static_cast<std::size_t>(r.ptr - num));
  };
  put_number(static_cast<unsigned>(status));
  out += ' ';
  out += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out += "\r\n";
  // The handler's fields are measured first and then written in place: the head grows once, and
  // each field costs the copies of its name and value.
  std::size_t fields = 0;
  for (const auto& h : reply_headers) {
    if (!is_framing_field(h.name)) fields += h.name.size() + h.value.size() + 4;
  }
  const std::size_t at = out.size();
  out.resize(at + fields);
  char* p = out.data() + at;
  for (const auto& h : reply_headers) {
    if (is_framing_field(h.name)) continue;
    std::memcpy(p, h.name.data(), h.name.size());
    p += h.name.size();
    *p++ = ':';
    *p++ = ' ';
    std::memcpy(p, h.value.data(), h.value.size());
    p += h.value.size();
    *p++ = '\r';
    *p++ = '\n';
  }
  if (length) {
    out += "Content-Length: ";
    put_number(*length);
    out += "\r\n";
  }
  if (chunked_reply) out += "Transfer-Encoding: chunked\r\n";
  if (version >= 11 && !keep) out += "Connection: close\r\n";
  if (version < 11 && keep) out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

std::size_t Exchange::send_now(const Parts& parts) {
  // The socket is in non-blocking mode: a small reply goes out in this one call, with no wait
  // and no trip through the worker's queue.
  error_code ec;
  const std::size_t n = conn.sock.write_some(parts, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) note_write_failed(ec);
  return ec ? 0 : n;
}

asio::awaitable<Result<void, CoreError>> Exchange::write(Parts parts, std::size_t done) {
  if (done == 0) done = send_now(parts);
  if (write_failed()) co_return fail(io_error(write_error));
  Parts rest;
  std::size_t k = 0;
  for (const auto& b : parts) {
    if (done >= b.size()) {
      done -= b.size();
      continue;
    }
    rest[k++] = b + done;
    done = 0;
  }
  if (k == 0) co_return Ok{};
  error_code ec;
  co_await asio::async_write(conn.sock, rest, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    note_write_failed(ec);
    co_return fail(io_error(ec));
  }
  co_return Ok{};
}

asio::awaitable<Result<void, CoreError>> Exchange::flush_gathered() {
  std::string& held = conn.gathered;
  if (held.empty()) co_return Ok{};
  auto r = co_await write({asio::buffer(held)});
  held.clear();
  co_return r;
}

std::string_view Exchange::chunk_size_line(std::size_t size) {
  if (version < 11) return {};
  char* text = chunk_line;
  auto r = std::to_chars(text, text + sizeof chunk_line - 2, size, 16);
  r.ptr[0] = '\r';
  r.ptr[1] = '\n';
  return std::string_view(text, static_cast<std::size_t>(r.ptr + 2 - text));
}

std::string_view Exchange::chunk_end() const {
  return version >= 11 ? std::string_view("\r\n", 2) : std::string_view();
}

}  // namespace detail

void ServerResponse::set_status(int status) { ex_->status = status; }
int ServerResponse::status() const { return ex_->status; }
Headers& ServerResponse::headers() { return ex_->reply_headers; }
void ServerResponse::close_connection() { ex_->close_after_reply(); }
bool ServerResponse::head_sent() const { return ex_->head_sent(); }
bool ServerResponse::finished() const { return ex_->finished(); }

namespace {

// Frames a reply of known length and sends of its head and `body` (into `parts`) what the socket
// takes at once: the bytes sent, else why not. The reply is sent once the rest of `parts` is.
Result<std::size_t, CoreError> start_whole(detail::Exchange& ex, std::string_view body,
                                           detail::Exchange::Parts& parts) {
  if (ex.head_sent()) return fail(not_permitted());
  ex.state.reply = ReplyPhase::whole;
  const bool keep = ex.decide_keep_alive();
  ex.format_head(body.size(), false, keep);
  if (keep) ex.conn.begin_head_wait();
  // Head and body in one gathered write.
  parts = {asio::buffer(ex.conn.head_out), asio::buffer(body.data(), ex.is_head() ? 0 : body.size()),
           asio::const_buffer()};
  const std::size_t sent = ex.send_now(parts);
  if (ex.write_failed()) return fail(io_error(ex.write_error));
  return sent;
}

// A reply of known length sent whole: one coroutine frame, which holds `body` (a string, or a view
// the caller keeps) until it is sent.
template <class Body>
asio::awaitable<Result<void, CoreError>> send_whole(detail::Exchange* ex, Body body) {
  detail::Exchange::Parts parts;
  auto sent = start_whole(*ex, body, parts);
  if (!sent) co_return fail(std::move(sent).error());
  if (*sent < asio::buffer_size(parts)) {
    auto r = co_await ex->write(parts, *sent);
    if (!r) co_return r;
  }
  ex->state.reply = ReplyPhase::whole_sent;
  co_return Ok{};
}

}  // namespace

asio::awaitable<Result<void, CoreError>> ServerResponse::write_all(std::string body) {
  return send_whole(ex_, std::move(body));
}

asio::awaitable<Result<void, CoreError>> ServerResponse::write_all_from(std::string_view body) {
  return send_whole(ex_, body);
}

asio::awaitable<Result<void, CoreError>> ServerResponse::start_stream() {
  auto* ex = ex_;
  if (ex->head_sent()) co_return fail(not_permitted());
  ex->state.reply = ReplyPhase::streaming;
  bool keep = ex->decide_keep_alive();
  const bool chunked = ex->version >= 11 && !ex->is_head();
  if (!chunked && !ex->is_head()) {
    keep = false;  // the stream's end is the connection's
    ex->state.close_after = true;
  }
  ex->format_head(std::nullopt, chunked, keep);
  // The fields are in the head now: a stream held open for long keeps none of their strings (the
  // list's own storage stays for the connection's next reply).
  ex->reply_headers.clear();
  if (ex->state.gathering) {
    ex->conn.gathered.append(ex->conn.head_out);
    co_return Ok{};
  }
  co_return co_await ex->write({asio::buffer(ex->conn.head_out)});
}

asio::awaitable<Result<void, CoreError>> ServerResponse::write_chunk(std::string_view bytes) {
  auto* ex = ex_;
  if (ex->state.reply != ReplyPhase::streaming) co_return fail(not_permitted());
  if (bytes.empty() || ex->is_head()) co_return Ok{};
  const std::string_view line = ex->chunk_size_line(bytes.size());
  const std::string_view end = ex->chunk_end();
  if (ex->state.gathering) {
    std::string& held = ex->conn.gathered;
    if (held.size() + line.size() + bytes.size() + end.size() <= kGatherLimit) {
      held.append(line).append(bytes).append(end);
      co_return Ok{};
    }
    // Too much to hold: what is held goes first, then this chunk straight from its bytes.
    auto r = co_await ex->flush_gathered();
    if (!r) co_return r;
  }
  co_return co_await ex->write({asio::buffer(line.data(), line.size()), asio::buffer(bytes.data(), bytes.size()),
                                asio::buffer(end.data(), end.size())});
}

asio::awaitable<Result<void, CoreError>> ServerResponse::write_chunk_and_flush(std::string_view bytes) {
  auto* ex = ex_;
  if (!ex->state.gathering) co_return co_await write_chunk(bytes);
  if (ex->state.reply != ReplyPhase::streaming) co_return fail(not_permitted());
  if (bytes.empty() || ex->is_head()) co_return co_await ex->flush_gathered();
  // The size line joins what is held; the bytes and the chunk's end follow it in the same write.
  std::string& held = ex->conn.gathered;
  held.append(ex->chunk_size_line(bytes.size()));
  const std::string_view end = ex->chunk_end();
  auto r = co_await ex->write(
      {asio::buffer(held), asio::buffer(bytes.data(), bytes.size()), asio::buffer(end.data(), end.size())});
  held.clear();
  co_return r;
}

void ServerResponse::gather_writes() { ex_->state.gathering = true; }

namespace {

asio::awaitable<Result<void, CoreError>> failed_write(boost::system::error_code ec) {
  co_return fail(io_error(ec));
}

}  // namespace

// Not a coroutine: the write awaited is the gathering one's.
asio::awaitable<Result<void, CoreError>> ServerResponse::flush() {
  if (ex_->write_failed()) return failed_write(ex_->write_error);
  return ex_->flush_gathered();
}

asio::awaitable<Result<void, CoreError>> ServerResponse::finish() {
  auto* ex = ex_;
  if (ex->state.reply == ReplyPhase::stream_ended) co_return Ok{};
  if (ex->state.reply != ReplyPhase::streaming) co_return fail(not_permitted());
  if (!ex->state.close_after) ex->conn.begin_head_wait();
  const bool last_chunk = ex->version >= 11 && !ex->is_head();
  if (ex->state.gathering) {
    if (last_chunk) ex->conn.gathered.append("0\r\n\r\n", 5);
    auto r = co_await ex->flush_gathered();
    if (!r) co_return r;
  } else if (last_chunk) {
    auto r = co_await ex->write({asio::buffer("0\r\n\r\n", 5)});
    if (!r) co_return r;
  }
  ex->state.reply = ReplyPhase::stream_ended;
  co_return Ok{};
}

}  // namespace vurn_core::http
