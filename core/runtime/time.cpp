/*
 * Turns a Clock into things a coroutine can wait for: sleeps, a movable alarm, periodic ticks and
 * a time limit on a child task. The arms share one pattern: poll compares the clock with a due
 * time, subscribe registers a timer link, and unsubscribe takes it back. Alarm puts a mutex around
 * this so that other threads can move the time during a wait. run_with_deadline races a spawned
 * child against a SleepArm and, if time wins, cancels the child and waits for it to end.
 */
#include "core/runtime/time.hpp"

#include "core/runtime/executors.hpp"


#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vurn_core::runtime {

namespace asio = boost::asio;

asio::awaitable<void> sleep_until(Clock& clock, Instant deadline) {
  if (clock.now() >= deadline) co_return;
  SleepArm arm(clock, deadline);
  co_await select(arm);
}

asio::awaitable<void> sleep_for(Clock& clock, Duration d) {
  co_await sleep_until(clock, clock.now() + d);
}

bool SleepArm::poll() { return clock_->now() >= deadline_; }
void SleepArm::subscribe(detail::Waiter& w) { clock_->arm(link_, deadline_, w); }
void SleepArm::unsubscribe() { clock_->disarm(link_); }

Alarm::~Alarm() {
  std::lock_guard lk(mu_);
  if (registered_ && !stopped_) clock_->disarm(link_);
}

// Brings the clock registration in line with due_; the caller holds mu_. Without a waiter it does
// nothing, and subscribe calls it again to pick up a time set meanwhile.
void Alarm::arm_locked() {
  if (stopped_ || waiter_ == nullptr) return;
  if (due_) {
    registered_ = true;
    clock_->arm(link_, *due_, *waiter_);
  } else if (registered_) {
    clock_->disarm(link_);
    registered_ = false;
  }
}

void Alarm::set(std::optional<Instant> due) {
  std::lock_guard lk(mu_);
  if (due_ == due) return;
  due_ = due;
  arm_locked();
}

void Alarm::set_earlier(Instant due) {
  std::lock_guard lk(mu_);
  if (due_ && *due_ <= due) return;
  due_ = due;
  arm_locked();
}

std::optional<Instant> Alarm::due() const {
  std::lock_guard lk(mu_);
  return due_;
}

void Alarm::stop() {
  detail::Wakeups wakes;
  std::lock_guard lk(mu_);
  if (stopped_) return;
  // The link must leave the clock before stopped_ is set, because the destructor and unsubscribe
  // do not touch the clock after that.
  if (registered_) clock_->disarm(link_);
  registered_ = false;
  stopped_ = true;
  if (waiter_ != nullptr) waiter_->wake(wakes);
}

bool Alarm::stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

bool AlarmArm::poll() {
  std::lock_guard lk(alarm_->mu_);
  // stopped_ comes first: once it is set, the clock may no longer exist and must not be read.
  return alarm_->stopped_ || (alarm_->due_ && alarm_->clock_->now() >= *alarm_->due_);
}

void AlarmArm::subscribe(detail::Waiter& w) {
  std::lock_guard lk(alarm_->mu_);
  // There is room for one waiter, so only one task at a time may wait on an alarm.
  alarm_->waiter_ = &w;
  alarm_->arm_locked();
}

void AlarmArm::unsubscribe() {
  std::lock_guard lk(alarm_->mu_);
  alarm_->waiter_ = nullptr;
  if (alarm_->registered_ && !alarm_->stopped_) alarm_->clock_->disarm(alarm_->link_);
  alarm_->registered_ = false;
}

namespace {

// Ticks later than this count as missed: below it, a busy thread is not a missed tick.
constexpr Duration kLateTolerance = std::chrono::milliseconds(5);

}  // namespace

// A zero or negative period becomes the smallest Duration, so the schedule always advances and
// Skip never divides by zero.
Interval::Interval(Clock& clock, Duration period, MissedTick missed, std::optional<Instant> first)
    : clock_(&clock),
      period_(period > Duration::zero() ? period : Duration(1)),
      missed_(missed),
      next_(first ? *first : clock.now()) {}

