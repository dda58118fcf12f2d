#include "core/runtime/clock.hpp"

#include <atomic>
#include <thread>
#include <vector>

namespace vurn_core::runtime {

namespace {

using TimerMap = std::multimap<Instant, detail::TimerLink*>;

// The real clock: one thread sleeps until the earliest registered deadline and wakes its waiters.
// Every timer of the agent registers here, a few for each request served, so a registration
// costs one lock and no allocation: the map nodes of ended registrations are kept for the next.
class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void block_until(Instant deadline) override { std::this_thread::sleep_until(deadline); }

  // With mu_ held.
  TimerMap::iterator insert_locked(Instant deadline, detail::TimerLink* link) {
    if (spare_.empty()) return timers_.emplace(deadline, link);
    TimerMap::node_type node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = deadline;
    node.mapped() = link;
    return timers_.insert(std::move(node));
  }
  void erase_locked(TimerMap::iterator pos) {
    if (spare_.size() < kSpareNodes) {
      spare_.push_back(timers_.extract(pos));
    } else {
      timers_.erase(pos);
    }
  }
  // With mu_ held, after a registration for `deadline` was added: whether the thread must be
  // woken to sleep less long. It wakes in time for every registration but one earlier than its
  // wake-up; while it is awake it reads the registrations again before it sleeps.
  bool must_wake_locked(Instant deadline) {
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();  // its first look waits for mu_, so it sees this one
      return false;
    }
    return deadline < sleeping_until_;
  }
  void wake() { cv_.notify_one(); }

 private:
  static constexpr std::size_t kSpareNodes = 256;

  Instant now_locked() const override { return std::chrono::steady_clock::now(); }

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
      detail::Wakeups wakes;
      fire_due_locked(std::chrono::steady_clock::now(), wakes);
      if (!wakes.empty()) {
        // Registrations go on while the timers' tasks are signalled.
        lk.unlock();
        wakes.deliver();
        lk.lock();
      }
    }
  }

  bool started_ = false;  // guarded by mu_
  std::condition_variable cv_;
  Instant sleeping_until_ = Instant::min();  // guarded by mu_
  std::vector<TimerMap::node_type> spare_;   // guarded by mu_
};

// Set once, as the system clock is made; other clocks read it to know they are not that one.
std::atomic<SystemClock*> g_system{nullptr};

SystemClock* as_system(Clock* c) {
  SystemClock* sys = g_system.load(std::memory_order_acquire);
  return c == sys ? sys : nullptr;
}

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
  // Never destroyed: its thread may outlive static destructors.
  static Clock* clock = [] {
    auto* c = new SystemClock();
    g_system.store(c, std::memory_order_release);
    return c;
  }();
  return *clock;
}

void Clock::arm(detail::TimerLink& link, Instant deadline, detail::Waiter& waiter) {
  SystemClock* const sys = as_system(this);
  bool wake_thread = false;
  {
    std::lock_guard lk(mu_);
    const Instant t = now_locked();
    if (link.armed) {
      if (sys) {
        sys->erase_locked(link.pos);
      } else {
        timers_.erase(link.pos);
      }
      link.armed = false;
    }
    if (deadline <= t) {
      waiter.wake();
      return;
    }
    link.waiter = &waiter;
    link.pos = sys ? sys->insert_locked(deadline, &link) : timers_.emplace(deadline, &link);
    link.armed = true;
    link.maybe_armed = true;
    if (sys) wake_thread = sys->must_wake_locked(deadline);
  }
  if (sys) {
    if (wake_thread) sys->wake();
    return;
  }
  armed();
}

void Clock::disarm(detail::TimerLink& link) {
  if (!link.maybe_armed) return;
  link.maybe_armed = false;
  std::lock_guard lk(mu_);
  if (!link.armed) return;
  if (SystemClock* sys = as_system(this)) {
    sys->erase_locked(link.pos);
  } else {
    timers_.erase(link.pos);
  }
  link.armed = false;
}

void Clock::fire_due_locked(Instant t, detail::Wakeups& wakes) {
  SystemClock* const sys = as_system(this);
  while (!timers_.empty() && timers_.begin()->first <= t) {
    detail::TimerLink* link = timers_.begin()->second;
    if (sys) {
      sys->erase_locked(timers_.begin());
    } else {
      timers_.erase(timers_.begin());
    }
    link->armed = false;
    link->waiter->wake(wakes);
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
  detail::Wakeups wakes;
  std::lock_guard lk(mu_);
  now_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  fire_due_locked(now_, wakes);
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

bool ManualClock::wait_for_timer_at(Instant deadline, std::chrono::milliseconds real_limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, real_limit, [&] { return timers_.count(deadline) > 0; });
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
