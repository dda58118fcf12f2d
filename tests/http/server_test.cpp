#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <set>

#include "tests/http/fixture.hpp"
#include "tests/support/eventually.hpp"
#include "core/runtime/sync.hpp"
#include "core/runtime/time.hpp"

namespace vurn_test::http {
namespace {

using vurn_core::http::BodyError;
using vurn_core::http::is_loopback_peer;
using vurn_core::http::ServerOptions;
namespace rt = vurn_core::runtime;

TEST(PeerAddress, LoopbackClassification) {
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},      {"127.255.3.4", true},  {"::1", true},
      {"::ffff:127.0.0.1", false}, {"10.0.0.1", false}, {"128.0.0.1", false},
      {"0.0.0.0", false},       {"fe80::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_peer(asio::ip::make_address(c.address)), c.loopback) << c.address;
  }
}

TEST_F(HttpTest, ServesRequestViewAndKeepsConnectionAlive) {
  std::mutex mu;
  std::vector<std::string> seen;
  Server server(ex(), [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    {
      std::lock_guard lk(mu);
      seen.push_back(std::string(req.method()) + " " + std::string(req.path()) + " q=" +
                     std::string(req.query()) + " h=" + std::string(req.headers().get("X-THING").value_or("-")) +
                     " peer=" + (is_loopback_peer(req.peer().address) ? "lo" : "other") +
                     ":" + std::to_string(req.peer().port));
    }
    res.headers().set("Content-Type", "text/plain");
    (void)co_await res.write_all("hello " + std::string(req.path()));
  }, real_clock_);
  auto base = start(server);
  Client client(ex(), real_clock_);
  auto [a, b, ct] = run([&]() -> asio::awaitable<std::tuple<std::string, std::string, std::string>> {
    ClientRequest r1;
    r1.url = base + "/one?x=1&y=2";
    r1.headers.set("x-thing", "abc");
    auto res1 = co_await client.send(r1);
    EXPECT_TRUE(res1.has_value());
    auto body1 = co_await res1->read_all(1000);
    std::string ctype(res1->headers().get("content-type").value_or(""));
    ClientRequest r2;
    r2.url = base + "/two";
    auto res2 = co_await client.send(r2);
    auto body2 = co_await res2->read_all(1000);
    co_return std::make_tuple(*body1, *body2, ctype);
  }());
  EXPECT_EQ(a, "hello /one");
  EXPECT_EQ(b, "hello /two");
  EXPECT_EQ(ct, "text/plain");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].substr(0, seen[0].rfind(':')), "GET /one q=x=1&y=2 h=abc peer=lo");
  EXPECT_EQ(seen[1].substr(0, seen[1].rfind(':')), "GET /two q= h=- peer=lo");
  // Both requests came over one pooled connection.
  EXPECT_EQ(seen[0].substr(seen[0].rfind(':')), seen[1].substr(seen[1].rfind(':')));
}

// What a handler places in its request's storage stays its own across its waits and leaves the
// request's head as it was; the connection hands the same storage to its next request.
TEST_F(HttpTest, RequestStorageLastsTheHandlerCallAndServesTheNextRequest) {
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<const void*> places;
  Server server(
      ex(),
      [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
        constexpr std::size_t kSize = 1500;  // about what a reply relay keeps
        std::pmr::memory_resource& storage = req.storage();
        auto* block = static_cast<unsigned char*>(storage.allocate(kSize, alignof(std::max_align_t)));
        std::memset(block, 0xAB, kSize);
        co_await HttpTest::sleep(1ms);
        const bool intact = std::all_of(block, block + kSize, [](unsigned char b) { return b == 0xAB; });
        {
          std::lock_guard lk(mu);
          seen.push_back(std::string(req.path()) + " " + std::string(req.headers().get("x-thing").value_or("-")) +
                         (intact ? "" : " (storage overwritten)"));
          places.push_back(block);
        }
        storage.deallocate(block, kSize, alignof(std::max_align_t));
        (void)co_await res.write_all("ok");
      },
      real_clock_);
  auto base = start(server);
  Client client(ex(), real_clock_);
  run([&]() -> asio::awaitable<void> {
    // Heads of one size: the request's own fields take the same room in the storage each time.
    for (const char* path : {"/one", "/two", "/six"}) {
      ClientRequest r;
      r.url = base + path;
      r.headers.set("x-thing", std::string(path + 1) + std::string(40, '.'));
      auto res = co_await client.send(r);
      EXPECT_TRUE(res.has_value());
      if (res) (void)co_await res->read_all(100);
    }
  }());
  const std::string dots(40, '.');
  EXPECT_EQ(seen, (std::vector<std::string>{"/one one" + dots, "/two two" + dots, "/six six" + dots}));
  ASSERT_EQ(places.size(), 3u);
  EXPECT_EQ(places[0], places[1]);
  EXPECT_EQ(places[1], places[2]);
}

