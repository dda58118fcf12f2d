#pragma once

// What the two transports of http::Client share, inside the HTTP layer: one transfer as its reader
// sees it, and the core of one client (its worker, its options and the watch over the time limits
// of all its transfers). libcurl carries https:// requests and those an environment proxy applies
// to (curl_transport.cpp); the client's own pooled HTTP/1.1 connections carry the other http://
// requests (plain_transport.cpp). Both run on the core's worker.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/result.hpp"
#include "core/http/headers.hpp"
#include "core/http/request.hpp"
#include "core/runtime/time.hpp"
#include "core/runtime/wait.hpp"

namespace vurn_core::http {
class ClientResponse;
}

namespace vurn_core::http::detail {

namespace asio = boost::asio;
using ms = std::chrono::milliseconds;

class Core;

// One request and its reply. The core's worker runs the transport's side; the body's reader, which
// may run on any thread, meets it only under the cell's lock: the transport changes `buffered`,
// `recv_paused`, `done` and `error` under it and wakes the cell, the reader takes the bytes under
// it. A reader that stops waiting therefore leaves the transfer and its bytes as they were.
struct Transfer : runtime::detail::WaitCell, std::enable_shared_from_this<Transfer> {
  Transfer(std::shared_ptr<Core> c, std::string u);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  virtual ~Transfer();

  // On the worker: the reader took the bytes held back, so the transport may deliver again.
  virtual void resume() = 0;
  // On the worker: ends the transfer now, with `err` unless it failed already.
  virtual void abort(std::optional<ClientError> err) = 0;

  const std::shared_ptr<Core> core;
  const std::string url;  // as the caller gave it; error texts show it without its secrets

  // The reply head: complete once head_done is set (under mu), fixed from then on.
  int status = 0;
  Headers headers;
  bool head_done = false;

  // The reply body, under mu.
  std::string buffered;
  // Storage for the next bytes the transport buffers: a chunk's string the reader gave back
  // (ClientResponse::recycle), so that a long stream reuses its buffers instead of allocating
  // one per read.
  std::string spare;
  bool recv_paused = false;   // the transport holds the body back until the reader took these bytes
  bool resume_asked = false;  // the reader has asked the worker to let the transport go on
  std::size_t read_ahead = 1;
  bool done = false;
  std::optional<ClientError> error;  // set before done
  // `done`, set with it under mu, for the reader's looks that need nothing else under the lock:
  // once it is set the transport touches none of the body's strings any more.
  std::atomic<bool> finished{false};
  // The reader's own (never the transport's): the reply ended cleanly with the bytes it took
  // last, so its next look finds the end without the lock.
  bool reader_saw_end = false;

  // Time limits, watched by the core (on the worker).
  runtime::Instant start;
  runtime::Instant last_activity;
  ms connect_timeout{0}, head_timeout{0}, idle_timeout{0}, total_timeout{0};
  bool connected = false;  // the connection stands: the connect limit is over
  bool limited = false;    // watched by the core
  // The core's list of watched transfers runs through them, so that a transfer's watch begins
  // and ends without an allocation.
  Transfer* limited_prev = nullptr;
  Transfer* limited_next = nullptr;

  // "error sending request for url (http://host/path)" before the head came, "error reading a
  // response body from url (...)" after; the causes without any of the URL's secrets.
  ClientError make_error(ErrorKind kind, std::vector<std::string> causes, int os_error = 0) const;
  // The head is complete: the reader's send() returns.
  void set_head_done();
  // Marks the transfer ended for the reader (with `err` unless it failed already) and wakes it.
  void mark_done(std::optional<ClientError> err);
  // Takes the limits from the request and the client's options, starts them now and has the core
  // watch them when there are any.
  void start_limits(const ClientRequest& req);
  // Stops the core's watch over this transfer.
  void end_limits();
  // Bytes arrived: the idle limit starts again (later, so the watch learns of it when it looks).
  void note_activity(runtime::Instant at);
  // The reader took the bytes held back: the idle limit, which does not run meanwhile, starts.
  void note_resumed(runtime::Instant at);
};

// The shared part of one client. Lives on its worker (`strand`); the transports and their
// transfers hold it.
class Core : public std::enable_shared_from_this<Core> {
 public:
  // The limits of the client's transfers read `clock`.
  Core(asio::any_io_executor strand_ex, ClientOptions o, runtime::Clock& clock);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const boost::asio::any_io_executor strand;
  const ClientOptions opts;
  const std::string user_agent;  // "tessaryn/<version>" unless the options name one

  runtime::Clock& clock() const { return alarm_->clock(); }

