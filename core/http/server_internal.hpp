#pragma once

// What the HTTP server's parts share: the server's state, one accepted connection with its
// limits, and one exchange (a request and its reply) with its phases. The parts: the listener
// (server_listener.cpp), the connection task and its time limits (server_connection.cpp), the
// request view and body reads (server_request.cpp), reply framing (server_reply.cpp) and the
// client-gone watch (server_gone.cpp); the request parser is server_parser.hpp. Included only by
// those files.

#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/http/read_note.hpp"
#include "core/http/server.hpp"
#include "core/http/server_parser.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/sync.hpp"
#include "core/runtime/time.hpp"

namespace vurn_core::http {

// The short names of the server's files.
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace detail {

// The most a gathering reply holds before it writes.
inline constexpr std::size_t kGatherLimit = 64 * 1024;

inline CoreError io_error(const boost::system::error_code& ec) { return CoreError::io(std::error_code(ec)); }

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

class Conn;

// Where a connection's arena takes room past its own buffer (a request with a long head): the
// largest block it was given is kept once the arena lets go of it, and given again to the next
// request that needs as much, so that a client whose heads are long costs its connection one
// allocation rather than one each request.
class KeptBlock final : public std::pmr::memory_resource {
 public:
  KeptBlock() = default;
  KeptBlock(const KeptBlock&) = delete;
  KeptBlock& operator=(const KeptBlock&) = delete;
  ~KeptBlock() override {
    if (kept_ != nullptr) ::operator delete(kept_, std::align_val_t(align_));
  }

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    if (kept_ != nullptr && !lent_ && bytes <= size_ && align <= align_) {
      lent_ = true;
      return kept_;
    }
    return ::operator new(bytes, std::align_val_t(align));
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    if (p == kept_) {
      lent_ = false;
      return;
    }
    if (!lent_ && bytes > size_) {
      if (kept_ != nullptr) ::operator delete(kept_, std::align_val_t(align_));
      kept_ = p;
      size_ = bytes;
      align_ = align;
      return;
    }
    ::operator delete(p, std::align_val_t(align));
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  void* kept_ = nullptr;
  std::size_t size_ = 0;
  std::size_t align_ = 0;
  bool lent_ = false;  // the kept block is the arena's now
};

}  // namespace detail

struct Server::State : std::enable_shared_from_this<Server::State> {
  boost::asio::any_io_executor executor;
  // Accepted connections are spread over these (the workers of the executor's runtime) and
  // stay on the one they were given.
  std::vector<boost::asio::any_io_executor> workers;
  std::unique_ptr<std::atomic<std::size_t>[]> worker_open;  // open connections per worker
  std::atomic<std::size_t> next_worker{0};
  runtime::Clock* clock = nullptr;  // the one the server was made with
  Handler handler;
  ServerOptions options;
  std::atomic<std::size_t> loopback_open{0};
  std::atomic<std::size_t> other_open{0};
  // Set by wind_down(): no connection takes another request.
  std::atomic<bool> winding_down{false};
  // Set by hold_for_hand_over(): the listeners to be handed over accept no further connection.
  std::atomic<bool> held_for_hand_over{false};
  // Woken as each connection ends while the server winds down.
  runtime::Notify connection_ended;

  // One listening socket; the oldest first.
  struct Listening {
    std::uint64_t id = 0;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    PeerAddress local;
    bool handed_over = false;  // listed for the program's next copy (ListenOptions::hand_over)
  };
  mutable std::mutex mu;
  std::vector<Listening> listening;
  // The listening sockets stop_listening() let go, until listeners_closed() has seen them closed.
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> closing;
  std::uint64_t next_listener_id = 1;
  std::unordered_map<detail::Conn*, std::weak_ptr<detail::Conn>> conns;

  boost::asio::awaitable<void> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                           bool handed_over);
  // The worker with the fewest open connections, looking from the next one in turn.
  std::size_t pick_worker();
  // For the program's next copy: the listeners to be handed over take no further connection (their
  // loops end; the sockets stay open, so that what connects waits in their backlog for that copy)
  // and the open connections wind down (see Server::wind_down); the other listeners accept on.
  // Gives those listeners: the accept each waits in is for the caller to cancel on its executor.
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> hold_for_hand_over();
  // Ends the waits of the connections between requests, once no connection takes another request.
  void wind_down_connections();
  std::size_t open_connections() const { return loopback_open.load() + other_open.load(); }
};

namespace detail {

class Exchange;

// The state of one accepted connection. The connection task, the handler and the time-limit
// watch run on the connection's worker; the only other actor is close_connections(), which
// touches the socket only through kill(), a shutdown(2) under the connection's mutex.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Instant = runtime::Instant;

  Conn(boost::asio::ip::tcp::socket s, PeerAddress p, std::uint16_t local, Permit permit, std::size_t worker,
       std::shared_ptr<Server::State> st)
      : sock(std::move(s)),
        peer(std::move(p)),
        local_port(local),
        worker(worker),
        state(std::move(st)),
        alarm_(*state->clock),
        permit_(std::move(permit)) {
    begin_head_wait();  // the first head is due one head limit after the accept
  }

