#include "core/http/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <memory_resource>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/asio/version.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/http/read_note.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"

namespace vurn_core::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using detail::kReadNote;
using detail::may_be_readable;
using detail::note_read_empty;
using boost::system::error_code;
using runtime::Instant;

std::string PeerAddress::to_string() const {
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
  return address.to_string() + ":" + std::to_string(port);
}

bool is_loopback_peer(const asio::ip::address& address) noexcept {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

std::string_view to_string(BodyError e) noexcept {
  switch (e) {
    case BodyError::too_large: return "request body too large";
    case BodyError::timed_out: return "request body not received in time";
    case BodyError::unreadable: return "request body unreadable";
  }
  return "request body error";
}

namespace {

constexpr std::size_t kGoneBufferCap = 1 << 20;
// The most a gathering reply holds before it writes.
constexpr std::size_t kGatherLimit = 64 * 1024;

// One slot of a connection cap, given back when the connection task ends.
class Permit {
 public:
  explicit Permit(std::atomic<std::size_t>* counter) : counter_(counter) {}
  Permit(Permit&& o) noexcept : counter_(std::exchange(o.counter_, nullptr)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() { release(); }
  void release() {
    if (counter_) counter_->fetch_sub(1, std::memory_order_acq_rel);
    counter_ = nullptr;
  }

 private:
  std::atomic<std::size_t>* counter_;
};

bool try_acquire(std::atomic<std::size_t>& counter, std::size_t limit) {
  auto cur = counter.load(std::memory_order_relaxed);
  while (cur < limit) {
    if (counter.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

CoreError io_error(const error_code& ec) { return CoreError::io(std::error_code(ec)); }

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

class Conn;

struct Server::State : std::enable_shared_from_this<Server::State> {
  asio::any_io_executor executor;
  // Accepted connections are spread over these (the workers of the executor's runtime) and
  // stay on the one they were given.
  std::vector<asio::any_io_executor> workers;
  std::unique_ptr<std::atomic<std::size_t>[]> worker_open;  // open connections per worker
  std::atomic<std::size_t> next_worker{0};
  runtime::Clock* clock = nullptr;  // the one the server was made with
  Handler handler;
  ServerOptions options;
  std::atomic<std::size_t> loopback_open{0};
  std::atomic<std::size_t> other_open{0};
  // Set by wind_down(): no connection takes another request.
  std::atomic<bool> winding_down{false};

  mutable std::mutex mu;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::optional<PeerAddress> local;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;

  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor);
  // The worker with the fewest open connections, looking from the next one in turn.
  std::size_t pick_worker();
};

// The request parser: the method, target and header fields are copied into the connection's
// arena, which is reset for every request, and listed as views there, so a connection parses
// request after request without allocating and without building a field table nobody reads. The
// body goes straight into the reader's buffer (`body_data`, `body_size`, as Beast's buffer body).
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(std::pmr::memory_resource& arena, std::vector<HeaderRef>& fields)
      : arena_(&arena), fields_(&fields) {
    body_limit(boost::none);  // the handler reads the body within its own limit
  }

  std::string_view method;
  std::string_view target;
  int version = 11;
  // Where body bytes go next, and how many more fit; no buffer: the parse stops for one.
  char* body_data = nullptr;
  std::size_t body_size = 0;

 private:
  std::string_view keep(boost::beast::string_view s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(arena_->allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }
  void on_request_impl(bhttp::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       error_code&) override {
    method = keep(m);
    target = keep(t);
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    fields_->push_back({keep(name), keep(value)});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}
  std::size_t take(boost::beast::string_view body, error_code& ec) {
    if (body_data == nullptr) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(body.size(), body_size);
    std::memcpy(body_data, body.data(), n);
    body_data += n;
    body_size -= n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  std::pmr::memory_resource* arena_;
  std::vector<HeaderRef>* fields_;
};

// The state of one accepted connection. The connection task, the handler and the time-limit
// watch run on the connection's worker; the only other actor is close_connections(), which
// touches the socket only through kill(), a shutdown(2) under the connection's mutex.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket s, PeerAddress p, Permit permit, std::size_t worker, std::shared_ptr<Server::State> st)
      : sock(std::move(s)),
        peer(std::move(p)),
        worker(worker),
        state(std::move(st)),
        alarm_(*state->clock),
        permit_(std::move(permit)) {
    begin_head_wait();  // the first head is due one head limit after the accept
  }

  tcp::socket sock;
  boost::beast::flat_buffer buf;
  PeerAddress peer;
  std::size_t worker;
  std::shared_ptr<Server::State> state;

  // Per-request storage, kept from one request to the next: the parser's header fields and what
  // the handler places in the request's storage (a relay's state, see ServerRequest::storage).
  alignas(std::max_align_t) std::byte arena_buf[4096];
  std::pmr::monotonic_buffer_resource arena{arena_buf, sizeof arena_buf};
  std::optional<RequestParser> parser;
  std::vector<HeaderRef> fields;  // the head's fields, views into the arena
  Headers reply_headers;
  std::string head_out;  // the reply head being written
  std::string gathered;  // a gathering reply's bytes not written yet
  // The client-gone watch of the last request, kept for the next one once nothing else holds it.
  std::shared_ptr<GoneArm::Watch> spare_watch;

  // Steady-clock nanoseconds of the current head deadline; 0 while no head is awaited. It only
  // moves later, so the watch learns of it when it next looks, with no wake-up of its own.
  std::atomic<std::int64_t> head_deadline{0};
  // The wait for the next head begins: at the accept, and as a reply that keeps the connection
  // ends (before its last bytes go out, so that a client that has them finds the limit running).
  void begin_head_wait() {
    if (head_deadline.load(std::memory_order_relaxed) == 0)
      head_deadline.store(ticks(now() + state->options.head_timeout), std::memory_order_release);
  }
  std::atomic<bool> head_expired{false};
  std::atomic<bool> body_expired{false};

  static std::int64_t ticks(Instant t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  Instant now() const { return state->clock->now(); }

  // A fresh parser for the next request head.
  RequestParser& next_parser() {
    parser.reset();
    fields.clear();
    arena.release();
    parser.emplace(arena, fields);
    parser->header_limit(state->options.header_limit);
    return *parser;
  }

  // Shuts the socket down (SHUT_RD, SHUT_RDWR) unless the connection already ended; pending
  // reads then complete with end of stream.
  void kill(int how) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    ::shutdown(sock.native_handle(), how);
  }

  // True while the connection waits for a request of which no byte has come: written by the
  // connection's task, read by wind_down().
  std::atomic<bool> between_requests{false};
  // Ends the wait of a connection between requests; one with a request begun serves it on.
  void end_if_between_requests() {
    std::lock_guard lk(mu_);
    if (closed_ || !between_requests.load()) return;
    ::shutdown(sock.native_handle(), SHUT_RD);
  }

  // Ends the connection: no time limit acts on it afterwards. The clock is let go of first: a
  // peer that sees the connection end may take that as leave to drop the clock.
  void close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    alarm_.stop();
    error_code ig;
    sock.shutdown(tcp::socket::shutdown_both, ig);
    sock.close(ig);
  }

  // A limit for the body read now waiting: past it the reading side is shut (the reply can
  // still be written) and the read fails as timed out. Nothing: the read has no limit (any
  // more).
  void set_body_deadline(std::optional<Instant> deadline) {
    std::lock_guard lk(mu_);
    body_deadline_ = deadline;
    if (deadline) {
      body_expired = false;
      alarm_.set_earlier(*deadline);
    }
  }

  asio::awaitable<void> run();
  // The head and body time limits of the connection, on the server's clock, until it closes.
  asio::awaitable<void> watch_limits();

  // Parses what the buffer holds into the head: true once the head is complete or the bytes are
  // not a request head (ec).
  bool parse_buffered(RequestParser& p, error_code& ec) {
    while (buf.size() > 0) {
      const std::size_t used = p.put(buf.data(), ec);
      buf.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        return false;
      }
      if (ec || p.is_header_done()) return true;
      if (used == 0) return false;
    }
    return false;
  }
  // Reads up to `size` bytes into buf when the socket may hold some, without a trip through the
  // reactor: the bytes read, 0 when there were none (the next read then waits for readiness).
  std::size_t read_now(std::size_t size, error_code& ec) {
    if (!kReadNote || !may_be_readable(sock)) return 0;
    const std::size_t n = sock.read_some(buf.prepare(size), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      note_read_empty(sock);
      return 0;
    }
    return n;
  }
  void release_permit() { permit_.release(); }

 private:
  // Acts on the limits that have passed; gives when to look next, or nothing once the
  // connection is done with.
  std::optional<Instant> check_limits() {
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

  std::mutex mu_;
  bool closed_ = false;
  std::optional<Instant> body_deadline_;  // guarded by mu_
  runtime::Alarm alarm_;
  Permit permit_;
};

asio::awaitable<void> Conn::watch_limits() {
  for (;;) {
    if (!check_limits()) co_return;
    runtime::AlarmArm due(alarm_);
    co_await runtime::select(due);
  }
}

namespace detail {

class Exchange {
 public:
  Exchange(Conn& c, RequestParser& p) : conn(c), parser(p), reply_headers(c.reply_headers) {
    method = parser.method;
    target = parser.target;
    version = parser.version;
    if (auto cl = parser.content_length()) content_length = *cl;
    chunked = parser.chunked();
    body_done = parser.is_done();
    keep_alive_requested = parser.keep_alive();
    reply_headers.clear();
    if (version >= 11) {
      auto expect = headers().get("expect");
      expect_continue = expect && iequals(*expect, "100-continue");
    }
  }

  HeaderView headers() const { return HeaderView(conn.fields); }

  Conn& conn;
  RequestParser& parser;
  std::string_view method;
  std::string_view target;
  int version = 11;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool body_done = false;
  std::optional<BodyError> body_failed;
  bool keep_alive_requested = true;
  bool expect_continue = false;
  std::optional<Instant> body_deadline;

  int status = 200;
  Headers& reply_headers;
  bool close_requested = false;
  bool head_sent = false;
  bool streaming = false;
  bool finished = false;
  bool write_failed = false;
  bool keep_after = false;
  bool gone = false;
  bool gone_watch_stopped = false;  // a flood of pipelined bytes: no more reading ahead
  bool gathering = false;           // the stream's writes wait in conn.gathered for a flush

  bool is_head() const { return method == "HEAD"; }

  // Decided when the reply head goes out: whether the connection serves another request.
  bool decide_keep_alive() {
    bool close_header = false;
    if (auto v = reply_headers.get("connection")) close_header = iequals(*v, "close");
    keep_after = keep_alive_requested && !close_requested && !close_header && body_done && !body_failed && !gone &&
                 !conn.state->winding_down.load(std::memory_order_relaxed);
    return keep_after;
  }

  // Puts the reply head into conn.head_out: the status line, the handler's fields (less the
  // framing ones, which are the server's), the length or chunked framing and the connection
  // field that keep-alive needs for the request's version.
  void format_head(std::optional<std::size_t> length, bool chunked_reply, bool keep);

  // Looks at the socket without waiting: notes a closed or broken connection, and keeps
  // bytes that arrived (a pipelined next request) in the connection's buffer.
  void probe_gone();
  // While the body is unread or the watch stopped, readable bytes are not ours to take: the
  // socket then stays readable and is looked at again after a pause instead.
  bool gone_needs_pause() const { return !body_done || gone_watch_stopped; }
  asio::awaitable<Result<std::size_t, BodyError>> read_some(std::span<char> out);
  // Parses body bytes held in the connection's buffer into `out`: `got` of them. False when the
  // framing is bad (ec).
  bool parse_body(std::span<char> out, std::size_t& got, error_code& ec);

  // Up to three pieces of one write (a chunk's size line, its bytes and its end).
  using Parts = std::array<asio::const_buffer, 3>;
  // Sends what the socket takes at once, without waiting: the bytes sent. A broken connection
  // is noted as a failed write.
  std::size_t send_now(const Parts& parts);
  // Writes `parts` from byte `done` on, at once where the socket takes it, else waiting for it.
  asio::awaitable<Result<void, CoreError>> write(Parts parts, std::size_t done = 0);
  // Writes what a gathering reply holds.
  asio::awaitable<Result<void, CoreError>> flush_gathered();
  // Set when a write failed (also by send_now).
  error_code write_error;
  char chunk_line[24];  // the size line of the chunk being written
  // The size line of a chunk of `size` bytes (in chunk_line), and the chunk's end; both empty
  // for HTTP/1.0, whose stream is the bytes alone.
  std::string_view chunk_size_line(std::size_t size);
  std::string_view chunk_end() const;
};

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

void Exchange::probe_gone() {
  if (gone) return;
  int fd = conn.sock.native_handle();
  if (!body_done) {
    // Body bytes must stay for the handler: only an end of stream with nothing before it
    // can be seen here.
    char c;
    if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) gone = true;
    return;
  }
  while (!gone_watch_stopped) {
    if (conn.buf.size() >= kGoneBufferCap) {
      gone_watch_stopped = true;
      return;
    }
    auto space = conn.buf.prepare(16 * 1024);
    ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      conn.buf.commit(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) gone = true;
    return;
  }
}

asio::awaitable<Result<std::size_t, BodyError>> Exchange::read_some(std::span<char> out) {
  if (body_done) co_return std::size_t{0};
  if (body_failed) co_return fail(*body_failed);
  if (expect_continue) {
    expect_continue = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    error_code ec;
    co_await asio::async_write(conn.sock, asio::buffer(kContinue.data(), kContinue.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      body_failed = BodyError::unreadable;
      gone = true;
      co_return fail(BodyError::unreadable);
    }
  }
  if (out.empty()) co_return std::size_t{0};
  for (;;) {
    if (body_deadline && *body_deadline <= conn.now()) {
      body_failed = BodyError::timed_out;
      co_return fail(BodyError::timed_out);
    }
    // Bytes that came with the head or with an earlier read are taken without a wait.
    error_code ec;
    std::size_t got = 0;
    const bool framed = parse_body(out, got, ec);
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
          if (n < size) note_read_empty(conn.sock);
          continue;  // parse what came
        }
      }
    }
    if (ec) {
      if (conn.body_expired) {
        body_failed = BodyError::timed_out;
      } else {
        body_failed = BodyError::unreadable;
        if (ec == bhttp::error::partial_message || ec == asio::error::connection_reset)
          gone = true;
      }
      co_return fail(*body_failed);
    }
    if (parser.is_done()) body_done = true;
    if (got > 0 || body_done) co_return got;
  }
}

bool Exchange::parse_body(std::span<char> out, std::size_t& got, error_code& ec) {
  parser.body_data = out.data();
  parser.body_size = out.size();
  bool ok = true;
  while (conn.buf.size() > 0 && parser.body_size > 0 && !parser.is_done()) {
    const std::size_t used = parser.put(conn.buf.data(), ec);
    conn.buf.consume(used);
    if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) {
      ec = {};
      if (used == 0) break;
      continue;
    }
    if (ec) {
      ok = false;
      break;
    }
    if (used == 0) break;
  }
  got = out.size() - parser.body_size;
  parser.body_data = nullptr;
  parser.body_size = 0;
  return ok;
}

std::size_t Exchange::send_now(const Parts& parts) {
  // The socket is in non-blocking mode: a small reply goes out in this one call, with no wait
  // and no trip through the worker's queue.
  error_code ec;
  const std::size_t n = conn.sock.write_some(parts, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    write_error = ec;
    write_failed = true;
    gone = true;
  }
  return ec ? 0 : n;
}

asio::awaitable<Result<void, CoreError>> Exchange::write(Parts parts, std::size_t done) {
  if (done == 0) done = send_now(parts);
  if (write_failed) co_return fail(io_error(write_error));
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
    write_error = ec;
    write_failed = true;
    gone = true;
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

}  // namespace detail

// ---- request view ----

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
std::optional<std::uint64_t> ServerRequest::content_length() const { return ex_->content_length; }
bool ServerRequest::body_may_have_data() const {
  return ex_->chunked || (ex_->content_length && *ex_->content_length > 0);
}
bool ServerRequest::body_done() const { return ex_->body_done; }

void ServerRequest::set_body_deadline(std::optional<Instant> deadline) {
  ex_->body_deadline = deadline;
}

runtime::Clock& ServerRequest::clock() const { return *ex_->conn.state->clock; }
std::pmr::memory_resource& ServerRequest::storage() const { return ex_->conn.arena; }

asio::awaitable<Result<std::size_t, BodyError>> ServerRequest::read_some(std::span<char> buf) {
  return ex_->read_some(buf);
}

asio::awaitable<Result<std::string, BodyError>> ServerRequest::read_all(
    std::size_t limit, std::chrono::milliseconds time_limit) {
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
      ex->body_failed = BodyError::too_large;
      break;
    }
    if (*r == 0) break;
  }
  out.resize(filled);
  ex->body_deadline = saved;
  if (err) co_return fail(*err);
  co_return out;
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
  return ex_->gone;
}

