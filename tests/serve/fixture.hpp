#pragma once

// A serving proxy listening on 127.0.0.1 for the tests, with a fake model engine and a fake cloud
// provider behind it, a routing policy of the test's choice, and a client that speaks to it. Time
// runs on a ManualClock: rules of seconds are moved through by hand.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/facts/settings.hpp"
#include "core/http/client.hpp"
#include "core/json/json.hpp"
#include "core/policy/document.hpp"
#include "core/routing/state.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/breaker.hpp"
#include "core/serve/context.hpp"
#include "core/serve/peers.hpp"
#include "core/serve/proxy.hpp"
#include "tests/support/es256_signer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/watch_peek.hpp"

namespace serve_test {

namespace asio = boost::asio;
namespace http = vurn_core::http;
namespace runtime = vurn_core::runtime;
namespace serve = vurn_core::serve;
namespace routing = vurn_core::routing;
using namespace std::chrono_literals;

using vurn_test::eventually;

constexpr std::int64_t kNow = 1'900'000'000;

// A credential of this organisation for device `sub`.
inline std::string credential_for(const vurn_test::Es256Signer& signer, std::string_view sub = "dev-2") {
  return signer.token(R"({"alg":"ES256","typ":"tavro-device-membership+jwt","kid":"k1"})",
                      R"({"iss":"brennix","aud":"peers","sub":")" + std::string(sub) + R"(","iat":)" +
                          std::to_string(kNow - 10) + R"(,"exp":)" + std::to_string(kNow + 3600) +
                          R"(,"jti":"j1","owner":"org-1"})");
}

struct Got {
  int status = 0;
  http::Headers headers;
  std::string body;
  std::optional<std::string> error;  // the client's failure, when there was one
  std::optional<std::string_view> header(std::string_view n) const { return headers.get(n); }
};

struct Send {
  std::string method = "POST";
  std::string path = "/v1/chat/completions";
  std::string body = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";
  http::Headers headers = {{"Content-Type", "application/json"}};
  bool chunked = false;  // the body goes in pieces of 1 MiB, without a length
};

// The pieces of `body`, 1 MiB each, for a chunked request.
inline http::BodyProducer pieces_of(std::string body) {
  auto left = std::make_shared<std::string>(std::move(body));
  auto at = std::make_shared<std::size_t>(0);
  return [left, at]() -> asio::awaitable<std::optional<std::string>> {
    if (*at == left->size()) co_return std::nullopt;
    const std::size_t n = std::min<std::size_t>(left->size() - *at, 1u << 20);
    *at += n;
    co_return left->substr(*at - n, n);
  };
}

// A streamed reply opened by a POST: its head and first chunk, the rest left to read.
struct Stream {
  int status = 0;
  std::optional<std::string> content_type;
  http::ClientResponse response;
  std::string first;
};

inline asio::awaitable<Stream> open_stream(http::Client& client, std::string url, Send s) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url + s.path;
  req.headers = s.headers;
  req.body = s.body;
  Stream out;
  auto r = co_await client.send(std::move(req));
  if (!r) co_return out;
  out.status = r->status();
  if (auto ct = r->headers().get("content-type")) out.content_type = std::string(*ct);
  auto c = co_await r->next_chunk();
  if (c && *c) out.first = std::move(**c);
  out.response = std::move(*r);
  co_return out;
}

inline asio::awaitable<std::string> next_bytes(http::ClientResponse& r) {
  auto c = co_await r.next_chunk();
  if (!c || !*c) co_return std::string();
  co_return std::move(**c);
}

inline asio::awaitable<std::string> rest(http::ClientResponse& r) {
  auto all = co_await r.read_all(1 << 20);
  co_return all ? std::move(*all) : std::string("<error>");
}

// One serving proxy on a port of its own.
class Proxy {
 public:
  Proxy(runtime::Runtime& rt, runtime::ManualClock& clock) : rt_(rt) {
    ctx = serve::new_serve_context(rt.executor(), clock, {});
    ctx->admission.serving.store(true);
    auto [tx, rx] = runtime::watch(false);
    peer_tx = std::move(tx);
    peer_rx = std::move(rx);
    auto [ltx, lrx] = runtime::watch(false);
    lan_tx = std::move(ltx);
    lan_rx = std::move(lrx);
  }
  ~Proxy() { stop(); }

