#include "core/daemon/guard.hpp"

#include <system_error>

#include "core/daemon/ipc/server.hpp"
#include "core/daemon/mod.hpp"
#include "core/runtime/time.hpp"

namespace vurn_core::daemon {

bool other_agent_still_there(const CoreError& failure) noexcept {
  if (failure.is(ErrorKind::Json)) return true;
  if (!failure.is(ErrorKind::Io)) return false;
  const auto code = failure.io_code();
  return code == std::errc::connection_reset || code == std::errc::connection_aborted ||
         code == std::errc::broken_pipe || code == std::errc::illegal_byte_sequence ||
         code == std::errc::io_error;
}

boost::asio::awaitable<Result<void, CoreError>> wait_for_other_agent_exit(std::filesystem::path root,
                                                                         runtime::Duration total_wait,
                                                                         runtime::Duration call_limit,
                                                                         runtime::Clock& clock) {
  const auto deadline = clock.now() + total_wait;
  for (;;) {
    auto answer = co_await runtime::timeout(clock, call_limit, ipc::call_control_socket(root, ipc::Request{}));
    const bool there = !answer || *answer || other_agent_still_there(answer->error());
    if (!there) co_return Result<void, CoreError>{};
    if (clock.now() >= deadline) co_return fail(CoreError::other(std::string(kAlreadyRunning)));
    co_await runtime::sleep_for(clock, kOtherAgentPoll);
  }
}

}  // namespace vurn_core::daemon
