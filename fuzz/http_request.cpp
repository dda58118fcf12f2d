// What a client's bytes do to the HTTP server's request reading: the input goes over one loopback
// connection (cut into two writes at a point the input picks), then the client's sending side
// closes. Every request the server hands on has a method, target and fields that are the input's
// own bytes, read whole or piece by piece; every reply starts with a status line; the connection
// ends; nothing crashes or hangs.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "core/http/server.hpp"
#include "core/runtime/runtime.hpp"
#include "fuzz/fuzz.hpp"

namespace {

namespace asio = boost::asio;
namespace http = vurn_core::http;
using tcp = asio::ip::tcp;

// The input of the run under way, which the handler checks what it is given against.
std::string_view g_input;

void check_from_input(std::string_view part, const char* what) {
  if (!part.empty() && g_input.find(part) == std::string_view::npos) vurn_fuzz::fault(what, part);
}

// A value folded over lines (obsolete, still read) comes joined with spaces: each of its words
// is the client's.
void check_value_from_input(std::string_view value, const char* what) {
  if (g_input.find(value) != std::string_view::npos) return;
  std::size_t start = 0;
  while (start < value.size()) {
    std::size_t end = value.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = value.size();
    check_from_input(value.substr(start, end - start), what);
    start = end + 1;
  }
}

asio::awaitable<void> handle(http::ServerRequest& req, http::ServerResponse& res) {
  check_from_input(req.method(), "a method that is not the client's");
  check_from_input(req.target(), "a target that is not the client's");
  std::size_t fields = 0;
  for (const auto& f : req.headers()) {
    check_from_input(f.name, "a field name that is not the client's");
    check_value_from_input(f.value, "a field value that is not the client's");
    ++fields;
  }
  (void)co_await req.read_all(64 * 1024);
  // The head is looked at again once the body is read: it is the request's own till the end.
  for (const auto& f : req.headers()) check_value_from_input(f.value, "a field value changed by the body's read");
  (void)co_await res.write_all(std::to_string(fields));
}

struct Harness {
  vurn_core::runtime::Runtime runtime{vurn_core::runtime::RuntimeOptions{.worker_threads = 1}};
  std::unique_ptr<http::Server> server;
  std::uint16_t port = 0;
  asio::io_context io;
  Harness() {
    http::ServerOptions options;
    options.header_limit = 4096;
    // A head cut off by the client's close may be noticed only at the head limit: kept short, so
    // that the connection still ends well within the hang check's wait.
    options.head_timeout = std::chrono::seconds(2);
    server =
        std::make_unique<http::Server>(runtime.executor(), handle, vurn_core::runtime::Clock::system(), options);
    port = server->listen("127.0.0.1", 0)->port;
  }
};

Harness& harness() {
  static Harness* h = new Harness();  // kept for the whole run: libFuzzer never returns from main
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vurn_fuzz::text(data, size);
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  Harness& h = harness();
  g_input = input;
  tcp::socket s(h.io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), h.port}, ec);
  if (ec) vurn_fuzz::fault("no connection to the server");
  // Replies are read only at the end: the socket's buffers take far more than a small input's.
  asio::write(s, asio::buffer(input.substr(0, cut)), ec);
  if (!ec) asio::write(s, asio::buffer(input.substr(cut)), ec);
  s.shutdown(tcp::socket::shutdown_send, ec);
  const timeval limit{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) vurn_fuzz::fault("the connection hangs", input);
      break;  // reset: a reply cut short is still a reply's start
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (!got.empty() && !got.starts_with("HTTP/1.1 ") && !got.starts_with("HTTP/1.0 ")) {
    vurn_fuzz::fault("a reply without a status line", got);
  }
  g_input = {};
  return 0;
}
