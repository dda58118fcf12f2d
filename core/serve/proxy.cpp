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

asio::awaitable<Result<void, CoreError>> run_serving_proxy(std::uint16_t port,
                                                           runtime::WatchReceiver<bool> peer_serving,
                                                           runtime::WatchSender<bool> lan,
                                                           std::shared_ptr<ServeContext> ctx) {
  runtime::Clock& clock = *ctx->clock;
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
  // The server keeps its handler, and the context with it, while any of its connections runs.
  auto handler = [ctx](http::ServerRequest& req, http::ServerResponse& res) {
    return handle_proxy_request(req, res, *ctx);
  };
  http::Server server(co_await asio::this_coro::executor, handler, clock, options);

  // What the status shows of the listener; the agent hears of every change.
  auto report = [&ctx](std::optional<std::string> problem) {
    auto now = ctx->listener.problem.load();
    if (now && *now == problem) return;
    ctx->listener.problem.store(std::make_shared<const std::optional<std::string>>(std::move(problem)));
    if (ctx->listener.changed) ctx->listener.changed();
  };
  const std::string port_text = "port " + std::to_string(port);

  bool first_bind = true;
  int busy_retries = 0;
  for (;;) {
    const bool peer = peer_serving.borrow_and_update();
    ctx->admission.peer_serving.store(peer);
    // The old listening socket is closed on this task's own executor: let that run before the
    // port is bound again.
    server.stop_listening();
    co_await runtime::yield_now();
    bool lan_bound = false;
    std::optional<std::error_code> failure;
    bool bound = false;
    if (peer) {
      auto r = server.listen(ctx->listener.lan_host, port);
      if (r) {
        bound = true;
        lan_bound = !r->address.is_loopback();
      } else {
        LOG_WARN(kTarget, "LAN bind failed; serving loopback and retrying", {"port", port},
                 {"host", ctx->listener.lan_host}, {"error", r.error().detail()});
      }
    }
    if (!bound) {
      auto r = server.listen("127.0.0.1", port);
      if (r) {
        bound = true;
      } else {
        failure = r.error().io_code();
      }
    }
    if (!bound) {
      const bool in_use = *failure == std::errc::address_in_use;
      const bool busy_at_start = first_bind && in_use && busy_retries < kFirstBindRetries;
      if (busy_at_start) {
        ++busy_retries;
        report(port_text + " is in use; trying again");
        LOG_WARN(kTarget, "serving port in use; trying again shortly", {"port", port}, {"attempt", busy_retries});
      } else {
        report(in_use ? port_text + " is in use" : port_text + " can't be used: " + failure->message());
        if (first_bind) {
          if (in_use) {
            co_return fail(CoreError::other("serving port " + std::to_string(port) + " is already in use by another process"));
          }
          co_return fail(CoreError::other("cannot bind serving port " + std::to_string(port) + ": " + failure->message()));
        }
        LOG_ERROR(kTarget, "serving proxy bind failed; retrying", {"port", port}, {"error", *failure});
      }
      runtime::SleepArm wait(clock, clock.now() + (busy_at_start ? kFirstBindRetryWait : kRebindWait));
      runtime::ChangedArm flag(peer_serving);
      co_await runtime::select(wait, flag);
      if (flag.changed || !peer_serving.sender_gone()) continue;
      report(std::nullopt);
      co_return Ok{};
    }
    first_bind = false;
    report(std::nullopt);
    lan.send(lan_bound);
    LOG_INFO(kTarget, "serving proxy bound", {"port", port}, {"lan", lan_bound}, {"peer_serving", peer});

    runtime::SleepArm recheck(clock, clock.now() + kLanRecheck);
    if (!(peer && !lan_bound)) recheck.disable();
    for (;;) {
      runtime::ChangedArm flag(peer_serving);
      const std::size_t which = co_await runtime::select(flag, recheck);
      if (which == 1) break;  // try the LAN bind again
      if (!flag.changed) {
        server.stop_listening();
        report(std::nullopt);
        co_return Ok{};
      }
      const bool now_peer = peer_serving.borrow_and_update();
      ctx->admission.peer_serving.store(now_peer);
      if (now_peer != peer) break;
    }
  }
}

}  // namespace vurn_core::serve
