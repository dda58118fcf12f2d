#include "core/daemon/guard.hpp"

#include <system_error>

#include "core/daemon/ipc/server.hpp"
#include "core/daemon/run_daemon.hpp"
#include "core/daemon/startup.hpp"
#include "core/runtime/time.hpp"

namespace vurn_core::daemon {

using vurn_core::status::ipc::Reply;
using vurn_core::status::ipc::Request;

runtime::Duration answer_limit(const Request& request) noexcept {
  // An update is answered once the agent knows what became of it.
  if (std::holds_alternative<Request::UpdateNow>(request.value) ||
      std::holds_alternative<Request::UpdateApply>(request.value)) {
    return runtime::Duration(ipc::kUpdateOutcomeLimit) + runtime::Duration(kAnswerLimit);
  }
  const bool change = std::holds_alternative<Request::SetServing>(request.value) ||
                      std::holds_alternative<Request::SetModelSettings>(request.value);
  return change ? runtime::Duration(kChangeAnswerLimit) : runtime::Duration(kAnswerLimit);
}

boost::asio::awaitable<Result<Reply, CoreError>> ask_agent(std::filesystem::path root, Request request,
                                                           runtime::Clock& clock) {
  const auto limit = answer_limit(request);
  auto answer = co_await runtime::timeout(clock, limit, ipc::call_control_socket(std::move(root), std::move(request)));
  if (!answer) co_return fail(CoreError::other(std::string(kNoAnswerInTime)));
  co_return std::move(*answer);
}

boost::asio::awaitable<bool> show_running_instance(std::filesystem::path root, runtime::Clock& clock) {
  auto status = co_await ask_agent(root, Request{Request::Status{}}, clock);
  if (!status) co_return false;
  auto shown = co_await ask_agent(std::move(root), Request{Request::ShowWindow{}}, clock);
  (void)shown;
  co_return true;
}

boost::asio::awaitable<bool> agent_is_running(std::filesystem::path root, runtime::Clock& clock) {
  auto status = co_await ask_agent(std::move(root), Request{Request::Status{}}, clock);
  co_return status.has_value();
}

bool no_agent_there(const CoreError& failure) noexcept {
  if (!failure.is(ErrorKind::Io)) return false;
  const auto code = failure.io_code();
  return code == std::errc::no_such_file_or_directory || code == std::errc::connection_refused;
}

bool other_agent_still_there(const CoreError& failure) noexcept {
  if (failure.is(ErrorKind::Json)) return true;
  if (!failure.is(ErrorKind::Io)) return false;
  const auto code = failure.io_code();
  return code == std::errc::connection_reset || code == std::errc::connection_aborted ||
         code == std::errc::broken_pipe || code == std::errc::illegal_byte_sequence ||
         code == std::errc::io_error;
}

bool agent_not_answering(const CoreError& failure) {
  return other_agent_still_there(failure) || (failure.is(ErrorKind::Other) && failure.text() == kNoAnswerInTime);
}

boost::asio::awaitable<StopOutcome> stop_agent_and_wait(std::filesystem::path root, runtime::Clock& clock) {
  auto asked = co_await ask_agent(root, Request{Request::Shutdown{}}, clock);
  (void)asked;
  const auto deadline = clock.now() + kShutdownWait;
  for (;;) {
    if (clock.now() >= deadline) co_return StopOutcome::StillRunning;
    auto status = co_await ask_agent(root, Request{Request::Status{}}, clock);
    if (!status && no_agent_there(status.error())) co_return StopOutcome::Gone;
    co_await runtime::sleep_for(clock, kShutdownPoll);
  }
}

boost::asio::awaitable<StopOutcome> stop_agent_before_install(std::filesystem::path root, runtime::Clock& clock) {
  co_return co_await stop_agent_and_wait(std::move(root), clock);
}

boost::asio::awaitable<Result<void, CoreError>> wait_for_other_agent_exit(std::filesystem::path root,
                                                                          runtime::Duration total_wait,
                                                                          runtime::Duration call_limit,
                                                                          runtime::Clock& clock,
                                                                          facts::Settings settings) {
  const auto deadline = clock.now() + total_wait;
  for (;;) {
    auto answer = co_await runtime::timeout(clock, call_limit, ipc::call_control_socket(root, Request{}));
    const bool answered = answer && *answer;
    const bool there = answered || !answer || other_agent_still_there(answer->error());
    if (!there) co_return Result<void, CoreError>{};
    if (clock.now() >= deadline) {
      if (answered) co_return fail(CoreError::other(already_running(settings)));
      co_return fail(CoreError::other(already_running(settings) + "; " + std::string(kRunningNotAnswering)));
    }
    co_await runtime::sleep_for(clock, kOtherAgentPoll);
  }
}

}  // namespace vurn_core::daemon
