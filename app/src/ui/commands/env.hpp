#pragma once

// What the command bodies are given: the UI state, the shell's runtime, the windows (through a
// narrow seam, so tests record what the commands ask of them), the programs started for the
// desktop, the user's folders, the clock every wait reads and how a Brennix client is built.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/src/ui/commands/args.hpp"
#include "app/src/ui/desktop_app.hpp"
#include "core/control/api.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/json/value.hpp"
#include "core/platform/programs.hpp"
#include "core/runtime/clock.hpp"

namespace tessaryn::ui::prompt {
class Prompt;  // prompt.hpp
}  // namespace tessaryn::ui::prompt

namespace tessaryn::ui::commands {

inline constexpr const char* kTarget = "tessaryn::ui::commands";

// A body's answer: a JSON value (null when there is nothing to return) or the error whose text()
// the page is given.
using Answer = vurn_core::Result<vurn_core::json::Value, vurn_core::CoreError>;

// What a person is told outside any window (a desktop notification, or a small window where the
// desktop shows none): a title, what happened and what to do, and the exact text behind
// "Details" (empty when the sentence says it all).
struct Notice {
  std::string title;
  std::string sentence;
  std::string details;
  bool operator==(const Notice&) const = default;
};

// The window operations the commands call; each may be called from any thread and only requests
// the operation (the real one posts to the main thread).
class CommandWindows {
 public:
  virtual ~CommandWindows() = default;
  virtual void show_preferences_window() = 0;
  virtual void show_setup_window() = 0;
  virtual void finish_setup_windows(bool setup_only) = 0;
  // Main thread, inside the call.
  virtual void fit_bubble(std::string label, double height) = 0;
  // To every window.
  virtual void emit(std::string event, std::string payload_json) = 0;
  virtual vurn_core::Result<void, vurn_core::CoreError> set_theme(std::string_view word) = 0;
  virtual void tell(Notice notice) = 0;
};

class AppsEngine;  // commands/apps.hpp

using ControlClientFactory = std::function<std::shared_ptr<vurn_core::control::ControlApi>(
    boost::asio::any_io_executor, std::optional<vurn_core::control::Identity>)>;

struct CommandEnv {
  Ui& ui;
  CommandWindows& windows;
  vurn_core::platform::Programs& programs;
  vurn_core::UserDirs dirs;
  vurn_core::runtime::Clock& clock;
  ControlClientFactory control_client;
  // Where detached tasks (deregistration, shutdown) run: the shell's runtime.
  std::function<void(boost::asio::awaitable<void>)> spawn;
  // The connect engine behind the coding-app commands.
  std::shared_ptr<AppsEngine> apps;
  // The connect prompt the prompt commands act on.
  std::shared_ptr<prompt::Prompt> prompt;
};

// A failure's answer: the text as it is (Other), or the error.
inline Answer fail_with(std::string text) { return vurn_core::fail(vurn_core::CoreError::other(std::move(text))); }
inline Answer fail_with(vurn_core::CoreError error) { return vurn_core::fail(std::move(error)); }
inline Answer null_answer() { return vurn_core::json::Value(); }

// Queues a message for the agent and answers null once it is queued (the agent's handling is not
// waited for), or "channel closed".
inline boost::asio::awaitable<Answer> tell_agent(CommandEnv& env, vurn_core::daemon::AgentRequest request) {
  auto sent = co_await request_agent(env.ui.requests, std::move(request));
  if (!sent) co_return fail_with(std::move(sent).error());
  co_return null_answer();
}

// Before a connect of the app `id` names the Claude gateway's port in a file (an app through the
// gateway): the agent is asked to bind the gateway and keep it, and its answer waited for (5 s at
// most); whether it was asked. The connect's own writes look again that the port is held, and
// refuse if not.
boost::asio::awaitable<bool> hold_claude_gateway_for(CommandEnv& env, const std::string& id);
// Once that connect's change is made or refused, with `held` as the hold answered: the hold ends.
boost::asio::awaitable<void> end_claude_gateway_hold(CommandEnv& env, bool held);

}  // namespace tessaryn::ui::commands
