// The serving proxy's speed on its main road: a chat completion from a coding app through the
// proxy to the local engine.
//
//   bench_serving_proxy --engine PORT [WORKERS [EVENTS]]    a stand-in engine on 127.0.0.1:PORT: a
//                                                           fixed chat completion, or 200 streamed
//                                                           events for a body with "stream":true,
//                                                           EVENTS (1) to a chunk
//   bench_serving_proxy --proxy PORT ENGINE_PORT [WORKERS]  the serving proxy on PORT, every request
//                                                           placed on the engine at ENGINE_PORT
//   bench_serving_proxy [benchmark flags]                   in-process round trips, client -> proxy
//                                                           -> engine, with the mallocs of each
//                                                           (all three and libcurl together)
//
// bench/serving_proxy.sh drives the first two with wrk beside nginx's proxy_pass to the same
// engine, in one run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/http/client.hpp"
#include "core/http/server.hpp"
#include "core/json/parse.hpp"
#include "core/policy/document.hpp"
#include "core/routing/state.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/signal.hpp"
#include "core/serve/context.hpp"
#include "core/serve/proxy.hpp"
#include "core/serve/router.hpp"

namespace asio = boost::asio;
namespace rt = vurn_core::runtime;
namespace serve = vurn_core::serve;
namespace routing = vurn_core::routing;
using namespace vurn_core::http;

// Every allocation of the process is counted in the in-process round trips: these stand in for
// the C library's entry points, libcurl's calls included. The engine and proxy modes that wrk
// drives beside nginx count nothing: one counter bumped by every worker would cost them a cache
// line shared between cores.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VURN_NO_MALLOC_COUNT 1
#endif
#endif
#ifndef VURN_NO_MALLOC_COUNT
std::atomic<std::uint64_t> g_allocations{0};
bool g_counting = false;  // set before the round trips' threads start
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* malloc(std::size_t n) {
  if (g_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  if (g_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  if (g_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
// Asio's coroutine frames and handlers that its per-thread cache does not recycle come from here.
void* aligned_alloc(std::size_t align, std::size_t n) {
  if (g_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, n);
}
void* memalign(std::size_t align, std::size_t n) {
  if (g_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, n);
}
}
std::uint64_t allocations() { return g_allocations.load(std::memory_order_relaxed); }
void count_allocations() { g_counting = true; }
#else
std::uint64_t allocations() { return 0; }
void count_allocations() {}
#endif

namespace {

const std::string kWhole =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":0,"model":"m1","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"Hello! How can I help you today?"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":12,"completion_tokens":9,"total_tokens":21}})";
const std::string kChunk =
    R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":0,"model":"m1","choices":[{"index":0,"delta":{"content":"tok "}}]})"
    "\n\n";

constexpr int kEvents = 200;

// The streamed events go `events_per_chunk` to a chunk (the last chunk takes what is left), each
// chunk one write. One event to a write costs this engine more than a proxy spends relaying it, so
// a benchmark with many streams at once would measure the engine; a few to a write keep it ahead.
asio::awaitable<void> engine_reply(ServerRequest& req, ServerResponse& res, int events_per_chunk) {
  auto body = co_await req.read_all(1 << 20);
  const bool stream = body && body->find("\"stream\":true") != std::string::npos;
  if (!stream) {
    res.headers().set("Content-Type", "application/json");
    (void)co_await res.write_all(kWhole);
    co_return;
  }
  res.headers().set("Content-Type", "text/event-stream");
  if (!co_await res.start_stream()) co_return;
  std::string chunk;
  for (int i = 0; i < events_per_chunk; ++i) chunk += kChunk;
  int left = kEvents;
  for (; left >= events_per_chunk; left -= events_per_chunk) {
    if (!co_await res.write_chunk(chunk)) co_return;
  }
  for (; left > 0; --left) {
    if (!co_await res.write_chunk(kChunk)) co_return;
  }
  if (!co_await res.write_chunk("data: [DONE]\n\n")) co_return;
  (void)co_await res.finish();
}

asio::awaitable<void> engine(ServerRequest& req, ServerResponse& res) { return engine_reply(req, res, 1); }

ServerOptions big_caps() {
  ServerOptions o;
  o.loopback_connection_limit = 4096;
  return o;
}

// A proxy context that places every request on the engine at `engine_port`, its requests carried
// by `plain` (the client's own connections, or curl as before them).
std::shared_ptr<serve::ServeContext> proxy_context(asio::any_io_executor ex, std::uint16_t engine_port,
                                                   PlainHttp plain = PlainHttp::pooled) {
  auto ctx = serve::new_serve_context(ex, rt::Clock::system(), {});
  if (plain != PlainHttp::pooled) {
    for (auto& w : ctx->clients.workers) {
      ClientOptions loopback = w.loopback->options();
      loopback.plain_http = plain;
      w.loopback = std::make_shared<Client>(w.executor, rt::Clock::system(), loopback);
      ClientOptions forward = w.forward->options();
      forward.plain_http = plain;
      w.forward = std::make_shared<Client>(w.executor, rt::Clock::system(), forward);
    }
    ctx->clients.loopback = ctx->clients.workers.front().loopback;
    ctx->clients.forward = ctx->clients.workers.front().forward;
  }
  ctx->admission.serving.store(true);
  auto doc = vurn_core::json::parse(R"({"policy_id":"p","policy_source":"pinned","revision":"1","default":{"kind":"device"}})");
  auto read = vurn_core::policy::deserialize_routing_policy(*doc, vurn_core::policy::Mode::Value);
  {
    auto lock = ctx->placement.routing->lock();
    (void)routing::apply_routing_policy(*lock, std::move(*read));
  }
  vurn_core::policy::RouteKeys keys;
  keys.llm_port = engine_port;
  ctx->placement.route_keys->store(std::make_shared<const vurn_core::policy::RouteKeys>(keys));
  return ctx;
}

int run_engine(std::uint16_t port, std::size_t workers, int events_per_chunk) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = workers});
  rt::SignalStream signals(runtime.executor(), {SIGINT, SIGTERM});
  Server server(
      runtime.executor(),
      [events_per_chunk](ServerRequest& q, ServerResponse& s) { return engine_reply(q, s, events_per_chunk); },
      rt::Clock::system(), big_caps());
  if (!server.listen("127.0.0.1", port)) {
    std::fprintf(stderr, "cannot listen on %u\n", port);
    return 1;
  }
  rt::block_on(runtime, signals.recv());
  return 0;
}

int run_proxy(std::uint16_t port, std::uint16_t engine_port, std::size_t workers) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = workers});
  rt::SignalStream signals(runtime.executor(), {SIGINT, SIGTERM});
  auto ctx = proxy_context(runtime.executor(), engine_port);
  auto [peer_tx, peer_rx] = rt::watch(false);
  auto [lan_tx, lan_rx] = rt::watch(false);
  auto task = rt::spawn(runtime.executor(), serve::run_serving_proxy(port, peer_rx, std::move(lan_tx), ctx));
  rt::block_on(runtime, signals.recv());
  return 0;
}

