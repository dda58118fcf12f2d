#include "core/runtime/select.hpp"

#include <random>

namespace vurn_core::runtime {

namespace {

// Not inlined into the coroutine: clang may keep a thread-local's address across a suspension.
[[gnu::noinline]] std::size_t random_start(std::size_t n) {
  // Per thread: it only spreads which ready arm goes first and holds nothing of an agent.
  thread_local std::minstd_rand rng{std::random_device{}()};
  return static_cast<std::size_t>(rng()) % n;
}

}  // namespace

std::size_t poll_ready(std::span<Arm* const> arms) {
  const std::size_t n = arms.size();
  if (n == 0) return select_none;
  const std::size_t start = random_start(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    if (arms[i]->enabled() && arms[i]->poll()) return i;
  }
  return select_none;
}

void SelectWatch::subscribe(detail::Waiter& w) {
  std::lock_guard lk(mu_);
  waiter_ = &w;
}

void SelectWatch::unsubscribe() {
  std::lock_guard lk(mu_);
  waiter_ = nullptr;
}

// The select unsubscribes before its waiter goes, so the waiter is there while it is held.
bool SelectWatch::waiting() const {
  std::lock_guard lk(mu_);
  return waiter_ != nullptr && waiter_->suspended();
}

boost::asio::awaitable<std::size_t> select(std::span<Arm* const> arms) {
  bool any = false;
  for (Arm* a : arms) any = any || a->enabled();
  if (!any) co_return select_none;
  if (std::size_t i = poll_ready(arms); i != select_none) co_return i;

  detail::Waiter waiter;
  struct Subscriptions {
    std::span<Arm* const> arms;
    std::size_t count = 0;
    ~Subscriptions() {
      for (std::size_t i = 0; i < count; ++i) {
        if (arms[i]->enabled()) arms[i]->unsubscribe();
      }
    }
  } subs{arms};
  for (Arm* a : arms) {
    if (a->enabled()) a->subscribe(waiter);
    ++subs.count;
  }
  for (;;) {
    // Subscribed before polling: a change between a poll and the wait still wakes us.
    if (std::size_t i = poll_ready(arms); i != select_none) co_return i;
    co_await waiter.wait();
  }
}

}  // namespace vurn_core::runtime
