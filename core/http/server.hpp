#pragma once

// The agent's HTTP/1.1 server. A Server owns one listening socket at a time and one task per
// accepted connection; each request goes to the handler with a plain request view and a reply
// writer. The framework never buffers a request body: the handler reads it as a stream
// (read_some) or whole under a limit it chooses (read_all). Replies go out with a known length
// (write_all) or chunked, each chunk flushed at once (start_stream, write_chunk, finish).
//
// Connections: keep-alive on; a time limit on reading each request head only (an idle
// keep-alive connection counts as a head not yet read); TCP_NODELAY on every socket; two caps
// on open connections, one for loopback peers and one for every other peer: a connection over
// its cap is closed unanswered. listen() again binds a new address and closes only the old
// listening sockets; connections already accepted live on. A server may also hold several
// listening sockets at once (listen_beside()): their connections count in the same two caps. A
// listening socket is bound without SO_REUSEPORT unless asked, so a port held by anyone else
// fails to bind; one that shares its port (share_port) lets only sockets of the same account
// that share it too bind beside it, as the kernel allows SO_REUSEPORT for the same uid only.
//
// Threads: on an executor of a runtime, each accepted connection goes to the worker with the
// fewest open connections and stays there; its handler calls run on that worker. The caps count
// over all workers.
//
// Behind this header, seven parts (README.md names what each holds): server_internal.hpp,
// server_listener.cpp, server_connection.cpp, server_parser.hpp, server_request.cpp,
// server_reply.cpp and server_gone.cpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/http/headers.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/select.hpp"

namespace vurn_core::http {

class ListenerHandOver;

struct PeerAddress {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
  // "127.0.0.1:5000", "[::1]:5000"
  std::string to_string() const;
};

// A loopback peer: an IPv4 address whose first octet is 127, or the IPv6 address ::1. An
// IPv4-mapped IPv6 address does not count.
bool is_loopback_peer(const boost::asio::ip::address& address) noexcept;

// Why a request body could not be read.
enum class BodyError {
  too_large,  // more bytes than the handler's limit
  timed_out,  // the handler's time limit for the body passed
  unreadable, // the connection broke or the framing was bad
};
std::string_view to_string(BodyError e) noexcept;

namespace detail {
class Exchange;
}

// One request as the handler sees it. Valid only during the handler call. The request and
// its reply writer are not thread-safe: use them from one coroutine at a time (branches of
// `||` that only wait, such as client_gone(), are fine while the other branch leaves them
// alone).
class ServerRequest {
 public:
  explicit ServerRequest(detail::Exchange& ex) : ex_(&ex) {}

  std::string_view method() const;
  // The request target as sent ("/v1/models?x=1").
  std::string_view target() const;
  // The target up to '?' and the text after it (empty when there is none).
  std::string_view path() const;
  std::string_view query() const;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version() const;
  // Views into the parsed head, valid during the handler call.
  HeaderView headers() const;
  const PeerAddress& peer() const;
  // The port of the listener the request came in on (a server may listen on several).
  std::uint16_t local_port() const;

  // The declared body length, when the request has a Content-Length.
  std::optional<std::uint64_t> content_length() const;
  // False when the body is known to be empty (no body, or a declared length of 0).
  bool body_may_have_data() const;
  // True once the whole body has been read.
  bool body_done() const;

  // Reads the next bytes of the body into buf; 0 at the end of the body.
  boost::asio::awaitable<Result<std::size_t, BodyError>> read_some(std::span<char> buf);
  // Reads the rest of the body, refusing more than limit bytes (too_large as soon as the
  // declared or received length passes it). time_limit > 0 bounds the whole read
  // (timed_out); the connection stays writable so that the handler can still reply.
  boost::asio::awaitable<Result<std::string, BodyError>> read_all(
      std::size_t limit, std::chrono::milliseconds time_limit = std::chrono::milliseconds{0});
  // A time limit for the body reads that follow (read_some and read_all); none when nullopt.
  void set_body_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  // The clock the server's time limits read (the one it was made with).
  runtime::Clock& clock() const;
  // Storage for what lives as long as the handler call: the connection keeps it from one request
  // to the next, so what the handler places here (and destroys before it returns) costs no heap
  // allocation of its own, up to a few KiB a request. Like the request, for one coroutine at a
  // time.
  std::pmr::memory_resource& storage() const;

