// Streaming relay: a 10,000-event server-sent-events reply sent by an upstream server, read
// by the HTTP client inside a relay server and written on to the end client chunk by chunk,
// as the agent forwards a streamed model reply. Each event carries the upstream's send time;
// the figures are the time from send to receipt at the end client, directly and through the
// relay, and their difference: the latency the relay adds per chunk.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "vurn_core/http/client.hpp"
#include "vurn_core/http/server.hpp"

namespace asio = boost::asio;
using namespace vurn_core::http;
using steady = std::chrono::steady_clock;

namespace {

constexpr int kEvents = 10000;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
}

asio::awaitable<void> upstream(ServerRequest&, ServerResponse& res) {
  res.headers().set("content-type", "text/event-stream");
  (void)co_await res.start_stream();
  asio::steady_timer pace(co_await asio::this_coro::executor);
  for (int i = 0; i < kEvents; ++i) {
    std::string ev = "data: {\"i\":" + std::to_string(i) + ",\"t\":" + std::to_string(now_ns()) + "}\n\n";
    if (!co_await res.write_chunk(ev)) co_return;
    pace.expires_after(std::chrono::microseconds(100));
    co_await pace.async_wait(asio::use_awaitable);
  }
  (void)co_await res.finish();
}

// Reads the stream at url and gives, per event, receipt time minus send time in microseconds.
asio::awaitable<std::vector<double>> read_stream(Client& client, std::string url) {
  std::vector<double> lat;
  lat.reserve(kEvents);
  ClientRequest r;
  r.url = url;
  auto res = co_await client.send(r);
  if (!res) co_return lat;
  std::string carry;
  for (;;) {
    auto c = co_await res->next_chunk();
    if (!c || !*c) break;
    auto t = now_ns();
    carry += **c;
    std::size_t pos;
    while ((pos = carry.find("\n\n")) != std::string::npos) {
      auto tp = carry.find("\"t\":");
      if (tp != std::string::npos && tp < pos) {
        long long sent = std::stoll(carry.substr(tp + 4));
        lat.push_back(static_cast<double>(t - sent) / 1000.0);
      }
      carry.erase(0, pos + 2);
    }
  }
  co_return lat;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  asio::io_context io(4);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });

  Server up(io.get_executor(), upstream);
  auto up_url = "http://127.0.0.1:" + std::to_string(up.listen("127.0.0.1", 0)->port) + "/stream";
  Client relay_client(io.get_executor());
  Server relay(io.get_executor(), [&](ServerRequest&, ServerResponse& res) -> asio::awaitable<void> {
    ClientRequest r;
    r.url = up_url;
    auto upstream_res = co_await relay_client.send(r);
    if (!upstream_res) co_return;
    res.headers().set("content-type", "text/event-stream");
    (void)co_await res.start_stream();
    for (;;) {
      auto c = co_await upstream_res->next_chunk();
      if (!c || !*c) break;
      if (!co_await res.write_chunk(**c)) co_return;
    }
    (void)co_await res.finish();
  });
  auto relay_url = "http://127.0.0.1:" + std::to_string(relay.listen("127.0.0.1", 0)->port) + "/stream";
  Client end_client(io.get_executor());

  auto direct = asio::co_spawn(io, read_stream(end_client, up_url), asio::use_future).get();
  auto relayed = asio::co_spawn(io, read_stream(end_client, relay_url), asio::use_future).get();

  std::printf("events: direct %zu, relayed %zu (of %d)\n", direct.size(), relayed.size(), kEvents);
  std::printf("direct   send-to-receipt: p50 %8.1f us  p99 %8.1f us\n", pct(direct, 0.5), pct(direct, 0.99));
  std::printf("relayed  send-to-receipt: p50 %8.1f us  p99 %8.1f us\n", pct(relayed, 0.5), pct(relayed, 0.99));
  std::printf("added per chunk by the relay: p50 %8.1f us  p99 %8.1f us\n",
              pct(relayed, 0.5) - pct(direct, 0.5), pct(relayed, 0.99) - pct(direct, 0.99));
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return (direct.size() == kEvents && relayed.size() == kEvents) ? 0 : 1;
}
