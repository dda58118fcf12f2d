#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/http/fixture.hpp"
#include "tests/support/http_test_ca.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/runtime/sync.hpp"
#include "core/runtime/time.hpp"

#include <sys/syscall.h>
#include <unistd.h>

// The changes of an epoll registration in this program of a socket connected to the port named,
// counted: Asio's reactor calls the C library's epoll_ctl, which this definition stands in for.
static std::atomic<int> g_epoll_ctl_port{0};
static std::atomic<int> g_epoll_ctl_calls{0};
extern "C" int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  const int port = g_epoll_ctl_port.load();
  if (port != 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
      peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
    g_epoll_ctl_calls.fetch_add(1);
  return static_cast<int>(::syscall(SYS_epoll_ctl, epfd, op, fd, event));
}

namespace vurn_test::http {
namespace {

using vurn_core::http::ClientError;
using vurn_core::http::ClientOptions;
using vurn_core::http::environment_proxy_for;
using vurn_core::http::ErrorKind;
using vurn_core::http::Header;
using vurn_core::http::is_authenticated_base;
using vurn_core::http::redact_url;
namespace rt = vurn_core::runtime;

std::uint16_t free_port(asio::io_context& io) {
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed again at once: nothing listens there
}

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Urls, RedactionDropsCredentialsQueryAndFragment) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:secret@api.example.com:8443/v1/models?key=abc#frag", "https://api.example.com:8443/v1/models"},
      {"http://127.0.0.1:8150/v1/chat/completions", "http://127.0.0.1:8150/v1/chat/completions"},
      {"HTTP://host?token=1", "http://host"},
      {"https://host#x", "https://host"},
      {"not a url", "(url)"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

TEST(Urls, ProxiesNeverApplyToLoopbackHosts) {
  EnvGuard env;
  env.set("http_proxy", "http://proxy.example:3128");
  env.set("HTTPS_PROXY", "http://secure-proxy.example:3128");
  env.set("ALL_PROXY", "socks5://all.example:1080");
  env.set("https_proxy", nullptr);
  env.set("REQUEST_METHOD", nullptr);
  struct Case {
    const char* url;
    std::optional<std::string> proxy;
  } cases[] = {
      {"http://127.0.0.1:8150/x", std::nullopt},
      {"http://127.9.9.9/x", std::nullopt},
      {"http://[::1]:8100/", std::nullopt},
      {"http://localhost:8100/", std::nullopt},
      {"https://LOCALHOST/", std::nullopt},
      {"http://models.localhost/", std::nullopt},
      {"http://[::ffff:127.0.0.1]/", "http://proxy.example:3128"},
      {"http://example.com/", "http://proxy.example:3128"},
      {"https://example.com/", "http://secure-proxy.example:3128"},
      {"http://10.0.0.5:8100/", "http://proxy.example:3128"},
  };
  for (const auto& c : cases) EXPECT_EQ(environment_proxy_for(c.url), c.proxy) << c.url;

  env.set("http_proxy", nullptr);
  env.set("HTTP_PROXY", "http://upper.example:1");
  EXPECT_EQ(environment_proxy_for("http://example.com/"), "http://upper.example:1");
  env.set("REQUEST_METHOD", "GET");  // a CGI program: the upper-case spelling is not trusted
  EXPECT_EQ(environment_proxy_for("http://example.com/"), "socks5://all.example:1080");
}

// Bases whose replies are trusted as they come: TLS, or a plain hop that stays on this computer.
TEST(Urls, AuthenticatedBasesAreHttpsOrLoopback) {
  struct Case {
    const char* url;
    bool authenticated;
  } cases[] = {
      {"https://api.example.com", true},   {"HTTPS://api.example.com/v1", true},
      {"http://127.0.0.1:8150", true},     {"HTTP://localhost/", true},
      {"http://[::1]:9/", true},           {"http://api.example.com", false},
      {"http://10.0.0.5:8100/", false},    {"ftp://127.0.0.1/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_authenticated_base(c.url), c.authenticated) << c.url;
}

TEST_P(ClientTest, LoopbackRequestsBypassEnvironmentProxyAndOthersUseIt) {
  std::mutex mu;
  std::vector<std::string> at_proxy, at_target;
  Server proxy(ex(), [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    {
      std::lock_guard lk(mu);
      at_proxy.emplace_back(req.target());
    }
    (void)co_await res.write_all("via proxy");
  }, real_clock_);
  Server target(ex(), [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    {
      std::lock_guard lk(mu);
      at_target.emplace_back(req.target());
    }
    (void)co_await res.write_all("direct");
  }, real_clock_);
  auto proxy_url = start(proxy);
  auto target_url = start(target);
  EnvGuard env;
  env.set("http_proxy", proxy_url.c_str());
  env.set("HTTP_PROXY", proxy_url.c_str());
  env.set("ALL_PROXY", proxy_url.c_str());
  env.set("NO_PROXY", nullptr);
  env.set("no_proxy", nullptr);
  Client client(ex(), real_clock_, options());
  auto [direct, outside] = run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    ClientRequest r;
    r.url = target_url + "/v1/models";
    auto res = co_await client.send(r);
    auto b1 = co_await res->read_all(100);
    ClientRequest r2;
    r2.url = "http://outside.invalid/v1/models";
    auto res2 = co_await client.send(r2);
    EXPECT_TRUE(res2.has_value()) << (res2 ? "" : res2.error().text());
    if (!res2) co_return std::make_pair(*b1, std::string());
    auto b2 = co_await res2->read_all(100);
    co_return std::make_pair(*b1, *b2);
  }());
  EXPECT_EQ(direct, "direct");
  EXPECT_EQ(outside, "via proxy");
  ASSERT_EQ(at_proxy.size(), 1u);
  EXPECT_EQ(at_proxy[0], "http://outside.invalid/v1/models");
  ASSERT_EQ(at_target.size(), 1u);
  EXPECT_EQ(at_target[0], "/v1/models");
}

// "localhost" and the names below it count as loopback (plain http, no proxy, a release store may
// sit there), so they must reach this computer and nothing else, whatever a resolver would answer
// (this one knows none of the longer names). With a final dot a resolver answers for them, so
// they are not counted.
TEST_P(ClientTest, LocalhostNamesReachThisComputerWithoutAResolver) {
  Server here(ex(), [&](ServerRequest&, ServerResponse& res) -> asio::awaitable<void> {
    (void)co_await res.write_all("here");
  }, real_clock_);
  const std::string port = start(here).substr(std::string("http://127.0.0.1").size());
  Client client(ex(), real_clock_, options());
  for (const char* host : {"localhost.", "store.localhost.", "LOCALHOST."}) {
    EXPECT_FALSE(is_authenticated_base(std::string("http://") + host + "/")) << host;
  }
  for (const char* host : {"localhost", "LocalHost", "store.localhost", "a.b.LOCALHOST"}) {
    EXPECT_TRUE(is_authenticated_base(std::string("http://") + host + "/")) << host;
    const std::string got = run([&]() -> asio::awaitable<std::string> {
      ClientRequest r;
      r.url = std::string("http://") + host + port + "/v1/models";
      auto res = co_await client.send(std::move(r));
      if (!res) co_return "failed: " + res.error().text();
      auto body = co_await res->read_all(100);
      co_return body ? *body : "failed: " + body.error().text();
    }());
    EXPECT_EQ(got, "here") << host;
  }
}

TEST_P(ClientTest, TransportErrorsAreClassified) {
  auto refused_port = free_port(io_);
  vurn_test::TempDir ca_dir;  // removed also when an assertion ends the test
  auto ca = TestCa::make(ca_dir / "good");
  auto other_ca = TestCa::make(ca_dir / "other");
  TlsStandIn tls(ca, "secure hello");
  Client client(ex(), real_clock_, options());
  struct Case {
    std::string url;
    std::string ca_file;
    ErrorKind kind;
    std::string needle;  // a text the error must carry
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(refused_port) + "/x", "", ErrorKind::connection_refused, "Connection refused"},
      {"http://nonexistent.invalid/x", "", ErrorKind::name_not_resolved, "dns error"},
      {"https://127.0.0.1:" + std::to_string(tls.port()) + "/x", other_ca.ca_file.string(), ErrorKind::tls, "tls error"},
      {"https://localhost:" + std::to_string(tls.port()) + "/x", other_ca.ca_file.string(), ErrorKind::tls, "tls error"},
  };
  for (const auto& c : cases) {
    auto err = run([&]() -> asio::awaitable<std::optional<ClientError>> {
      ClientRequest r;
      r.url = c.url;
      r.ca_file = c.ca_file;
      auto res = co_await client.send(r);
      if (res) co_return std::nullopt;
      co_return res.error();
    }());
    ASSERT_TRUE(err.has_value()) << c.url;
    EXPECT_EQ(err->kind, c.kind) << c.url << ": " << err->text();
    EXPECT_NE(err->text().find(c.needle), std::string::npos) << err->text();
    EXPECT_EQ(err->text().rfind("error sending request for url (", 0), 0u) << err->text();
  }
}

TEST_F(HttpTest, TlsWithTheRightAuthoritySucceedsAndChecksTheHostName) {
  vurn_test::TempDir ca_dir;
  auto ca = TestCa::make(ca_dir / "good", "DNS:localhost");  // not valid for 127.0.0.1
  TlsStandIn tls(ca, "secure hello");
  Client client(ex(), real_clock_);
  auto [body, mismatch] = run([&]() -> asio::awaitable<std::pair<std::string, std::optional<ClientError>>> {
    ClientRequest r;
    r.url = "https://localhost:" + std::to_string(tls.port()) + "/hello";
    r.ca_file = ca.ca_file.string();
    auto res = co_await client.send(r);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().text());
    if (!res) co_return std::make_pair(std::string(), std::optional<ClientError>());
    auto b = co_await res->read_all(100);
    ClientRequest r2;
    r2.url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/hello";
    r2.ca_file = ca.ca_file.string();
    auto res2 = co_await client.send(r2);
    co_return std::make_pair(*b, res2 ? std::nullopt : std::optional<ClientError>(res2.error()));
  }());
  EXPECT_EQ(body, "secure hello");
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_EQ(mismatch->kind, ErrorKind::tls) << mismatch->text();
}