asio::awaitable<std::size_t> post(Client& c, std::string url, bool stream) {
  ClientRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.set("Content-Type", "application/json");
  r.body = std::string(R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":)") +
           (stream ? "true}" : "false}");
  auto res = co_await c.send(std::move(r));
  if (!res || res->status() != 200) co_return 0;
  auto body = co_await res->read_all(1 << 20);
  co_return body ? body->size() : 0;
}

// One client, sequential requests: client -> proxy -> engine, each on a worker of its own; the
// second argument picks what carries the proxy's requests to the engine (0: its own pooled
// connections, 1: curl).
void BM_ThroughProxy(benchmark::State& state) {
  const bool stream = state.range(0) != 0;
  const PlainHttp plain = state.range(1) == 0 ? PlainHttp::pooled : PlainHttp::curl;
  rt::Runtime engine_rt(rt::RuntimeOptions{.worker_threads = 1});
  rt::Runtime proxy_rt(rt::RuntimeOptions{.worker_threads = 1});
  rt::Runtime client_rt(rt::RuntimeOptions{.worker_threads = 1});
  Server eng(engine_rt.executor(), engine, rt::Clock::system(), big_caps());
  const auto engine_port = eng.listen("127.0.0.1", 0)->port;
  auto ctx = proxy_context(proxy_rt.executor(), engine_port, plain);
  Server proxy(proxy_rt.executor(),
               [ctx](ServerRequest& q, ServerResponse& s) { return serve::handle_proxy_request(q, s, *ctx); },
               rt::Clock::system());
  const auto port = proxy.listen("127.0.0.1", 0)->port;
  Client client(client_rt.executor(), rt::Clock::system());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  // The first round trip opens the connections.
  if (rt::block_on(client_rt, post(client, url, stream)) == 0) state.SkipWithError("no reply");
  const std::uint64_t before = allocations();
  for (auto _ : state) {
    if (rt::block_on(client_rt, post(client, url, stream)) == 0) state.SkipWithError("no reply");
  }
  state.counters["mallocs"] =
      benchmark::Counter(static_cast<double>(allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ThroughProxy)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"stream", "curl"})->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--engine") == 0) {
    return run_engine(static_cast<std::uint16_t>(std::atoi(argv[2])),
                      static_cast<std::size_t>(argc >= 4 ? std::atoi(argv[3]) : 2),
                      std::max(1, argc >= 5 ? std::atoi(argv[4]) : 1));
  }
  if (argc >= 4 && std::strcmp(argv[1], "--proxy") == 0) {
    return run_proxy(static_cast<std::uint16_t>(std::atoi(argv[2])), static_cast<std::uint16_t>(std::atoi(argv[3])),
                     static_cast<std::size_t>(argc >= 5 ? std::atoi(argv[4]) : 2));
  }
  count_allocations();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