// Heads longer than the connection's own room for them, one after another on one connection and
// between short ones: each request sees its own fields whole and keeps its storage to itself.
TEST_F(HttpTest, LongHeadsOneAfterAnotherKeepTheirFieldsAndStorage) {
  std::mutex mu;
  std::vector<std::string> seen;
  Server server(
      ex(),
      [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
        constexpr std::size_t kSize = 1500;
        std::pmr::memory_resource& storage = req.storage();
        auto* block = static_cast<unsigned char*>(storage.allocate(kSize, alignof(std::max_align_t)));
        std::memset(block, 0xAB, kSize);
        // More room taken while the first block is in use, as a relay's state takes after the head.
        auto* more = static_cast<unsigned char*>(storage.allocate(kSize, alignof(std::max_align_t)));
        std::memset(more, 0xCD, kSize);
        co_await HttpTest::sleep(1ms);
        const bool intact = std::all_of(block, block + kSize, [](unsigned char b) { return b == 0xAB; }) &&
                            std::all_of(more, more + kSize, [](unsigned char b) { return b == 0xCD; });
        const std::string thing(req.headers().get("x-thing").value_or("-"));
        {
          std::lock_guard lk(mu);
          seen.push_back(std::to_string(thing.size()) +
                         (thing == std::string(thing.size(), thing[0]) ? "" : " mixed") +
                         (intact ? "" : " (storage overwritten)"));
        }
        (void)co_await res.write_all("ok");
      },
      real_clock_);
  auto base = start(server);
  Client client(ex(), real_clock_);
  const std::size_t sizes[] = {3000, 3000, 10, 9000, 3000, 20000, 10};
  run([&]() -> asio::awaitable<void> {
    char fill = 'a';
    for (std::size_t size : sizes) {
      ClientRequest r;
      r.url = base + "/";
      r.headers.set("x-thing", std::string(size, fill++));
      auto res = co_await client.send(r);
      EXPECT_TRUE(res.has_value());
      if (!res) continue;
      auto body = co_await res->read_all(100);
      EXPECT_EQ(body.has_value() ? *body : body.error().text(), "ok");
    }
  }());
  std::vector<std::string> expected;
  for (std::size_t size : sizes) expected.push_back(std::to_string(size));
  EXPECT_EQ(seen, expected);
}

TEST_F(HttpTest, StreamsChunkedReplyPieceByPiece) {
  // The server writes the next chunk only after the client has received the previous one,
  // so the test passes only when every chunk is flushed at once and read as it arrives.
  std::atomic<int> received{0};
  Server server(ex(), [&](ServerRequest&, ServerResponse& res) -> asio::awaitable<void> {
    res.headers().set("content-type", "text/event-stream");
    (void)co_await res.start_stream();
    for (int i = 0; i < 5; ++i) {
      auto w = co_await res.write_chunk("data: " + std::to_string(i) + "\n\n");
      EXPECT_TRUE(w.has_value());
      while (received.load() <= i) co_await HttpTest::sleep(1ms);
    }
    (void)co_await res.finish();
  }, real_clock_);
  auto base = start(server);
  Client client(ex(), real_clock_);
  auto pieces = run([&]() -> asio::awaitable<std::vector<std::string>> {
    ClientRequest r;
    r.url = base + "/stream";
    auto res = co_await client.send(r);
    EXPECT_TRUE(res.has_value());
    EXPECT_EQ(res->headers().get("transfer-encoding").value_or(""), "chunked");
    std::vector<std::string> out;
    for (;;) {
      auto c = co_await res->next_chunk();
      EXPECT_TRUE(c.has_value());
      if (!c || !*c) break;
      out.push_back(**c);
      received++;
    }
    co_return out;
  }());
  ASSERT_EQ(pieces.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pieces[i], "data: " + std::to_string(i) + "\n\n");
}

TEST_F(HttpTest, RequestBodiesAreReadByTheHandlerUnderItsLimits) {
  // The handler's limit decides, not a framework default: 3 MB pass a 4 MB limit (more than
  // the usual 1 MB default), and a body past the limit is refused whether it is declared or
  // only found out while reading.
  Server server(ex(), [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    std::size_t limit = std::stoul(std::string(req.query()));
    auto body = co_await req.read_all(limit, 2000ms);
    if (!body) {
      res.set_status(body.error() == BodyError::too_large ? 413 : 400);
      (void)co_await res.write_all(std::string(vurn_core::http::to_string(body.error())));
      co_return;
    }
    (void)co_await res.write_all(std::to_string(body->size()) + (req.content_length() ? " declared" : " chunked"));
  }, real_clock_);
  auto base = start(server);
  Client client(ex(), real_clock_);
  struct Case {
    std::size_t size;
    bool streamed;
    std::size_t limit;
    int status;
    std::string reply;
  } cases[] = {
      {3'000'000, false, 4'000'000, 200, "3000000 declared"},
      {3'000'000, true, 4'000'000, 200, "3000000 chunked"},
      {100, false, 100, 200, "100 declared"},
      {101, false, 100, 413, "request body too large"},
      {101, true, 100, 413, "request body too large"},
      {0, false, 10, 200, "0 declared"},
  };
  for (const auto& c : cases) {
    auto [status, reply] = run([&]() -> asio::awaitable<std::pair<int, std::string>> {
      ClientRequest r;
      r.method = "POST";
      r.url = base + "/echo?" + std::to_string(c.limit);
      if (c.streamed) {
        auto left = std::make_shared<std::size_t>(c.size);
        r.body_stream = [left]() -> asio::awaitable<std::optional<std::string>> {
          if (*left == 0) co_return std::nullopt;
          std::size_t n = std::min<std::size_t>(*left, 70'000);
          *left -= n;
          co_return std::string(n, 'b');
        };
      } else {
        r.body = std::string(c.size, 'a');
      }
      auto res = co_await client.send(r);
      EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().text());
      if (!res) co_return std::make_pair(0, std::string());
      auto body = co_await res->read_all(1000);
      co_return std::make_pair(res->status(), body ? *body : std::string("(read failed)"));
    }());
    EXPECT_EQ(status, c.status) << c.size << " streamed=" << c.streamed;
    EXPECT_EQ(reply, c.reply) << c.size << " streamed=" << c.streamed;
  }
}

