#include "core/serve/proxy.hpp"

#include <boost/asio/error.hpp>

#include "core/facts/facts.hpp"
#include "core/http/server.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"
#include "core/serve/router.hpp"

namespace vurn_core::serve {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "vurn_core::serve";
}  // namespace

namespace {

http::ServerOptions proxy_server_options() {
  http::ServerOptions options;
  options.head_timeout = std::chrono::seconds(30);
  options.loopback_connection_limit = 512;
  options.other_connection_limit = 64;
  options.on_refused = [](const http::PeerAddress& peer) {
    LOG_DEBUG(kTarget, "connection refused: too many open", {"peer", peer.to_string()});
  };
  options.on_connection_error = [](const std::string& error) {
    LOG_DEBUG(kTarget, "proxy connection error", {"error", error});
  };
  options.on_accept_error = [](const std::string& error) {
    LOG_WARN(kTarget, "serving proxy couldn't accept a connection", {"error", error});
  };
  return options;
}

// What the status shows of the listener; the agent hears of every change.
void report_listener(ServeContext& ctx, std::optional<std::string> problem) {
  auto now = ctx.listener.problem.load();
  if (now && *now == problem) return;
  ctx.listener.problem.store(std::make_shared<const std::optional<std::string>>(std::move(problem)));
  if (ctx.listener.changed) ctx.listener.changed();
}

struct Binding {
  bool bound = false;
  bool lan = false;        // reachable from other hosts
  std::uint16_t port = 0;  // the port bound
  std::error_code failure;
};

// The LAN address while peer serving is on; loopback otherwise, or when that bind fails.
Binding bind_listener(http::Server& server, const ServeContext& ctx, bool peer, std::uint16_t port) {
  Binding b;
  if (peer) {
    auto r = server.listen(ctx.listener.lan_host, port);
    if (r) {
      b.bound = true;
      b.lan = !r->address.is_loopback();
      b.port = r->port;
      return b;
    }
    LOG_WARN(kTarget, "LAN bind failed; serving loopback and retrying", {"port", port},
             {"host", ctx.listener.lan_host}, {"error", r.error().detail()});
  }
  auto r = server.listen("127.0.0.1", port);
  if (r) {
    b.bound = true;
    b.port = r->port;
  } else {
    b.failure = r.error().io_code();
  }
  return b;
}

// After a bind failed: how long until the next try, or the error that ends the proxy (the first
// bind's, unless its port is in use and may come free in a moment).
Result<runtime::Duration, CoreError> after_failed_bind(ServeContext& ctx, std::uint16_t port,
                                                       std::error_code failure, bool first_bind,
                                                       int& busy_retries) {
  const std::string port_text = "port " + std::to_string(port);
  const bool in_use = failure == std::errc::address_in_use;
  if (first_bind && in_use && busy_retries < kFirstBindRetries) {
    ++busy_retries;
    report_listener(ctx, port_text + " is in use; trying again");
    LOG_WARN(kTarget, "serving port in use; trying again shortly", {"port", port}, {"attempt", busy_retries});
    return kFirstBindRetryWait;
  }
  report_listener(ctx, in_use ? port_text + " is in use" : port_text + " can't be used: " + failure.message());
  if (first_bind) {
    if (in_use) {
      return fail(
          CoreError::other("serving port " + std::to_string(port) + " is already in use by another process"));
    }
    return fail(CoreError::other("cannot bind serving port " + std::to_string(port) + ": " + failure.message()));
  }
  LOG_ERROR(kTarget, "serving proxy bind failed; retrying", {"port", port}, {"error", failure});
  return kRebindWait;
}

// Serves while bound: true when the listener must bind again (the peer-serving flag changed, or
// the LAN bind is due another try), false once the flag's sender is gone.
asio::awaitable<bool> serve_while_bound(http::Server& server, ServeContext& ctx,
                                        runtime::WatchReceiver<bool>& peer_serving, bool peer, bool lan_bound) {
  runtime::Clock& clock = *ctx.clock;
  runtime::SleepArm recheck(clock, clock.now() + kLanRecheck);
  if (!(peer && !lan_bound)) recheck.disable();
  for (;;) {
    runtime::ChangedArm flag(peer_serving);
    const std::size_t which = co_await runtime::select(flag, recheck);
    if (which == 1) co_return true;  // try the LAN bind again
    if (!flag.changed) {
      server.stop_listening();
      report_listener(ctx, std::nullopt);
      co_return false;
    }
    const bool now_peer = peer_serving.borrow_and_update();
    ctx.admission.peer_serving.store(now_peer);
    if (now_peer != peer) co_return true;
  }
}

// The serving proxy's second listener, on a port of the system's choosing, named on the context
// while it lives.
class OwnListener {
 public:
  OwnListener(http::Server& server, ServeContext& ctx) : ctx_(ctx) {
    auto bound = server.listen("127.0.0.1", 0);
    if (bound) {
      ctx_.listener.own_port.store(bound->port);
    } else {
      LOG_WARN(kTarget, "the Claude gateway's way to the serving proxy couldn't be opened",
               {"error", bound.error().detail()});
    }
  }
  ~OwnListener() { ctx_.listener.own_port.store(0); }
  OwnListener(const OwnListener&) = delete;
  OwnListener& operator=(const OwnListener&) = delete;

