#pragma once

// What a caller of the HTTP client gives and gets besides the reply itself: the request with its
// limits, the client's options and the classified errors (the client is in client.hpp).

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
  PlainHttp plain_http = PlainHttp::pooled;
  // Asked of each new plain connection's socket before anything is written on it; false ends the
  // request as refused ("the listener at 127.0.0.1:8150 isn't this account's"). The local engine's
  // clients ask whether the far end is a listener of this account.
  std::function<bool(int socket)> accept_connection;
};

}  // namespace vurn_core::http
