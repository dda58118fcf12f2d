// HTTP server and client speed.
//
//   bench_http_server --serve PORT [THREADS]   serve a small GET on 127.0.0.1:PORT until killed
//                                               (driven by bench/http_wrk.sh with wrk, beside nginx)
//   bench_http_server [benchmark flags]         in-process round trips through server and client

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "vurn_core/http/client.hpp"
#include "vurn_core/http/server.hpp"

namespace asio = boost::asio;
using namespace vurn_core::http;

namespace {

const std::string kBody = "hello, world\n";

boost::asio::awaitable<void> small_get(ServerRequest&, ServerResponse& res) {
  res.headers().set("Content-Type", "text/plain");
  (void)co_await res.write_all(kBody);
}

int serve(std::uint16_t port, int threads) {
  asio::io_context io(threads);
  ServerOptions opts;
  opts.loopback_connection_limit = 4096;
  Server server(io.get_executor(), small_get, opts);
  auto bound = server.listen("127.0.0.1", port);
  if (!bound) {
    std::fprintf(stderr, "cannot listen on %u: %s\n", port, bound.error().message().c_str());
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}

// One client, one connection, sequential GETs: the round-trip cost of server plus client.
void BM_RoundTrip(benchmark::State& state) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  Server server(io.get_executor(), small_get);
  auto port = server.listen("127.0.0.1", 0)->port;
  Client client(io.get_executor());
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  for (auto _ : state) {
    auto f = asio::co_spawn(io, [&]() -> asio::awaitable<std::size_t> {
      ClientRequest r;
      r.url = url;
      auto res = co_await client.send(r);
      auto body = co_await res->read_all(1024);
      co_return body->size();
    }, asio::use_future);
    benchmark::DoNotOptimize(f.get());
  }
  work.reset();
  io.stop();
  runner.join();
}
BENCHMARK(BM_RoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) {
    int threads = argc >= 4 ? std::atoi(argv[3]) : 4;
    return serve(static_cast<std::uint16_t>(std::atoi(argv[2])), threads);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