std::optional<Instant> Interval::try_tick() {
  const Instant now = clock_->now();
  if (now < next_) return std::nullopt;
  const Instant due = next_;
  // Example: a period of 100 ms and a tick due at 1000 ms but taken at 1350. Burst sets 1100, so
  // the missed ticks follow at once; Delay sets 1450; Skip finds 3 whole periods and sets 1400. A
  // tick taken at 1005 is still on time.
  if (now > due + kLateTolerance) {
    switch (missed_) {
      case MissedTick::Burst:
        next_ = due + period_;
        break;
      case MissedTick::Delay:
        next_ = now + period_;
        break;
      case MissedTick::Skip: {
        const auto behind = (now - due) / period_;  // whole periods already passed
        next_ = due + period_ * (behind + 1);
        break;
      }
    }
  } else {
    // Counted from due rather than now, so small delays do not add up.
    next_ = due + period_;
  }
  return due;
}

asio::awaitable<Instant> Interval::tick() {
  for (;;) {
    if (auto t = try_tick()) co_return *t;
    // The sleep keeps the deadline it started with; if a reset has moved the tick later meanwhile,
    // try_tick gives nothing and the loop sleeps again.
    co_await sleep_until(*clock_, next_);
  }
}

void Interval::reset() { next_ = clock_->now() + period_; }

// A successful poll consumes the tick and moves the schedule on, so value must be read before the
// next poll overwrites it.
bool TickArm::poll() {
  value = iv_->try_tick();
  return value.has_value();
}
void TickArm::subscribe(detail::Waiter& w) { iv_->clock().arm(link_, iv_->next_deadline(), w); }
void TickArm::unsubscribe() { iv_->clock().disarm(link_); }

namespace detail {

namespace {

struct ChildState : WaitCell {
  bool done = false;
  std::exception_ptr error;
  asio::cancellation_signal signal;
};

class DoneArm final : public CellArm {
 public:
  explicit DoneArm(ChildState& s) : CellArm(s), s_(&s) {}
  bool poll() override {
    std::lock_guard lk(s_->mu);
    return s_->done;
  }

 private:
  ChildState* s_;
};

}  // namespace

// The pointer must not be null, since it is rethrown to look at its type.
bool is_abort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

asio::awaitable<bool> run_with_deadline(Clock& clock, Instant deadline, asio::awaitable<void> body) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The child runs beside the caller on its worker (a task of this kit always has one, or a strand);
  // a caller on neither gets a strand for the child, and the cancellation is then emitted on it.
  if (ex.target<asio::strand<asio::any_io_executor>>() == nullptr) ex = serial_executor(ex);
  auto st = std::make_shared<ChildState>();
  // Holding st keeps the signal alive even if the caller has left before the dispatched emit runs.
  auto cancel_child = [ex, st] {
    asio::dispatch(ex, [st] { st->signal.emit(asio::cancellation_type::terminal); });
  };
  auto on_done = [st](std::exception_ptr e) {
    detail::Wakeups wakes;
    std::lock_guard lk(st->mu);
    st->done = true;
    st->error = e;
    st->wake_locked(wakes);
  };
  asio::co_spawn(ex, std::move(body), asio::bind_cancellation_slot(st->signal.slot(), on_done));

  DoneArm done(*st);
  bool in_time = false;
  {
    // The inner scope ends the timer before the wait for a cancelled child begins.
    SleepArm limit(clock, deadline);
    std::size_t i = 0;
    try {
      i = co_await select(done, limit);
    } catch (...) {
      // The caller itself is being cancelled: take the child down with it.
      cancel_child();
      throw;
    }
    in_time = (i == 0);
  }
  if (!in_time) {
    cancel_child();
    // This wait has no limit of its own: it lasts until the child has unwound.
    co_await select(done);
  }
  std::exception_ptr err;
  {
    std::lock_guard lk(st->mu);
    err = st->error;
  }
  // Also reached when the child completed normally despite the cancellation, so a late result
  // still counts.
  if (!err) co_return true;
  // An abort means a timeout only if the deadline passed; one that the body raised earlier is
  // rethrown like any other error.
  if (!in_time && is_abort(err)) co_return false;
  std::rethrow_exception(err);
}

}  // namespace detail
}  // namespace vurn_core::runtime
