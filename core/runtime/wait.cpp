#include "core/runtime/wait.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <vector>

namespace vurn_core::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

using Handler = asio::any_completion_handler<void(error_code)>;

struct PendingWait {
  Handler handler;
  asio::any_io_executor executor;
  std::shared_ptr<Liveness> live;
  // In live->waits while the runtime may still resume it.
  PendingWait* prev = nullptr;
  PendingWait* next = nullptr;
  bool listed = false;
  // In a Wakeups once its waiter was woken under a lock.
  PendingWait* wake_next = nullptr;
};

namespace {

// With live->mu held.
void list_locked(Liveness& live, PendingWait* p) {
  p->prev = nullptr;
  p->next = live.waits;
  if (live.waits != nullptr) live.waits->prev = p;
  live.waits = p;
  p->listed = true;
}

void unlist_locked(Liveness& live, PendingWait* p) {
  if (!p->listed) return;
  if (p->prev != nullptr) {
    p->prev->next = p->next;
  } else {
    live.waits = p->next;
  }
  if (p->next != nullptr) p->next->prev = p->prev;
  p->prev = p->next = nullptr;
  p->listed = false;
}

// The most ended waits one liveness keeps for reuse: more than its tasks are suspended on at once
// in a busy moment, so that a wait allocates nothing once its worker has served a while.
constexpr std::size_t kSpareWaits = 128;

PendingWait* make_pending(Handler handler, asio::any_io_executor ex) {
  std::shared_ptr<Liveness> live = current_liveness();
  if (!live) return new PendingWait{std::move(handler), std::move(ex), nullptr};
  // Listed even while the runtime shuts down: drop_pending_waits runs once its threads are gone,
  // so it sees every wait they began.
  std::lock_guard lk(live->mu);
  PendingWait* p = live->spare;
  if (p != nullptr) {
    live->spare = p->next;
    --live->spare_count;
    p->next = nullptr;
  } else {
    p = new PendingWait;
  }
  // Swapped, never move-assigned: Asio 1.81's move assignment wraps the handler in itself.
  p->handler.swap(handler);
  p->executor = std::move(ex);
  list_locked(*live, p);
  p->live = std::move(live);  // the lock guards the object, which this reference keeps
  return p;
}

// Takes the handler and executor out of `p` (into `handler`, which comes empty) and gives its
// storage back (to its liveness, for a later wait of the same worker): `p` is not to be touched
// afterwards. Gives whether the runtime still resumes its tasks. The handler goes with the caller,
// outside every lock: destroying a task's frame may touch other waits.
bool release(PendingWait* p, Handler& handler, asio::any_io_executor& ex) {
  std::shared_ptr<Liveness> live = std::move(p->live);  // outlives the lock below
  if (!live) {
    handler.swap(p->handler);
    ex = std::move(p->executor);
    delete p;
    return true;
  }
  std::lock_guard lk(live->mu);
  // Moved only once unlisted: drop_pending_waits takes the handlers of listed waits.
  unlist_locked(*live, p);
  handler.swap(p->handler);
  ex = std::move(p->executor);
  if (live->spare_count < kSpareWaits) {
    p->wake_next = nullptr;
    p->next = live->spare;
    live->spare = p;
    ++live->spare_count;
  } else {
    delete p;
  }
  return live->alive;
}

// Resumes the waiting task with `ec`, or, once its runtime is shutting down, drops it. Either way
// `p` is given back. A dropped wait still holds its handler only while it is listed, that is before
// drop_pending_waits ran and so while its executor still exists.
void complete(PendingWait* p, error_code ec) {
  Handler h;
  asio::any_io_executor ex;
  if (!release(p, h, ex)) return;
  asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

}  // namespace

void drop_pending_waits(Liveness& live) {
  std::vector<Handler> dropped;
  {
    std::lock_guard lk(live.mu);
    live.alive = false;
    while (PendingWait* p = live.waits) {
      unlist_locked(live, p);
      dropped.push_back(std::move(p->handler));  // p stays with its Waiter, which frees it
    }
  }
  // Destroyed here, outside the lock: a coroutine's handler posts the unwinding of its frame to
  // the frame's executor.
  dropped.clear();
}

Liveness::~Liveness() {
  while (PendingWait* p = spare) {
    spare = p->next;
    delete p;
  }
}

// A wait's PendingWait leaves the low bits of its address free for the Waiter's marks.
static_assert(alignof(PendingWait) > 4);

namespace {

// The wait at `address`, an address the Waiter's state word holds (its marks taken off): the
// word is where a waiter and its wakers meet without a lock, so the address travels in it as an
// integer with the marks in its low bits.
PendingWait* wait_at(std::uintptr_t address) noexcept {
  return reinterpret_cast<PendingWait*>(address);  // NOLINT(performance-no-int-to-ptr): see above
}

}  // namespace

Waiter::~Waiter() {
  // A pending wait here means the frame that owns this waiter is being destroyed while suspended
  // on it (a dropped runtime): free it without resuming anything.
  const std::uintptr_t s = state_.exchange(0, std::memory_order_acq_rel);
  if ((s & ~kBits) == 0) return;
  Handler h;
  asio::any_io_executor ex;
  (void)release(wait_at(s & ~kBits), h, ex);
}

void Waiter::wake() noexcept {
  Wakeups now;
  wake(now);
}

void Waiter::wake(Wakeups& out) noexcept {
  std::uintptr_t s = state_.load(std::memory_order_acquire);
  PendingWait* p = nullptr;
  for (;;) {
    if ((s & kWoken) != 0) return;  // a wake is kept already, or marked on the wait being set up
    // No wait: kept for the next one. A wait being set up: the set-up resumes it.
    std::uintptr_t next = s == 0 ? kWoken : s | kWoken;
    if ((s & kSettingUp) == 0 && s != 0) next = 0;  // a suspended wait: taken out here
    if (state_.compare_exchange_weak(s, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (next == 0) p = wait_at(s);
      break;
    }
  }
  if (p == nullptr) return;
  // Out of the state: neither a cancellation nor the waiter's destructor sees it any more, so it
  // is resumed (or, once its runtime is gone, dropped) by `out` alone, exactly once.
  p->wake_next = nullptr;
  if (out.tail_ != nullptr) {
    out.tail_->wake_next = p;
  } else {
    out.head_ = p;
  }
  out.tail_ = p;
}

void Wakeups::deliver() noexcept {
  PendingWait* p = std::exchange(head_, nullptr);
  tail_ = nullptr;
  while (p != nullptr) {
    PendingWait* next = std::exchange(p->wake_next, nullptr);
    complete(p, {});
    p = next;
  }
}

bool Waiter::suspended() const noexcept {
  const std::uintptr_t s = state_.load(std::memory_order_acquire);
  return (s & ~kBits) != 0 && (s & (kWoken | kCancelled)) == 0;
}

void Waiter::cancel() noexcept {
  std::uintptr_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    // No wait (or one already woken): nothing to cancel.
    if ((s & ~kBits) == 0 || (s & (kWoken | kCancelled)) != 0) return;
    // A wait being set up: the set-up ends it as cancelled. A suspended one: ended here.
    const std::uintptr_t next = (s & kSettingUp) != 0 ? s | kCancelled : 0;
    if (state_.compare_exchange_weak(s, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (next == 0) complete(wait_at(s), asio::error::operation_aborted);
      return;
    }
  }
}

// Not a coroutine itself: the one frame of a wait is Asio's for the operation, whose handler clears
// the task's cancellation slot before the task resumes and raises the error in it.
asio::awaitable<void> Waiter::wait() {
  auto init = [this](auto handler) {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    std::uintptr_t woken = kWoken;
    if (state_.compare_exchange_strong(woken, 0, std::memory_order_acq_rel, std::memory_order_acquire)) {
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}); });
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    PendingWait* p = make_pending(std::move(handler), std::move(ex));
    const auto mine = reinterpret_cast<std::uintptr_t>(p);
    std::uintptr_t idle = 0;
    if (!state_.compare_exchange_strong(idle, mine | kSettingUp, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      // A wake came in between.
      state_.store(0, std::memory_order_release);
      complete(p, {});
      return;
    }
    // While the state says the wait is being set up, a wake or a cancellation only marks it, so
    // the slot is never handed to a cancellation that may already be running elsewhere.
    if (slot.is_connected()) slot.assign([this](asio::cancellation_type) { cancel(); });
    std::uintptr_t setting_up = mine | kSettingUp;
    if (state_.compare_exchange_strong(setting_up, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return;
    }
    // Woken or cancelled meanwhile (nothing else changes a wait being set up).
    state_.store(0, std::memory_order_release);
    complete(p, (setting_up & kWoken) != 0 ? error_code{} : error_code(asio::error::operation_aborted));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(error_code)>(init, asio::use_awaitable);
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

void WaitQueue::wake_all(Wakeups& out) noexcept {
  for (Link* l = head_; l != nullptr; l = l->next) l->waiter->wake(out);
}

asio::awaitable<void> wait_until(std::mutex& mu, WaitQueue& queue, FunctionRef<bool()> ready) {
  Waiter w;
  WaitQueue::Link link;
  {
    std::lock_guard lk(mu);
    if (ready()) co_return;
    queue.push(link, w);
  }
  // Left without the condition (cancelled): out of the queue under the lock.
  struct Unlink {
    std::mutex& mu;
    WaitQueue& q;
    WaitQueue::Link& l;
    ~Unlink() {
      if (!l.linked) return;  // taken out below, under the lock the condition held under
      std::lock_guard lk(mu);
      q.remove(l);
    }
  } guard{mu, queue, link};
  for (;;) {
    co_await w.wait();
    std::lock_guard lk(mu);
    if (ready()) {
      queue.remove(link);
      co_return;
    }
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
