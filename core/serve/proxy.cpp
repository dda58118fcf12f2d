#include "core/serve/proxy.hpp"

#include <boost/asio/error.hpp>

#include "core/facts/facts.hpp"
#include "core/facts/port_holder.hpp"
#include "core/foundation/log.hpp"
#include "core/http/hand_over.hpp"
#include "core/http/server.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"
#include "core/serve/router.hpp"

namespace vurn_core::serve {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "vurn_core::serve";
}  // namespace

namespace {

http::ServerOptions proxy_server_options(std::shared_ptr<http::ListenerHandOver> hand_over) {
  http::ServerOptions options;
  options.hand_over = std::move(hand_over);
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

// The loopback listeners at the serving port, held from the first bind to the proxy's end:
// 127.0.0.1 and, where this computer has an IPv6 loopback, [::1] (a client may take `localhost` to
// either, so both are the agent's).
struct Loopback {
  std::uint64_t v4 = 0;
  std::optional<std::uint64_t> v6;
  std::uint16_t port = 0;   // the port held (the system's pick when asked for 0)
  std::error_code failure;  // why the port couldn't be held: then neither is
};

Loopback bind_loopback(http::Server& server, std::uint16_t port) {
  static constexpr std::string_view kBoth[] = {"127.0.0.1", "::1"};
  Loopback held;
  auto both = server.listen_beside(kBoth, port, {.hand_over = true});
  if (both) {
    held.v4 = (*both)[0].id;
    held.v6 = (*both)[1].id;
    held.port = (*both)[0].address.port;
    return held;
  }
  held.failure = both.error().error.io_code();
  // Held by another program at either address, the port counts as held: a client that takes
  // `localhost` to [::1] would reach that program.
  if (both.error().index == 0 || held.failure == std::errc::address_in_use) return held;
  LOG_INFO(kTarget, "no IPv6 loopback on this computer; serving 127.0.0.1 alone", {"port", port},
           {"error", both.error().error.detail()});
  auto v4 = server.listen_beside("127.0.0.1", port, {.hand_over = true});
  held.failure = v4 ? std::error_code() : v4.error().io_code();
  if (v4) {
    held.v4 = v4->id;
    held.port = v4->address.port;
  }
  return held;
}

// After the loopback port couldn't be held: how long until the next try, or the error that ends
// the proxy (unless its port is in use and may come free in a moment: held by this account, as
// a killed agent's engines may hold it; another account's listener is told at once, so that the
// apps are taken off the port without waiting out the tries).
Result<runtime::Duration, CoreError> after_failed_bind(ServeContext& ctx, std::uint16_t port,
                                                       std::error_code failure, int& busy_retries) {
  const std::string port_text = "port " + std::to_string(port);
  const bool in_use = failure == std::errc::address_in_use;
  if (in_use && busy_retries < kFirstBindRetries && !facts::loopback_port_holders(port).by_another_account()) {
    ++busy_retries;
    report_listener(ctx, port_text + " is in use; trying again");
    LOG_WARN(kTarget, "serving port in use; trying again shortly", {"port", port}, {"attempt", busy_retries});
    return kFirstBindRetryWait;
  }
  // The listener isn't tried again, so the words say what held when it was: the other program may
  // have let the port go since, and only a restart serves there.
  if (in_use && busy_retries > 0) {
    LOG_WARN(kTarget, "serving port in use; stopped trying after " + std::to_string(busy_retries) + " times",
             {"port", port});
  }
  report_listener(ctx, in_use ? port_text +
                                    " was held by another program when Tessaryn Vurn started; restart "
                                    "Tessaryn Vurn to serve there"
                              : port_text + " can't be used: " + failure.message());
  if (in_use) {
    return fail(
        CoreError::other("serving port " + std::to_string(port) + " is already in use by another process"));
  }
  return fail(CoreError::other("cannot bind serving port " + std::to_string(port) + ": " + failure.message()));
}

// The listener at the LAN address while peer serving is on, beside the loopback ones.
struct Lan {
  std::optional<std::uint64_t> id;
  bool reachable = false;  // from other hosts: a non-loopback address
};

// Binds the LAN address beside loopback. All interfaces (0.0.0.0) take in 127.0.0.1 too: the
// kernel binds them beside the loopback listener only when both share the port, which it allows
// for this account's sockets alone, so the loopback port is never let go to be bound again.
Lan bind_lan(http::Server& server, const ServeContext& ctx, const Loopback& loopback, std::uint16_t port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(ctx.listener.lan_host, ec);
  const bool all_interfaces = !ec && address.is_unspecified();
  if (all_interfaces) {
    (void)server.share_port(loopback.v4);
    if (loopback.v6) (void)server.share_port(*loopback.v6);
  }
  auto r = server.listen_beside(ctx.listener.lan_host, port, {.share_port = all_interfaces, .hand_over = true});
  if (!r) {
    LOG_WARN(kTarget, "LAN bind failed; serving loopback and retrying", {"port", port},
             {"host", ctx.listener.lan_host}, {"error", r.error().detail()});
    return {};
  }
  return Lan{r->id, !r->address.address.is_loopback()};
}

// Serves while the listeners stand: true when they must change (the peer-serving flag changed,
// or the LAN bind is due another try), false once the flag's sender is gone.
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
// while it lives; and what the context says of the proxy's listeners (the port held among them),
// cleared at the proxy's end, however it ended.
class OwnListener {
 public:
  OwnListener(http::Server& server, ServeContext& ctx) : ctx_(ctx) {
    auto bound = server.listen_beside(ctx_.listener.own_host, 0);
    if (bound) {
      ctx_.listener.own_port.store(bound->address.port);
    } else {
      LOG_WARN(kTarget, "the Claude gateway's way to the serving proxy couldn't be opened",
               {"error", bound.error().detail()});
      ctx_.listener.own_missing.store(true);
      if (ctx_.listener.changed) ctx_.listener.changed();
    }
  }
  ~OwnListener() {
    ctx_.listener.own_port.store(0);
    ctx_.listener.port.store(0);
    ctx_.listener.own_missing.store(false);
    ctx_.listener.ipv4_only.store(false);
  }
  OwnListener(const OwnListener&) = delete;
  OwnListener& operator=(const OwnListener&) = delete;

 private:
  ServeContext& ctx_;
};

// Holds the loopback port, trying again while it is in use (see kFirstBindRetries): the
// listeners, or the error that ends the proxy; none once the flag's sender is gone.
asio::awaitable<Result<std::optional<Loopback>, CoreError>> hold_loopback(
    std::uint16_t port, runtime::WatchReceiver<bool>& peer_serving, http::Server& server, ServeContext& ctx) {
  runtime::Clock& clock = *ctx.clock;
  int busy_retries = 0;
  for (;;) {
    const Loopback held = bind_loopback(server, port);
    if (!held.failure) co_return std::optional<Loopback>(held);
    auto wait_for = after_failed_bind(ctx, port, held.failure, busy_retries);
    if (!wait_for) co_return fail(std::move(wait_for).error());
    runtime::SleepArm wait(clock, clock.now() + *wait_for);
    runtime::ChangedArm flag(peer_serving);
    co_await runtime::select(wait, flag);
    if (flag.changed || !peer_serving.sender_gone()) continue;
    report_listener(ctx, std::nullopt);
    co_return std::optional<Loopback>();
  }
}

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
  // One server for every listener: their connections count in the same two caps.
  http::Server server(co_await asio::this_coro::executor, handler, clock,
                      proxy_server_options(ctx->listener.hand_over));
  // The agent's own way in for the Claude gateway, held until the proxy ends.
  const OwnListener own_listener(server, *ctx);

  ctx->admission.peer_serving.store(peer_serving.borrow());
  auto loopback = co_await hold_loopback(port, peer_serving, server, *ctx);
  // What the last copy handed over at the serving port and no listener took goes now (a LAN
  // listener once the first pass below has decided on it).
  auto drop_unadopted = [&ctx](std::uint16_t at) {
    if (ctx->listener.hand_over) ctx->listener.hand_over->drop_unadopted(at);
  };
  if (!loopback || !*loopback) drop_unadopted(port);
  if (!loopback) co_return fail(std::move(loopback).error());
  if (!*loopback) co_return Ok{};
  ctx->listener.ipv4_only.store(!(*loopback)->v6.has_value());
  // Port 0 asks the system for one: the LAN listener takes the same one beside loopback.
  port = (*loopback)->port;
  ctx->listener.port.store(port);
  report_listener(*ctx, std::nullopt);

  // The LAN listener comes and goes beside the loopback ones, which stay.
  Lan lan_held;
  for (;;) {
    const bool peer = peer_serving.borrow_and_update();
    ctx->admission.peer_serving.store(peer);
    if (peer && !lan_held.id) {
      lan_held = bind_lan(server, *ctx, **loopback, port);
    } else if (!peer && lan_held.id) {
      server.close_listener(*lan_held.id);
      lan_held = {};
    }
    lan.send(lan_held.reachable);
    drop_unadopted(port);
    LOG_INFO(kTarget, "serving proxy bound", {"port", port}, {"lan", lan_held.reachable}, {"peer_serving", peer});
    if (!co_await serve_while_bound(server, *ctx, peer_serving, peer, lan_held.id.has_value())) co_return Ok{};
  }
}

}  // namespace vurn_core::serve
