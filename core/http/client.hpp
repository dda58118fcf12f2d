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

#include "core/foundation/result.hpp"
#include "core/http/headers.hpp"
#include "core/http/request.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/select.hpp"

namespace vurn_core::http {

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
  // Gives a chunk's string back once its bytes were used, so that the transfer's next bytes reuse
  // its storage rather than a new allocation. Its contents are dropped; optional.
  void recycle(std::string&& spent);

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
  // Every time limit (connect, head, idle and whole call) reads `clock`, which must outlive the
  // client's transfers that have a limit.
  Client(boost::asio::any_io_executor executor, runtime::Clock& clock, ClientOptions options = {});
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

// Whether the status is a redirect that names its target in Location (301, 302, 303, 307, 308).
bool is_redirect(int status);

// RFC 3986's merging of a reference with the URL it was found at, for the forms a Location field
// takes: an absolute URL, "//authority/path", "/path", "?query" or a relative path.
std::string resolve_location(std::string_view base, std::string_view ref);

// Whether what comes from (or goes to) this base is authenticated by TLS or never leaves this
// computer: an https:// URL, or an http:// one whose host is a loopback host (scheme in any case).
bool is_authenticated_base(std::string_view url);

// The proxy the environment names for this URL's scheme, or nothing (always nothing for a
// loopback host). NO_PROXY is applied by the transfer itself.
std::optional<std::string> environment_proxy_for(std::string_view url);
// The proxy the environment names for https:// URLs (https_proxy, HTTPS_PROXY, all_proxy,
// ALL_PROXY: the first set and not empty), NO_PROXY aside; nothing when none is.
std::optional<std::string> environment_https_proxy();

}  // namespace vurn_core::http
