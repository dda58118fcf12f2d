#pragma once

// Semaphore with owned permits, notify with one stored wake-up, and cancellation tokens.

#include "core/runtime/select.hpp"
#include "core/runtime/wait.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vurn_core::runtime {

class Semaphore;

// Permits taken from a semaphore; they go back when the permit is dropped. Movable, so a permit
// can travel inside a message and return when its receiver is done with it.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& o) noexcept;
  Permit& operator=(Permit&& o) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  std::size_t count() const noexcept { return n_; }
  explicit operator bool() const noexcept { return n_ > 0; }
  // Gives the permits back now.
  void release() noexcept;
  // Keeps the permits out of the semaphore for good.
  void forget() noexcept;
  // Splits `n` permits off into a permit of their own (nothing when fewer are held).
  std::optional<Permit> split(std::size_t n);

 private:
  friend class Semaphore;
  Permit(std::shared_ptr<Semaphore> sem, std::size_t n) : sem_(std::move(sem)), n_(n) {}

  std::shared_ptr<Semaphore> sem_;
  std::size_t n_ = 0;
};

// A counting semaphore. Waiters are served first come, first served: an acquire of many permits
// holds back later, smaller ones; try_acquire never overtakes a waiter.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
  struct Private {};

 public:
  static std::shared_ptr<Semaphore> create(std::size_t permits);
  // At most kSlow - 1 permits (more are cut to that).
  Semaphore(Private, std::size_t permits) : state_(permits < kSlow ? permits : kSlow - 1) {}

  std::optional<Permit> try_acquire(std::size_t n = 1);
  // Waits for `n` permits; nothing once the semaphore is closed.
  boost::asio::awaitable<std::optional<Permit>> acquire(std::size_t n = 1);
  void add_permits(std::size_t n);
  std::size_t available() const;
  // Wakes every waiter with nothing; later acquires fail. Permits held stay valid.
  void close();
  bool is_closed() const;
  // How many acquires wait now.
  std::size_t waiting() const;

  struct Request;

 private:
  friend class Permit;
  void grant_locked(detail::Wakeups& wakes);
  // Sets kSlow when the semaphore is closed or has waiters, clears it otherwise; under mu_.
  void follow_waiters_locked() noexcept;
  static std::size_t count_of(std::size_t state) noexcept { return state & ~kSlow; }

  // The permits available, and kSlow while the semaphore is closed or acquires wait. Without
  // kSlow, permits are taken and given back by compare-and-swap alone; with it, they are given
  // back under mu_ (which may grant them to a waiter), and try_acquire takes none. kSlow changes
  // only under mu_, so that a waiter that sets it meets every give-back from then on there.
  static constexpr std::size_t kSlow = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);
  std::atomic<std::size_t> state_;
  mutable std::mutex mu_;
  bool closed_ = false;
  Request* head_ = nullptr;
  Request* tail_ = nullptr;
  std::size_t waiting_ = 0;
};

// A wake-up signal. notify_one wakes one waiter, or, with nobody waiting, is kept for the next one
// (one stored wake-up at most); notify_waiters wakes everybody waiting now and keeps nothing.
class Notify {
 public:
  void notify_one();
  void notify_waiters();
  boost::asio::awaitable<void> notified();

  // For NotifiedArm: the count of notify_waiters calls so far, and taking a wake-up for a waiter
  // that started at generation `since`.
  std::uint64_t generation() const;
  bool try_take(std::uint64_t since);
  detail::WaitCell& cell() noexcept { return cell_; }

 private:
  detail::WaitCell cell_;
  bool stored_ = false;
  std::uint64_t generation_ = 0;
};

// Completes by taking a wake-up of a Notify (a stored one or one that comes while waiting).
class NotifiedArm final : public detail::CellArm {
 public:
  explicit NotifiedArm(Notify& n) : CellArm(n.cell()), n_(&n), since_(n.generation()) {}
  bool poll() override { return n_->try_take(since_); }

 private:
  Notify* n_;
  std::uint64_t since_;
};

namespace detail {
struct CancelState;
}

// A shared "stop" flag with an awaitable wait. Child tokens are cancelled with their parent, not
// the other way round. Copies share the same flag.
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  boost::asio::awaitable<void> cancelled() const;
  CancellationToken child() const;

  const std::shared_ptr<detail::CancelState>& state() const noexcept { return st_; }

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancelState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::CancelState> st_;
};

namespace detail {
struct CancelState : WaitCell {
  bool cancelled = false;
  std::vector<std::weak_ptr<CancelState>> children;
};
}  // namespace detail

// Completes once the token is cancelled.
class CancelledArm final : public detail::CellArm {
 public:
  explicit CancelledArm(const CancellationToken& t) : CellArm(*t.state()), st_(t.state()) {}
  bool poll() override;

 private:
  std::shared_ptr<detail::CancelState> st_;
};

}  // namespace vurn_core::runtime