TEST_P(ClientTest, ErrorTextsNeverShowCredentialsOrQuery) {
  auto port = free_port(io_);
  Client client(ex(), real_clock_, options());
  auto err = run([&]() -> asio::awaitable<ClientError> {
    ClientRequest r;
    r.url = "http://someone:hunter2@127.0.0.1:" + std::to_string(port) + "/v1/x?api_key=sk-123#part";
    auto res = co_await client.send(r);
    co_return res.error();
  }());
  auto text = err.text();
  for (const char* secret : {"someone", "hunter2", "api_key", "sk-123", "part"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_NE(text.find("http://127.0.0.1:" + std::to_string(port) + "/v1/x"), std::string::npos) << text;
  // The shared error carries the same text behind its area prefix.
  EXPECT_EQ(err.to_core().text(), "http: " + text);
}

// Counts events of other threads (a handler reached, a chunk read) for the test thread to wait on.
class Progress {
 public:
  void bump() {
    std::lock_guard lk(mu_);
    ++count_;
    cv_.notify_all();
  }
  // Whether `n` events happened within 10 s of real time.
  bool reached(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// The head, idle and whole-call limits on the client's clock: the peer holds its reply back until
// the test lets it go on, and the test moves the clock past each limit while bytes do or do not
// flow.
TEST_P(ClientTest, ClientTimeLimits) {
  enum class Peer { no_head, first_then_stall, trickle };
  struct Step {
    std::chrono::milliseconds advance;
    bool chunk;  // the peer then sends one more chunk, and the reader takes it
  };
  struct Case {
    const char* name;
    Peer peer;
    std::optional<std::chrono::milliseconds> head, idle, total;
    std::vector<Step> steps;  // after the peer's first bytes arrived (its request, without a head)
    bool head_fails;          // the failure comes from send() rather than from the body
    const char* cause;
  } cases[] = {
      {"head limit", Peer::no_head, 60ms, std::nullopt, std::nullopt, {{59ms, false}, {1ms, false}}, true,
       "no reply head within 60 ms"},
      {"idle limit before the head", Peer::no_head, std::nullopt, 60ms, std::nullopt, {{60ms, false}}, true,
       "no data for 60 ms"},
      {"idle limit in the body", Peer::first_then_stall, std::nullopt, 60ms, std::nullopt,
       {{40ms, true}, {59ms, false}, {1ms, false}}, false, "no data for 60 ms"},
      // Bytes every 50 ms keep the idle limit away; the whole-call limit still ends the call.
      {"whole-call limit while bytes flow", Peer::trickle, std::nullopt, 60ms, 120ms,
       {{50ms, true}, {50ms, true}, {50ms, false}}, false, "the call took longer than 120 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ManualClock clock;
    rt::Notify more;  // lets the peer send its next chunk
    std::atomic<bool> over{false};
    Progress reached, ended;  // the peer got the request; its handler ended
    Progress chunks;          // the reader took a chunk
    Server server(ex(), [&](ServerRequest&, ServerResponse& res) -> asio::awaitable<void> {
      struct Ended {
        Progress& p;
        ~Ended() { p.bump(); }
      } on_end{ended};
      reached.bump();
      if (c.peer == Peer::no_head) {
        co_await more.notified();
        (void)co_await res.write_all("late");
        co_return;
      }
      (void)co_await res.start_stream();
      (void)co_await res.write_chunk("first");
      for (;;) {
        co_await more.notified();
        if (over || !co_await res.write_chunk("x")) co_return;
      }
    }, real_clock_);
    auto base = start(server);
    ClientOptions opts;
    Client client(ex(), clock, options(opts));
    auto caller = [&]() -> asio::awaitable<std::pair<bool, std::optional<ClientError>>> {
      ClientRequest r;
      r.url = base + "/reply";
      r.head_timeout = c.head;
      r.idle_timeout = c.idle;
      r.total_timeout = c.total;
      auto res = co_await client.send(r);
      if (!res) co_return std::make_pair(true, std::optional<ClientError>(res.error()));
      for (;;) {
        auto chunk = co_await res->next_chunk();
        if (!chunk) co_return std::make_pair(false, std::optional<ClientError>(chunk.error()));
        if (!*chunk) co_return std::make_pair(false, std::optional<ClientError>());
        chunks.bump();
      }
    };
    auto call = asio::co_spawn(ex(), caller(), asio::use_future);
    ASSERT_TRUE(reached.reached(1));
    int taken = 0;
    if (c.peer != Peer::no_head) ASSERT_TRUE(chunks.reached(++taken));  // "first"
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const bool last = i + 1 == c.steps.size();
      ASSERT_TRUE(clock.wait_for_sleepers(1));
      clock.advance(c.steps[i].advance);
      if (!last) {
        EXPECT_NE(call.wait_for(0ms), std::future_status::ready) << "ended early, at step " << i;
      }
      if (c.steps[i].chunk) {
        more.notify_one();
        ASSERT_TRUE(chunks.reached(++taken));
      }
    }
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    auto [head_failed, err] = call.get();
    over = true;
    more.notify_one();
    ASSERT_TRUE(ended.reached(1));
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind, ErrorKind::timed_out) << err->text();
    EXPECT_NE(err->text().find(c.cause), std::string::npos) << err->text();
    EXPECT_EQ(head_failed, c.head_fails);
  }
}

// A server whose reply body is "first", then, once `go` is notified, "second" and its end.
Server first_then_second(const asio::any_io_executor& ex, rt::Notify& go) {
  return Server(ex, [&go](ServerRequest&, ServerResponse& res) -> asio::awaitable<void> {
    (void)co_await res.start_stream();
    (void)co_await res.write_chunk("first");
    co_await go.notified();
    (void)co_await res.write_chunk("second");
    (void)co_await res.finish();
  }, rt::Clock::system());
}

// A clock that stands still and, while held, keeps whoever reads the time waiting until the test
// lets go, so that the test can look at what that caller had done before it read the time.
class HeldClock final : public rt::Clock {
 public:
  rt::Instant now() const override {
    std::unique_lock lk(mu_);
    if (held_) {
      ++readers_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !held_; });
      --readers_;
    }
    return now_;
  }
  rt::WallTime wall_now() const override { return rt::WallTime{}; }
  void block_until(rt::Instant) override {}

  void hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  // Whether a caller waits in now() within 10 s of real time.
  bool wait_for_reader() const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return readers_ > 0; });
  }
  void release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }

 private:
  rt::Instant now_locked() const override { return now_; }

  rt::Instant now_ = std::chrono::steady_clock::now();
  bool held_ = false;
  mutable int readers_ = 0;
  mutable std::condition_variable cv_;
};

