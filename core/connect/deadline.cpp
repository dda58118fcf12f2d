#include "core/connect/lock.hpp"

namespace vurn_core::connect {

namespace {
thread_local std::optional<Deadline> t_deadline;
}  // namespace

std::optional<Deadline> connect_lock_deadline() noexcept { return t_deadline; }
void set_connect_lock_deadline(std::optional<Deadline> deadline) noexcept { t_deadline = deadline; }

}  // namespace vurn_core::connect
