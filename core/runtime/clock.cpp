#include "core/runtime/clock.hpp"

#include <thread>

namespace vurn_core::runtime {

namespace {

// The real clock: one thread sleeps until the earliest registered deadline and wakes its waiters.
class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void block_until(Instant deadline) override { std::this_thread::sleep_until(deadline); }

 private:
  Instant now_locked() const override { return std::chrono::steady_clock::now(); }
  void armed() override {
    std::call_once(started_, [this] { std::thread([this] { run(); }).detach(); });
    {
      // The thread wakes in time for every registration but one earlier than its wake-up.
      std::lock_guard lk(mu_);
      const auto next = earliest_locked();
      if (!next || *next >= sleeping_until_) return;
    }
    cv_.notify_one();
  }

  [[noreturn]] void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (auto next = earliest_locked()) {
        sleeping_until_ = *next;
        cv_.wait_until(lk, *next);
      } else {
        sleeping_until_ = Instant::max();
        cv_.wait(lk);
      }
      sleeping_until_ = Instant::min();  // awake: it reads the list again before it sleeps
      fire_due_locked(std::chrono::steady_clock::now());
    }
  }

  std::once_flag started_;
  std::condition_variable cv_;
  Instant sleeping_until_ = Instant::min();  // guarded by mu_
};

}  // namespace

std::uint64_t unix_seconds(WallTime t) noexcept {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

double unix_seconds_with_fraction(WallTime t) noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) return 0.0;
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// The system's one clock, which start-up hands to the agent.
Clock& Clock::system() {
  static Clock* clock = new SystemClock();  // never destroyed: its thread may outlive static destructors
  return *clock;
}

void Clock::arm(detail::TimerLink& link, Instant deadline, detail::Waiter& waiter) {
  {
    std::lock_guard lk(mu_);
    const Instant t = now_locked();
    if (link.armed) {
      timers_.erase(link.pos);
      link.armed = false;
    }
    if (deadline <= t) {
      waiter.wake();
      return;
    }
    link.waiter = &waiter;
    link.pos = timers_.emplace(deadline, &link);
    link.armed = true;
  }
  armed();
}

void Clock::disarm(detail::TimerLink& link) {
  std::lock_guard lk(mu_);
  if (link.armed) {
    timers_.erase(link.pos);
    link.armed = false;
  }
}

void Clock::fire_due_locked(Instant t) {
  while (!timers_.empty() && timers_.begin()->first <= t) {
    detail::TimerLink* link = timers_.begin()->second;
    timers_.erase(timers_.begin());
    link->armed = false;
    link->waiter->wake();
  }
}

std::optional<Instant> Clock::earliest_locked() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

ManualClock::ManualClock()
    : ManualClock(std::chrono::steady_clock::now(), std::chrono::system_clock::now()) {}

ManualClock::ManualClock(Instant start, WallTime wall_start) : now_(start), wall_(wall_start) {}

Instant ManualClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lk(mu_);
  return wall_;
}

void ManualClock::block_until(Instant deadline) {
  std::unique_lock lk(mu_);
  if (now_ >= deadline) return;
  ++blocked_;
  ++blocked_calls_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return now_ >= deadline; });
  --blocked_;
}

void ManualClock::advance(Duration d) {
  std::lock_guard lk(mu_);
  now_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  fire_due_locked(now_);
  cv_.notify_all();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lk(mu_);
  return timers_.size() + blocked_;
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, real_limit, [&] { return timers_.size() + blocked_ >= n; });
}

bool ManualClock::wait_for_timer_within(Duration within, std::chrono::milliseconds real_limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, real_limit, [&] {
    const auto first = earliest_locked();
    return first && *first <= now_ + within;
  });
}

std::uint64_t ManualClock::blocked_calls() const {
  std::lock_guard lk(mu_);
  return blocked_calls_;
}

std::uint64_t ManualClock::registrations() const {
  std::lock_guard lk(mu_);
  return registrations_;
}

void ManualClock::armed() {
  std::lock_guard lk(mu_);
  ++registrations_;
  cv_.notify_all();
}

}  // namespace vurn_core::runtime
