#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/http/client.hpp"
#include "core/http/server.hpp"
#include "core/runtime/runtime.hpp"

namespace vurn_test::http {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vurn_core::http::Client;
using vurn_core::http::ClientRequest;
using vurn_core::http::Server;
using vurn_core::http::ServerRequest;
using vurn_core::http::ServerResponse;

// A runtime of two workers for the life of the test; run() blocks the test thread until a
// coroutine has finished on it (and fails the test after 10 s rather than hanging). io_ is for
// the blocking sockets of raw tests only and is never run.
class HttpTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(runtime_.executor(), std::move(a), asio::use_future);
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in 10 s";
      std::abort();
    }
    return f.get();
  }

  asio::any_io_executor ex() { return runtime_.executor(); }

  static asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  // Starts a server on 127.0.0.1 with a free port; gives its base URL.
  std::string start(Server& s) {
    auto r = s.listen("127.0.0.1", 0);
    EXPECT_TRUE(r.has_value());
    return "http://127.0.0.1:" + std::to_string(r->port);
  }

  vurn_core::runtime::Runtime runtime_{vurn_core::runtime::RuntimeOptions{.worker_threads = 2}};
  asio::io_context io_;
  // The clock of the servers and clients of tests that read no time limit.
  vurn_core::runtime::Clock& real_clock_ = vurn_core::runtime::Clock::system();
};

// The client's contract holds on both of its transports: a client test takes as its parameter
// what carries its plain http:// requests, the client's own pooled connections or libcurl (which
// carries every https:// request in both).
class ClientTest : public HttpTest, public ::testing::WithParamInterface<vurn_core::http::PlainHttp> {
 protected:
  vurn_core::http::ClientOptions options(vurn_core::http::ClientOptions o = {}) const {
    o.plain_http = GetParam();
    return o;
  }
};

inline std::string transport_name(const ::testing::TestParamInfo<vurn_core::http::PlainHttp>& info) {
  return info.param == vurn_core::http::PlainHttp::pooled ? "Pooled" : "Curl";
}

inline const auto kTransports =
    ::testing::Values(vurn_core::http::PlainHttp::pooled, vurn_core::http::PlainHttp::curl);

// A blocking TCP client for tests that must speak raw bytes.
inline asio::ip::tcp::socket raw_connect(asio::io_context& io, std::uint16_t port) {
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  return s;
}

// Reads until the peer closes or `ms` pass; gives what arrived and whether the peer closed.
inline std::pair<std::string, bool> raw_read_until_close(asio::ip::tcp::socket& s,
                                                         std::chrono::milliseconds wait) {
  std::string out;
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return {out, true};
    if (errno == ECONNRESET) return {out, true};
    return {out, false};
  }
}

// Writes `pieces` over a new raw connection, 20 ms apart ("~" ends the sending side), then reads
// as raw_read_until_close does.
inline std::pair<std::string, bool> raw_exchange(asio::io_context& io, std::uint16_t port,
                                                 const std::vector<std::string>& pieces,
                                                 std::chrono::milliseconds wait) {
  auto s = raw_connect(io, port);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (pieces[i] == "~") {
      s.shutdown(asio::ip::tcp::socket::shutdown_send);
    } else {
      asio::write(s, asio::buffer(pieces[i]));
    }
  }
  return raw_read_until_close(s, wait);
}

}  // namespace vurn_test::http