// The body limit runs on the server's clock: a client that stalls mid-body gets the handler's
// reply once the clock passes the limit, and not a moment before.
TEST_F(HttpTest, BodyTimeLimitStillLetsTheHandlerReply) {
  rt::ManualClock clock;
  ServerOptions opts;
  Server server(ex(), [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    auto body = co_await req.read_all(1 << 20, 10s);
    res.set_status(body ? 200 : (body.error() == BodyError::timed_out ? 408 : 400));
    (void)co_await res.write_all("");
  }, clock, opts);
  auto port = server.listen("127.0.0.1", 0)->port;
  auto s = raw_connect(io_, port);
  asio::write(s, asio::buffer(std::string("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\npart")));
  ASSERT_TRUE(clock.wait_for_timer_within(10s));  // the read waits for more of the body
  clock.advance(9999ms);
  auto [early, closed_early] = raw_read_until_close(s, 50ms);
  EXPECT_EQ(early, "");
  EXPECT_FALSE(closed_early);
  clock.advance(1ms);
  auto [got, closed] = raw_read_until_close(s, 3000ms);
  EXPECT_EQ(got.rfind("HTTP/1.1 408", 0), 0u) << got;
}

TEST_F(HttpTest, StreamedBodyIsReadPieceByPiece) {
  std::vector<std::size_t> reads;
  Server server(ex(), [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    char buf[8];
    std::string all;
    for (;;) {
      auto n = co_await req.read_some(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) break;
      reads.push_back(*n);
      all.append(buf, *n);
    }
    EXPECT_TRUE(req.body_done());
    (void)co_await res.write_all(all);
  }, real_clock_);
  auto base = start(server);
  Client client(ex(), real_clock_);
  auto body = run([&]() -> asio::awaitable<std::string> {
    ClientRequest r;
    r.method = "PUT";
    r.url = base + "/p";
    r.body = std::string("0123456789abcdefghij");
    auto res = co_await client.send(r);
    auto b = co_await res->read_all(100);
    co_return *b;
  }());
  EXPECT_EQ(body, "0123456789abcdefghij");
  for (auto n : reads) EXPECT_LE(n, 8u);
}