// The idle limit counts from the arrival of the bytes: their time is taken before the reader can
// have them, as a reader that has them may move the clock on at once.
TEST_P(ClientTest, BodyBytesAreTimedBeforeTheReaderCanTakeThem) {
  HeldClock clock;
  rt::Notify more;
  Server server = first_then_second(ex(), more);
  auto base = start(server);
  ClientOptions opts;
  Client client(ex(), clock, options(opts));
  ClientRequest r;
  r.url = base + "/body";
  r.idle_timeout = 60s;
  auto res = run(client.send(r));
  ASSERT_TRUE(res) << res.error().text();
  auto first = run(res->next_chunk());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "first");

  clock.hold();
  more.notify_one();
  const bool read_time = clock.wait_for_reader();  // the client takes the time of the next bytes
  vurn_core::http::ChunkArm next(*res);
  const bool bytes_visible = next.poll();
  clock.release();
  ASSERT_TRUE(read_time) << "the next bytes were not timed";
  EXPECT_FALSE(bytes_visible) << "the reader could take bytes whose arrival time was not taken yet";
  auto rest = run(res->read_all(1024));
  ASSERT_TRUE(rest) << rest.error().text();
  const std::string taken = bytes_visible && *next.value && **next.value ? ***next.value : std::string();
  EXPECT_EQ(taken + *rest, "second");
}

// Without limits a reply arrives whole however far the clock moves meanwhile.
TEST_P(ClientTest, ClientWithoutLimitsWaitsForTheReply) {
  rt::ManualClock clock;
  rt::Notify more;
  Progress reached;
  Server server(ex(), [&](ServerRequest&, ServerResponse& res) -> asio::awaitable<void> {
    (void)co_await res.start_stream();
    (void)co_await res.write_chunk("first");
    reached.bump();
    co_await more.notified();
    (void)co_await res.write_chunk("second");
    (void)co_await res.finish();
  }, real_clock_);
  auto base = start(server);
  ClientOptions opts;
  opts.connect_timeout = 0ms;
  Client client(ex(), clock, options(opts));
  // Named: the coroutine refers to the lambda's captures for as long as it runs.
  auto reader = [&]() -> asio::awaitable<std::string> {
    ClientRequest r;
    r.url = base + "/stall";
    auto res = co_await client.send(r);
    auto b = co_await res->read_all(1000);
    co_return *b;
  };
  auto call = asio::co_spawn(ex(), reader(), asio::use_future);
  ASSERT_TRUE(reached.reached(1));
  clock.advance(std::chrono::hours(24));
  more.notify_one();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(call.get(), "firstsecond");
}

TEST_P(ClientTest, ReadLimitsPrefixAndBackPressure) {
  constexpr std::size_t kTotal = 64u << 20;
  std::atomic<std::size_t> written{0};
  std::atomic<bool> writer_failed{false};
  Server server(ex(), [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    if (req.path() == "/small") {
      (void)co_await res.write_all(std::string(5000, 's'));
      co_return;
    }
    (void)co_await res.start_stream();
    std::string block(64 * 1024, 'z');
    while (written.load() < kTotal) {
      auto w = co_await res.write_chunk(block);
      if (!w) {
        writer_failed = true;
        co_return;
      }
      written += block.size();
    }
    (void)co_await res.finish();
  }, real_clock_);
  auto base = start(server);
  ClientOptions opts;
  opts.read_ahead = 64 * 1024;
  Client client(ex(), real_clock_, options(opts));

  auto [too_large, prefix] = run([&]() -> asio::awaitable<std::pair<ErrorKind, std::string>> {
    ClientRequest r;
    r.url = base + "/small";
    auto res = co_await client.send(r);
    auto all = co_await res->read_all(4999);
    ClientRequest r2;
    r2.url = base + "/small";
    auto res2 = co_await client.send(r2);
    auto p = co_await res2->read_prefix(10);
    co_return std::make_pair(all ? ErrorKind::other : all.error().kind, *p);
  }());
  EXPECT_EQ(too_large, ErrorKind::body_too_large);
  EXPECT_EQ(prefix, std::string(10, 's'));

  // A reader that stops: the transfer pauses, so the server cannot push the whole body into
  // buffers; once the reader goes on, every byte arrives.
  auto [held, total] = run([&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    ClientRequest r;
    r.url = base + "/big";
    auto res = co_await client.send(r);
    auto first = co_await res->next_chunk();
    std::size_t got = (*first)->size();
    co_await HttpTest::sleep(300ms);
    std::size_t held_at = written.load();
    for (;;) {
      auto c = co_await res->next_chunk();
      if (!c || !*c) break;
      got += (*c)->size();
    }
    co_return std::make_pair(held_at, got);
  }());
  EXPECT_LT(held, kTotal / 2);
  EXPECT_EQ(total, kTotal);
  EXPECT_FALSE(writer_failed.load());
}

// A reader that gives each chunk's string back (as the serving proxy's relay does) gets the same
// bytes: its storage takes later bytes only after it was given back, and the storage the
// connection keeps for its next reply holds nothing of this one.
TEST_P(ClientTest, ChunksGivenBackLeaveTheBytesThatFollowIntact) {
  Server server(ex(), [](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    const char seed = req.path() == "/a" ? 'a' : 'A';
    (void)co_await res.start_stream();
    for (std::size_t i = 0; i < 300; ++i) {
      // Sizes that grow and shrink, so that a given-back string is sometimes too small.
      std::string chunk((i * 7919) % 3000 + 1, static_cast<char>(seed + i % 26));
      chunk += "|" + std::to_string(i) + "\n";
      if (!co_await res.write_chunk(chunk)) co_return;
    }
    (void)co_await res.finish();
  }, real_clock_);
  auto base = start(server);
  Client client(ex(), real_clock_, options());
  auto expected = [](char seed) {
    std::string all;
    for (std::size_t i = 0; i < 300; ++i) {
      all += std::string((i * 7919) % 3000 + 1, static_cast<char>(seed + i % 26)) + "|" + std::to_string(i) + "\n";
    }
    return all;
  };
  for (const char* path : {"/a", "/b", "/a"}) {
    SCOPED_TRACE(path);
    std::string got = run([&]() -> asio::awaitable<std::string> {
      ClientRequest r;
      r.url = base + path;
      auto res = co_await client.send(r);
      if (!res) co_return "failed: " + res.error().text();
      std::string all;
      for (;;) {
        auto c = co_await res->next_chunk();
        if (!c) co_return "read failed: " + c.error().text();
        if (!*c) break;
        all += **c;
        res->recycle(std::move(**c));
      }
      co_return all;
    }());
    EXPECT_EQ(got, expected(std::string_view(path) == "/a" ? 'a' : 'A'));
  }
}

// Each reply has only its own fields and bytes, after replies read whole, given back, or dropped
// with bytes still unread (whose storage the next transfers take over).
TEST_P(ClientTest, AReplyHasOnlyItsOwnFieldsAndBytesAfterTheOnesBefore) {
  Server server(
      ex(),
      [](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
        const std::string name(req.path().substr(1));
        res.headers().set("x-reply-" + name, name + std::string(30, '.'));
        (void)co_await res.start_stream();
        for (int i = 0; i < 40; ++i) {
          if (!co_await res.write_chunk(name + ":" + std::string(2000, static_cast<char>('a' + i % 26)) + "\n"))
            co_return;
        }
        (void)co_await res.finish();
      },
      real_clock_);
  auto base = start(server);
  Client client(ex(), real_clock_, options());
  struct Step {
    const char* name;
    int read_chunks;  // read this many and drop the reply (-1: read to its end, giving each back)
  } steps[] = {{"one", -1}, {"two", 1}, {"three", -1}, {"four", 2}, {"five", -1}, {"six", -1}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto [fields, body] = run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
      ClientRequest r;
      r.url = base + "/" + step.name;
      auto res = co_await client.send(r);
      if (!res) co_return std::pair{"failed: " + res.error().text(), std::string()};
      std::string fields;
      for (const auto& h : res->headers()) {
        if (h.name.starts_with("x-reply-")) fields += h.name + "=" + h.value + ";";
      }
      std::string all;
      for (int i = 0; step.read_chunks < 0 || i < step.read_chunks; ++i) {
        auto c = co_await res->next_chunk();
        if (!c) co_return std::pair{"read failed: " + c.error().text(), std::string()};
        if (!*c) break;
        all += **c;
        res->recycle(std::move(**c));
      }
      co_return std::pair{fields, all};
    }());
    EXPECT_EQ(fields, "x-reply-" + std::string(step.name) + "=" + step.name + std::string(30, '.') + ";");
    std::string expected;
    for (int i = 0; i < 40; ++i)
      expected += std::string(step.name) + ":" + std::string(2000, static_cast<char>('a' + i % 26)) + "\n";
    if (step.read_chunks < 0) {
      EXPECT_EQ(body, expected);
    } else {
      EXPECT_EQ(body, expected.substr(0, body.size()));  // whatever came before the drop is this reply's own
    }
  }
}

