#pragma once

#include <exception>

// Sleeps, deadlines and intervals, all read from a Clock (Clock::system() in production, a
// ManualClock in tests).

#include "core/runtime/clock.hpp"
#include "core/runtime/select.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace vurn_core::runtime {

boost::asio::awaitable<void> sleep_until(Clock& clock, Instant deadline);
boost::asio::awaitable<void> sleep_for(Clock& clock, Duration d);

// Completes once the clock reaches the deadline.
class SleepArm final : public Arm {
 public:
  SleepArm(Clock& clock, Instant deadline) : clock_(&clock), deadline_(deadline) {}
  SleepArm(Clock& clock, Duration d) : SleepArm(clock, clock.now() + d) {}
  ~SleepArm() override { clock_->disarm(link_); }

  Instant deadline() const noexcept { return deadline_; }
  void reset(Instant deadline) noexcept { deadline_ = deadline; }

  bool poll() override;
  void subscribe(detail::Waiter& w) override;
  void unsubscribe() override;

 private:
  Clock* clock_;
  Instant deadline_;
  detail::TimerLink link_;
};

// A deadline that other code moves or calls off while a task waits for it: the task selects on an
// AlarmArm, and set() moves its registration with the clock at once, from any thread. One owner
// keeps many time limits on one registration this way (the earliest of them), instead of a timer
// each. After stop() the clock is not touched again, so the clock may go before the alarm does.
class Alarm {
 public:
  explicit Alarm(Clock& clock) : clock_(&clock) {}
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  Clock& clock() const noexcept { return *clock_; }
  // When the waiting task wakes; nothing: time does not wake it.
  void set(std::optional<Instant> due);
  // Moves the time earlier only: a later `due` than the one set changes nothing.
  void set_earlier(Instant due);
  std::optional<Instant> due() const;
  // Wakes the waiting task, and every later wait at once.
  void stop();
  bool stopped() const;

 private:
  friend class AlarmArm;
  void arm_locked();

  Clock* clock_;
  mutable std::mutex mu_;
  detail::TimerLink link_;
  detail::Waiter* waiter_ = nullptr;  // the waiting task's, while it waits
  std::optional<Instant> due_;
  bool registered_ = false;  // the link may be registered with the clock
  bool stopped_ = false;
};

// Completes once the alarm's time has come or it was stopped.
class AlarmArm final : public Arm {
 public:
  explicit AlarmArm(Alarm& alarm) : alarm_(&alarm) {}
  ~AlarmArm() override = default;

  bool poll() override;
  void subscribe(detail::Waiter& w) override;
  void unsubscribe() override;

 private:
  Alarm* alarm_;
};

// What an interval does with a tick taken late (more than a few milliseconds after it was due).
enum class MissedTick {
  Burst,  // fire the missed ticks one after another, then keep the original schedule
  Delay,  // the next tick comes one period after the late one was taken
  Skip,   // drop the missed ticks and go on at the next point of the original schedule
};

class Interval {
 public:
  // The first tick is due at `first` (now when not given), then one every `period`.
  Interval(Clock& clock, Duration period, MissedTick missed = MissedTick::Burst,
           std::optional<Instant> first = std::nullopt);

  // Waits for the next tick; returns the instant it was scheduled for.
  boost::asio::awaitable<Instant> tick();
  // Takes a tick that is due, without waiting.
  std::optional<Instant> try_tick();
  // Starts the schedule afresh: the next tick one period from now.
  void reset();
  Instant next_deadline() const noexcept { return next_; }
  Duration period() const noexcept { return period_; }
  Clock& clock() const noexcept { return *clock_; }

 private:
  Clock* clock_;
  Duration period_;
  MissedTick missed_;
  Instant next_;
};

// Completes when the interval has a tick due; `value` is the tick's scheduled instant.
class TickArm final : public Arm {
 public:
  explicit TickArm(Interval& iv) : iv_(&iv) {}
  ~TickArm() override { iv_->clock().disarm(link_); }

  std::optional<Instant> value;

  bool poll() override;
  void subscribe(detail::Waiter& w) override;
  void unsubscribe() override;

 private:
  Interval* iv_;
  detail::TimerLink link_;
};

namespace detail {

// Whether an exception is the operation-aborted error with which a cancelled task unwinds.
bool is_abort(const std::exception_ptr& e);

// Runs `body` as a child of the calling task until it finishes or the clock reaches `deadline`;
// then cancels it and waits for it to wind up. True when the body finished by itself (also when it
// finished in the same moment as the deadline). Exceptions of the body other than its cancellation
// are rethrown.
boost::asio::awaitable<bool> run_with_deadline(Clock& clock, Instant deadline,
                                               boost::asio::awaitable<void> body);

template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> task,
                                        std::shared_ptr<std::optional<T>> out) {
  T v = co_await std::move(task);
  out->emplace(std::move(v));
}

}  // namespace detail

// Awaits `task` for at most `limit`. Returns its value, or nothing when the time ran out; an
// operation of the kit that loses the race (a receive, an acquire) has taken nothing.
template <class T>
boost::asio::awaitable<std::optional<T>> timeout(Clock& clock, Duration limit,
                                                 boost::asio::awaitable<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  const Instant deadline = clock.now() + limit;
  bool done = co_await detail::run_with_deadline(clock, deadline,
                                                 detail::store_into(std::move(task), out));
  if (!done) co_return std::nullopt;
  co_return std::move(*out);
}

// The same for a task without a value: true when it finished in time.
inline boost::asio::awaitable<bool> timeout(Clock& clock, Duration limit,
                                            boost::asio::awaitable<void> task) {
  const Instant deadline = clock.now() + limit;
  bool done = co_await detail::run_with_deadline(clock, deadline, std::move(task));
  co_return done;
}

}  // namespace vurn_core::runtime