  boost::asio::ip::tcp::socket sock;
  boost::beast::flat_buffer buf;
  PeerAddress peer;
  std::uint16_t local_port;  // of the listener that accepted it
  std::size_t worker;
  std::shared_ptr<Server::State> state;

  // Per-request storage, kept from one request to the next: the parser's header fields and what
  // the handler places in the request's storage (a relay's state, see ServerRequest::storage).
  // Sized for a short head and a relay's state (a streamed completion with a few fields takes
  // some 1.5 KiB): every stream held open at a slow engine holds its connection's, and a longer
  // head takes the rest from the kept block.
  alignas(std::max_align_t) std::byte arena_buf[2048];
  KeptBlock arena_spill;
  std::pmr::monotonic_buffer_resource arena{arena_buf, sizeof arena_buf, &arena_spill};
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
    parser.emplace(arena, fields, state->options.header_limit);
    return *parser;
  }

  // Shuts the socket down (SHUT_RD, SHUT_RDWR) unless the connection already ended; pending
  // reads then complete with end of stream.
  void kill(int how);

  // True while the connection waits for a request of which no byte has come: written by the
  // connection's task, read by wind_down().
  std::atomic<bool> between_requests{false};
  // True once a request of the connection was answered. A connection whose first request has not
  // come gets it answered also while the server winds down: it was accepted to be served.
  std::atomic<bool> answered_one{false};
  // Ends the wait of a connection between requests; one with a request begun, or none answered
  // yet, serves it on.
  void end_if_between_requests();

  // Ends the connection: no time limit acts on it afterwards. The clock is let go of first: a
  // peer that sees the connection end may take that as leave to drop the clock.
  void close();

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

  // The connection's task: request after request until one ends it.
  boost::asio::awaitable<void> run();
  // The head and body time limits of the connection, on the server's clock, until it closes.
  boost::asio::awaitable<void> watch_limits();

  // Reads up to `size` bytes into buf when the socket may hold some, without a trip through the
  // reactor: the bytes read, 0 when there were none (the next read then waits for readiness).
  std::size_t read_now(std::size_t size, boost::system::error_code& ec) {
    if (!kReadNote || !may_be_readable(sock)) return 0;
    const std::size_t n = sock.read_some(buf.prepare(size), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      ec = {};
      note_read_empty(sock);
      return 0;
    }
    return n;
  }
  void release_permit() { permit_.release(); }

 private:
  // The steps of run(), each a plain call but the one that may write.
  // The head wait begins: false when the server winds down and takes no further request.
  bool begin_head();
  // The size of the next read into buf (0, with `ec` set, when the head is past the buffer).
  std::size_t next_read_size(bool drained, error_code& ec);
  // Takes a read of `n` bytes of `size` asked: false, with `ec` saying why, when the head ends
  // here.
  bool took_read(RequestParser& parser, std::size_t n, std::size_t size, bool& drained, error_code& ec);
  // How the head's read ended: it arrived, its limit passed (with `error` set), or `ec` ended it.
  enum class HeadEnd { arrived, expired, failed };
  HeadEnd end_head(const RequestParser& parser, bool drained, const error_code& ec, std::string& error);
  // A head that did not come: said in `error` and answered 400 (431 for its fields) when it was
  // bad, nothing when the connection was closed between requests.
  boost::asio::awaitable<void> end_without_head(const error_code& ec, std::string& error);

  // Acts on the limits that have passed; gives when to look next, or nothing once the
  // connection is done with.
  std::optional<Instant> check_limits();

  std::mutex mu_;
  bool closed_ = false;
  std::optional<Instant> body_deadline_;  // guarded by mu_
  runtime::Alarm alarm_;
  Permit permit_;
};

// Where the reading of a request body stands.
enum class BodyPhase : std::uint8_t {
  continue_owed,  // none read: the client waits for "100 Continue" before it sends the body
  reading,        // not all read
  failed,         // a read failed (the state's body_error says why): no more is read
  read,           // read to its end; what follows (a pipelined request) may be read ahead
  // Read to its end, and the connection holds so much of what follows that it reads no further.
  read_ahead_full,
};

// Where the reply stands.
enum class ReplyPhase : std::uint8_t {
  unsent,        // nothing written: the status and fields may still change
  whole,         // a reply of known length is going out, head and body together
  whole_sent,    // that reply is written
  streaming,     // a stream's head is out (or gathered); chunks may follow
  stream_ended,  // the stream's end is written
  broken,        // a write failed: nothing more goes out
};