// ---- client gone arm ----

// What the socket wait of a GoneArm shares with its completion, which may come after the arm
// is gone. Both run on the connection's worker.
struct GoneArm::Watch {
  runtime::detail::Waiter* waiter = nullptr;  // while subscribed
  bool pending = false;                       // a socket wait is under way
  // A look found the socket empty while the pending wait was already under way: until that wait
  // completes nothing has come, so a look would only be an empty read.
  bool quiet = false;
  bool failed = false;                        // the socket wait failed: the connection broke
  asio::cancellation_signal stop;
  runtime::detail::TimerLink pause;           // the next look when the socket cannot be waited on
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
  if (watch_->failed) ex_->gone = true;
  // A relay polls this each time it waits for its destination, several times a wait: only a look
  // after the socket moved can find anything.
  const bool waiting = watch_->pending;
  if (!(waiting && watch_->quiet)) {
    ex_->probe_gone();
    watch_->quiet = waiting && !ex_->gone_needs_pause();
  }
  if (ex_->gone) return true;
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

// ---- reply writer ----

void ServerResponse::set_status(int status) { ex_->status = status; }
int ServerResponse::status() const { return ex_->status; }
Headers& ServerResponse::headers() { return ex_->reply_headers; }
void ServerResponse::close_connection() { ex_->close_requested = true; }
bool ServerResponse::head_sent() const { return ex_->head_sent; }
bool ServerResponse::finished() const { return ex_->finished; }

asio::awaitable<Result<void, CoreError>> ServerResponse::write_all(std::string body) {
  co_return co_await write_all_from(body);
}

asio::awaitable<Result<void, CoreError>> ServerResponse::write_all_from(std::string_view body) {
  auto* ex = ex_;
  if (ex->head_sent) co_return fail(not_permitted());
  ex->head_sent = true;
  ex->format_head(body.size(), false, ex->decide_keep_alive());
  if (ex->keep_after) ex->conn.begin_head_wait();
  // Head and body in one gathered write.
  detail::Exchange::Parts parts{asio::buffer(ex->conn.head_out),
                                asio::buffer(body.data(), ex->is_head() ? 0 : body.size()), asio::const_buffer()};
  const std::size_t sent = ex->send_now(parts);
  if (ex->write_failed) co_return fail(io_error(ex->write_error));
  if (sent < asio::buffer_size(parts)) {
    auto r = co_await ex->write(parts, sent);
    if (!r) co_return r;
  }
  ex->finished = true;
  co_return Ok{};
}

asio::awaitable<Result<void, CoreError>> ServerResponse::start_stream() {
  auto* ex = ex_;
  if (ex->head_sent) co_return fail(not_permitted());
  ex->head_sent = true;
  ex->streaming = true;
  bool keep = ex->decide_keep_alive();
  const bool chunked = ex->version >= 11 && !ex->is_head();
  if (!chunked) ex->keep_after = keep = ex->is_head() ? keep : false;
  ex->format_head(std::nullopt, chunked, keep);
  if (ex->gathering) {
    ex->conn.gathered.append(ex->conn.head_out);
    co_return Ok{};
  }
  co_return co_await ex->write({asio::buffer(ex->conn.head_out)});
}

std::string_view detail::Exchange::chunk_size_line(std::size_t size) {
  if (version < 11) return {};
  char* text = chunk_line;
  auto r = std::to_chars(text, text + sizeof chunk_line - 2, size, 16);
  r.ptr[0] = '\r';
  r.ptr[1] = '\n';
  return std::string_view(text, static_cast<std::size_t>(r.ptr + 2 - text));
}

std::string_view detail::Exchange::chunk_end() const {
  return version >= 11 ? std::string_view("\r\n", 2) : std::string_view();
}

asio::awaitable<Result<void, CoreError>> ServerResponse::write_chunk(std::string_view bytes) {
  auto* ex = ex_;
  if (!ex->streaming || ex->finished || ex->write_failed)
    co_return fail(not_permitted());
  if (bytes.empty() || ex->is_head()) co_return Ok{};
  const std::string_view line = ex->chunk_size_line(bytes.size());
  const std::string_view end = ex->chunk_end();
  if (ex->gathering) {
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
  if (!ex->gathering) co_return co_await write_chunk(bytes);
  if (!ex->streaming || ex->finished || ex->write_failed)
    co_return fail(not_permitted());
  if (bytes.empty() || ex->is_head()) co_return co_await ex->flush_gathered();
  // The size line joins what is held; the bytes and the chunk's end follow it in the same write.
  std::string& held = ex->conn.gathered;
  held.append(ex->chunk_size_line(bytes.size()));
  const std::string_view end = ex->chunk_end();
  auto r = co_await ex->write({asio::buffer(held), asio::buffer(bytes.data(), bytes.size()),
                               asio::buffer(end.data(), end.size())});
  held.clear();
  co_return r;
}

void ServerResponse::gather_writes() { ex_->gathering = true; }

asio::awaitable<Result<void, CoreError>> ServerResponse::flush() {
  auto* ex = ex_;
  if (ex->write_failed) co_return fail(io_error(ex->write_error));
  co_return co_await ex->flush_gathered();
}

asio::awaitable<Result<void, CoreError>> ServerResponse::finish() {
  auto* ex = ex_;
  if (!ex->streaming || ex->write_failed)
    co_return fail(not_permitted());
  if (ex->finished) co_return Ok{};
  if (ex->keep_after) ex->conn.begin_head_wait();
  const bool last_chunk = ex->version >= 11 && !ex->is_head();
  if (ex->gathering) {
    if (last_chunk) ex->conn.gathered.append("0\r\n\r\n", 5);
    auto r = co_await ex->flush_gathered();
    if (!r) co_return r;
  } else if (last_chunk) {
    auto r = co_await ex->write({asio::buffer("0\r\n\r\n", 5)});
    if (!r) co_return r;
  }
  ex->finished = true;
  co_return Ok{};
}

// ---- connection ----

namespace {

asio::awaitable<void> write_canned(tcp::socket& sock, std::string_view text) {
  error_code ec;
  co_await asio::async_write(sock, asio::buffer(text.data(), text.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<void> Conn::run() {
  auto& opts = state->options;
  std::string error;
  for (;;) {
    RequestParser& parser = next_parser();
    begin_head_wait();
    // A server winding down takes no further request (wind_down() ends the waits that began
    // before it looked: the flag and the mark are each written before the other is read).
    between_requests.store(buf.size() == 0);
    if (state->winding_down.load()) break;
    error_code ec;
    while (!parse_buffered(parser, ec)) {
      const std::size_t size = boost::beast::read_size(buf, 64 * 1024);
      if (size == 0) {
        ec = bhttp::error::buffer_overflow;
        break;
      }
      std::size_t n = read_now(size, ec);
      if (n == 0 && !ec) {
        // Completes in place right after the reactor's recv (see note_read_empty).
        n = co_await sock.async_read_some(buf.prepare(size), asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) {
        if (ec == asio::error::eof) {
          if (parser.got_some()) {
            parser.put_eof(ec);
            if (!ec) ec = bhttp::error::partial_message;
          } else {
            ec = bhttp::error::end_of_stream;
          }
        }
        break;
      }
      buf.commit(n);
      between_requests.store(false);
      if (n < size) note_read_empty(sock);
    }
    between_requests.store(false);
    head_deadline.store(0, std::memory_order_release);
    if (head_expired) {
      // A head begun and not finished in time; an idle keep-alive connection just ends.
      if (!ec || ec != bhttp::error::end_of_stream) error = "request head not received in time";
      break;
    }
    if (ec) {
      if (ec == bhttp::error::end_of_stream) break;  // closed between requests
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        break;  // closed by the server
      } else {
        error = ec.message();
        if (ec.category() == error_code(bhttp::error::header_limit).category() &&
            ec != bhttp::error::partial_message) {
          co_await write_canned(sock, ec == bhttp::error::header_limit
                                          ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                            "content-length: 0\r\nconnection: close\r\n\r\n"
                                          : "HTTP/1.1 400 Bad Request\r\n"
                                            "content-length: 0\r\nconnection: close\r\n\r\n");
        }
      }
      break;
    }
    detail::Exchange ex(*this, parser);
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
    if (!gathered.empty() && !ex.write_failed) (void)co_await ex.flush_gathered();
    gathered.clear();
    if (gathered.capacity() > kGatherLimit / 4) std::string().swap(gathered);  // an idle connection keeps little
    if (!ex.head_sent && !ex.write_failed) {
      if (handler_failed) {
        ex.status = 500;
        ex.reply_headers.clear();
      }
      auto r = co_await res.write_all(std::string{});
      if (!r) break;
    }
    if (handler_failed || !ex.finished || !ex.keep_after || ex.write_failed) break;
  }
  if (!error.empty() && opts.on_connection_error) opts.on_connection_error(error);
  close();
  release_permit();
  state->worker_open[worker].fetch_sub(1, std::memory_order_relaxed);
  {
    std::lock_guard lk(state->mu);
    state->conns.erase(this);
  }
}

// ---- listener ----

namespace {

// The task of one connection; it owns the connection, which may start on another worker later.
asio::awaitable<void> serve_connection(std::shared_ptr<Conn> conn) { co_await conn->run(); }

// The time limits of one connection, beside its task and on its worker.
asio::awaitable<void> watch_connection(std::shared_ptr<Conn> conn) { co_await conn->watch_limits(); }

asio::awaitable<void> run_listener(std::shared_ptr<Server::State> state, std::shared_ptr<tcp::acceptor> acc) {
  co_await state->accept_loop(std::move(acc));
}

}  // namespace

asio::awaitable<void> Server::State::accept_loop(std::shared_ptr<tcp::acceptor> acc) {
  auto self = shared_from_this();  // held by run_listener until the loop ends
  for (;;) {
    error_code ec;
    const std::size_t worker = pick_worker();
    tcp::socket sock = co_await acc->async_accept(workers[worker],
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (!acc->is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (options.on_accept_error) options.on_accept_error(ec.message());
      co_await runtime::sleep_for(*clock, std::chrono::milliseconds(100));
      if (!acc->is_open()) co_return;
      continue;
    }
    auto remote = sock.remote_endpoint(ec);
    if (ec) continue;  // already gone
    PeerAddress peer{remote.address(), remote.port()};
    bool loopback = is_loopback_peer(peer.address);
    auto& counter = loopback ? loopback_open : other_open;
    auto limit = loopback ? options.loopback_connection_limit : options.other_connection_limit;
    if (!try_acquire(counter, limit)) {
      if (options.on_refused) options.on_refused(peer);
      sock.close(ec);
      continue;
    }
    Permit permit(&counter);
    // Asio accepts without close-on-exec; the child runner closes strays too, this keeps them few.
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    sock.set_option(tcp::no_delay(true), ec);  // a failure is harmless
    sock.non_blocking(true, ec);  // replies are first written without waiting
    if (ec) {
      sock.close(ec);
      continue;
    }
    worker_open[worker].fetch_add(1, std::memory_order_relaxed);
    auto conn = std::make_shared<Conn>(std::move(sock), std::move(peer), std::move(permit), worker, self);
    {
      std::lock_guard lk(mu);
      conns.emplace(conn.get(), conn);
    }
    asio::co_spawn(workers[worker], watch_connection(conn), asio::detached);
    asio::co_spawn(workers[worker], serve_connection(std::move(conn)), asio::detached);
  }
}

std::size_t Server::State::pick_worker() {
  const std::size_t n = workers.size();
  const std::size_t start = next_worker.fetch_add(1, std::memory_order_relaxed) % n;
  std::size_t best = start;
  std::size_t best_open = worker_open[start].load(std::memory_order_relaxed);
  for (std::size_t k = 1; k < n && best_open > 0; ++k) {
    const std::size_t i = (start + k) % n;
    const std::size_t open = worker_open[i].load(std::memory_order_relaxed);
    if (open < best_open) {
      best = i;
      best_open = open;
    }
  }
  return best;
}

Server::Server(asio::any_io_executor executor, Handler handler, runtime::Clock& clock, ServerOptions options)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->workers = runtime::worker_executors(state_->executor);
  state_->worker_open = std::make_unique<std::atomic<std::size_t>[]>(state_->workers.size());
  state_->handler = std::move(handler);
  state_->options = std::move(options);
  state_->clock = &clock;
}

Server::~Server() {
  stop_listening();
  if (!state_->winding_down.load()) close_connections();
}

Result<PeerAddress, CoreError> Server::listen(std::string_view host, std::uint16_t port) {
  error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return fail(io_error(ec));
  auto acc = std::make_shared<tcp::acceptor>(runtime::serial_executor(state_->executor));
  tcp::endpoint ep(address, port);
  // Opened close-on-exec here (Asio's own open is not): a program the agent starts must never
  // hold its listening socket, and with it the port, after the agent is gone.
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail(io_error(error_code(errno, boost::system::system_category())));
  acc->assign(ep.protocol(), fd, ec);
  if (ec) ::close(fd);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(static_cast<int>(state_->options.listen_backlog), ec);
  if (ec) return fail(io_error(ec));
  auto local_ep = acc->local_endpoint(ec);
  if (ec) return fail(io_error(ec));
  PeerAddress local{local_ep.address(), local_ep.port()};
  std::shared_ptr<tcp::acceptor> old;
  {
    std::lock_guard lk(state_->mu);
    old = std::exchange(state_->acceptor, acc);
    state_->local = local;
  }
  if (old) {
    asio::post(old->get_executor(), [old] {
      error_code ig;
      old->close(ig);
    });
  }
  asio::co_spawn(acc->get_executor(), run_listener(state_, acc), asio::detached);
  return local;
}

void Server::stop_listening() {
  std::shared_ptr<tcp::acceptor> old;
  {
    std::lock_guard lk(state_->mu);
    old = std::exchange(state_->acceptor, nullptr);
    state_->local.reset();
  }
  if (old) {
    asio::post(old->get_executor(), [old] {
      error_code ig;
      old->close(ig);
    });
  }
}

void Server::wind_down() {
  stop_listening();
  state_->winding_down.store(true);
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lk(state_->mu);
    for (auto& [p, w] : state_->conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) c->end_if_between_requests();
}

void Server::close_connections() {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lk(state_->mu);
    for (auto& [p, w] : state_->conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) c->kill(SHUT_RDWR);
}

std::optional<PeerAddress> Server::local_address() const {
  std::lock_guard lk(state_->mu);
  return state_->local;
}

std::size_t Server::open_loopback_connections() const { return state_->loopback_open.load(); }
std::size_t Server::open_other_connections() const { return state_->other_open.load(); }

}  // namespace vurn_core::http