// A time-out around a body read reports the time-out and takes nothing: the transfer goes on
// and the next read gets the bytes.
TEST_P(ClientTest, TimedOutReadIsReportedAsSuchAndLeavesTheBodyIntact) {
  rt::ManualClock clock;
  rt::Notify go;
  Server server = first_then_second(ex(), go);
  auto base = start(server);
  Client client(ex(), real_clock_, options());

  // Named: the coroutine refers to the lambda's captures for as long as it runs.
  auto reader = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    ClientRequest r;
    r.url = base + "/body";
    auto res = co_await client.send(r);
    seen.push_back(**co_await res->next_chunk());
    auto late = co_await rt::timeout(clock, 100ms, res->next_chunk());
    seen.push_back(late ? "a read" : "timed out");
    go.notify_one();
    std::string rest;
    for (;;) {
      auto c = co_await res->next_chunk();
      if (!c) {
        seen.push_back("failed: " + c.error().text());
        break;
      }
      if (!*c) break;
      rest += **c;
    }
    seen.push_back(rest);
    co_return seen;
  };
  auto read = asio::co_spawn(ex(), reader(), asio::use_future);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(100ms);
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read.get(), (std::vector<std::string>{"first", "timed out", "second"}));
}

// A time-out around send() against a peer that never finishes the reply head ends the call as
// timed out, with or without the client's own limits on the same clock, and the peer sees the
// connection go.
TEST_P(ClientTest, TimeoutAroundSendOfAHeadThatNeverEnds) {
  struct Case {
    const char* name;
    bool client_on_clock;  // the client's limits read the test's clock too
    std::optional<std::chrono::milliseconds> head, idle;
  } cases[] = {
      {"no client limits", false, std::nullopt, std::nullopt},
      {"later head limit on the clock", true, 60s, std::nullopt},
      {"later idle limit on the clock", true, std::nullopt, 45s},
      {"head limit on the real clock", false, 60s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ManualClock clock;
    asio::ip::tcp::acceptor acc(io_, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acc.local_endpoint().port();
    std::promise<void> asked;
    std::promise<bool> peer_saw_close;
    std::thread peer([&] {
      auto s = acc.accept();
      std::string got;
      char buf[1024];
      while (got.find("\r\n\r\n") == std::string::npos) got.append(buf, s.read_some(asio::buffer(buf)));
      asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/pl")));
      asked.set_value();
      auto [rest, closed] = raw_read_until_close(s, 5000ms);
      peer_saw_close.set_value(closed);
    });
    ClientOptions opts;
    rt::Clock& client_clock = c.client_on_clock ? static_cast<rt::Clock&>(clock) : rt::Clock::system();
    Client client(ex(), client_clock, options(opts));
    auto caller = [&]() -> asio::awaitable<std::string> {
      ClientRequest r;
      r.url = "http://127.0.0.1:" + std::to_string(port) + "/never";
      r.head_timeout = c.head;
      r.idle_timeout = c.idle;
      auto sent = co_await rt::timeout(clock, 30s, client.send(std::move(r)));
      if (!sent) co_return "timed out";
      if (!*sent) co_return "failed: " + sent->error().text();
      co_return "a reply";
    };
    auto call = asio::co_spawn(ex(), caller(), asio::use_future);
    if (asked.get_future().wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the request never reached the peer";
      std::abort();
    }
    ASSERT_TRUE(clock.wait_for_sleepers(c.client_on_clock && (c.head || c.idle) ? 2 : 1));
    clock.advance(30s);
    if (call.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the timed-out send did not end";
      std::abort();
    }
    EXPECT_EQ(call.get(), "timed out");
    // Nothing of the abandoned call waits on the clock any more, so it may go now.
    EXPECT_EQ(clock.sleepers(), 0u);
    auto closed = peer_saw_close.get_future();
    EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(closed.get());
    peer.join();
  }
}

TEST_P(ClientTest, DroppingTheResponseCancelsAndTheServerSeesTheClientGo) {
  std::promise<void> gone;
  Server server(ex(), [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    (void)co_await res.start_stream();
    (void)co_await res.write_chunk("hello");
    co_await req.client_gone();
    gone.set_value();
  }, real_clock_);
  auto base = start(server);
  Client client(ex(), real_clock_, options());
  auto first = run([&]() -> asio::awaitable<std::string> {
    ClientRequest r;
    r.url = base + "/forever";
    auto res = co_await client.send(r);
    auto c = co_await res->next_chunk();
    co_return **c;
  }());  // the response is dropped here
  EXPECT_EQ(first, "hello");
  auto f = gone.get_future();
  EXPECT_EQ(f.wait_for(3s), std::future_status::ready);
}

// One client carries requests of every kind one after another over its pooled connection, and
// none of them inherits a method, a body, a header or the address of the one before, also from a
// request of the same kind just before it.
TEST_P(ClientTest, RequestsOneAfterAnotherKeepNothingOfTheLastOne) {
  Server server(ex(), [](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    auto body = co_await req.read_all(1000);
    auto header = [&](const char* name) { return std::string(req.headers().get(name).value_or("-")); };
    (void)co_await res.write_all(std::string(req.method()) + " [" + (body ? *body : "?") + "] x=" + header("x-thing") +
                                 " ct=" + header("content-type") + " at=" + std::string(req.path()) +
                                 " peer=" + std::to_string(req.peer().port));
  }, real_clock_);
  auto base = start(server);
  Client client(ex(), real_clock_, options());
  struct Case {
    const char* method;
    enum { none, owned, shared, streamed } body;
    bool header;
    const char* seen;
  } cases[] = {
      {"POST", Case::shared, true, "POST [shared bytes] x=1 ct=text/plain"},
      {"GET", Case::none, false, "GET [] x=- ct=-"},
      {"PUT", Case::owned, false, "PUT [owned bytes] x=- ct=text/plain"},
      {"POST", Case::streamed, true, "POST [streamed bytes] x=1 ct=text/plain"},
      {"POST", Case::none, false, "POST [] x=- ct=-"},
      {"GET", Case::none, true, "GET [] x=1 ct=-"},
      {"GET", Case::none, false, "GET [] x=- ct=-"},
      {"POST", Case::owned, true, "POST [owned bytes] x=1 ct=text/plain"},
      {"POST", Case::owned, false, "POST [owned bytes] x=- ct=text/plain"},
      {"POST", Case::shared, false, "POST [shared bytes] x=- ct=text/plain"},
      {"POST", Case::shared, true, "POST [shared bytes] x=1 ct=text/plain"},
  };
  std::set<std::string> peers;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seen);
    const std::string path = "/echo" + std::to_string(n++ % 2);
    std::string seen = run([&]() -> asio::awaitable<std::string> {
      ClientRequest r;
      r.method = c.method;
      r.url = base + path;
      if (c.header) r.headers.set("x-thing", "1");
      if (c.body != Case::none) r.headers.set("Content-Type", "text/plain");
      if (c.body == Case::owned) r.body = std::string("owned bytes");
      if (c.body == Case::shared) r.shared_body = std::make_shared<const std::string>("shared bytes");
      if (c.body == Case::streamed) {
        auto sent = std::make_shared<bool>(false);
        r.body_stream = [sent]() -> asio::awaitable<std::optional<std::string>> {
          if (*sent) co_return std::nullopt;
          *sent = true;
          co_return std::string("streamed bytes");
        };
      }
      auto res = co_await client.send(std::move(r));
      if (!res) co_return "failed: " + res.error().text();
      auto body = co_await res->read_all(1000);
      co_return body ? *body : "(read failed)";
    }());
    const auto at = seen.rfind(" peer=");
    const auto where = seen.rfind(" at=");
    ASSERT_NE(at, std::string::npos) << seen;
    ASSERT_NE(where, std::string::npos) << seen;
    EXPECT_EQ(seen.substr(0, where), c.seen);
    EXPECT_EQ(seen.substr(where + 4, at - where - 4), path);
    peers.insert(seen.substr(at));
  }
  EXPECT_EQ(peers.size(), 1u);  // one kept-alive connection
}

namespace {

// The events each of this process's epoll sets watches on sockets connected to `port`, as
// /proc/self/fdinfo lists them ("tfd: 35 events: 19 ...", the events in hexadecimal).
std::vector<unsigned> watched_events_of_connections_to(std::uint16_t port) {
  std::vector<unsigned> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string word;
    while (info >> word) {
      if (word != "tfd:") continue;
      int fd = -1;
      std::string label, mask;
      info >> fd >> label >> mask;
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
          ntohs(peer.sin_port) == port)
        found.push_back(static_cast<unsigned>(std::stoul(mask, nullptr, 16)));
    }
  }
  return found;
}

}  // namespace

