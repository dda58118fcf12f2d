#include "core/serve/context.hpp"

#include "core/facts/port_holder.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/breaker.hpp"
#include "core/serve/dialects.hpp"

namespace vurn_core::serve {

ServeSettings serve_settings(const facts::Settings& settings) {
  return ServeSettings{settings.max_request_bytes, settings.compact_tool_output};
}

std::string cloud_base_url(const ForwardingClients& clients, const policy::CloudProvider& provider) {
  if (clients.cloud_base_url) return clients.cloud_base_url(provider);
  return std::string(provider.base_url);
}

const ForwardingClients::Worker* ForwardingClients::for_executor(
    const boost::asio::any_io_executor& executor) const {
  for (const auto& w : workers) {
    if (w.executor == executor) return &w;
  }
  return workers.empty() ? nullptr : &workers.front();
}

const std::string* EngineFacts::KeyHeader::value(const std::function<std::optional<std::string>()>& key,
                                                 const std::atomic<std::uint64_t>* generation) {
  // The generation first, the key then: a key read after a renewal is never kept as an older one's.
  const std::uint64_t want = generation ? generation->load(std::memory_order_acquire) : 0;
  if (const Known* k = known_.load(std::memory_order_acquire); k && k->generation == want) return &k->value;
  if (!key) return nullptr;
  std::lock_guard lk(mu_);
  if (const Known* k = known_.load(std::memory_order_relaxed); k && k->generation == want) return &k->value;
  auto got = key();
  if (!got) return nullptr;
  made_.push_back(Known{want, "Bearer " + *got});
  known_.store(&made_.back(), std::memory_order_release);
  return &made_.back().value;
}

Placement::Placement(runtime::Clock& clock)
    : routing(std::make_shared<routing::SharedRoutingState>(routing::new_routing_state())),
      route_keys(std::make_shared<policy::PublishedRouteKeys>()),
      signals(std::make_shared<routing::PublishedSignals>()),
      breaker(std::make_shared<CircuitBreaker>(clock)) {}

Dialects::Dialects(runtime::Clock& clock) : translators(dialect_translators(clock, tool_call_extras)) {}

ServeContext::ServeContext(runtime::Clock& clock, const ServeSettings& settings)
    : clock(&clock), settings(settings), placement(clock), dialects(clock) {
  admission.request_body_budget = new_request_body_budget(settings.max_request_bytes);
}

std::shared_ptr<ServeContext> new_serve_context(boost::asio::any_io_executor executor, runtime::Clock& clock,
                                                const ServeSettings& settings) {
  auto ctx = std::make_shared<ServeContext>(clock, settings);
  http::ClientOptions forward;
  forward.connect_timeout = std::chrono::seconds(10);
  forward.idle_timeout = std::chrono::seconds(600);
  forward.proxies_from_env = true;
  http::ClientOptions loopback = forward;
  loopback.proxies_from_env = false;
  // The local engine, the speech-to-text server and the agent's own listeners: only a listener of
  // this account is sent a request (and so the prompt and the engine key).
  loopback.accept_connection = facts::far_end_of_own_account;
  ForwardingClients& clients = ctx->clients;
  for (const auto& worker : runtime::worker_executors(executor)) {
    clients.workers.push_back(ForwardingClients::Worker{worker,
                                                        std::make_shared<http::Client>(worker, clock, forward),
                                                        std::make_shared<http::Client>(worker, clock, loopback)});
  }
  clients.forward = clients.workers.front().forward;
  clients.loopback = clients.workers.front().loopback;
  return ctx;
}

}  // namespace vurn_core::serve
