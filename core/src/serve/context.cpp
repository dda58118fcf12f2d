/*
 * Assembles the state that request serving shares: two HTTP clients, a circuit breaker, fresh
 * routing state and the dialect translators. It also picks a provider's base URL, where a hook set
 * on the context wins over the provider's own.
 */
#include "vurn_core/serve/context.hpp"

#include "vurn_core/serve/breaker.hpp"
#include "vurn_core/serve/dialects.hpp"

namespace vurn_core::serve {

std::string cloud_base_url(const ServeContext& ctx, const routing::CloudProvider& provider) {
  if (ctx.cloud_base_url) return ctx.cloud_base_url(provider);
  return std::string(provider.base_url);
}

std::shared_ptr<ServeContext> new_serve_context(boost::asio::any_io_executor executor, runtime::Clock& clock) {
  auto ctx = std::make_shared<ServeContext>();
  // Only the address is kept, so the clock must outlive the context.
  ctx->clock = &clock;
  http::ClientOptions forward;
  forward.connect_timeout = std::chrono::seconds(10);
  forward.idle_timeout = std::chrono::seconds(600);
  forward.proxies_from_env = true;
  forward.clock = &clock;
  ctx->forward_client = std::make_shared<http::Client>(executor, forward);
  http::ClientOptions loopback = forward;
  // The copy keeps the timeouts and the clock, so loopback calls differ only in ignoring proxies
  // named in the environment.
  loopback.proxies_from_env = false;
  ctx->loopback_client = std::make_shared<http::Client>(executor, loopback);
  ctx->breaker = std::make_shared<CircuitBreaker>(clock);
  ctx->routing = std::make_shared<routing::SharedRoutingState>(routing::new_routing_state());
  ctx->route_keys = std::make_shared<routing::RouteKeysSnapshot>();
  ctx->signals = std::make_shared<routing::SignalsSnapshot>();
  ctx->dialects = dialect_translators(clock);
  return ctx;
}

}  // namespace vurn_core::serve