// A pooled connection, once connected, is watched for reads only: one left watched for
// writability would wake its worker for each acknowledgement of what it sent, a turn of the
// loop and a system call on every exchange.
TEST_F(HttpTest, APooledConnectionIsWatchedForReadsOnlyOnceConnected) {
  Server server(
      ex(),
      [](ServerRequest&, ServerResponse& res) -> asio::awaitable<void> { (void)co_await res.write_all("answer"); },
      real_clock_);
  const auto base = start(server);
  const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  Client client(ex(), real_clock_, ClientOptions{.plain_http = vurn_core::http::PlainHttp::pooled});
  for (int i = 0; i < 3; ++i) {
    const std::string got = run([&]() -> asio::awaitable<std::string> {
      ClientRequest r;
      r.url = base + "/";
      auto res = co_await client.send(std::move(r));
      if (!res) co_return "failed: " + res.error().text();
      auto body = co_await res->read_all(100);
      co_return body ? *body : "(read failed)";
    }());
    EXPECT_EQ(got, "answer");
    const auto watched = watched_events_of_connections_to(port);
    ASSERT_EQ(watched.size(), 1u);  // the one kept connection
    EXPECT_NE(watched[0] & EPOLLIN, 0u);
    EXPECT_EQ(watched[0] & EPOLLOUT, 0u) << std::hex << watched[0];
  }
}

// Requests one after another on a pooled connection change no epoll registration: the wait for
// the next reply (and for the far end's close while idle) starts as a read does, where Asio's own
// wait for readability would modify the registration, a system call, after every reply.
TEST_F(HttpTest, RequestsOnAPooledConnectionChangeNoEpollRegistration) {
  Server server(
      ex(),
      [](ServerRequest&, ServerResponse& res) -> asio::awaitable<void> { (void)co_await res.write_all("answer"); },
      real_clock_);
  const auto base = start(server);
  Client client(ex(), real_clock_, ClientOptions{.plain_http = vurn_core::http::PlainHttp::pooled});
  const auto one = [&] {
    return run([&]() -> asio::awaitable<std::string> {
      ClientRequest r;
      r.url = base + "/";
      auto res = co_await client.send(std::move(r));
      if (!res) co_return "failed: " + res.error().text();
      auto body = co_await res->read_all(100);
      co_return body ? *body : "(read failed)";
    }());
  };
  ASSERT_EQ(one(), "answer");  // the connection is made and kept
  g_epoll_ctl_calls = 0;
  g_epoll_ctl_port = std::stoi(base.substr(base.rfind(':') + 1));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(one(), "answer");
  g_epoll_ctl_port = 0;
  EXPECT_EQ(g_epoll_ctl_calls.load(), 0);
}

// URLs one after another on one client go where each one names, however much of the last one's
// text they begin with: an origin followed by a userinfo's '@' names another host, and a path
// with dot segments is resolved also when the origin is the last request's.
TEST_P(ClientTest, EachUrlGoesWhereItNamesAfterTheLastOnesOrigin) {
  auto echo = [](std::string who) {
    return [who](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
      const std::string auth(req.headers().get("authorization").value_or("-"));
      (void)co_await res.write_all(who + " " + std::string(req.target()) + " " + auth);
    };
  };
  Server a(ex(), echo("a"), real_clock_);
  Server b(ex(), echo("b"), real_clock_);
  const std::string base_a = start(a);
  const std::string base_b = start(b);
  const std::string port_a = base_a.substr(base_a.rfind(':') + 1);
  Client client(ex(), real_clock_, options());
  // "127.0.0.1:<port of a>" as a user name and password, as curl sends it.
  const std::string userinfo = "127.0.0.1:" + port_a;
  std::string basic;
  {
    static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < userinfo.size(); i += 3) {
      std::uint32_t v = static_cast<unsigned char>(userinfo[i]) << 16;
      if (i + 1 < userinfo.size()) v |= static_cast<unsigned char>(userinfo[i + 1]) << 8;
      if (i + 2 < userinfo.size()) v |= static_cast<unsigned char>(userinfo[i + 2]);
      basic += k[(v >> 18) & 63];
      basic += k[(v >> 12) & 63];
      basic += i + 1 < userinfo.size() ? k[(v >> 6) & 63] : '=';
      basic += i + 2 < userinfo.size() ? k[v & 63] : '=';
    }
  }
  const std::string b_as_userinfo = "http://" + userinfo + "@127.0.0.1:" + base_b.substr(base_b.rfind(':') + 1);
  struct Case {
    std::string url;
    std::string seen;
  } cases[] = {
      {base_a + "/one", "a /one -"},
      {base_a + "/x/./y/../z?q=1", "a /x/z?q=1 -"},
      {base_a + "?only=query", "a /?only=query -"},
      {b_as_userinfo + "/two", "b /two Basic " + basic},
      {base_a + "/three#fragment", "a /three -"},
      {b_as_userinfo + "/four", "b /four Basic " + basic},
      {base_b + "/five", "b /five -"},
      {base_a, "a / -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string seen = run([&]() -> asio::awaitable<std::string> {
      ClientRequest r;
      r.url = c.url;
      auto res = co_await client.send(std::move(r));
      if (!res) co_return "failed: " + res.error().text();
      auto body = co_await res->read_all(1000);
      co_return body ? *body : "(read failed)";
    }());
    EXPECT_EQ(seen, c.seen);
  }
}

// Transfers that run at once each hold a connection; when they end, all of those connections are
// kept, so the next round at the same width opens none.
TEST_P(ClientTest, ConnectionsOfTransfersRunningAtOnceAreAllKeptForTheNextRound) {
  constexpr int kAtOnce = 150;
  std::atomic<int> arrived{0};
  std::mutex mu;
  std::set<std::uint16_t> ports;
  // Each reply waits until every request of its round has arrived, so that they overlap.
  Server server(ex(), [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    {
      std::lock_guard lk(mu);
      ports.insert(req.peer().port);
    }
    const int round_end = (arrived.fetch_add(1) / kAtOnce + 1) * kAtOnce;
    while (arrived.load() < round_end) co_await sleep(1ms);
    (void)co_await res.write_all("ok");
  }, real_clock_);
  auto base = start(server);
  Client client(ex(), real_clock_, options());
  auto one = [&]() -> asio::awaitable<bool> {
    ClientRequest r;
    r.url = base + "/wide";
    auto res = co_await client.send(std::move(r));
    if (!res) co_return false;
    auto body = co_await res->read_all(100);
    co_return body && *body == "ok";
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int answered = run([&]() -> asio::awaitable<int> {
      std::vector<rt::JoinHandle<bool>> sends;
      for (int i = 0; i < kAtOnce; ++i) sends.push_back(rt::spawn(co_await asio::this_coro::executor, one()));
      int ok = 0;
      for (auto& s : sends) {
        auto r = co_await s.join();
        ok += r && *r ? 1 : 0;
      }
      co_return ok;
    }());
    EXPECT_EQ(answered, kAtOnce);
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(kAtOnce));
}

TEST_P(ClientTest, RedirectsOnlyWhenAsked) {
  Server server(ex(), [](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    if (req.path() == "/old") {
      res.set_status(302);
      res.headers().set("Location", "/new");
      (void)co_await res.write_all("moved");
    } else {
      (void)co_await res.write_all("new place");
    }
  }, real_clock_);
  auto base = start(server);
  Client client(ex(), real_clock_, options());
  auto [plain, followed] = run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    ClientRequest r;
    r.url = base + "/old";
    auto res = co_await client.send(r);
    std::string a = std::to_string(res->status()) + " " + *(co_await res->read_all(100));
    r.follow_redirects = true;
    auto res2 = co_await client.send(r);
    std::string b = std::to_string(res2->status()) + " " + *(co_await res2->read_all(100));
    co_return std::make_pair(a, b);
  }());
  EXPECT_EQ(plain, "302 moved");
  EXPECT_EQ(followed, "200 new place");
}

// The connect limit runs on the client's clock: a connect that the far end never completes (its
// accept queue is full) ends as timed out once the clock passes the limit, and not before.
TEST_P(ClientTest, ConnectLimitOnTheClientsClock) {
  rt::ManualClock clock;
  asio::ip::tcp::acceptor acc(io_, asio::ip::tcp::v4());
  acc.bind({asio::ip::make_address("127.0.0.1"), 0});
  acc.listen(0);  // room for one connection that nobody accepts
  const auto port = acc.local_endpoint().port();
  auto filler = raw_connect(io_, port);
  ClientOptions opts;
  opts.connect_timeout = 5s;
  Client client(ex(), clock, options(opts));
  auto caller = [&]() -> asio::awaitable<std::optional<ClientError>> {
    ClientRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/never";
    auto res = co_await client.send(std::move(r));
    if (res) co_return std::nullopt;
    co_return res.error();
  };
  auto call = asio::co_spawn(ex(), caller(), asio::use_future);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(4999ms);
  EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ms);
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto err = call.get();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind, ErrorKind::timed_out) << err->text();
  EXPECT_NE(err->text().find("no connection within 5000 ms"), std::string::npos) << err->text();
  EXPECT_EQ(clock.sleepers(), 0u);
}

