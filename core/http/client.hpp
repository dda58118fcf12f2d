#pragma once

// The agent's HTTP client, driven by the Asio loop (one worker or strand per Client; no thread per
// request), with two transports behind one contract. Plain http:// requests that no environment
// proxy applies to (the local engines, peers on the LAN) go over the client's own kept-alive
// HTTP/1.1 connections, pooled per destination. Every other request (https://: cloud providers,
// Brennix, the stores; and anything proxied) goes through libcurl's multi interface. TLS checks
// the peer against the system's certificate authorities (or a CA file given per request) and the
// host name; proxies come from the environment (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY and
// their other spellings) but never apply to loopback hosts (127.0.0.0/8, ::1, localhost).
//
// send() completes once the reply head has arrived; the body is then read as a stream with
// back-pressure (the transfer pauses while the reader is behind). Dropping the response
// cancels the transfer. Redirects are not followed unless the request asks.
//
// A body read is a wait of the runtime kit: ChunkArm takes part in runtime::select beside
// timers and other sources, and a read that loses or is cancelled (runtime::timeout) takes
// nothing and leaves the transfer running with its buffered bytes:
//
//   http::ChunkArm chunk{response};
//   runtime::SleepArm stall{clock, clock.now() + limit};
//   switch (co_await runtime::select(chunk, stall)) { ... }

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/http/headers.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/select.hpp"

namespace vurn_core::http {

enum class ErrorKind {
  name_not_resolved,   // the host name could not be resolved
  connection_refused,  // nothing listens on the port
  host_unreachable,    // no route to the host or its network
  timed_out,           // a connect, head, idle or whole-call limit passed
  tls,                 // the TLS handshake or the certificate check failed
  body_too_large,      // the reply body passed the reader's limit
  cancelled,           // the caller gave up
  other,
};
std::string_view to_string(ErrorKind kind) noexcept;

struct ClientError {
  ErrorKind kind = ErrorKind::other;
  // "error sending request for url (https://host/path)"; never a user name, password,
  // query or fragment.
  std::string message;
  // The causes, nearest first, with the system's own texts ("Connection refused (os error
  // 111)").
  std::vector<std::string> causes;
  // The errno of the failed system call, when one is known.
  int os_error = 0;

  // The message followed by each cause not already contained in the text, joined by ": ".
  std::string text() const;
  // The shared error's HTTP payload (with the reason of a time-out, a refused connection or an
  // unreachable host), and the shared error itself ("http: ...").
  HttpFailure to_failure() const {
    HttpFailure f{message, causes, {}};
    if (kind == ErrorKind::timed_out) f.reason = std::make_error_code(std::errc::timed_out);
    if (kind == ErrorKind::connection_refused) f.reason = std::make_error_code(std::errc::connection_refused);
    if (kind == ErrorKind::host_unreachable) f.reason = std::make_error_code(std::errc::host_unreachable);
    return f;
  }
  CoreError to_core() const { return CoreError::http(to_failure()); }
};

// Gives the next piece of a streamed request body, or nothing at its end.
using BodyProducer = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The whole body from memory ...
  std::optional<std::string> body;
  // ... or from memory shared with the caller, sent without a copy (when `body` is unset) ...
  std::shared_ptr<const std::string> shared_body;
  // ... or streamed (sent chunked unless the headers carry a Content-Length).
  BodyProducer body_stream;
  // Limits of this request; unset ones come from the client's options. 0 means none.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> head_timeout;   // from the start to the reply head
  std::optional<std::chrono::milliseconds> idle_timeout;   // longest wait for the next bytes
  std::optional<std::chrono::milliseconds> total_timeout;  // the whole call, body included
  bool follow_redirects = false;
  int max_redirects = 10;
  // A PEM file of certificate authorities to trust instead of the system's.
  std::string ca_file;
};

// What carries plain http:// requests that no environment proxy applies to.
enum class PlainHttp {
  pooled,  // the client's own kept-alive HTTP/1.1 connections
  curl,    // libcurl, which carries every https:// and proxied request anyway
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds head_timeout{0};
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  // Take proxies from the environment for hosts other than loopback ones.
  bool proxies_from_env = true;
  std::string user_agent;  // "tessaryn/<version>" when empty
  // false: requests carry no User-Agent but one the caller sets itself.
  bool send_user_agent = true;
  // Bytes buffered for a reader that is behind before the transfer pauses.
  std::size_t read_ahead = 256 * 1024;
  // The clock every time limit reads (connect, head, idle and whole call); Clock::system() when
  // null. It must outlive the client's transfers that have a limit.
  runtime::Clock* clock = nullptr;
  PlainHttp plain_http = PlainHttp::pooled;
};

namespace detail {
struct Transfer;
}

class ClientResponse {
 public:
  ClientResponse() = default;
  explicit ClientResponse(std::shared_ptr<detail::Transfer> t);
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  // Cancels the transfer when the body was not read to its end.
  ~ClientResponse();

  int status() const;
  const Headers& headers() const;

  // The next bytes of the body as they arrive; nothing at the end of the body. Cancelling the
  // wait (a time-out, an aborted task) unwinds it with operation_aborted and takes nothing.
  boost::asio::awaitable<Result<std::optional<std::string>, ClientError>> next_chunk();
  // The rest of the body; body_too_large (and the transfer cancelled) past limit bytes.
  boost::asio::awaitable<Result<std::string, ClientError>> read_all(std::size_t limit);
  // At most the first n bytes of the rest of the body; the transfer then ends.
  boost::asio::awaitable<Result<std::string, ClientError>> read_prefix(std::size_t n);
  // Cancels the transfer now.
  void cancel();

 private:
  friend class ChunkArm;
  std::shared_ptr<detail::Transfer> t_;
};

// Completes when the body of `response` has its next bytes, its end or a failure, and takes
// them into `value`. A cancelled response completes at once with a cancelled failure.
class ChunkArm final : public runtime::Arm {
 public:
  explicit ChunkArm(ClientResponse& response);
  ~ChunkArm() override;

  // Set by the poll that completed the arm: the bytes (never empty), nothing at the end of the
  // body, or the failure.
  std::optional<Result<std::optional<std::string>, ClientError>> value;

  bool poll() override;
  void subscribe(runtime::detail::Waiter& w) override;
  void unsubscribe() override;

 private:
  std::shared_ptr<detail::Transfer> t_;
  runtime::detail::WaitQueue::Link link_;
};

class Client {
 public:
  explicit Client(boost::asio::any_io_executor executor, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and waits for the reply head. Cancelling the awaiting operation
  // cancels the transfer and unwinds the call with operation_aborted.
  boost::asio::awaitable<Result<ClientResponse, ClientError>> send(ClientRequest request);

  const ClientOptions& options() const { return options_; }

  struct Engine;

 private:
  ClientOptions options_;
  std::shared_ptr<Engine> engine_;
};

// Whether a URL's host is a loopback host (127.0.0.0/8, ::1, localhost or a name under
// .localhost), for which proxies never apply.
bool is_loopback_url(std::string_view url);

// Whether what comes from (or goes to) this base is authenticated by TLS or never leaves this
// computer: an https:// URL, or an http:// one whose host is a loopback host (scheme in any case).
bool is_authenticated_base(std::string_view url);

// The proxy the environment names for this URL's scheme, or nothing (always nothing for a
// loopback host). NO_PROXY is applied by the transfer itself.
std::optional<std::string> environment_proxy_for(std::string_view url);

}  // namespace vurn_core::http
