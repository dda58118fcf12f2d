#include "core/serve/credentials.hpp"

#include <utility>

namespace vurn_core::serve {

boost::asio::awaitable<void> hand_credentials_to_proxy(
    runtime::WatchReceiver<control::credential_holder::PeerCredentialsPtr> credentials,
    std::weak_ptr<ServeContext> proxy) {
  auto empty = std::make_shared<const control::credential::PeerCredentials>();
  for (;;) {
    auto ctx = proxy.lock();
    if (!ctx) co_return;
    auto held = credentials.borrow_and_update();
    ctx->admission.credentials.store(held ? std::move(held) : empty);
    ctx.reset();
    if (!co_await credentials.changed()) co_return;
  }
}

std::shared_ptr<runtime::Notify> credentials_refused(std::shared_ptr<CircuitBreaker> breaker) {
  runtime::Notify& notify = breaker->auth_notifier();
  return std::shared_ptr<runtime::Notify>(std::move(breaker), &notify);
}

}  // namespace vurn_core::serve
