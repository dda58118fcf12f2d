#pragma once

// The clock every timer of the kit reads. Production code uses Clock::system(); tests use a
// ManualClock and move time by hand, so rules of 30 s or 300 s are checked without waiting.

#include "core/runtime/wait.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace vurn_core::runtime {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using WallTime = std::chrono::system_clock::time_point;

class Clock;

// Whole seconds since the Unix epoch (0 before it), and the same with the nanoseconds as a
// fraction.
std::uint64_t unix_seconds(WallTime t) noexcept;
double unix_seconds_with_fraction(WallTime t) noexcept;

namespace detail {

// One registered wake-up of a timer, owned by the waiting coroutine.
struct TimerLink {
  Waiter* waiter = nullptr;
  bool armed = false;  // guarded by the clock's lock: a firing clears it on the clock's thread
  // Set when armed and cleared when disarmed, both by the owner's thread alone: a link never
  // armed, or disarmed since, is let go without the clock's lock (an arm is mostly disarmed twice,
  // when its select ends and when it goes, and many are never armed at all).
  bool maybe_armed = false;
  std::multimap<Instant, TimerLink*>::iterator pos;
};

}  // namespace detail

class Clock {
 public:
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  // Monotonic time.
  virtual Instant now() const = 0;
  // Wall-clock time (for timestamps and Unix seconds).
  virtual WallTime wall_now() const = 0;

  // The real clock; one per process, never destroyed.
  static Clock& system();

  // Blocks the calling thread until now() has reached `deadline`. For blocking jobs and threads
  // of their own only, never for a task on a runtime worker (those use sleep_until).
  virtual void block_until(Instant deadline) = 0;
  void block_for(Duration d) { block_until(now() + d); }

  // Wakes `waiter` once now() has reached `deadline` (at once when it has already).
  void arm(detail::TimerLink& link, Instant deadline, detail::Waiter& waiter);
  void disarm(detail::TimerLink& link);

 protected:
  Clock() = default;
  // Wakes (through `wakes`, to deliver once mu_ is released) and removes every registration due
  // at `t`; call with mu_ held.
  void fire_due_locked(Instant t, detail::Wakeups& wakes);
  std::optional<Instant> earliest_locked() const;
  // The current monotonic time, read with mu_ held.
  virtual Instant now_locked() const = 0;
  // Called after a registration was added, with mu_ not held.
  virtual void armed() {}

  mutable std::mutex mu_;
  std::multimap<Instant, detail::TimerLink*> timers_;
};

// A clock that only moves when told to; it must outlive the tasks that wait on it. Starts at the real monotonic and wall time of its creation
// unless given others.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ManualClock(Instant start, WallTime wall_start);

  Instant now() const override;
  WallTime wall_now() const override;
  // Returns once advance() has moved time to the deadline; counts as a sleeper meanwhile.
  void block_until(Instant deadline) override;

  // Moves time forward and wakes every sleeper whose deadline has come.
  void advance(Duration d);
  // Number of timers and blocked threads currently waiting on this clock.
  std::size_t sleepers() const;
  // Number of timers registered so far. Beside sleepers(), it tells a test that a task it woke
  // has set a timer since, even one that is gone again.
  std::uint64_t registrations() const;
  // Number of block_until calls so far that had to wait: beside sleepers(), it tells a test that
  // a thread it woke has gone back to sleep.
  std::uint64_t blocked_calls() const;
  // Blocks the calling thread (a test's own) until at least `n` sleepers wait on this clock, or the
  // real-time limit passes; true when they do. Lets a test advance time only once a task sleeps.
  bool wait_for_sleepers(std::size_t n,
                         std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;
  // Like wait_for_sleepers, for a timer due at most `within` from now: tells a task's short sleep
  // apart from a longer time limit that is armed at the same moment.
  bool wait_for_timer_within(Duration within,
                             std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;
  // Like wait_for_sleepers, for a timer due exactly at `deadline`: a limit of d armed while the
  // clock stands is due at now() + d, whatever else waits meanwhile.
  bool wait_for_timer_at(Instant deadline, std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

 private:
  void armed() override;
  Instant now_locked() const override { return now_; }

  Instant now_;
  WallTime wall_;
  std::size_t blocked_ = 0;  // threads in block_until
  std::uint64_t registrations_ = 0;
  std::uint64_t blocked_calls_ = 0;
  mutable std::condition_variable cv_;
};

}  // namespace vurn_core::runtime