  // Completes once the client has closed or reset its connection, so that a long wait
  // upstream can be abandoned: `co_await (wait_upstream() || req.client_gone())`. Bytes the
  // client sends meanwhile (a pipelined next request) are kept for later. Before the body has
  // been read whole only a close with no body bytes pending can be seen. Cancellable.
  boost::asio::awaitable<void> client_gone();
  // Looks without waiting whether the client has gone (a closed connection or a failed write).
  bool is_client_gone();

 private:
  friend class GoneArm;
  detail::Exchange* ex_;
};

// Completes once the client of `request` has gone, as client_gone() sees it. A handler that
// relays a reply selects over it beside the upstream body and its timers, with no task of its
// own:
//
//   http::ChunkArm chunk{upstream};
//   http::GoneArm gone{req};
//   runtime::SleepArm stall{clock, clock.now() + limit};
//   switch (co_await runtime::select(chunk, gone, stall)) { ... }
//
// Like the request, it belongs to the handler's task; it is made and polled there, and may be
// selected on again and again. Losing a select takes nothing: pipelined bytes stay for the next
// request.
class GoneArm final : public runtime::Arm {
 public:
  explicit GoneArm(ServerRequest& request);
  ~GoneArm() override;

  bool poll() override;
  void subscribe(runtime::detail::Waiter& w) override;
  void unsubscribe() override;

  struct Watch;

 private:
  // Waits once more for the connection to change, unless a wait is pending already.
  void rearm();

  detail::Exchange* ex_;
  std::shared_ptr<Watch> watch_;
};

// The reply writer of one request. Valid only during the handler call. When the handler
// returns without writing anything, the status set (200 by default) goes out with an empty
// body; when it returns in the middle of a stream, the connection is closed without the
// closing chunk, so that the client sees the reply broke off.
class ServerResponse {
 public:
  explicit ServerResponse(detail::Exchange& ex) : ex_(&ex) {}

  void set_status(int status);
  int status() const;
  Headers& headers();
  // Close the connection once this reply is written.
  void close_connection();

  // The writes fail with an Io error: the socket's, or operation_not_permitted for a write the
  // reply's state does not allow.
  // The whole reply with a Content-Length.
  boost::asio::awaitable<Result<void, CoreError>> write_all(std::string body);
  // The same from bytes the caller keeps as they are until the write completes: a relay then
  // hands their storage on for the next bytes it reads.
  boost::asio::awaitable<Result<void, CoreError>> write_all_from(std::string_view body);
  // The head of a reply of unknown length (chunked for HTTP/1.1).
  boost::asio::awaitable<Result<void, CoreError>> start_stream();
  // One chunk, written to the socket at once. An empty chunk writes nothing.
  boost::asio::awaitable<Result<void, CoreError>> write_chunk(std::string_view bytes);
  // The end of the stream.
  boost::asio::awaitable<Result<void, CoreError>> finish();

  // From now on the stream's head and chunks are gathered in the connection rather than written
  // one by one; they go out together at flush(), at finish(), once 64 KiB are held, or when the
  // handler returns. A relay that has more bytes at hand calls flush() only before it waits, so
  // a reply that came in one read leaves in one write. The bytes are the same either way; a
  // failed write shows at the flush that makes it.
  void gather_writes();
  boost::asio::awaitable<Result<void, CoreError>> flush();
  // A chunk and then flush(), in one write that takes the chunk's bytes where they are: for the
  // last chunk at hand before a relay waits, which a gathering reply would otherwise copy first.
  boost::asio::awaitable<Result<void, CoreError>> write_chunk_and_flush(std::string_view bytes);

  bool head_sent() const;
  bool finished() const;

