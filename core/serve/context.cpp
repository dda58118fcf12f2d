#include "core/serve/context.hpp"

#include "core/facts/facts.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/breaker.hpp"
#include "core/serve/dialects.hpp"

namespace vurn_core::serve {

std::string cloud_base_url(const ServeContext& ctx, const policy::CloudProvider& provider) {
  if (ctx.cloud_base_url) return ctx.cloud_base_url(provider);
  return std::string(provider.base_url);
}

const ServeContext::WorkerClients* ServeContext::clients_for(const boost::asio::any_io_executor& executor) const {
  for (const auto& w : worker_clients) {
    if (w.executor == executor) return &w;
  }
  return worker_clients.empty() ? nullptr : &worker_clients.front();
}

std::shared_ptr<ServeContext> new_serve_context(boost::asio::any_io_executor executor, runtime::Clock& clock) {
  auto ctx = std::make_shared<ServeContext>(clock);
  http::ClientOptions forward;
  forward.connect_timeout = std::chrono::seconds(10);
  forward.idle_timeout = std::chrono::seconds(600);
  forward.proxies_from_env = true;
  http::ClientOptions loopback = forward;
  loopback.proxies_from_env = false;
  for (const auto& worker : runtime::worker_executors(executor)) {
    ctx->worker_clients.push_back(ServeContext::WorkerClients{worker, std::make_shared<http::Client>(worker, clock, forward),
                                                             std::make_shared<http::Client>(worker, clock, loopback)});
  }
  ctx->forward_client = ctx->worker_clients.front().forward;
  ctx->loopback_client = ctx->worker_clients.front().loopback;
  ctx->breaker = std::make_shared<CircuitBreaker>(clock);
  ctx->routing = std::make_shared<routing::SharedRoutingState>(routing::new_routing_state());
  ctx->route_keys = std::make_shared<policy::RouteKeysSnapshot>();
  ctx->signals = std::make_shared<routing::SignalsSnapshot>();
  ctx->dialects = dialect_translators(clock, ctx->tool_call_extras);
  ctx->llm_backend_port = facts::env_port(facts::kLlmBackendPortVar, facts::kDefaultLlmBackendPort);
  return ctx;
}

}  // namespace vurn_core::serve
