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
//   bench_serving_proxy --count [REQUESTS] [--callers]      the heap allocations (and bytes) one
//                                                           proxied request costs, whole and
//                                                           streamed, metered and logged to a file
//                                                           as `tessaryn run` does, by the thread
//                                                           that made them (proxy, client, engine,
//                                                           other); with --callers the proxy's by
//                                                           call stack (llvm-symbolizer names them)
//
// bench/serving_proxy.sh drives the first two with wrk beside nginx's proxy_pass to the same
// engine, in one run.

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"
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
// --count tells the allocations apart by the thread that made them: each runtime's worker is given
// a role, and with --callers the proxy's are gathered by call stack.
enum Role : int { kOther = 0, kClient = 1, kProxy = 2, kEngine = 3, kRoles = 4 };
struct Tally {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> large{0};  // over glibc's per-thread cache limit
};
// The largest block glibc's per-thread cache (tcache) hands out without the arena's lock.
constexpr std::size_t kThreadCacheLimit = 1032;
std::atomic<std::uint64_t> g_allocations{0};
bool g_counting = false;  // set before the round trips' threads start
bool g_by_role = false;   // --count: tallies per role
bool g_callers = false;   // --count --callers: the proxy's call stacks too
std::array<Tally, kRoles> g_tallies;
thread_local int t_role = kOther;
thread_local bool t_in_hook = false;
void note_caller(std::size_t n);
inline void counted(std::size_t n) {
  if (!g_counting) return;
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (!g_by_role) return;
  Tally& t = g_tallies[static_cast<std::size_t>(t_role)];
  t.count.fetch_add(1, std::memory_order_relaxed);
  t.bytes.fetch_add(n, std::memory_order_relaxed);
  if (n > kThreadCacheLimit) t.large.fetch_add(1, std::memory_order_relaxed);
  if (g_callers && t_role == kProxy && !t_in_hook) note_caller(n);
}
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* malloc(std::size_t n) {
  counted(n);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  counted(n * size);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  counted(n);
  return __libc_realloc(p, n);
}
// Asio's coroutine frames and handlers that its per-thread cache does not recycle come from here.
void* aligned_alloc(std::size_t align, std::size_t n) {
  counted(n);
  return __libc_memalign(align, n);
}
void* memalign(std::size_t align, std::size_t n) {
  counted(n);
  return __libc_memalign(align, n);
}
}
std::uint64_t allocations() { return g_allocations.load(std::memory_order_relaxed); }
void count_allocations() { g_counting = true; }

// The proxy's allocations by call stack, in a fixed table (nothing is allocated to note one).
struct CallerRow {
  std::array<void*, 24> frames{};
  int depth = 0;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};
constexpr std::size_t kCallerRows = 4096;
std::array<CallerRow, kCallerRows> g_caller_rows;
std::size_t g_caller_overflow = 0;

void note_caller(std::size_t n) {
  t_in_hook = true;
  CallerRow row;
  row.depth = backtrace(row.frames.data(), static_cast<int>(row.frames.size()));
  std::uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < row.depth; ++i) h = (h ^ reinterpret_cast<std::uintptr_t>(row.frames[i])) * 1099511628211ull;
  for (std::size_t probe = 0; probe < kCallerRows; ++probe) {
    CallerRow& r = g_caller_rows[(h + probe) % kCallerRows];
    if (r.depth == 0) r = row;
    if (r.depth == row.depth && r.frames == row.frames) {
      ++r.count;
      r.bytes += n;
      t_in_hook = false;
      return;
    }
  }
  ++g_caller_overflow;
  t_in_hook = false;
}
#else
enum Role : int { kOther = 0, kClient = 1, kProxy = 2, kEngine = 3, kRoles = 4 };
thread_local int t_role = kOther;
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

// --count: the heap allocations one proxied request costs, whole and streamed, through
// run_serving_proxy with a log file as `tessaryn run` keeps one, by the thread that made them.
asio::awaitable<void> take_role(int role) {
  t_role = role;
  co_return;
}

// A free port on 127.0.0.1 (bound and let go again).
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

#ifndef VURN_NO_MALLOC_COUNT
struct Symbol {
  std::string function;
  std::string module;
};

