#pragma once

// Waiting on several sources at once. Each source is an arm; `select` polls the enabled arms from
// a random start each round and returns the index of the first arm that completed. Only that arm
// takes anything: a message that reaches a losing receive arm stays in its channel.
//
//   runtime::RecvArm<Request> req{request_rx};
//   runtime::TickArm tick{interval};
//   switch (co_await runtime::select(req, tick)) {
//     case 0: if (!req.value) req.disable(); else handle(std::move(*req.value)); break;
//     case 1: round(); break;
//   }

#include "core/runtime/wait.hpp"

#include <cstddef>
#include <mutex>
#include <span>

namespace vurn_core::runtime {

class Arm {
 public:
  Arm() = default;
  Arm(const Arm&) = delete;
  Arm& operator=(const Arm&) = delete;
  virtual ~Arm() = default;

  // A disabled arm is skipped by select until it is enabled again.
  void disable() noexcept { enabled_ = false; }
  void enable() noexcept { enabled_ = true; }
  bool enabled() const noexcept { return enabled_; }

  // Completes the arm now if it can, taking what it waits for. Called without locks held.
  virtual bool poll() = 0;
  // Until unsubscribe, `w` must be woken whenever poll may have become able to succeed.
  virtual void subscribe(detail::Waiter& w) = 0;
  virtual void unsubscribe() = 0;

 private:
  bool enabled_ = true;
};

// Returned by select when every arm is disabled.
inline constexpr std::size_t select_none = static_cast<std::size_t>(-1);

boost::asio::awaitable<std::size_t> select(std::span<Arm* const> arms);

// The look select takes before it waits, alone: the index of the first enabled arm (from a random
// start) that completes now, or select_none when none can. A caller that has work to do only once
// nothing is ready looks first, does it, then selects.
std::size_t poll_ready(std::span<Arm* const> arms);

template <class... A>
boost::asio::awaitable<std::size_t> select(A&... arms) {
  Arm* list[] = {&arms...};
  std::size_t i = co_await select(std::span<Arm* const>(list, sizeof...(A)));
  co_return i;
}

// An arm that is never ready. In a select's list, it tells other threads whether that select is
// suspended now with no wake-up on its way: whether its task has nothing to do until one of the
// other arms brings something (a time that came, a message sent), which then ends the wait at once,
// before the task runs again. A test's look at a loop; the select is the same without it.
class SelectWatch final : public Arm {
 public:
  bool poll() override { return false; }
  void subscribe(detail::Waiter& w) override;
  void unsubscribe() override;

  // Thread-safe.
  bool waiting() const;

 private:
  mutable std::mutex mu_;
  detail::Waiter* waiter_ = nullptr;  // guarded by mu_: the select's, while it is subscribed
};

namespace detail {

// An arm over one WaitCell; the derived arm supplies the check.
class CellArm : public Arm {
 public:
  explicit CellArm(WaitCell& cell) : cell_(&cell) {}
  void subscribe(Waiter& w) override { cell_->subscribe(link_, w); }
  void unsubscribe() override { cell_->unsubscribe(link_); }

 protected:
  WaitCell* cell_;

 private:
  WaitQueue::Link link_;
};

}  // namespace detail
}  // namespace vurn_core::runtime
