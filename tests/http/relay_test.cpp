// A handler that relays an upstream reply the way the serving proxy does: one select over the
// upstream body, a keep-alive timer on the test's clock and the client going, with no task of
// its own.

#include <atomic>
#include <future>

#include "tests/http/fixture.hpp"
#include "core/runtime/sync.hpp"
#include "core/runtime/time.hpp"

namespace vurn_test::http {
namespace {

namespace rt = vurn_core::runtime;
using vurn_core::http::ChunkArm;
using vurn_core::http::GoneArm;

constexpr std::string_view kPing = ": ping\n\n";

class RelayTest : public ClientTest {
 protected:
  RelayTest()
      : upstream_(ex(), [this](ServerRequest& req, ServerResponse& res) { return upstream(req, res); }, real_clock_),
        relay_(ex(), [this](ServerRequest& req, ServerResponse& res) { return relay(req, res); }, real_clock_),
        client_(ex(), real_clock_, options()) {
    upstream_url_ = start(upstream_) + "/stream";
    relay_url_ = start(relay_);
  }

  // Writes "a", waits for `go_` (or its client going), then writes `tail_count_` more chunks.
  asio::awaitable<void> upstream(ServerRequest& req, ServerResponse& res) {
    (void)co_await res.start_stream();
    (void)co_await res.write_chunk("a");
    std::size_t i = 0;
    {
      rt::NotifiedArm go{go_};
      GoneArm gone{req};
      i = co_await rt::select(go, gone);
    }
    if (i == 1) {
      upstream_gone_.set_value();
      co_return;
    }
    for (int k = 0; k < tail_count_; ++k) (void)co_await res.write_chunk("b" + std::to_string(k) + ";");
    (void)co_await res.finish();
  }

  asio::awaitable<void> relay(ServerRequest& req, ServerResponse& res) {
    std::string outcome;
    {
      ClientRequest r;
      r.url = upstream_url_;
      auto up = co_await client_.send(r);
      if (!up) {
        res.set_status(502);
        ended_.set_value("no upstream");
        co_return;
      }
      (void)co_await res.start_stream();
      ChunkArm chunk{*up};
      GoneArm gone{req};
      while (outcome.empty()) {
        rt::SleepArm ping{clock_, clock_.now() + std::chrono::seconds(20)};
        const std::size_t i = co_await rt::select(chunk, gone, ping);
        if (i == 0) {
          auto& v = *chunk.value;
          if (!v) {
            outcome = "upstream failed: " + v.error().text();
          } else if (!*v) {
            (void)co_await res.finish();
            outcome = "finished";
          } else {
            (void)co_await res.write_chunk(**v);
          }
        } else if (i == 1) {
          outcome = "client gone";
        } else {
          (void)co_await res.write_chunk(kPing);
        }
      }
    }  // the upstream reply is dropped here
    ended_.set_value(outcome);
  }

  rt::ManualClock clock_;
  rt::Notify go_;
  int tail_count_ = 1;
  std::promise<void> upstream_gone_;
  std::promise<std::string> ended_;
  Server upstream_;
  Server relay_;
  Client client_;
  std::string upstream_url_;
  std::string relay_url_;
};

// The keep-alive timer wins while the upstream is quiet: the ping goes out, and the upstream
// transfer goes on with nothing lost, also when the timer keeps racing buffered chunks.
TEST_P(RelayTest, TimerWinsLeaveTheUpstreamBodyIntact) {
  tail_count_ = 200;
  std::promise<void> got_a, got_ping;
  // Named: the coroutine refers to the lambda's captures for as long as it runs.
  auto read_all = [&]() -> asio::awaitable<std::string> {
    ClientRequest r;
    r.url = relay_url_;
    auto res = co_await client_.send(r);
    if (!res) co_return "send failed: " + res.error().text();
    std::string all;
    bool a_seen = false, ping_seen = false;
    for (;;) {
      auto c = co_await res->next_chunk();
      if (!c) co_return "read failed: " + c.error().text();
      if (!*c) break;
      all += **c;
      if (!a_seen && all.find('a') != std::string::npos) {
        a_seen = true;
        got_a.set_value();
      }
      if (!ping_seen && all.find(kPing) != std::string::npos) {
        ping_seen = true;
        got_ping.set_value();
      }
    }
    co_return all;
  };
  auto reader = asio::co_spawn(ex(), read_all(), asio::use_future);

  ASSERT_EQ(got_a.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));  // the relay waits again, the upstream is quiet
  clock_.advance(20s);
  ASSERT_EQ(got_ping.get_future().wait_for(5s), std::future_status::ready);
  go_.notify_one();
  // Keep the timer due while the tail streams through the relay.
  auto ended = ended_.get_future();
  for (int idle = 0, pings = 0; ended.wait_for(0s) != std::future_status::ready;) {
    if (clock_.wait_for_sleepers(1, 50ms)) {
      ASSERT_LT(++pings, 100000) << "the relay keeps waiting while the upstream streams";
      clock_.advance(20s);
    } else {
      ASSERT_LT(++idle, 200) << "the relay neither waits nor ends";
    }
  }
  EXPECT_EQ(ended.get(), "finished");
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  std::string got = reader.get();
  ASSERT_EQ(got.rfind("a" + std::string(kPing), 0), 0u) << got;
  std::string data;
  for (std::size_t at = 0; at < got.size();) {
    if (got.compare(at, kPing.size(), kPing) == 0) {
      at += kPing.size();
    } else {
      data += got[at++];
    }
  }
  std::string want = "a";
  for (int k = 0; k < tail_count_; ++k) want += "b" + std::to_string(k) + ";";
  EXPECT_EQ(data, want);
}

// A client that hangs up mid-stream is seen by the same select at once (the timer never
// moved), and the relay drops the upstream transfer, whose server then sees its client go.
TEST_P(RelayTest, ClientGoneMidStreamEndsTheRelayAndDropsTheUpstream) {
  const auto port = relay_.local_address()->port;
  {
    auto s = raw_connect(io_, port);
    asio::write(s, asio::buffer(std::string("GET /relay HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string got;
    char buf[1024];
    while (got.find("\r\na\r\n") == std::string::npos) {
      std::size_t n = s.read_some(asio::buffer(buf));
      got.append(buf, n);
    }
  }  // hung up here, the relay waiting on the quiet upstream
  auto ended = ended_.get_future();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "client gone");
  EXPECT_EQ(upstream_gone_.get_future().wait_for(5s), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayTest, kTransports, transport_name);

}  // namespace
}  // namespace vurn_test::http
