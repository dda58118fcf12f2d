// HTTP server and client speed.
//
//   bench_http_server --serve PORT [WORKERS]   serve a small GET on 127.0.0.1:PORT until killed, on
//                                              a runtime of WORKERS workers (driven by
//                                              bench/http_wrk.sh with wrk, beside nginx)
//   bench_http_server [benchmark flags]        in-process round trips through server and client

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/http/client.hpp"
#include "core/http/server.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/signal.hpp"

namespace asio = boost::asio;
namespace rt = vurn_core::runtime;
using namespace vurn_core::http;

namespace {

const std::string kBody = "hello, world\n";

// The reply's Date field, formatted once a second per thread as nginx does. Not inlined into the
// coroutine: a thread-local's address must not be kept across a suspension.
[[gnu::noinline]] std::string_view http_date() {
  thread_local std::time_t shown = 0;
  thread_local char text[40];
  const std::time_t now = std::chrono::system_clock::to_time_t(rt::Clock::system().wall_now());
  if (now != shown) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    shown = now;
  }
  return text;
}

// The same reply nginx gives in bench/http_wrk.sh: its Server, Date, Content-Type fields and body
// (nginx's reply also names the connection keep-alive, 24 bytes that ours leaves out on HTTP/1.1).
boost::asio::awaitable<void> small_get(ServerRequest&, ServerResponse& res) {
  res.headers().set("Server", "tessaryn/2.5.3");
  res.headers().set("Date", std::string(http_date()));
  res.headers().set("Content-Type", "text/plain");
  (void)co_await res.write_all(kBody);
}

int serve(std::uint16_t port, std::size_t workers) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = workers});
  rt::SignalStream signals(runtime.executor(), {SIGINT, SIGTERM});
  ServerOptions opts;
  opts.loopback_connection_limit = 4096;
  Server server(runtime.executor(), small_get, rt::Clock::system(), opts);
  auto bound = server.listen("127.0.0.1", port);
  if (!bound) {
    std::fprintf(stderr, "cannot listen on %u: %s\n", port, bound.error().detail().c_str());
    return 1;
  }
  rt::block_on(runtime, signals.recv());
  return 0;
}

// One client, one connection, sequential GETs: the round-trip cost of server plus client, each on
// a worker of its own.
void BM_RoundTrip(benchmark::State& state) {
  rt::Runtime server_rt(rt::RuntimeOptions{.worker_threads = 1});
  rt::Runtime client_rt(rt::RuntimeOptions{.worker_threads = 1});
  Server server(server_rt.executor(), small_get, rt::Clock::system());
  auto port = server.listen("127.0.0.1", 0)->port;
  Client client(client_rt.executor(), rt::Clock::system());
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto get = [](Client& c, const std::string& u) -> asio::awaitable<std::size_t> {
    ClientRequest r;
    r.url = u;
    auto res = co_await c.send(r);
    if (!res) co_return 0;
    auto body = co_await res->read_all(1024);
    co_return body ? body->size() : 0;
  };
  for (auto _ : state) {
    if (rt::block_on(client_rt, get(client, url)) != kBody.size()) state.SkipWithError("no reply");
  }
}
BENCHMARK(BM_RoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) {
    int workers = argc >= 4 ? std::atoi(argv[3]) : 4;
    return serve(static_cast<std::uint16_t>(std::atoi(argv[2])), static_cast<std::size_t>(workers));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
