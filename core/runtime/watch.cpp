/*
 * Keeps the version, the receiver count and the sender's presence under one mutex; waiters
 * re-check them after each wake.
 */
#include "core/runtime/watch.hpp"

namespace vurn_core::runtime {

namespace detail {

void WatchCore::add_receiver() {
  std::lock_guard lk(mu);
  ++receivers;
}

void WatchCore::drop_receiver() {
  // Declared before the lock, so waiters resume only after the mutex is released.
  Wakeups wakes;
  std::lock_guard lk(mu);
  if (--receivers == 0) wake_locked(wakes);
}

void WatchCore::drop_sender() {
  Wakeups wakes;
  std::lock_guard lk(mu);
  sender_alive = false;
  wake_locked(wakes);
}

boost::asio::awaitable<bool> WatchCore::changed(std::uint64_t& seen) {
  bool fresh = false;
  auto ready = [&] {
    // Several sends collapse into one change: seen 3 and version 6 give true once, even if the
    // sender has gone.
    fresh = version != seen;
    if (fresh) seen = version;
    return fresh || !sender_alive;
  };
  co_await wait(ready);
  co_return fresh;
}

boost::asio::awaitable<void> WatchCore::no_receivers() {
  auto ready = [this] { return receivers == 0; };
  co_await wait(ready);
}

}  // namespace detail

bool ChangedArm::poll() {
  std::lock_guard lk(core_->mu);
  changed = core_->version != *seen_;
  if (changed) *seen_ = core_->version;
  return changed || !core_->sender_alive;
}

}  // namespace vurn_core::runtime
