#pragma once

// Two ways to share a value between threads.
//
// Guarded<T>: a value behind a mutex that remembers a failed holder. When a holder leaves its lock
// by an exception, the value may be half-changed; the guard is then marked poisoned for the rest
// of the process's life and every later holder can see it (and fall back) through poisoned().
//
//   auto lock = state.lock();
//   if (lock.poisoned()) return fallback();
//   lock->holds.clear();
//
// Published<T>: an immutable value published whole and replaced whole. Readers take a shared
// reference to a complete value without waiting for the writer; the writer never waits for readers.

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace vurn_core {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock(Lock&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lk_(std::move(o.lk_)), exceptions_(o.exceptions_) {}
    ~Lock() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_release);
    }

    // A holder failed while holding the lock before: what it guards may be half-changed.
    bool poisoned() const noexcept { return owner_->poisoned_.load(std::memory_order_acquire); }
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded& g) : owner_(&g), lk_(g.mu_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lk_;
    int exceptions_;
  };

  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Lock lock() { return Lock(*this); }
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  T value_;
  std::atomic<bool> poisoned_{false};
};

template <class T>
class Published {
 public:
  Published() : value_(std::make_shared<const T>()) {}
  explicit Published(std::shared_ptr<const T> initial) : value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  std::shared_ptr<const T> load() const { return value_.load(std::memory_order_acquire); }
  void store(std::shared_ptr<const T> value) { value_.store(std::move(value), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<const T>> value_;
};

}  // namespace vurn_core
