#pragma once

// The calling thread's deadline for waits on the connect lock. Jobs with a time budget set it for
// their whole run (DeadlineScope); the lock gives up when it passes, and the job hands it to
// process::run_with_timeout so that the programs it runs never outlive it.

#include <chrono>
#include <optional>

namespace vurn_core::connect {

using Deadline = std::chrono::steady_clock::time_point;

// This thread's deadline; none unless a job set one.
std::optional<Deadline> connect_lock_deadline() noexcept;
void set_connect_lock_deadline(std::optional<Deadline> deadline) noexcept;

// Sets this thread's deadline for the scope and puts the previous value back at its end.
class DeadlineScope {
 public:
  explicit DeadlineScope(std::optional<Deadline> deadline) noexcept : saved_(connect_lock_deadline()) {
    set_connect_lock_deadline(deadline);
  }
  ~DeadlineScope() { set_connect_lock_deadline(saved_); }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  std::optional<Deadline> saved_;
};

}  // namespace vurn_core::connect
