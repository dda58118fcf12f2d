// Streaming relay: a 10,000-event server-sent-events reply sent by an upstream server, read by
// the HTTP client inside a relay server and written on to the end client chunk by chunk, as the
// agent forwards a streamed model reply. The upstream, the relay and the end client each run on a
// runtime of one worker of their own.
//
// One run carries two streams of the same events at once: one straight from the upstream to the
// end client, one through the relay. Every event carries the upstream's send time, taken once for
// both streams, and is stamped again when the end client has it on each stream; so each event
// gives its own figures: send-to-receipt on both paths and the latency the relay added to it
// (receipt through the relay minus receipt straight). The figures are percentiles over the events.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/http/client.hpp"
#include "core/runtime/channel.hpp"
#include "core/http/server.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"

namespace asio = boost::asio;
namespace rt = vurn_core::runtime;
using namespace vurn_core::http;

namespace {

constexpr int kEvents = 10000;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(rt::Clock::system().now().time_since_epoch())
      .count();
}

struct Event {
  int index = 0;
  long long sent_ns = 0;
};

// The upstream's two streams (0: straight to the client, 1: to the relay), fed by one pacer.
struct Upstream {
  std::vector<rt::Sender<Event>> txs;
  std::vector<rt::Receiver<Event>> rxs;
  std::atomic<int> streams{0};
  Upstream() {
    for (int s = 0; s < 2; ++s) {
      auto [tx, rx] = rt::channel<Event>(kEvents);
      txs.push_back(std::move(tx));
      rxs.push_back(std::move(rx));
    }
  }
};

asio::awaitable<void> pace(Upstream& up) {
  auto& clock = rt::Clock::system();
  while (up.streams.load() < 2) co_await rt::sleep_for(clock, std::chrono::milliseconds(1));
  for (int i = 0; i < kEvents; ++i) {
    Event e{i, now_ns()};
    for (auto& tx : up.txs) (void)tx.try_send(e);
    co_await rt::sleep_for(clock, std::chrono::microseconds(100));
  }
  up.txs.clear();  // the streams end
}

asio::awaitable<void> upstream(Upstream& up, ServerRequest& req, ServerResponse& res) {
  auto& rx = up.rxs.at(req.query() == "s=1" ? 1 : 0);
  res.headers().set("content-type", "text/event-stream");
  (void)co_await res.start_stream();
  up.streams.fetch_add(1);
  std::string ev;
  for (;;) {
    auto e = co_await rx.recv();
    if (!e) break;
    ev = "data: {\"i\":" + std::to_string(e->index) + ",\"t\":" + std::to_string(e->sent_ns) + "}\n\n";
    if (!co_await res.write_chunk(ev)) co_return;
  }
  (void)co_await res.finish();
}

asio::awaitable<void> relay(Client& client, std::string up_url, ServerResponse& res) {
  ClientRequest r;
  r.url = std::move(up_url);
  auto upstream_res = co_await client.send(r);
  if (!upstream_res) co_return;
  res.headers().set("content-type", "text/event-stream");
  (void)co_await res.start_stream();
  for (;;) {
    auto c = co_await upstream_res->next_chunk();
    if (!c || !*c) break;
    if (!co_await res.write_chunk(**c)) co_return;
    upstream_res->recycle(std::move(**c));  // as the serving proxy's relay gives its chunks back
  }
  (void)co_await res.finish();
}

// Reads the stream at url; per event (by index), when it was sent and when it arrived.
struct Receipt {
  long long sent_ns = 0;
  long long got_ns = 0;
};

asio::awaitable<std::vector<Receipt>> read_stream(Client& client, std::string url) {
  std::vector<Receipt> got(kEvents);
  ClientRequest r;
  r.url = url;
  auto res = co_await client.send(r);
  if (!res) co_return got;
  std::string carry;
  for (;;) {
    auto c = co_await res->next_chunk();
    if (!c || !*c) break;
    auto t = now_ns();
    carry += **c;
    std::size_t pos;
    while ((pos = carry.find("\n\n")) != std::string::npos) {
      auto ip = carry.find("\"i\":");
      auto tp = carry.find("\"t\":");
      if (ip < pos && tp < pos) {
        int i = std::stoi(carry.substr(ip + 4));
        if (i >= 0 && i < kEvents) got[static_cast<std::size_t>(i)] = {std::stoll(carry.substr(tp + 4)), t};
      }
      carry.erase(0, pos + 2);
    }
  }
  co_return got;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void report(const char* name, const std::vector<double>& v) {
  std::printf("%-36s p50 %8.1f us  p99 %8.1f us  p99.9 %8.1f us  max %8.1f us\n", name, pct(v, 0.5),
              pct(v, 0.99), pct(v, 0.999), pct(v, 1.0));
}

}  // namespace

int main() {
  const rt::RuntimeOptions one{.worker_threads = 1};
  rt::Runtime upstream_rt(one), relay_rt(one), client_rt(one);

  Upstream feed;
  Server up(upstream_rt.executor(), [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    co_await upstream(feed, req, res);
  }, rt::Clock::system());
  auto up_base = "http://127.0.0.1:" + std::to_string(up.listen("127.0.0.1", 0)->port) + "/stream";
  Client relay_client(relay_rt.executor(), rt::Clock::system());
  Server relay_server(relay_rt.executor(), [&](ServerRequest&, ServerResponse& res) -> asio::awaitable<void> {
    co_await relay(relay_client, up_base + "?s=1", res);
  }, rt::Clock::system());
  auto relay_url = "http://127.0.0.1:" + std::to_string(relay_server.listen("127.0.0.1", 0)->port) + "/stream";
  Client end_client(client_rt.executor(), rt::Clock::system());

  auto pacer = rt::spawn(upstream_rt, pace(feed));
  auto direct_task = rt::spawn(client_rt, read_stream(end_client, up_base + "?s=0"));
  auto relayed_task = rt::spawn(client_rt, read_stream(end_client, relay_url));
  auto direct = rt::block_on(client_rt, direct_task.join()).value();
  auto relayed = rt::block_on(client_rt, relayed_task.join()).value();
  (void)rt::block_on(upstream_rt, pacer.join());

  std::vector<double> straight, through, added;
  for (int i = 0; i < kEvents; ++i) {
    const auto& d = direct[static_cast<std::size_t>(i)];
    const auto& r = relayed[static_cast<std::size_t>(i)];
    if (d.got_ns == 0 || r.got_ns == 0) continue;
    straight.push_back(static_cast<double>(d.got_ns - d.sent_ns) / 1000.0);
    through.push_back(static_cast<double>(r.got_ns - r.sent_ns) / 1000.0);
    added.push_back(static_cast<double>(r.got_ns - d.got_ns) / 1000.0);
  }
  std::printf("events on both streams: %zu of %d, one every 100 us\n", added.size(), kEvents);
  report("straight, send-to-receipt:", straight);
  report("through the relay, send-to-receipt:", through);
  report("added by the relay, per event:", added);
  return added.size() == static_cast<std::size_t>(kEvents) ? 0 : 1;
}