// Reads one request from a blocking socket, its head and its body (by Content-Length or chunked);
// nothing when the peer closed first. `pending` keeps bytes read past the request.
std::optional<std::string> read_request(asio::ip::tcp::socket& s, std::string& pending) {
  auto fill = [&]() {
    char buf[4096];
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return false;
    pending.append(buf, n);
    return true;
  };
  std::size_t head_end;
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  std::string head = pending.substr(0, head_end + 4);
  std::size_t end = head_end + 4;
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto cl = lower.find("content-length: "); cl != std::string::npos) {
    end += std::stoul(lower.substr(cl + 16));
    while (pending.size() < end) {
      if (!fill()) return std::nullopt;
    }
  } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    std::size_t last;
    while ((last = pending.find("\r\n0\r\n\r\n", head_end)) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    end = last + 7;
  }
  std::string request = pending.substr(0, end);
  pending.erase(0, end);
  return request;
}

// What the pooled transport writes, byte for byte: the caller's fields in order, the client's own
// Host, User-Agent and Accept unless the caller gave them, Basic credentials from the URL, and the
// framing for the body, whatever framing fields the caller set.
TEST_F(HttpTest, ARequestHeadCarriesTheCallersFieldsAndTheClientsOwnFraming) {
  asio::ip::tcp::acceptor acc(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acc.local_endpoint().port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string defaults = "Host: " + host + "\r\nUser-Agent: test-agent/1\r\nAccept: */*\r\n";
  enum Body { none, owned, streamed };
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    std::vector<Header> fields;
    Body body;
    std::string sent;
  } cases[] = {
      {"no field, no body", "GET", "/a", {}, none, "GET /a HTTP/1.1\r\n" + defaults + "\r\n"},
      {"a body with the caller's own length dropped",
       "POST",
       "/b?q=1",
       {{"Content-Type", "text/plain"}, {"content-length", "99"}, {"X-Empty", ""}},
       owned,
       "POST /b?q=1 HTTP/1.1\r\n" + defaults +
           "Content-Type: text/plain\r\nX-Empty:\r\nContent-Length: 5\r\n\r\nhello"},
      {"the caller's host, agent and accept",
       "GET",
       "/c",
       {{"host", "elsewhere"}, {"user-agent", "mine"}, {"ACCEPT", "text/html"}},
       none,
       "GET /c HTTP/1.1\r\nhost: elsewhere\r\nuser-agent: mine\r\nACCEPT: text/html\r\n\r\n"},
      {"a POST without a body",
       "POST",
       "/d",
       {},
       none,
       "POST /d HTTP/1.1\r\n" + defaults + "Content-Length: 0\r\n\r\n"},
      {"a streamed body of a declared length",
       "PUT",
       "/e",
       {{"Content-Length", "5"}},
       streamed,
       "PUT /e HTTP/1.1\r\n" + defaults + "Content-Length: 5\r\n\r\nhello"},
      {"a streamed body of no declared length",
       "POST",
       "/f",
       {{"Transfer-Encoding", "gzip"}},
       streamed,
       "POST /f HTTP/1.1\r\n" + defaults + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"credentials in the URL",
       "GET",
       "/g",
       {},
       none,
       "GET /g HTTP/1.1\r\n" + defaults + "Authorization: Basic dXNlcjpwdw==\r\n\r\n"},
  };
  ClientOptions opts;
  opts.user_agent = "test-agent/1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    std::thread far_end([&] {
      auto s = acc.accept();
      std::string pending;
      got = read_request(s, pending).value_or("(nothing)");
      asio::write(
          s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")));
    });
    Client client(ex(), real_clock_, opts);
    auto body = run([&]() -> asio::awaitable<std::string> {
      ClientRequest r;
      r.method = c.method;
      r.url = (c.url == "/g" ? "http://user:pw@" + host : "http://" + host) + c.url;
      for (const auto& f : c.fields) r.headers.add(f.name, f.value);
      if (c.body == owned) r.body = std::string("hello");
      if (c.body == streamed) {
        auto sent = std::make_shared<bool>(false);
        r.body_stream = [sent]() -> asio::awaitable<std::optional<std::string>> {
          if (std::exchange(*sent, true)) co_return std::nullopt;
          co_return std::string("hello");
        };
      }
      auto res = co_await client.send(std::move(r));
      if (!res) co_return "failed: " + res.error().text();
      auto read = co_await res->read_all(100);
      co_return read ? *read : "(read failed)";
    }());
    far_end.join();
    EXPECT_EQ(body, "ok");
    EXPECT_EQ(got, c.sent);
  }
}