// Each frame's function and source line, from llvm-symbolizer, one run per module.
std::map<void*, Symbol> symbolize(const std::vector<void*>& frames) {
  std::map<std::string, std::vector<std::pair<void*, std::uintptr_t>>> by_module;
  std::map<void*, Symbol> out;
  for (void* f : frames) {
    Dl_info info{};
    if (dladdr(f, &info) == 0 || !info.dli_fname) continue;
    const auto offset = reinterpret_cast<std::uintptr_t>(f) - reinterpret_cast<std::uintptr_t>(info.dli_fbase) - 1;
    by_module[info.dli_fname].emplace_back(f, offset);
    out[f].module = info.dli_fname;
  }
  for (const auto& [module, addresses] : by_module) {
    std::string command = "llvm-symbolizer --no-inlines --demangle --obj=" + module;
    for (const auto& a : addresses) command += " " + std::to_string(a.second);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) continue;
    std::size_t i = 0;
    std::string function;
    char line[4096];
    int part = 0;
    while (std::fgets(line, sizeof line, pipe) && i < addresses.size()) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (text.empty()) {
        part = 0;
        ++i;
        continue;
      }
      if (part++ == 0) {
        function = text;
      } else {
        const auto slash = text.rfind('/');
        out[addresses[i].first].function =
            function + " (" + (slash == std::string::npos ? text : text.substr(slash + 1)) + ")";
      }
    }
    pclose(pipe);
  }
  return out;
}

bool allocator_frame(const std::string& f) {
  static const char* const kSkipped[] = {"note_caller",
                                         "malloc",
                                         "calloc",
                                         "realloc",
                                         "aligned_alloc",
                                         "memalign",
                                         "operator new",
                                         "std::__new_allocator",
                                         "std::allocator",
                                         "__gnu_cxx::",
                                         "std::allocator_traits",
                                         "??"};
  for (const char* k : kSkipped) {
    if (f.rfind(k, 0) == 0) return true;
  }
  return false;
}

// A frame as llvm-symbolizer names it, short: "vurn_core::serve::forward_request(…) (.resume)
// (forward.cpp:409:18)" as "serve::forward_request forward.cpp:409".
std::string short_frame(std::string f) {
  for (const std::string cut :
       {"(anonymous namespace)::", "vurn_core::", "boost::asio::detail::", "std::__cxx11::"}) {
    for (auto at = f.find(cut); at != std::string::npos; at = f.find(cut)) f.erase(at, cut.size());
  }
  std::string place;
  if (const auto open = f.rfind(" ("); open != std::string::npos && f.back() == ')') {
    place = f.substr(open + 2, f.size() - open - 3);
    if (const auto colon = place.rfind(':'); colon != std::string::npos && place.find(':') != colon)
      place.erase(colon);
    f.erase(open);
  }
  int depth = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '<') ++depth;
    if (f[i] == '>') --depth;
    if (f[i] == '(' && depth == 0 && i > 0) {
      f.erase(i);
      break;
    }
  }
  if (f.size() > 70) f = f.substr(0, 67) + "...";
  return f + " " + place;
}

void print_callers(std::uint64_t requests) {
  std::vector<CallerRow*> rows;
  std::vector<void*> frames;
  for (auto& r : g_caller_rows) {
    if (r.depth == 0) continue;
    rows.push_back(&r);
    frames.insert(frames.end(), r.frames.begin(), r.frames.begin() + r.depth);
  }
  std::sort(rows.begin(), rows.end(), [](const CallerRow* a, const CallerRow* b) { return a->count > b->count; });
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  const auto symbols = symbolize(frames);
  for (const CallerRow* r : rows) {
    std::printf("  %5.2f x %5.0f B ", static_cast<double>(r->count) / static_cast<double>(requests),
                static_cast<double>(r->bytes) / static_cast<double>(r->count));
    int shown = 0;
    for (int i = 0; i < r->depth && shown < 4; ++i) {
      auto s = symbols.find(r->frames[i]);
      const std::string f = s == symbols.end() || s->second.function.empty() ? "??" : s->second.function;
      if (shown == 0 && allocator_frame(f)) continue;
      if (f.find("awaitable_thread") != std::string::npos || f.rfind("boost::asio::detail::scheduler", 0) == 0)
        break;
      std::printf("%s%s", shown == 0 ? "" : " < ", short_frame(f).c_str());
      ++shown;
    }
    std::printf("\n");
  }
  if (g_caller_overflow) std::printf("  (%zu allocations not placed: the table was full)\n", g_caller_overflow);
}

void reset_tallies() {
  for (auto& t : g_tallies) {
    t.count.store(0, std::memory_order_relaxed);
    t.bytes.store(0, std::memory_order_relaxed);
    t.large.store(0, std::memory_order_relaxed);
  }
  for (auto& r : g_caller_rows) r = CallerRow{};
  g_caller_overflow = 0;
}
#endif

