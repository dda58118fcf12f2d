#pragma once

// The waiting machinery every primitive of the kit is built on. A coroutine that has to wait
// registers a `Waiter` in the wait queue of the thing it waits for, re-checks its condition under
// that thing's lock, and suspends; whoever changes the state wakes the queue. Waking only makes the
// waiter look again, it never hands over a value, so a waiter that is cancelled (a lost select,
// an elapsed timeout, an aborted task) leaves everything where it was.
//
// A change made under a lock takes its waiters out of the queue into a `Wakeups` there and resumes
// them once the lock is released: a woken task that starts at once on another worker then does not
// find the lock still held, and the lock is not held across the signal to that worker.
//
// Everything here is compiled once in wait.cpp; the templates of the primitives keep only their data
// under a mutex and call into this.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace vurn_core::runtime {

template <class T>
using Task = boost::asio::awaitable<T>;

namespace detail {

// A non-owning reference to a callable; cheap to pass into the compiled waiting code.
template <class Sig>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F& f) noexcept  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

struct PendingWait;

// Whether a runtime still takes work, and the waits of its tasks that are suspended now. Wake-ups
// of tasks whose runtime is shutting down are dropped; the runtime then drops the tasks themselves
// (drop_pending_waits). A runtime keeps one for each of its workers (and one for its other
// threads), so that a wait, which is listed where it begins and mostly woken on the same worker,
// takes a lock and a reference count no other worker touches.
struct Liveness {
  Liveness() = default;
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;
  ~Liveness();

  std::mutex mu;
  bool alive = true;
  PendingWait* waits = nullptr;  // guarded by mu; wait.cpp's own list
  // Storage of ended waits, kept for the next waits of the same thread: guarded by mu.
  PendingWait* spare = nullptr;
  std::size_t spare_count = 0;
};
// The liveness of the calling thread's worker (or of its runtime's other threads); null on a
// thread of no runtime.
std::shared_ptr<Liveness> current_liveness();

// Marks the runtime gone and destroys the tasks suspended in a wait of the kit. Call once no
// thread of the runtime runs any more and before its io_context goes: each task's frame is handed
// to its (stopped) executor and destroyed with it, as asio does with the tasks queued there.
void drop_pending_waits(Liveness& live);

// The waits of woken waiters, taken out under their owner's lock and resumed when this is
// delivered: by deliver(), or when it goes out of scope. Declare it before the lock it is filled
// under, so that the lock is released first. A wait taken out here belongs to it alone: the waiter
// can no longer be cancelled, nor its task dropped with its runtime, without this being told.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { deliver(); }

  // Resumes every wait taken so far, in the order they were taken; call without locks held.
  void deliver() noexcept;
  bool empty() const noexcept { return head_ == nullptr; }

 private:
  friend class Waiter;
  PendingWait* head_ = nullptr;
  PendingWait* tail_ = nullptr;
};

// One suspended coroutine that other threads can wake. A wake that comes before the wait is kept,
// so there is no lost wake-up between registering and suspending.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  // Thread-safe; resumes the waiting coroutine on its own executor (never inline).
  void wake() noexcept;
  // The same, with the resumption left to `out` (filled under the lock of the waiter's owner).
  void wake(Wakeups& out) noexcept;

  // Suspends until woken. Throws boost::system::system_error (operation_aborted) when the awaiting
  // task is cancelled meanwhile.
  boost::asio::awaitable<void> wait();

  // Whether a coroutine is suspended in wait() now with no wake-up for it yet (thread-safe): a
  // wake clears it at once, from the waking thread, before the coroutine runs again.
  bool suspended() const noexcept;

 private:
  void cancel() noexcept;

  // One word, changed only by compare-and-swap, so that a wait and a wake take no lock: 0 (no
  // wait, no wake), kWoken (a wake that came before the wait, kept for it), the suspended wait's
  // PendingWait, or that wait while it is being set up (kSettingUp) with the wake (kWoken) or the
  // cancellation (kCancelled) that came meanwhile, which the set-up then carries out.
  static constexpr std::uintptr_t kWoken = 1;
  static constexpr std::uintptr_t kSettingUp = 2;
  static constexpr std::uintptr_t kCancelled = 4;
  static constexpr std::uintptr_t kBits = kWoken | kSettingUp | kCancelled;
  std::atomic<std::uintptr_t> state_{0};
};

// A list of registered waiters, guarded by the owner's mutex.
class WaitQueue {
 public:
  struct Link {
    Waiter* waiter = nullptr;
    Link* prev = nullptr;
    Link* next = nullptr;
    bool linked = false;
  };

  void push(Link& l, Waiter& w) noexcept;
  void remove(Link& l) noexcept;
  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept { return size_; }
  // Call with the owner's mutex held; `out` resumes the woken waits once it is released.
  void wake_all(Wakeups& out) noexcept;

 private:
  Link* head_ = nullptr;
  Link* tail_ = nullptr;
  std::size_t size_ = 0;
};

// The lock and waiter queue of one shared state (a channel, a watch value, a token...). Waiters
// are woken all at once and re-check; the states are small and their waiters few.
class WaitCell {
 public:
  mutable std::mutex mu;
  WaitQueue waiters;

  void subscribe(WaitQueue::Link& l, Waiter& w);
  void unsubscribe(WaitQueue::Link& l);
  // Call with `mu` held; `out` resumes the woken waits once `mu` is released.
  void wake_locked(Wakeups& out) noexcept { waiters.wake_all(out); }
  // The same, resumed at once (under `mu`): for callers that cannot let go of the lock first.
  void wake_locked() noexcept {
    Wakeups now;
    waiters.wake_all(now);
  }
  // How many waiters are registered now.
  std::size_t waiting() const;
  // Waits until `ready` (run with `mu` held) returns true.
  boost::asio::awaitable<void> wait(FunctionRef<bool()> ready);
};

// Waits until `ready`, which runs with `mu` held, returns true. `ready` may take what it waited for.
boost::asio::awaitable<void> wait_until(std::mutex& mu, WaitQueue& queue, FunctionRef<bool()> ready);

}  // namespace detail
}  // namespace vurn_core::runtime