  // Binds a port of the system's choosing; true once the proxy is bound (`port` names it).
  bool start() {
    task = runtime::spawn(rt_.executor(), serve::run_serving_proxy(0, peer_rx, std::move(lan_tx), ctx));
    if (!vurn_test::eventually([&] { return vurn_test::has_unseen(lan_rx); }, 5s)) return false;
    port = ctx->listener.port.load();
    return port != 0;
  }
  void stop() {
    if (task.valid() && !task.is_finished()) {
      task.abort();
      runtime::block_on(rt_, wait_end(task));
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Sets the routing policy from its JSON members and the provider keys.
  void route(const std::string& members, vurn_core::policy::RouteKeys keys) {
    auto doc = vurn_core::json::parse(R"({"policy_id":"p1","policy_source":"pinned","revision":"1",)" + members + "}");
    ASSERT_TRUE(doc) << members;
    auto read = vurn_core::policy::deserialize_routing_policy(*doc, vurn_core::policy::Mode::Value);
    ASSERT_TRUE(read) << members;
    {
      auto lock = ctx->placement.routing->lock();
      ASSERT_TRUE(routing::apply_routing_policy(*lock, std::move(*read)));
    }
    ctx->placement.route_keys->store(std::make_shared<const vurn_core::policy::RouteKeys>(std::move(keys)));
  }

  std::shared_ptr<serve::ServeContext> ctx;
  runtime::WatchSender<bool> peer_tx;
  runtime::WatchReceiver<bool> peer_rx;
  runtime::WatchSender<bool> lan_tx;
  runtime::WatchReceiver<bool> lan_rx;
  std::uint16_t port = 0;
  runtime::JoinHandle<vurn_core::Result<void, vurn_core::CoreError>> task;

 private:
  static asio::awaitable<void> wait_end(runtime::JoinHandle<vurn_core::Result<void, vurn_core::CoreError>> t) {
    (void)co_await t.join();
  }
  runtime::Runtime& rt_;
};

// The proxy's settings as the program's start reads them from the environment of this moment.
inline void take_settings_from_environment(serve::ServeContext& ctx) {
  ctx.settings = serve::serve_settings(vurn_core::facts::read_settings());
}

class ServeTest : public ::testing::Test {
 protected:
  ServeTest() {
    proxy.ctx->clients.cloud_base_url = [this](const vurn_core::policy::CloudProvider&) {
      return cloud.base_url() + "/v1";
    };
    proxy.ctx->engine.key = [] { return std::optional<std::string>("engine-key-1"); };
    keys.llm_port = engine.port();
    keys.provider_keys = {{"k", "sk-cloud"}, {"k2", "sk-cloud-2"}};
  }
  void SetUp() override { ASSERT_TRUE(proxy.start()); }

  // A route from policy members with the fixture's keys.
  void route(const std::string& members) { proxy.route(members, keys); }

  // A peer destination at `url`.
  static std::string peer_dest(const std::string& url, const std::string& model = "m1") {
    return R"({"kind":"peer","device_id":"d2","model":")" + model + R"(","endpoint":")" + url + R"("})";
  }
  static std::string key_dest(const std::string& provider = "openai", const std::string& model = "gpt-x",
                              const std::string& key_id = "k") {
    return R"({"kind":"key","key_id":")" + key_id + R"(","provider":")" + provider + R"(","model":")" + model + R"("})";
  }
  static constexpr const char* kDevice = R"({"kind":"device"})";

  template <class T>
  T run(asio::awaitable<T> a, std::chrono::milliseconds limit = 10s) {
    auto f = asio::co_spawn(rt.executor(), std::move(a), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return f.get();
  }

  // Runs the coroutine while moving the clock forward by `step` whenever it has not finished.
  template <class T>
  T run_advancing(asio::awaitable<T> a, runtime::Duration step) {
    auto f = asio::co_spawn(rt.executor(), std::move(a), asio::use_future);
    for (int i = 0; i < 2000; ++i) {
      if (f.wait_for(5ms) == std::future_status::ready) return f.get();
      clock.advance(step);
    }
    ADD_FAILURE() << "coroutine did not finish";
    std::abort();
  }

  static asio::awaitable<Got> fetch(http::Client& client, std::string url, Send s) {
    http::ClientRequest req;
    req.method = s.method;
    req.url = std::move(url);
    req.url += s.path;
    req.headers = s.headers;
    if (s.chunked) {
      req.body_stream = pieces_of(std::move(s.body));
    } else if (!s.body.empty() || s.method == "POST") {
      req.body = s.body;
    }
    Got got;
    auto r = co_await client.send(std::move(req));
    if (!r) {
      got.error = r.error().text();
      co_return got;
    }
    got.status = r->status();
    got.headers = r->headers();
    auto body = co_await r->read_all(64 * 1024 * 1024);
    if (body) {
      got.body = std::move(*body);
    } else {
      got.error = body.error().text();
    }
    co_return got;
  }

  Got send(Send s = {}) { return run(fetch(client, proxy.url(), std::move(s))); }
  Got send_advancing(Send s, runtime::Duration step) {
    return run_advancing(fetch(client, proxy.url(), std::move(s)), step);
  }

  // Before the runtime: the proxy's connections read the clock until the runtime has stopped.
  runtime::ManualClock clock{runtime::Instant{} + std::chrono::hours(1), runtime::WallTime{std::chrono::seconds(kNow)}};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
  vurn_test::FakeProvider engine{rt.executor()};
  vurn_test::FakeProvider cloud{rt.executor()};
  http::Client client{rt.executor(), vurn_core::runtime::Clock::system(), http::ClientOptions{.proxies_from_env = false}};
  vurn_core::policy::RouteKeys keys;
  Proxy proxy{rt, clock};
};

}  // namespace serve_test