 private:
  detail::Exchange* ex_;
};

using Handler = std::function<boost::asio::awaitable<void>(ServerRequest&, ServerResponse&)>;

struct ServerOptions {
  // A request head not complete this long after the server began waiting for it ends the
  // connection without a reply (this also closes idle keep-alive connections).
  std::chrono::milliseconds head_timeout{30000};
  std::size_t loopback_connection_limit = 512;
  std::size_t other_connection_limit = 64;
  // Largest request head in bytes.
  std::uint32_t header_limit = 64 * 1024;
  std::uint32_t listen_backlog = 1024;
  // Called (on a connection's thread) when a connection over its cap is closed unanswered.
  std::function<void(const PeerAddress&)> on_refused;
  // Called when a connection ends with an error (bad request head, reset, head time-out).
  std::function<void(const std::string& error)> on_connection_error;
  // Called when accepting failed; the listener pauses 100 ms and goes on.
  std::function<void(const std::string& error)> on_accept_error;
  // Where the listeners asked to be handed over (ListenOptions::hand_over) come from, when the
  // last copy of the program handed them over, and where they are listed for the next copy.
  std::shared_ptr<ListenerHandOver> hand_over;
};

// One listening socket among a server's, named for close_listener() and share_port().
struct BoundListener {
  std::uint64_t id = 0;
  PeerAddress address;
};
struct ListenOptions {
  // SO_REUSEPORT: the port may be bound again beside this socket, by a socket of the same account
  // that shares it too (a wildcard address beside a loopback one).
  bool share_port = false;
  // The listener is one the program's next copy takes over when this one replaces itself (see
  // ListenerHandOver): adopted from the server's hand-over when the last copy handed over a socket
  // listening at the same address and port, else bound.
  bool hand_over = false;
};

// Why listen_beside() bound none of its hosts: the error of the one at `index`.
struct ListenFailure {
  std::size_t index = 0;
  CoreError error;
};

class Server {
 public:
  // The head and body time limits, the client-gone pauses and the pause after a failed accept
  // read `clock`, which must outlive the server's connections.
  Server(boost::asio::any_io_executor executor, Handler handler, runtime::Clock& clock, ServerOptions options = {});
  // Stops listening and closes every open connection (after wind_down(), only the listener).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (port 0 picks a free one) and starts accepting there. The listeners bound
  // before are closed once the new bind succeeded; on failure they keep serving.
  // Gives the bound local address, or the Io error of the bind.
  Result<PeerAddress, CoreError> listen(std::string_view host, std::uint16_t port);

  // Binds host:port and accepts there beside the listeners the server holds already.
  Result<BoundListener, CoreError> listen_beside(std::string_view host, std::uint16_t port,
                                                 ListenOptions options = {});
  // The same for every host of `hosts` at one port, or for none: when one fails, those bound
  // before it are closed at once (they accepted nothing yet), so the port is free again on return.
  // Port 0: the first host gets a port of the system's choosing, and the others that one.
  Result<std::vector<BoundListener>, ListenFailure> listen_beside(std::span<const std::string_view> hosts,
                                                                  std::uint16_t port, ListenOptions options = {});
  // Closes one listening socket (none when it is closed already); open connections live on.
  void close_listener(std::uint64_t id);
  // Lets a listening socket share its port from now on (as ListenOptions::share_port).
  Result<void, CoreError> share_port(std::uint64_t id);
  // Closes every listening socket; open connections live on. Each closes a moment later, where
  // its accept loop runs: listeners_closed() resumes once their ports are free again.
  void stop_listening();
  boost::asio::awaitable<void> listeners_closed();
  // Stops listening and lets the open exchanges finish: a connection waiting for its next request
  // closes now, one whose request has begun to come once its reply is written (the reply says so).
  // The server may be dropped at once; those connections end on their own.
  void wind_down();
  // Closes every open connection (the listener stays).
  void close_connections();

  // The address of the oldest listening socket held; none while the server holds none.
  std::optional<PeerAddress> local_address() const;
  std::size_t open_loopback_connections() const;
  std::size_t open_other_connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vurn_core::http