// A far end that closes a kept-alive connection just as the next request comes over it: the
// client sends that request once more, on a new connection, when nothing of the reply came and
// it can send the whole request again, and only once.
TEST_P(ClientTest, AKeptConnectionClosedAsTheRequestCameIsTriedOnceMoreOnANewOne) {
  enum Action { reply, close };
  struct Step {
    const char* path;
    bool streamed;
    bool answered;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<Action>> connections;  // what the far end does with each request
    std::vector<Step> steps;
    std::map<std::string, int> copies;  // how often each path reached the far end
  } cases[] = {
      {"sent again on a new connection", {{reply, close}, {reply}}, {{"/a", false, true}, {"/b", false, true}},
       {{"/a", 1}, {"/b", 2}}},
      {"not a second time", {{reply, close}, {close}}, {{"/a", false, true}, {"/b", false, false}},
       {{"/a", 1}, {"/b", 2}}},
      {"a streamed body is not sent again", {{reply, close}}, {{"/a", false, true}, {"/b", true, false}},
       {{"/a", 1}, {"/b", 1}}},
      {"a new connection that closes is not tried again", {{close}}, {{"/a", false, false}}, {{"/a", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::ip::tcp::acceptor acc(io_, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acc.local_endpoint().port();
    std::mutex mu;
    std::map<std::string, int> copies;
    int accepted = 0;
    std::thread far_end([&] {
      for (const auto& actions : c.connections) {
        auto s = acc.accept();
        {
          std::lock_guard lk(mu);
          ++accepted;
        }
        std::string pending;
        for (Action a : actions) {
          auto request = read_request(s, pending);
          if (!request) break;
          {
            std::lock_guard lk(mu);
            ++copies[request->substr(request->find(' ') + 1, request->find(' ', request->find(' ') + 1) -
                                                                 request->find(' ') - 1)];
          }
          if (a == close) break;
          asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")));
        }
      }
    });
    Client client(ex(), real_clock_, options());
    for (const auto& step : c.steps) {
      auto got = run([&]() -> asio::awaitable<std::string> {
        ClientRequest r;
        r.method = "POST";
        r.url = "http://127.0.0.1:" + std::to_string(port) + step.path;
        if (step.streamed) {
          auto sent = std::make_shared<bool>(false);
          r.body_stream = [sent]() -> asio::awaitable<std::optional<std::string>> {
            if (*sent) co_return std::nullopt;
            *sent = true;
            co_return std::string("piece");
          };
        } else {
          r.body = std::string("whole");
        }
        auto res = co_await client.send(std::move(r));
        if (!res) co_return "failed: " + res.error().text();
        auto body = co_await res->read_all(100);
        co_return body ? *body : "failed: " + body.error().text();
      }());
      if (step.answered) {
        EXPECT_EQ(got, "ok") << step.path;
      } else {
        EXPECT_EQ(got.rfind("failed: ", 0), 0u) << step.path << ": " << got;
      }
    }
    far_end.join();
    std::lock_guard lk(mu);
    EXPECT_EQ(copies, c.copies);
    EXPECT_EQ(accepted, static_cast<int>(c.connections.size()));
  }
}

// A reply held open after its first chunk keeps none of the request: once the request is written
// whole and the reply's head is in, nothing sends it again, and the caller's shared body is let go
// while the reply goes on. On the client's own connections, which carry the serving proxy's
// requests to the engine.
TEST_F(HttpTest, AReplyHeldOpenAfterItsHeadKeepsNoneOfTheRequestsBody) {
  asio::ip::tcp::acceptor acc(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acc.local_endpoint().port();
  std::promise<void> looked;
  std::size_t request_bytes = 0;
  std::thread far_end([&] {
    auto s = acc.accept();
    std::string pending;
    auto request = read_request(s, pending);
    request_bytes = request ? request->size() : 0;
    boost::system::error_code ec;
    asio::write(
        s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n")), ec);
    looked.get_future().wait();
    asio::write(s, asio::buffer(std::string("4\r\nlast\r\n0\r\n\r\n")), ec);
  });
  Client client(ex(), real_clock_, ClientOptions{.plain_http = vurn_core::http::PlainHttp::pooled});
  auto body = std::make_shared<const std::string>(std::string(4096, 'x'));
  const std::weak_ptr<const std::string> sent = body;
  const auto got = run([&]() -> asio::awaitable<std::string> {
    ClientRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    r.headers.set("Content-Type", "application/json");
    r.shared_body = std::move(body);
    auto res = co_await client.send(std::move(r));
    std::string out = !res ? "failed: " + res.error().text() : "";
    if (res) {
      auto first = co_await res->next_chunk();
      out = first && *first ? **first : "no first chunk";
      out += sent.expired() ? ", body let go" : ", body kept";
    }
    looked.set_value();
    if (res) {
      auto rest = co_await res->read_all(100);
      out += rest ? ", then " + *rest : ", then failed: " + rest.error().text();
    }
    co_return out;
  }());
  far_end.join();
  EXPECT_EQ(got, "first, body let go, then last");
  EXPECT_GT(request_bytes, 4096u) << "the far end had the whole request";
}

// A far end that turns a request away as soon as its head is in and closes with the body unread
// (a refusal of a body it has no room for), while the client is still writing that body: the
// client gets the refusal, though the body could not be written whole; a far end that closes
// without answering leaves the write's error. On the client's own connections, which carry the
// agent's plain requests (libcurl ends such a transfer at the failed write).
TEST_F(HttpTest, AReplyBeforeTheBodyIsTakenThoughTheBodyCannotBeWrittenWhole) {
  const std::string refusal =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n"
      "{\"busy\":true}";
  struct Case {
    const char* name;
    std::string answer;  // none: closes without a word
    std::string got;
  } cases[] = {
      {"the refusal", refusal, "503 {\"busy\":true}"},
      {"no answer", "", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::ip::tcp::acceptor acc(io_, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acc.local_endpoint().port();
    std::thread far_end([&] {
      auto s = acc.accept();
      std::string head;
      char buf[4096];
      boost::system::error_code ec;
      while (head.find("\r\n\r\n") == std::string::npos) {
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return;
        head.append(buf, n);
      }
      if (!c.answer.empty()) asio::write(s, asio::buffer(c.answer), ec);
      // Closed with the body unread: the system resets the connection.
      s.close(ec);
    });
    Client client(ex(), real_clock_, ClientOptions{.plain_http = vurn_core::http::PlainHttp::pooled});
    const auto got = run([&]() -> asio::awaitable<std::string> {
      ClientRequest r;
      r.method = "POST";
      r.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/messages";
      r.body = std::string(std::size_t{32} << 20, 'x');
      auto res = co_await client.send(std::move(r));
      if (!res) co_return "failed: " + res.error().text();
      auto body = co_await res->read_all(100);
      co_return std::to_string(res->status()) + " " + (body ? *body : "failed: " + body.error().text());
    }());
    far_end.join();
    EXPECT_EQ(got.substr(0, c.got.size()), c.got) << got;
  }
}

// A far end on loopback for one reply under test: the first request of all gets `pieces`, each its
// own write a little apart, so that they come in reads of their own (no outcome depends on it),
// and then the end of the sending side when `close` says so; every later request gets "ok". It
// counts the connections it took. Ended after the client that used it: that client's kept
// connection closes, which ends the connection's own thread here.
class PiecesFarEnd {
 public:
  PiecesFarEnd(asio::io_context& io, std::vector<std::string> pieces, bool close)
      : io_(io), pieces_(std::move(pieces)), close_(close), thread_([this] { accept_loop(); }) {}
  PiecesFarEnd(const PiecesFarEnd&) = delete;
  PiecesFarEnd& operator=(const PiecesFarEnd&) = delete;
  ~PiecesFarEnd() {
    stop_ = true;
    raw_connect(io_, port);  // wakes the accept
    thread_.join();
    for (auto& t : conns_) t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/reply"; }
  int accepted() const { return accepted_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      auto s = std::make_shared<asio::ip::tcp::socket>(acc_.accept());
      if (stop_) return;
      ++accepted_;
      conns_.emplace_back([this, s] { serve(*s); });
    }
  }
  void serve(asio::ip::tcp::socket& s) {
    s.set_option(asio::ip::tcp::no_delay(true));
    std::string pending;
    while (read_request(s, pending)) {
      if (!first_.exchange(false)) {
        asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")));
        continue;
      }
      boost::system::error_code ec;
      for (const auto& piece : pieces_) {
        asio::write(s, asio::buffer(piece), ec);
        std::this_thread::sleep_for(5ms);
      }
      if (close_) s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    }
  }

  asio::io_context& io_;
  asio::ip::tcp::acceptor acc_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  const std::vector<std::string> pieces_;
  const bool close_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> first_{true};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> conns_;  // touched by the accepting thread only, then by the end

 public:
  const std::uint16_t port = acc_.local_endpoint().port();

 private:
  std::thread thread_;  // last: it starts with everything above in place
};

// The reply to a GET of `url`: its body (with `head`, its status before it and its fields after
// it), or "failed: " and what failed.
asio::awaitable<std::string> fetch_reply(Client& client, std::string url, bool head) {
  ClientRequest r;
  r.url = std::move(url);
  auto res = co_await client.send(std::move(r));
  if (!res) co_return "failed: " + res.error().text();
  auto body = co_await res->read_all(1 << 20);
  if (!body) co_return "failed: " + body.error().text();
  if (!head) co_return *body;
  std::string out = std::to_string(res->status()) + " " + *body;
  for (const auto& h : res->headers()) out += " [" + h.name + "=" + h.value + "]";
  co_return out;
}

// A chunked reply, its pieces arriving in reads of their own: the reader gets the chunks' data
// and nothing of their framing, a broken or unfinished body fails, and the connection carries
// the next request only when the reply ended cleanly where its last chunk said.
TEST_P(ClientTest, ChunkedRepliesInPiecesGiveTheirDataAndKeepTheConnectionOnlyWhenClean) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // the first reply, each piece its own write
    std::string got;                  // its body, or the start of its failure
    int connections;                  // that the first and a second request took
    // curl takes up a connection again after bytes past a reply's end; the pooled transport
    // closes it, as those bytes answer nothing.
    bool pooled_only = false;
  } cases[] = {
      {"extensions and trailers",
       {head + "5;a=b\r", "\nhel", "lo\r\n1A\r\n", "abcdefghijklmnopqrstuvwxyz\r\n0\r\nX-T: 1\r\n\r\n"},
       "helloabcdefghijklmnopqrstuvwxyz",
       1},
      {"after an interim reply", {"HTTP/1.1 100 Continue\r\n\r\n" + head + "3\r\nabc\r\n", "0\r\n\r\n"}, "abc", 1},
      {"an empty body", {head + "0\r\n", "\r\n"}, "", 1},
      {"bytes after the end", {head + "2\r\nok\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n"}, "ok", 2, true},
      {"a bad size", {head + "2\r\nok\r\n", "zz\r\n"}, "failed: ", 2},
      {"cut by the far end", {head + "5\r\nhel"}, "failed: ", 2},
      // What one read leaves of a head waits for the next read's bytes.
      {"a head cut between reads",
       {"HTTP/1.1 200 OK\r\nTransfer-Enc", "oding: chunked\r\n", "\r\n5\r\nhello\r\n0\r\n\r\n"},
       "hello",
       1},
      // An event longer than a read, in several pieces, after a short one.
      {"a chunk longer than a read",
       {head + "3\r\nabc\r\n9C40\r\n" + std::string(20000, 'x'), std::string(20000, 'y') + "\r\n0\r\n\r\n"},
       "abc" + std::string(20000, 'x') + std::string(20000, 'y'),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PiecesFarEnd far_end(io_, c.pieces, std::string_view(c.got).starts_with("failed"));
    auto client = std::make_unique<Client>(ex(), real_clock_, options());
    auto fetch = [&]() { return run(fetch_reply(*client, far_end.url(), false)); };
    const std::string got = fetch();
    if (std::string_view(c.got).starts_with("failed")) {
      EXPECT_EQ(got.rfind(c.got, 0), 0u) << got;
      if (GetParam() == vurn_core::http::PlainHttp::pooled) {
        EXPECT_NE(got.find(c.pieces.size() > 1 ? "invalid reply: bad chunk" : "closed before the reply ended"),
                  std::string::npos)
            << got;
      }
    } else {
      EXPECT_EQ(got, c.got);
    }
    EXPECT_EQ(fetch(), "ok");
    if (!c.pooled_only || GetParam() == vurn_core::http::PlainHttp::pooled)
      EXPECT_EQ(far_end.accepted(), c.connections);
    client.reset();  // before the far end ends
  }
}

// A reply framed by its length, by the connection's end or with no body, its head and body
// arriving in reads of their own: the reader gets the body and the head's own fields (a folded
// value joined, an interim reply's fields dropped), a broken head fails in the parser's words,
// and the connection carries the next request only when the reply lets it and ended cleanly.
TEST_F(HttpTest, RepliesOfEachFramingGiveTheirBodyAndKeepTheConnectionOnlyWhenTheyMay) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // the first reply, each piece its own write
    bool close = false;               // the far end closes after them
    std::string got;                  // its body and fields, or the start of its failure
    int connections;                  // that the first and a second request took
  } cases[] = {
      {"a length in pieces",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "lo"},
       false,
       "200 hello [Content-Length=5]",
       1},
      {"a head cut between reads",
       {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 2\r\nX-A: a\r\n", "\r\nok"},
       false,
       "200 ok [Content-Length=2] [X-A=a]",
       1},
      {"a folded value",
       {"HTTP/1.1 200 OK\r\nX-A: one\r\n  two\r\nContent-Length: 2\r\n\r\nok"},
       false,
       "200 ok [X-A=one two] [Content-Length=2]",
       1},
      {"to the connection's end", {"HTTP/1.1 200 OK\r\n\r\nall ", "of it"}, true, "200 all of it", 2},
      {"HTTP/1.0", {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false, "200 ok [Content-Length=2]", 2},
      {"HTTP/1.0 kept alive",
       {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok"},
       false,
       "200 ok [Connection=keep-alive] [Content-Length=2]",
       1},
      {"closed by its field",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
       false,
       "200 ok [Connection=close] [Content-Length=2]",
       2},
      {"204 whatever its length says",
       {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"},
       false,
       "204  [Content-Length=5]",
       1},
      {"after an interim reply",
       {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       false,
       "200 ok [Content-Length=2]",
       1},
      {"bytes after the end",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1"},
       false,
       "200 ok [Content-Length=2]",
       2},
      {"cut by the far end",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel"},
       true,
       "failed: the connection closed before the reply ended",
       2},
      {"two lengths",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok"},
       false,
       "failed: invalid reply: multiple Content-Length",
       2},
      {"no reason's space",
       {"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"},
       false,
       "failed: invalid reply: bad status",
       2},
      {"a bare line feed",
       {"HTTP/1.1 200 OK\nContent-Length: 2\r\n\r\nok"},
       false,
       "failed: invalid reply: bad reason",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PiecesFarEnd far_end(io_, c.pieces, c.close);
    vurn_core::http::ClientOptions options;
    options.plain_http = vurn_core::http::PlainHttp::pooled;
    auto client = std::make_unique<Client>(ex(), real_clock_, options);
    auto fetch = [&]() { return run(fetch_reply(*client, far_end.url(), true)); };
    const std::string got = fetch();
    if (c.got.starts_with("failed")) {
      EXPECT_EQ(got.rfind("failed: ", 0), 0u) << got;
      EXPECT_NE(got.find(c.got.substr(8)), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.got);
    }
    EXPECT_EQ(fetch(), "200 ok [Content-Length=2]");
    EXPECT_EQ(far_end.accepted(), c.connections);
    client.reset();  // before the far end ends
  }
}

// A method, header name or header value that would break the request head is refused before
// anything is sent.
TEST_P(ClientTest, RequestsThatWouldBreakTheHeadAreRefused) {
  std::atomic<int> served{0};
  Server server(ex(), [&](ServerRequest&, ServerResponse& res) -> asio::awaitable<void> {
    ++served;
    (void)co_await res.write_all("ok");
  }, real_clock_);
  auto base = start(server);
  Client client(ex(), real_clock_, options());
  struct Case {
    const char* name;
    std::string method;
    Header header;
  } cases[] = {
      {"a line break in a value", "GET", {"X-Thing", "1\r\nX-Other: 2"}},
      {"a bare line feed in a value", "GET", {"X-Thing", "1\nX-Other: 2"}},
      {"a colon in a name", "GET", {"X:Thing", "1"}},
      {"a space in the method", "GET /x HTTP/1.1\r\nX:", {"X-Thing", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = run([&]() -> asio::awaitable<std::optional<ClientError>> {
      ClientRequest r;
      r.method = c.method;
      r.url = base + "/x";
      r.headers.add(c.header.name, c.header.value);
      auto res = co_await client.send(std::move(r));
      if (res) co_return std::nullopt;
      co_return res.error();
    }());
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->text().find("invalid request"), std::string::npos) << err->text();
  }
  // The client still serves well-formed requests.
  auto ok = run([&]() -> asio::awaitable<std::string> {
    ClientRequest r;
    r.url = base + "/x";
    auto res = co_await client.send(std::move(r));
    auto body = co_await res->read_all(100);
    co_return *body;
  }());
  EXPECT_EQ(ok, "ok");
  EXPECT_EQ(served.load(), 1);
}

// A redirect from plain http:// to https:// is followed through the TLS transport, with the
// request's certificate authorities.
TEST_P(ClientTest, ARedirectToHttpsIsFollowedWithTls) {
  vurn_test::TempDir ca_dir;
  auto ca = TestCa::make(ca_dir / "good");
  TlsStandIn tls(ca, "secure hello");
  Server server(ex(), [&](ServerRequest&, ServerResponse& res) -> asio::awaitable<void> {
    res.set_status(307);
    res.headers().set("Location", "https://localhost:" + std::to_string(tls.port()) + "/moved");
    (void)co_await res.write_all("moved");
  }, real_clock_);
  auto base = start(server);
  Client client(ex(), real_clock_, options());
  auto got = run([&]() -> asio::awaitable<std::string> {
    ClientRequest r;
    r.url = base + "/old";
    r.follow_redirects = true;
    r.ca_file = ca.ca_file.string();
    auto res = co_await client.send(std::move(r));
    if (!res) co_return "failed: " + res.error().text();
    auto body = co_await res->read_all(100);
    co_return std::to_string(res->status()) + " " + (body ? *body : "?");
  }());
  EXPECT_EQ(got, "200 secure hello");
}

// A redirect to another origin (another port here) leaves the caller's credentials behind; one
// to the same origin keeps them.
TEST_P(ClientTest, ARedirectToAnotherOriginCarriesNoCredentials) {
  std::mutex mu;
  std::vector<std::string> seen;
  Server other(ex(), [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    {
      std::lock_guard lk(mu);
      seen.push_back(std::string(req.path()) + " auth=" + std::string(req.headers().get("authorization").value_or("-")) +
                     " cookie=" + std::string(req.headers().get("cookie").value_or("-")));
    }
    (void)co_await res.write_all("there");
  }, real_clock_);
  auto other_base = start(other);
  Server first(ex(), [&](ServerRequest& req, ServerResponse& res) -> asio::awaitable<void> {
    {
      std::lock_guard lk(mu);
      seen.push_back(std::string(req.path()) + " auth=" + std::string(req.headers().get("authorization").value_or("-")) +
                     " cookie=" + std::string(req.headers().get("cookie").value_or("-")));
    }
    if (req.path() == "/away") {
      res.set_status(302);
      res.headers().set("Location", other_base + "/landed");
    } else if (req.path() == "/near") {
      res.set_status(302);
      res.headers().set("Location", "/stayed");
    }
    (void)co_await res.write_all("moved");
  }, real_clock_);
  auto first_base = start(first);
  Client client(ex(), real_clock_, options());
  for (const char* path : {"/away", "/near"}) {
    auto got = run([&]() -> asio::awaitable<std::string> {
      ClientRequest r;
      r.url = first_base + path;
      r.follow_redirects = true;
      r.headers.set("Authorization", "Bearer secret");
      r.headers.set("Cookie", "session=1");
      auto res = co_await client.send(std::move(r));
      if (!res) co_return "failed: " + res.error().text();
      auto body = co_await res->read_all(100);
      co_return body ? *body : "?";
    }());
    EXPECT_EQ(got, std::string(path) == "/away" ? "there" : "moved") << path;
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"/away auth=Bearer secret cookie=session=1", "/landed auth=- cookie=-",
                                            "/near auth=Bearer secret cookie=session=1",
                                            "/stayed auth=Bearer secret cookie=session=1"}));
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientTest, kTransports, transport_name);

}  // namespace
}  // namespace vurn_test::http