// The head limit runs on the server's clock from the moment the server begins waiting for a head:
// a head begun and not finished in time ends the connection unanswered (an error), and so does
// an idle keep-alive connection (quietly), also one whose wait began while an earlier request's
// handler held the clock's attention for most of a limit.
TEST_F(HttpTest, RequestHeadLimitOnTheServersClock) {
  struct Case {
    const char* name;
    bool slow_first_request;  // a whole request first, whose handler returns 20 s later
    std::string sent;         // then these bytes
    int errors;
  } cases[] = {
      {"head begun and not finished", false, "GET / HTTP/1.1\r\nHost: x\r\n", 1},
      {"nothing sent", false, "", 0},
      {"idle after a slow reply", true, "", 0},
      {"head begun after a slow reply", true, "GET / HT", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ManualClock clock;
    rt::Notify go;
    std::atomic<int> errors{0};
    ServerOptions opts;
    opts.head_timeout = 30s;
    opts.on_connection_error = [&](const std::string&) { errors++; };
    Server server(ex(), [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
      if (req.path() == "/slow") co_await go.notified();
      (void)co_await res.write_all("x");
    }, clock, opts);
    auto port = server.listen("127.0.0.1", 0)->port;
    auto s = raw_connect(io_, port);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    auto head_wait_began = clock.now();
    if (c.slow_first_request) {
      asio::write(s, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
      clock.advance(20s);
      go.notify_one();  // kept for the handler if it has not begun to wait yet
      char reply[256];
      std::size_t n = s.read_some(asio::buffer(reply));
      EXPECT_EQ(std::string(reply, n).rfind("HTTP/1.1 200", 0), 0u);
      head_wait_began = clock.now();
    }
    if (!c.sent.empty()) asio::write(s, asio::buffer(c.sent));
    clock.advance(head_wait_began + 30s - 1ms - clock.now());
    auto [early, closed_early] = raw_read_until_close(s, 50ms);
    EXPECT_FALSE(closed_early);
    clock.advance(1ms);
    auto [got, closed] = raw_read_until_close(s, 3000ms);
    EXPECT_TRUE(closed);
    EXPECT_EQ(early + got, "");  // no reply at all
    eventually([&] { return errors.load() >= c.errors; }, 1s);
    EXPECT_EQ(errors.load(), c.errors);
  }
}

// A complete head is served however long the handler then takes.
TEST_F(HttpTest, CompleteHeadIsServedPastTheHeadLimit) {
  rt::ManualClock clock;
  rt::Notify go;
  ServerOptions opts;
  opts.head_timeout = 30s;
  std::atomic<bool> reached{false};
  Server server(ex(), [&](ServerRequest&, ServerResponse& res) -> asio::awaitable<void> {
    reached = true;
    co_await go.notified();
    (void)co_await res.write_all("x");
  }, clock, opts);
  auto port = server.listen("127.0.0.1", 0)->port;
  auto s = raw_connect(io_, port);
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  eventually([&] { return reached.load(); }, 5s);
  ASSERT_TRUE(reached);
  clock.advance(1h);
  go.notify_one();
  auto [got, closed] = raw_read_until_close(s, 3000ms);
  EXPECT_TRUE(closed);
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos);
}

TEST_F(HttpTest, ConnectionsOverTheCapAreClosedUnanswered) {
  std::atomic<int> refused{0};
  ServerOptions opts;
  opts.loopback_connection_limit = 2;
  opts.on_refused = [&](const vurn_core::http::PeerAddress& p) {
    EXPECT_TRUE(is_loopback_peer(p.address));
    refused++;
  };
  Server server(ex(), [](ServerRequest&, ServerResponse& res) -> asio::awaitable<void> {
    (void)co_await res.write_all("ok");
  }, real_clock_, opts);
  auto port = server.listen("127.0.0.1", 0)->port;
  auto a = raw_connect(io_, port);
  auto b = raw_connect(io_, port);
  eventually([&] { return server.open_loopback_connections() >= 2; }, 400ms);
  EXPECT_EQ(server.open_loopback_connections(), 2u);

  auto c = raw_connect(io_, port);
  asio::write(c, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  auto [got, closed] = raw_read_until_close(c, 3000ms);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  EXPECT_EQ(refused.load(), 1);

  // The two open ones are still served; once one closes, a new connection is let in.
  asio::write(a, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  auto [ga, ca] = raw_read_until_close(a, 3000ms);
  EXPECT_NE(ga.find("200 OK"), std::string::npos);
  a.close();
  eventually([&] { return server.open_loopback_connections() <= 1; }, 400ms);
  auto d = raw_connect(io_, port);
  asio::write(d, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  auto [gd, cd] = raw_read_until_close(d, 3000ms);
  EXPECT_NE(gd.find("200 OK"), std::string::npos);
  EXPECT_EQ(refused.load(), 1);
}

TEST_F(HttpTest, RebindKeepsOpenConnections) {
  Server server(ex(), [](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    (void)co_await res.write_all(std::string(req.path()));
  }, real_clock_);
  auto first = server.listen("127.0.0.1", 0)->port;
  auto s = raw_connect(io_, first);
  asio::write(s, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")));
  char buf[512];
  auto n = s.read_some(asio::buffer(buf));
  EXPECT_NE(std::string(buf, n).find("/a"), std::string::npos);

  auto second = server.listen("127.0.0.1", 0);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->port, first);
  EXPECT_EQ(server.local_address()->port, second->port);

  // The old connection lives on over the new bind ...
  asio::write(s, asio::buffer(std::string("GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  auto [got, closed] = raw_read_until_close(s, 3000ms);
  EXPECT_NE(got.find("/b"), std::string::npos);
  // ... the old port no longer accepts, the new one does.
  std::this_thread::sleep_for(20ms);
  asio::ip::tcp::socket old(io_);
  boost::system::error_code ec;
  old.connect({asio::ip::make_address("127.0.0.1"), first}, ec);
  EXPECT_TRUE(ec);
  auto fresh = raw_connect(io_, second->port);
  asio::write(fresh, asio::buffer(std::string("GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  auto [got3, closed3] = raw_read_until_close(fresh, 3000ms);
  EXPECT_NE(got3.find("/c"), std::string::npos);

  // A failed bind leaves the current listener serving.
  asio::ip::tcp::acceptor taken(io_, {asio::ip::make_address("127.0.0.1"), 0});
  auto clash = server.listen("127.0.0.1", taken.local_endpoint().port());
  EXPECT_FALSE(clash.has_value());
  EXPECT_EQ(server.local_address()->port, second->port);
}

// A server with two listeners: each request names the port of the one it came in on, whichever
// came first.
TEST_F(HttpTest, ARequestNamesThePortOfItsListener) {
  Server server(
      ex(),
      [](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
        (void)co_await res.write_all("port=" + std::to_string(req.local_port()));
      },
      real_clock_);
  auto first = server.listen("127.0.0.1", 0);
  auto second = server.listen_beside("127.0.0.1", 0);
  ASSERT_TRUE(first && second);
  for (const std::uint16_t port : {second->address.port, first->port, second->address.port}) {
    auto s = raw_connect(io_, port);
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    auto [got, closed] = raw_read_until_close(s, 3000ms);
    EXPECT_TRUE(got.ends_with("\r\n\r\nport=" + std::to_string(port))) << got;
  }
}

// Winding down: the listener closes, a connection waiting for its next request ends at once, and
// one whose request is under way is answered, saying the connection closes, and then ends; the
// server is dropped meanwhile.
TEST_F(HttpTest, WindingDownLetsTheRequestsUnderWayFinish) {
  std::atomic<bool> began{false};
  std::optional<Server> server;
  server.emplace(
      ex(),
      [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
        began = req.path() == "/b";
        auto body = co_await req.read_all(1024);
        (void)co_await res.write_all(std::string(req.path()) + " " + (body ? *body : "unread"));
      },
      real_clock_);
  const auto port = server->listen("127.0.0.1", 0)->port;
  auto idle = raw_connect(io_, port);
  asio::write(idle, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")));
  char buf[512];
  const auto n = idle.read_some(asio::buffer(buf));
  EXPECT_NE(std::string(buf, n).find("/a"), std::string::npos);
  auto sending = raw_connect(io_, port);
  asio::write(sending, asio::buffer(std::string("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab")));
  ASSERT_TRUE(eventually([&] { return began.load(); }));

  server->wind_down();
  server.reset();
  auto [after_idle, idle_closed] = raw_read_until_close(idle, 3000ms);
  EXPECT_TRUE(idle_closed);
  EXPECT_EQ(after_idle, "");
  asio::write(sending, asio::buffer(std::string("cd")));
  auto [answer, closed] = raw_read_until_close(sending, 3000ms);
  EXPECT_TRUE(closed);
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_NE(answer.find("/b abcd"), std::string::npos) << answer;
  asio::ip::tcp::socket late(io_);
  boost::system::error_code ec;
  late.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec) << "no longer listening";
}

TEST_F(HttpTest, NoticesClientGoneWhileWaiting) {
  std::promise<bool> noticed;
  Server server(ex(), [&](ServerRequest& req, ServerResponse&) -> asio::awaitable<void> {
    // A long upstream wait, abandoned as soon as the client goes.
    co_await req.client_gone();
    noticed.set_value(req.is_client_gone());
  }, real_clock_);
  auto port = server.listen("127.0.0.1", 0)->port;
  {
    auto s = raw_connect(io_, port);
    asio::write(s, asio::buffer(std::string("POST /v1/chat HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")));
    std::this_thread::sleep_for(30ms);
  }  // closed here
  auto f = noticed.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST_F(HttpTest, PipelinedRequestIsNotMistakenForAGoneClient) {
  std::atomic<int> gone_seen{0};
  Server server(ex(), [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    if (req.path() == "/first") {
      co_await HttpTest::sleep(50ms);  // the next request arrives meanwhile
      if (req.is_client_gone()) gone_seen++;
      co_await HttpTest::sleep(30ms);
      if (req.is_client_gone()) gone_seen++;
    }
    auto body = co_await req.read_all(1 << 20);
    (void)co_await res.write_all(std::string(req.path()) + " " + std::to_string(body ? body->size() : 0));
  }, real_clock_);
  auto port = server.listen("127.0.0.1", 0)->port;
  auto s = raw_connect(io_, port);
  // The next request's body is many times the room the connection's buffer had: the looks keep
  // every byte of it.
  const std::string next_body(40000, 'b');
  asio::write(s, asio::buffer("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"
                              "POST /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(next_body.size()) + "\r\n\r\n" + next_body));
  auto [got, closed] = raw_read_until_close(s, 3000ms);
  EXPECT_NE(got.find("/first 0"), std::string::npos);
  EXPECT_NE(got.find("/second 40000"), std::string::npos);
  EXPECT_EQ(gone_seen.load(), 0);
}

TEST_F(HttpTest, HandlerThatWritesNothingGetsEmptyReplyAndStreamCutOffIsVisible) {
  Server server(ex(), [](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    if (req.path() == "/empty") {
      res.set_status(204);
      co_return;
    }
    (void)co_await res.start_stream();
    (void)co_await res.write_chunk("partial");
    // returns without finish(): the client must see a broken reply
  }, real_clock_);
  auto base = start(server);
  Client client(ex(), real_clock_);
  auto [status, broke] = run([&]() -> asio::awaitable<std::pair<int, bool>> {
    ClientRequest r;
    r.url = base + "/empty";
    auto res = co_await client.send(r);
    int st = res->status();
    ClientRequest r2;
    r2.url = base + "/cut";
    auto res2 = co_await client.send(r2);
    auto all = co_await res2->read_all(1000);
    co_return std::make_pair(st, !all.has_value());
  }());
  EXPECT_EQ(status, 204);
  EXPECT_TRUE(broke);
}

TEST_F(HttpTest, ReplyHeadsFollowTheRequestVersionAndMethod) {
  // Each request goes over a fresh raw connection; the reply is read until the server closes or
  // goes quiet, so "stays open" shows as not closed.
  Server server(ex(), [](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    res.headers().set("X-Id", std::string(req.headers().get("x-id").value_or("-")));
    res.headers().set("Content-Length", "999");  // the server's framing wins
    if (req.path() == "/close") res.headers().set("Connection", "close");
    (void)co_await res.write_all("hello");
  }, real_clock_);
  auto port = server.listen("127.0.0.1", 0)->port;
  struct Case {
    const char* request;
    const char* reply;
    bool closed;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Id: 1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-Id: 1\r\nContent-Length: 5\r\n\r\nhello", false},
      {"GET / HTTP/1.0\r\nX-Id: 2\r\n\r\n",
       "HTTP/1.0 200 OK\r\nX-Id: 2\r\nContent-Length: 5\r\n\r\nhello", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nX-Id: -\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello", false},
      {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-Id: -\r\nContent-Length: 5\r\n\r\n", false},
      {"GET /close HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-Id: -\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", true},
      // Pipelined heads of different sizes: the second one's fields are its own.
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Id: first-with-a-longer-value\r\nX-Pad: aaaaaaaaaaaaaaaa\r\n\r\n"
       "GET / HTTP/1.1\r\nX-Id: 2nd\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-Id: first-with-a-longer-value\r\nContent-Length: 5\r\n\r\nhello"
       "HTTP/1.1 200 OK\r\nX-Id: 2nd\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", true},
  };
  for (const auto& c : cases) {
    auto s = raw_connect(io_, port);
    asio::write(s, asio::buffer(std::string(c.request)));
    auto [got, closed] = raw_read_until_close(s, 300ms);
    EXPECT_EQ(got, c.reply) << c.request;
    EXPECT_EQ(closed, c.closed) << c.request;
  }
}

// The head of a streamed reply to a request that asked for the connection to close.
const std::string kStreamHead11 = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
const std::string kStreamHead10 = "HTTP/1.0 200 OK\r\n\r\n";

TEST_F(HttpTest, AGatheringStreamWritesTheSameBytesAndHoldsThemUntilItsFlush) {
  // "/hold" writes a chunk, lets the test look at the socket, flushes, lets it look again, then
  // ends; the other paths write two chunks and end ("/cut": return without the end).
  std::atomic<int> step{0};
  Server server(ex(), [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    if (req.path() != "/plain") res.gather_writes();
    (void)co_await res.start_stream();
    if (req.path() == "/hold") {
      EXPECT_TRUE((co_await res.write_chunk("ab")).has_value());
      step = 1;
      while (step.load() != 2) co_await HttpTest::sleep(1ms);
      EXPECT_TRUE((co_await res.flush()).has_value());
      step = 3;
      while (step.load() != 4) co_await HttpTest::sleep(1ms);
      (void)co_await res.finish();
      co_return;
    }
    (void)co_await res.write_chunk("ab");
    (void)co_await res.write_chunk("cde");
    if (req.path() == "/cut") co_return;
    (void)co_await res.finish();
  }, real_clock_);
  auto port = server.listen("127.0.0.1", 0)->port;
  const std::string& head11 = kStreamHead11;
  const std::string& head10 = kStreamHead10;
  struct Case {
    const char* path;
    const char* version;
    std::string reply;
  } cases[] = {
      {"/plain", "1.1", head11 + "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"},
      {"/gather", "1.1", head11 + "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"},
      {"/plain", "1.0", head10 + "abcde"},
      {"/gather", "1.0", head10 + "abcde"},
      // What was held still goes out before the connection closes on the cut stream.
      {"/cut", "1.1", head11 + "2\r\nab\r\n3\r\ncde\r\n"},
  };
  for (const auto& c : cases) {
    auto s = raw_connect(io_, port);
    asio::write(s, asio::buffer(std::string("GET ") + c.path + " HTTP/" + c.version +
                                "\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto [got, closed] = raw_read_until_close(s, 2s);
    EXPECT_EQ(got, c.reply) << c.path << " " << c.version;
    EXPECT_TRUE(closed) << c.path << " " << c.version;
  }

  auto s = raw_connect(io_, port);
  asio::write(s, asio::buffer(std::string("GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  auto readable_now = [&] {
    char buf[512];
    const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };
  ASSERT_TRUE(vurn_test::eventually([&] { return step.load() == 1; }));
  EXPECT_EQ(readable_now(), "");  // the head and the chunk are held
  step = 2;
  ASSERT_TRUE(vurn_test::eventually([&] { return step.load() == 3; }));
  std::string got;
  ASSERT_TRUE(vurn_test::eventually([&] {
    got += readable_now();
    return got.size() >= head11.size() + 7;
  }));
  EXPECT_EQ(got, head11 + "2\r\nab\r\n");
  step = 4;
  auto [rest, closed] = raw_read_until_close(s, 2s);
  EXPECT_EQ(rest, "0\r\n\r\n");
  EXPECT_TRUE(closed);
}

// A chunk written with its flush leaves at once, after what the reply held and in the same
// bytes as chunks written one by one; an empty one only flushes.
TEST_F(HttpTest, AChunkWrittenWithItsFlushLeavesAtOnceAfterWhatWasHeld) {
  std::atomic<int> step{0};
  Server server(ex(), [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    res.gather_writes();
    (void)co_await res.start_stream();
    EXPECT_TRUE((co_await res.write_chunk("ab")).has_value());
    if (req.path() == "/empty") {
      EXPECT_TRUE((co_await res.write_chunk_and_flush("")).has_value());
    } else {
      EXPECT_TRUE((co_await res.write_chunk_and_flush("cde")).has_value());
    }
    step = 1;
    while (step.load() != 2) co_await HttpTest::sleep(1ms);
    (void)co_await res.finish();
  }, real_clock_);
  auto port = server.listen("127.0.0.1", 0)->port;
  const std::string& head11 = kStreamHead11;
  const std::string& head10 = kStreamHead10;
  struct Case {
    const char* path;
    const char* version;
    std::string before_finish;
    std::string after;
  } cases[] = {
      {"/one", "1.1", head11 + "2\r\nab\r\n3\r\ncde\r\n", "0\r\n\r\n"},
      {"/empty", "1.1", head11 + "2\r\nab\r\n", "0\r\n\r\n"},
      {"/one", "1.0", head10 + "abcde", ""},
  };
  for (const auto& c : cases) {
    step = 0;
    auto s = raw_connect(io_, port);
    asio::write(s, asio::buffer(std::string("GET ") + c.path + " HTTP/" + c.version +
                                "\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(vurn_test::eventually([&] {
      char buf[512];
      const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      return step.load() == 1 && got.size() >= c.before_finish.size();
    })) << c.path << " " << c.version << ": " << got;
    EXPECT_EQ(got, c.before_finish) << c.path << " " << c.version;
    step = 2;
    auto [rest, closed] = raw_read_until_close(s, 2s);
    EXPECT_EQ(rest, c.after) << c.path << " " << c.version;
    EXPECT_TRUE(closed);
  }
}

TEST_F(HttpTest, ConnectionsAreSpreadOverTheWorkersAndStayOnTheirThread) {
  std::mutex mu;
  std::map<std::uint16_t, std::set<std::thread::id>> threads;  // by client port
  Server server(ex(), [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    auto note = [&] {
      std::lock_guard lk(mu);
      threads[req.peer().port].insert(std::this_thread::get_id());
    };
    note();
    co_await HttpTest::sleep(1ms);  // resumed by a timer: still the connection's thread
    note();
    (void)co_await res.write_all("ok");
  }, real_clock_);
  auto port = server.listen("127.0.0.1", 0)->port;
  std::vector<asio::ip::tcp::socket> conns;
  for (int i = 0; i < 4; ++i) conns.push_back(raw_connect(io_, port));
  for (int round = 0; round < 3; ++round) {
    for (auto& s : conns) {
      asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
      char buf[256];
      std::string got;
      while (got.find("ok") == std::string::npos) {
        auto n = s.read_some(asio::buffer(buf));
        got.append(buf, n);
      }
    }
  }
  std::set<std::thread::id> all;
  ASSERT_EQ(threads.size(), 4u);
  for (const auto& [p, ids] : threads) {
    EXPECT_EQ(ids.size(), 1u) << "connection from port " << p << " changed threads";
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), 2u);  // both workers serve connections
}

TEST_F(HttpTest, RequestHeadsAreServedHoweverTheirBytesArrive) {
  // Each case writes its pieces over one raw connection, a short pause between them; "~" ends the
  // client's sending side. /slow replies only after a wait, so that the next request arrives
  // while its handler is suspended and no read is pending.
  std::atomic<int> errors{0};
  ServerOptions opts;
  opts.header_limit = 1024;
  opts.on_connection_error = [&](const std::string&) { errors++; };
  Server server(ex(), [](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    if (req.path() == "/slow") co_await HttpTest::sleep(60ms);
    (void)co_await res.write_all(std::string(req.path()));
  }, real_clock_, opts);
  auto port = server.listen("127.0.0.1", 0)->port;
  const std::string ok_slow = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/slow";
  const std::string ok_a = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n/a";
  const std::string ok_a_close = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n/a";
  const std::string close = "Connection: close\r\n\r\n";
  struct Case {
    std::vector<std::string> pieces;
    std::string reply;
    int errors;
  } cases[] = {
      {{"GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", "GET /a HTTP/1.1\r\n" + close}, ok_slow + ok_a_close, 0},
      {{"GET /a HTTP/1.1\r\nHo", "st: x\r\n", close}, ok_a_close, 0},
      {{"GET /a HTTP/1.1\r\n\r\n", "~"}, ok_a, 0},
      {{"GET /a HTTP/1.1\r\nHost", "~"}, "", 1},
      {{"NOT A REQUEST\r\n\r\n"},
       "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n", 1},
      {{"GET /a HTTP/1.1\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n"},
       "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n", 1},
  };
  for (const auto& c : cases) {
    errors = 0;
    auto [got, closed] = raw_exchange(io_, port, c.pieces, 2000ms);
    EXPECT_EQ(got, c.reply) << c.pieces[0];
    EXPECT_TRUE(closed) << c.pieces[0];
    EXPECT_EQ(errors.load(), c.errors) << c.pieces[0];
  }
}

TEST_F(HttpTest, AHeadTheServerRefusesIsAnsweredAtOnceAndItsFaultSaid) {
  // Each head over a raw connection: the handler's reply when it is taken, else 400 (431 for its
  // size) as soon as the bytes show the fault, long before the head limit's 30 s, and the fault in
  // the words of the connection's error. The head limit counts the whole head.
  std::vector<std::string> errors;
  std::mutex mu;
  ServerOptions opts;
  opts.header_limit = 1024;
  opts.on_connection_error = [&](const std::string& e) {
    std::lock_guard lk(mu);
    errors.push_back(e);
  };
  Server server(
      ex(),
      [](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
        (void)co_await res.write_all(std::string(req.headers().get("x-a").value_or("-")));
      },
      real_clock_, opts);
  auto port = server.listen("127.0.0.1", 0)->port;
  const std::string bad = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  const std::string large =
      "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  const std::string get = "GET / HTTP/1.1\r\nConnection: close\r\nX-A: ";
  const auto sized = [&](std::size_t size) { return get + std::string(size - get.size() - 4, 'a') + "\r\n\r\n"; };
  const auto taken = [&](std::size_t size) {
    const std::string value(size - get.size() - 4, 'a');
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(value.size()) + "\r\nConnection: close\r\n\r\n" +
           value;
  };
  struct Case {
    std::string head;
    std::string reply;
    std::string error;  // said of the connection; none when taken
  } cases[] = {
      {get + "one\r\n  two\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\none two",
       ""},
      {sized(1024), taken(1024), ""},
      {sized(1025), large, "header limit exceeded"},
      {get + std::string(2000, 'a'), large, "header limit exceeded"},  // not ended, and past the limit
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", bad, "multiple Content-Length"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n", bad, "bad Content-Length"},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", bad, "bad Transfer-Encoding"},
      {"GET / HTTP/1.1\nHost: x\n\n", bad, "bad version"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-B\x01: y\r\n", bad, "bad field"},
      // A TLS client's hello to the plain port: no line end will come.
      {std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), bad, "bad method"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(mu);
      errors.clear();
    }
    auto [got, closed] = raw_exchange(io_, port, {c.head}, 2000ms);
    EXPECT_EQ(got, c.reply) << c.head.substr(0, 60);
    EXPECT_TRUE(closed) << c.head.substr(0, 60);
    std::lock_guard lk(mu);
    EXPECT_EQ(errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error})
        << c.head.substr(0, 60);
  }
}

TEST_F(HttpTest, RequestBodiesAreReadHoweverTheirBytesArrive) {
  // Like the heads above: each case writes its pieces over one raw connection with a short pause
  // between them, "~" ends the client's sending side. A body may come with its head, with the next
  // request behind it, or in pieces cut anywhere, also inside a chunk's size line.
  Server server(ex(), [](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    auto body = co_await req.read_all(1000);
    if (!body) {
      res.set_status(400);
      (void)co_await res.write_all(std::string(vurn_core::http::to_string(body.error())));
      co_return;
    }
    (void)co_await res.write_all(std::string(req.path()) + ":" + *body);
  }, real_clock_);
  auto port = server.listen("127.0.0.1", 0)->port;
  auto ok = [](std::string_view text, bool close) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n" + std::string(text);
  };
  const std::string unreadable =
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 23\r\nConnection: close\r\n\r\nrequest body unreadable";
  const std::string post = "POST /e HTTP/1.1\r\nHost: x\r\n";
  const std::string last = "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n";
  struct Case {
    std::vector<std::string> pieces;
    std::string reply;
  } cases[] = {
      {{post + "Content-Length: 5\r\n\r\nhello" + last}, ok("/e:hello", false) + ok("/a:", true)},
      {{post + "Content-Length: 5\r\n\r\nhe", "ll", "o" + last}, ok("/e:hello", false) + ok("/a:", true)},
      {{post + "Content-Length: 5\r\n\r\n", "hello", last}, ok("/e:hello", false) + ok("/a:", true)},
      {{post + "Transfer-Encoding: chunked\r\n\r\n5\r", "\nhel", "lo\r\n6\r\n, worl\r\n0\r\n\r\n" + last},
       ok("/e:hello, worl", false) + ok("/a:", true)},
      {{post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + last},
       ok("/e:abc", false) + ok("/a:", true)},
      {{post + "Content-Length: 10\r\n\r\nhel", "~"}, unreadable},
      {{post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc"}, unreadable},
  };
  for (const auto& c : cases) {
    auto [got, closed] = raw_exchange(io_, port, c.pieces, 2000ms);
    EXPECT_EQ(got, c.reply) << c.pieces[0];
    EXPECT_TRUE(closed) << c.pieces[0];
  }
}

TEST_F(HttpTest, TheHeadStaysAsItCameWhileItsBodyIsRead) {
  // The method, target and fields are the request's own: reading a body the connection's buffer
  // grows and moves for, in pieces or chunked, leaves them as they came, also a value folded over
  // two lines (which the parser joins apart from the bytes read) before another one.
  Server server(
      ex(),
      [](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
        auto body = co_await req.read_all(1 << 20);
        const auto headers = req.headers();
        std::string out = std::string(req.method()) + " " + std::string(req.target()) + " " +
                          std::string(headers.get("x-note").value_or("-")) + " " +
                          std::string(headers.get("Content-Type").value_or("-")) + " " +
                          std::to_string(body ? body->size() : 0);
        (void)co_await res.write_all(out);
      },
      real_clock_);
  auto port = server.listen("127.0.0.1", 0)->port;
  const std::string note(300, 'n');
  const std::string big(200000, 'b');
  auto head_with = [](std::string_view note_field) {
    return "POST /e?q=1 HTTP/1.1\r\nHost: x\r\nX-Note: " + std::string(note_field) +
           "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  };
  const std::string head = head_with(note);
  auto reply_with = [](std::string_view note_text) {
    const std::string text = "POST /e?q=1 " + std::string(note_text) + " application/json 200000";
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" +
           text;
  };
  const std::string reply = reply_with(note);
  const std::string length = "Content-Length: 200000\r\n\r\n";
  auto chunk = [](std::string_view bytes) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return std::string(size) + std::string(bytes) + "\r\n";
  };
  const std::vector<std::string> cases[] = {
      {head + length + big},
      {head + length, big.substr(0, 70000), big.substr(70000, 70000), big.substr(140000)},
      {head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(big.substr(0, 150000)),
       chunk(big.substr(150000)) + "0\r\n\r\n"},
  };
  for (const auto& pieces : cases) {
    auto [got, closed] = raw_exchange(io_, port, pieces, 2000ms);
    EXPECT_EQ(got, reply) << pieces[0].substr(pieces[0].size() - 30);
    EXPECT_TRUE(closed);
  }
  // Two folded values: the parser joins each in the same place of its own.
  const std::string folded = head_with("first\r\n " + note + "\r\nX-Other: second\r\n " + std::string(400, 'o'));
  auto [got, closed] =
      raw_exchange(io_, port, {folded + length, big.substr(0, 100000), big.substr(100000)}, 2000ms);
  EXPECT_EQ(got, reply_with("first " + note));
  EXPECT_TRUE(closed);
}

TEST_F(HttpTest, ASecondServerCannotBindAPortThatIsHeld) {
  // The agent tells a port held by another program from a free one by the failed bind.
  auto ok = [](ServerRequest&, ServerResponse& res) -> asio::awaitable<void> {
    (void)co_await res.write_all("ok");
  };
  Server first(ex(), ok, real_clock_);
  auto port = first.listen("127.0.0.1", 0)->port;
  Server second(ex(), ok, real_clock_);
  auto clash = second.listen("127.0.0.1", port);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().io_code(), std::errc::address_in_use);
}

}  // namespace
}  // namespace vurn_test::http