int run_count(int requests, bool callers) {
#ifdef VURN_NO_MALLOC_COUNT
  std::fprintf(stderr, "allocations are not counted in this build\n");
  return 2;
#else
  char folder[] = "/tmp/bench-serving-count-XXXXXX";
  if (!mkdtemp(folder)) return 2;
  const std::filesystem::path log_file = std::filesystem::path(folder) / "agent.log";
  vurn_core::log::set_filter("info");
  if (!vurn_core::log::use_file(log_file)) return 2;
  rt::Runtime engine_rt(rt::RuntimeOptions{.worker_threads = 1});
  rt::Runtime proxy_rt(rt::RuntimeOptions{.worker_threads = 1});
  rt::Runtime client_rt(rt::RuntimeOptions{.worker_threads = 1});
  rt::block_on(engine_rt, take_role(kEngine));
  rt::block_on(proxy_rt, take_role(kProxy));
  rt::block_on(client_rt, take_role(kClient));
  Server eng(
      engine_rt.executor(), [](ServerRequest& q, ServerResponse& s) { return engine_reply(q, s, 8); },
      rt::Clock::system(), big_caps());
  const auto engine_port = eng.listen("127.0.0.1", 0)->port;
  auto ctx = proxy_context(proxy_rt.executor(), engine_port);
  // Metered and logged as `tessaryn run` does: the finished-request record (dropped here), the
  // stall watch and each request's two lines in the log file.
  ctx->metering.stats = true;
  ctx->metering.finished_requests = [](serve::FinishedRequest) {};
  const std::uint16_t port = free_port();
  auto [peer_tx, peer_rx] = rt::watch(false);
  auto [lan_tx, lan_rx] = rt::watch(false);
  auto task = rt::spawn(proxy_rt.executor(), serve::run_serving_proxy(port, peer_rx, std::move(lan_tx), ctx));
  Client client(client_rt.executor(), rt::Clock::system());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = rt::block_on(client_rt, post(client, url, false)) != 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!up) {
    std::fprintf(stderr, "the proxy did not answer\n");
    return 2;
  }
  g_by_role = true;
  std::printf("heap allocations per proxied request (%d requests each, after %d to warm up)\n", requests,
              requests / 4);
  std::printf("%-9s %12s %12s %12s %12s %12s %12s\n", "reply", "proxy", "proxy bytes", "proxy >1032", "client",
              "engine", "other");
  for (const bool stream : {false, true}) {
    for (int i = 0; i < requests / 4; ++i) (void)rt::block_on(client_rt, post(client, url, stream));
    vurn_core::log::flush();
    reset_tallies();
    g_callers = callers;
    count_allocations();
    int answered = 0;
    for (int i = 0; i < requests; ++i) answered += rt::block_on(client_rt, post(client, url, stream)) != 0 ? 1 : 0;
    g_counting = false;
    g_callers = false;
    const auto per = [&](Role r, const std::atomic<std::uint64_t> Tally::*what) {
      return static_cast<double>((g_tallies[static_cast<std::size_t>(r)].*what).load()) / requests;
    };
    std::printf("%-9s %12.2f %12.0f %12.2f %12.2f %12.2f %12.2f%s\n", stream ? "streamed" : "whole",
                per(kProxy, &Tally::count), per(kProxy, &Tally::bytes), per(kProxy, &Tally::large),
                per(kClient, &Tally::count), per(kEngine, &Tally::count), per(kOther, &Tally::count),
                answered == requests ? "" : "  (some requests were not answered)");
    if (callers) print_callers(static_cast<std::uint64_t>(requests));
  }
  std::fflush(stdout);
  peer_tx = {};  // the proxy ends with the peer-serving flag's sender
  (void)rt::block_on(proxy_rt, task.join());
  vurn_core::log::flush();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--engine") == 0) {
    return run_engine(static_cast<std::uint16_t>(std::atoi(argv[2])),
                      static_cast<std::size_t>(argc >= 4 ? std::atoi(argv[3]) : 2),
                      std::max(1, argc >= 5 ? std::atoi(argv[4]) : 1));
  }
  if (argc >= 4 && std::strcmp(argv[1], "--proxy") == 0) {
    vurn_core::start_with_deeper_malloc_cache(argv);  // as `tessaryn run` starts
    return run_proxy(static_cast<std::uint16_t>(std::atoi(argv[2])), static_cast<std::uint16_t>(std::atoi(argv[3])),
                     static_cast<std::size_t>(argc >= 5 ? std::atoi(argv[4]) : 2));
  }
  if (argc >= 2 && std::strcmp(argv[1], "--count") == 0) {
    const bool callers = argc >= 3 && std::strcmp(argv[argc - 1], "--callers") == 0;
    const int requests = argc >= 3 && argv[2][0] != '-' ? std::max(4, std::atoi(argv[2])) : 2000;
    return run_count(requests, callers);
  }
  count_allocations();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