// Where an exchange stands. Its request body, its reply and its client each move on their own,
// so each has a phase of its own; the reply head carries the decision to close the connection.
struct ExchangeState {
  BodyPhase body = BodyPhase::reading;
  BodyError body_error = BodyError::unreadable;  // why, once the body phase is failed
  ReplyPhase reply = ReplyPhase::unsent;
  // Until the reply head goes out: the handler asked to close the connection, or refused a body
  // read whole. From then on: the head said the connection closes after this reply.
  bool close_after = false;
  // The client closed or reset its connection, or a write to it failed.
  bool client_gone = false;
  // The handler's choice: the stream's writes wait in conn.gathered for a flush.
  bool gathering = false;
};

class Exchange {
 public:
  using Instant = runtime::Instant;

  Exchange(Conn& c, RequestParser& p)
      : conn(c),
        parser(p),
        method(p.method),
        target(p.target),
        version(p.version),
        chunked(p.chunked()),
        keep_alive_requested(p.keep_alive()),
        reply_headers(c.reply_headers) {
    if (auto cl = parser.content_length()) content_length = *cl;
    reply_headers.clear();
    if (parser.is_done()) {
      state.body = BodyPhase::read;
    } else if (version >= 11) {
      auto expect = headers().get("expect");
      if (expect && iequals(*expect, "100-continue")) state.body = BodyPhase::continue_owed;
    }
  }

  HeaderView headers() const { return HeaderView(conn.fields); }

  Conn& conn;
  RequestParser& parser;
  // What the request head said, fixed from its parse on.
  const std::string_view method;
  const std::string_view target;
  const int version;
  std::optional<std::uint64_t> content_length;
  const bool chunked;
  const bool keep_alive_requested;
  std::optional<Instant> body_deadline;

  int status = 200;
  Headers& reply_headers;
  ExchangeState state;

  bool is_head() const { return method == "HEAD"; }
  bool body_read() const { return state.body == BodyPhase::read || state.body == BodyPhase::read_ahead_full; }
  bool head_sent() const { return state.reply != ReplyPhase::unsent; }
  bool finished() const {
    return state.reply == ReplyPhase::whole_sent || state.reply == ReplyPhase::stream_ended;
  }
  bool write_failed() const { return state.reply == ReplyPhase::broken; }
  // The body read fails for `e`; gives `e`.
  BodyError fail_body(BodyError e) {
    state.body = BodyPhase::failed;
    state.body_error = e;
    return e;
  }
  // The connection ends after this reply, unless the head has gone out saying otherwise.
  void close_after_reply() {
    if (state.reply == ReplyPhase::unsent) state.close_after = true;
  }

  // Decided when the reply head goes out: whether the connection serves another request.
  bool decide_keep_alive() {
    bool close_header = false;
    if (auto v = reply_headers.get("connection")) close_header = iequals(*v, "close");
    const bool keep = keep_alive_requested && !state.close_after && !close_header && body_read() &&
                      !state.client_gone && !conn.state->winding_down.load(std::memory_order_relaxed);
    state.close_after = !keep;
    return keep;
  }

  // Puts the reply head into conn.head_out: the status line, the handler's fields (less the
  // framing ones, which are the server's), the length or chunked framing and the connection
  // field that keep-alive needs for the request's version.
  void format_head(std::optional<std::size_t> length, bool chunked_reply, bool keep);

  // Looks at the socket without waiting: notes a closed or broken connection, and keeps
  // bytes that arrived (a pipelined next request) in the connection's buffer.
  void probe_gone();
  // While the body is unread or the connection reads no further ahead, readable bytes are not
  // ours to take: the socket then stays readable and is looked at again after a pause instead.
  bool gone_needs_pause() const { return state.body != BodyPhase::read; }
  boost::asio::awaitable<Result<std::size_t, BodyError>> read_some(std::span<char> out);

  // Up to three pieces of one write (a chunk's size line, its bytes and its end).
  using Parts = std::array<boost::asio::const_buffer, 3>;
  // Sends what the socket takes at once, without waiting: the bytes sent. A broken connection
  // is noted as a failed write.
  std::size_t send_now(const Parts& parts);
  // Writes `parts` from byte `done` on, at once where the socket takes it, else waiting for it.
  boost::asio::awaitable<Result<void, CoreError>> write(Parts parts, std::size_t done = 0);
  // Writes what a gathering reply holds.
  boost::asio::awaitable<Result<void, CoreError>> flush_gathered();
  // Set when a write failed (also by send_now).
  boost::system::error_code write_error;
  char chunk_line[24];  // the size line of the chunk being written
  // The size line of a chunk of `size` bytes (in chunk_line), and the chunk's end; both empty
  // for HTTP/1.0, whose stream is the bytes alone.
  std::string_view chunk_size_line(std::size_t size);
  std::string_view chunk_end() const;

 private:
  // A write failed with `ec`: the reply is broken and the client taken as gone.
  void note_write_failed(const boost::system::error_code& ec) {
    write_error = ec;
    state.reply = ReplyPhase::broken;
    state.client_gone = true;
  }
};

}  // namespace detail

}  // namespace vurn_core::http
