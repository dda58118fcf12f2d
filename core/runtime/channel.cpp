/*
 * Does the part of a channel that does not depend on the message type: counting senders, handing
 * out slots through a semaphore when there is a capacity, and closing.
 */
#include "core/runtime/channel.hpp"

namespace vurn_core::runtime::detail {

ChannelCore::ChannelCore(std::size_t cap)
    : capacity(cap), slots_(cap > 0 ? Semaphore::create(cap) : nullptr) {}

void ChannelCore::add_sender() {
  std::lock_guard lk(mu);
  ++senders;
}

void ChannelCore::drop_sender() {
  // Declared before the lock, so it is destroyed only after mu is released.
  Wakeups wakes;
  std::lock_guard lk(mu);
  if (--senders == 0) wake_locked(wakes);
}

bool ChannelCore::receiver_closed() const {
  std::lock_guard lk(mu);
  return closed;
}

boost::asio::awaitable<std::optional<Permit>> ChannelCore::reserve() {
  if (!slots_) co_return Permit();
  auto p = co_await slots_->acquire(1);
  co_return p;
}

std::optional<Permit> ChannelCore::try_reserve() {
  if (!slots_) return Permit();
  return slots_->try_acquire(1);
}

void ChannelCore::release_slot() {
  if (slots_) slots_->add_permits(1);
}

void ChannelCore::release_slots(std::size_t n) {
  if (slots_ && n > 0) slots_->add_permits(n);
}

boost::asio::awaitable<void> ChannelCore::wait_closed() {
  auto ready = [this] { return closed; };
  co_await wait(ready);
}

void ChannelCore::close_locked(Wakeups& wakes) {
  if (closed) return;
  closed = true;
  // Senders waiting in reserve() wait on the semaphore, not on this cell, so waking the cell alone
  // would not reach them.
  if (slots_) slots_->close();
  wake_locked(wakes);
}

}  // namespace vurn_core::runtime::detail
