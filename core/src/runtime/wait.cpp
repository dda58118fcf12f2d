/*
 * Lets coroutines sleep until a condition holds, with wakes that may come from other threads. A
 * Waiter holds either a remembered wake or one pending handler, both guarded by mu_; wake and
 * cancel take the handler out under that lock and complete it after releasing it. WaitQueue is an
 * intrusive list without a lock of its own, so wait_until and WaitCell guard it with the mutex
 * that also covers the condition.
 */
#include "vurn_core/runtime/wait.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vurn_core::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// Owned by whoever swaps it out of pending_. A null live means there is no runtime to check before
// completing.
struct Waiter::Pending {
  asio::any_completion_handler<void(error_code)> handler;
  asio::any_io_executor executor;
  std::shared_ptr<Liveness> live;
};

namespace {

void complete(Waiter::Pending* p, error_code ec) {
  std::unique_lock<std::mutex> lk;
  if (p->live) {
    lk = std::unique_lock(p->live->mu);
    if (!p->live->alive) return;  // the runtime is gone: leave the task where it is
  }
  auto h = std::move(p->handler);
  auto ex = std::move(p->executor);
  delete p;
  // Posting instead of calling the handler here keeps the coroutine from resuming inside wake(),
  // whose caller may hold the mutex that wait_until locks next.
  asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

}  // namespace

Waiter::~Waiter() {
  // A pending handler here would mean the coroutine frame that owns this waiter was destroyed while
  // suspended on it; drop the handler without resuming anything.
  delete std::exchange(pending_, nullptr);
}

void Waiter::wake() noexcept {
  Pending* p = nullptr;
  {
    std::lock_guard lk(mu_);
    if (pending_ != nullptr) {
      // Swapping under the lock lets only one of wake and cancel get the pointer, so the handler
      // completes once.
      p = std::exchange(pending_, nullptr);
    } else {
      // Nobody is suspended yet, so the wake is kept for the next wait(). Several such wakes
      // collapse into one.
      woken_ = true;
    }
  }
  if (p != nullptr) complete(p, {});
}

void Waiter::cancel() noexcept {
  Pending* p = nullptr;
  {
    std::lock_guard lk(mu_);
    p = std::exchange(pending_, nullptr);
  }
  if (p != nullptr) complete(p, asio::error::operation_aborted);
}

asio::awaitable<void> Waiter::wait() {
  {
    std::lock_guard lk(mu_);
    if (woken_) {
      woken_ = false;
      co_return;
    }
  }
  auto init = [this](auto handler) {
    // The slot and executor are read before the handler is moved into Pending.
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    auto* p = new Pending{std::move(handler), std::move(ex), current_liveness()};
    std::unique_lock lk(mu_);
    // A wake may have arrived after the first check released the lock; without this second look it
    // would be missed and the task would sleep on.
    if (woken_) {
      woken_ = false;
      lk.unlock();
      complete(p, {});
      return;
    }
    pending_ = p;
    if (slot.is_connected()) {
      slot_ = slot;
      slot.assign([this](asio::cancellation_type) { cancel(); });
    }
  };
  // as_tuple returns the error as a value, so the slot is cleared before the throw below.
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(init, token);
  // Cancellation is emitted on this task's own strand, where we run now, so the slot may be cleared
  // here without a race.
  if (slot_.is_connected()) {
    slot_.clear();
    slot_ = {};
  }
  if (ec) throw boost::system::system_error(ec);
}

void WaitQueue::push(Link& l, Waiter& w) noexcept {
  l.waiter = &w;
  l.next = nullptr;
  l.prev = tail_;
  if (tail_ != nullptr) {
    tail_->next = &l;
  } else {
    head_ = &l;
  }
  tail_ = &l;
  l.linked = true;
  ++size_;
}

void WaitQueue::remove(Link& l) noexcept {
  if (!l.linked) return;
  if (l.prev != nullptr) {
    l.prev->next = l.next;
  } else {
    head_ = l.next;
  }
  if (l.next != nullptr) {
    l.next->prev = l.prev;
  } else {
    tail_ = l.prev;
  }
  l.prev = l.next = nullptr;
  l.linked = false;
  --size_;
}

void WaitQueue::wake_all() noexcept {
  // Links stay queued here; each waiter unlinks itself when it leaves wait_until.
  for (Link* l = head_; l != nullptr; l = l->next) l->waiter->wake();
}

void WaitQueue::wake_one() noexcept {
  if (head_ != nullptr) head_->waiter->wake();
}

asio::awaitable<void> wait_until(std::mutex& mu, WaitQueue& queue, FunctionRef<bool()> ready) {
  Waiter w;
  WaitQueue::Link link;
  {
    // Testing and queueing under one lock means a change made under mu is either seen by ready()
    // or finds this link in the queue.
    std::lock_guard lk(mu);
    if (ready()) co_return;
    queue.push(link, w);
  }
  // Unlinks on a normal return and also when a cancelled wait throws. The lock taken in the loop
  // is released before this destructor runs, so locking mu again doesn't deadlock.
  struct Unlink {
    std::mutex& mu;
    WaitQueue& q;
    WaitQueue::Link& l;
    ~Unlink() {
      std::lock_guard lk(mu);
      q.remove(l);
    }
  } guard{mu, queue, link};
  // A wake is only a hint: another task may have used up the condition first, so it is tested
  // again under the lock.
  for (;;) {
    co_await w.wait();
    std::lock_guard lk(mu);
    if (ready()) co_return;
  }
}

void WaitCell::subscribe(WaitQueue::Link& l, Waiter& w) {
  std::lock_guard lk(mu);
  waiters.push(l, w);
}

std::size_t WaitCell::waiting() const {
  std::lock_guard lk(mu);
  return waiters.size();
}

void WaitCell::unsubscribe(WaitQueue::Link& l) {
  std::lock_guard lk(mu);
  waiters.remove(l);
}

asio::awaitable<void> WaitCell::wait(FunctionRef<bool()> ready) { return wait_until(mu, waiters, ready); }

}  // namespace vurn_core::runtime::detail
