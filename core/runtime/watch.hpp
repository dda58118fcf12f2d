#pragma once

// A watched value: one sender holds the current value and a version; receivers read copies of the
// newest value (under a short lock) and wait for the next change. A receiver made by subscribing
// starts at the current version; a copied receiver starts where the one it was copied from stands.

#include "core/runtime/select.hpp"
#include "core/runtime/wait.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace vurn_core::runtime {

namespace detail {

class WatchCore : public WaitCell {
 public:
  std::uint64_t version = 0;  // all guarded by mu
  bool sender_alive = true;
  std::size_t receivers = 0;

  void add_receiver();
  void drop_receiver();
  void drop_sender();
  // True for a new version (then `seen` is moved up to it), false when the sender is gone with
  // nothing new left.
  boost::asio::awaitable<bool> changed(std::uint64_t& seen);
  boost::asio::awaitable<void> no_receivers();
};

template <class T>
struct WatchState : WatchCore {
  explicit WatchState(T v) : value(std::move(v)) {}
  T value;
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~WatchSender() { drop(); }

  // Replaces the value and wakes the receivers; does nothing and returns false when no receiver
  // is left.
  bool send(T value) {
    detail::Wakeups wakes;
    std::lock_guard lk(st_->mu);
    if (st_->receivers == 0) return false;
    // The old value goes after the lock: its destructor may be anything.
    std::swap(st_->value, value);
    ++st_->version;
    st_->wake_locked(wakes);
    return true;
  }

  // Replaces the value whether or not anyone receives; returns the old one.
  T send_replace(T value) {
    detail::Wakeups wakes;
    std::lock_guard lk(st_->mu);
    std::swap(st_->value, value);
    ++st_->version;
    st_->wake_locked(wakes);
    return value;
  }

  // Lets `f` change the value in place; the receivers see a new version only when `f` returns
  // true. Returns what `f` returned. Runs under the lock: keep `f` short.
  template <class F>
  bool send_if_modified(F&& f) {
    detail::Wakeups wakes;
    std::lock_guard lk(st_->mu);
    const bool modified = f(st_->value);
    if (modified) {
      ++st_->version;
      st_->wake_locked(wakes);
    }
    return modified;
  }

  template <class F>
  void send_modify(F&& f) {
    send_if_modified([&](T& v) {
      f(v);
      return true;
    });
  }

  // A copy of the current value.
  T borrow() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }

  WatchReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mu);
    return st_->receivers;
  }
  // True when no receiver is left.
  bool is_closed() const { return receiver_count() == 0; }
  // Waits until no receiver is left.
  boost::asio::awaitable<void> closed() const { return st_->no_receivers(); }

 private:
  void drop() {
    if (st_) st_->drop_sender();
    st_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
      : st_(std::move(st)), seen_(seen) {
    st_->add_receiver();
  }
  WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) {
    if (st_) st_->add_receiver();
  }
  WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (st_) st_->drop_receiver();
  }

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lk(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  bool sender_gone() const {
    std::lock_guard lk(st_->mu);
    return !st_->sender_alive;
  }

  // Waits for a version newer than the last seen one and marks it seen: true. False when the
  // sender is gone and nothing new is left.
  boost::asio::awaitable<bool> changed() { return st_->changed(seen_); }

  const std::shared_ptr<detail::WatchState<T>>& state() const noexcept { return st_; }
  std::uint64_t& seen_version() noexcept { return seen_; }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::uint64_t v;
  {
    std::lock_guard lk(st_->mu);
    v = st_->version;
  }
  return WatchReceiver<T>(st_, v);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st, 0)};
}

// Completes when the receiver has an unseen version (then marked seen, `changed` true) or the
// sender is gone (`changed` false).
class ChangedArm final : public detail::CellArm {
 public:
  template <class T>
  explicit ChangedArm(WatchReceiver<T>& rx) : CellArm(*rx.state()), core_(rx.state().get()), seen_(&rx.seen_version()) {}

  bool changed = false;
  bool poll() override;

 private:
  detail::WatchCore* core_;
  std::uint64_t* seen_;
};

}  // namespace vurn_core::runtime