  // The watch ends the transfer (abort with timed_out) once one of its limits passed. Deadlines
  // only move later while a transfer runs (bytes arrive, the head comes), so a wake-up that finds
  // nothing due just sleeps again; a deadline that comes earlier than the one slept on (a new
  // transfer, an idle limit that starts again) moves the watch's alarm at once.
  void watch(Transfer& t);
  void note_limit(const Transfer& t);
  void unwatch(Transfer& t);

 private:
  friend boost::asio::awaitable<void> watch_limits(std::weak_ptr<Core> core, std::shared_ptr<runtime::Alarm> alarm);
  // Ends the transfers whose limit has passed; gives the earliest deadline of the others.
  std::optional<runtime::Instant> check_limits();

  // Sets the alarm unless it is set so already.
  void set_alarm(std::optional<runtime::Instant> due);

  // Shared with the watch task, which holds no core while it waits; stopped with the core, after
  // which the clock is not touched again (it may be gone before the client's last transfer).
  std::shared_ptr<runtime::Alarm> alarm_;
  // What alarm_ is set to: only the core sets it, on its worker, so a set that changes nothing
  // (a new transfer's limit after the earliest one, mostly) is told without the alarm's lock.
  std::optional<runtime::Instant> alarm_due_;
  Transfer* limited_ = nullptr;  // the first watched transfer (Transfer::limited_next)
  bool watching_ = false;  // the watch task was started (it runs until the core goes)
};

// One way of carrying requests; every call on the core's worker.
class Transport {
 public:
  virtual ~Transport() = default;
  // Begins the transfer at once and gives what waits for its reply head (await_head); a
  // cancelled wait ends the transfer. Not a coroutine of its own, so that a request costs one
  // frame less.
  virtual asio::awaitable<Result<ClientResponse, ClientError>> send(ClientRequest req) = 0;
};

// The most storage a reader's spent chunk may keep for the transfer's next bytes.
inline constexpr std::size_t kSpareLimit = 64 * 1024;

// These two are in client.cpp, beside the response they give.
// Waits for the transfer's reply head: gives the response, or the error the transfer ended with.
// A cancelled wait ends the transfer (as cancelled) as it unwinds.
asio::awaitable<Result<ClientResponse, ClientError>> await_head(std::shared_ptr<Transfer> t);
// The error at once.
asio::awaitable<Result<ClientResponse, ClientError>> failed(ClientError e);

std::shared_ptr<Transport> new_curl_transport(std::shared_ptr<Core> core);
std::shared_ptr<Transport> new_plain_transport(std::shared_ptr<Core> core);

// The pieces of an absolute URL, as views into its text.
struct UrlView {
  std::string_view scheme;     // as written ("http", "HTTPS")
  std::string_view origin;     // scheme "://" authority
  std::string_view userinfo;   // before '@' in the authority, when has_userinfo
  std::string_view host;       // "127.0.0.1", "[::1]", "example.com"
  std::string_view port;       // the digits after the host's ':', or empty
  std::string_view path;       // from the first '/' up to '?' or '#'; may be empty
  std::string_view query;      // after '?' up to '#', when has_query
  std::string_view fragment;   // after '#', when has_fragment
  bool has_userinfo = false;
  bool has_query = false;
  bool has_fragment = false;
};
// Nothing when the text does not begin with a scheme and "://".
std::optional<UrlView> split_url(std::string_view url);
// Splits what follows a URL's origin (its text from the first '/', '?' or '#' after the
// authority) into the path, query and fragment of `u`.
void split_url_rest(UrlView& u, std::string_view rest);
// Whether the scheme is this one, in any case.
bool scheme_is(const UrlView& u, std::string_view scheme);

// The text of a failed system call: "Connection refused (os error 111)".
std::string os_error_text(int e);
// The error kind of a failed connect's errno.
ErrorKind kind_of_errno(int e);
// Refuses a request that cannot be written as an HTTP/1.1 head: a method or header name that is
// not a token, a header value with a line break or NUL. The cause, or nothing.
std::optional<std::string> bad_request_head(const ClientRequest& req);
// The parts of the URL that must not reach an error text: the user name, password, query and
// fragment.
std::vector<std::string> url_secrets(std::string_view url);
// Whether the host (a name, an IPv4 address or a bracketed IPv6 one) is a loopback host.
bool host_is_loopback(std::string_view host);
// "localhost" and every name below it (any case). These always mean this computer, so neither
// transport hands them to a resolver, whose answer could point anywhere. With a final dot they
// are names like any other (libcurl asks the resolver for them), and not loopback.
bool is_localhost_name(std::string_view host);

}  // namespace vurn_core::http::detail