 private:
  ServeContext& ctx_;
};

// Names no port on the context once the proxy has ended, however it ended.
class PortNamed {
 public:
  explicit PortNamed(std::atomic<std::uint16_t>& port) : port_(port) {}
  ~PortNamed() { port_.store(0); }
  PortNamed(const PortNamed&) = delete;
  PortNamed& operator=(const PortNamed&) = delete;

 private:
  std::atomic<std::uint16_t>& port_;
};

}  // namespace

asio::awaitable<Result<void, CoreError>> run_serving_proxy(std::uint16_t port,
                                                           runtime::WatchReceiver<bool> peer_serving,
                                                           runtime::WatchSender<bool> lan,
                                                           std::shared_ptr<ServeContext> ctx) {
  runtime::Clock& clock = *ctx->clock;
  // The server keeps its handler, and the context with it, while any of its connections runs.
  auto handler = [ctx](http::ServerRequest& req, http::ServerResponse& res) {
    return handle_proxy_request(req, res, *ctx);
  };
  http::Server server(co_await asio::this_coro::executor, handler, clock, proxy_server_options());
  // The agent's own way in for the Claude gateway, held until the proxy ends.
  http::Server own(co_await asio::this_coro::executor, handler, clock, proxy_server_options());
  const OwnListener own_listener(own, *ctx);
  const PortNamed port_named(ctx->listener.port);

  bool first_bind = true;
  int busy_retries = 0;
  for (;;) {
    const bool peer = peer_serving.borrow_and_update();
    ctx->admission.peer_serving.store(peer);
    // The old listening socket is closed on this task's own executor: let that run before the
    // port is bound again.
    server.stop_listening();
    co_await runtime::yield_now();
    const Binding binding = bind_listener(server, *ctx, peer, port);
    ctx->listener.port.store(binding.port);
    if (!binding.bound) {
      auto wait_for = after_failed_bind(*ctx, port, binding.failure, first_bind, busy_retries);
      if (!wait_for) co_return fail(std::move(wait_for).error());
      runtime::SleepArm wait(clock, clock.now() + *wait_for);
      runtime::ChangedArm flag(peer_serving);
      co_await runtime::select(wait, flag);
      if (flag.changed || !peer_serving.sender_gone()) continue;
      report_listener(*ctx, std::nullopt);
      co_return Ok{};
    }
    first_bind = false;
    // Port 0 asks the system for one: every later bind takes the same one again.
    port = binding.port;
    report_listener(*ctx, std::nullopt);
    lan.send(binding.lan);
    LOG_INFO(kTarget, "serving proxy bound", {"port", port}, {"lan", binding.lan}, {"peer_serving", peer});
    if (!co_await serve_while_bound(server, *ctx, peer_serving, peer, binding.lan)) co_return Ok{};
  }
}

}  // namespace vurn_core::serve
