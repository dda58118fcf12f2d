#include "app/src/ui/commands/prompt.hpp"

#include <exception>

#include "app/src/ui/prompt.hpp"
#include "core/runtime/runtime.hpp"

namespace tessaryn::ui::commands {

namespace asio = boost::asio;
using asio::awaitable;
using prompt::ConnectOutcome;
using prompt::Prompt;
using vurn_core::daemon::AgentRequest;
using vurn_core::status::StatusSnapshot;

namespace {

// One connect attempt: the prompt moves to connecting, the app is connected on the blocking pool,
// the outcome moves the prompt on and the agent hears that connected apps changed.
awaitable<Answer> save_prompt_choice(CommandEnv& env, Lasts lasts, bool dont_ask, bool confirmed) {
  std::shared_ptr<Prompt> p = env.prompt;
  auto started = p->begin_attempt(lasts);
  if (!started) co_return fail_with(std::move(started).error());
  if (!*started) co_return null_answer();
  const Prompt::Attempt attempt = **started;
  const bool held = co_await hold_claude_gateway_for(env, attempt.app);
  const StatusSnapshot snapshot = get_ui_status(env.ui);
  auto job = [p, snapshot, app = attempt.app, lasts, dont_ask, confirmed] {
    try {
      return p->connect_from_prompt(snapshot, app, lasts, dont_ask, confirmed);
    } catch (const std::exception& e) {
      return ConnectOutcome{prompt::Step::Failed, std::string(e.what()), {}};
    }
  };
  ConnectOutcome outcome = co_await vurn_core::runtime::spawn_blocking(std::move(job));
  co_await end_claude_gateway_hold(env, held);
  p->finish_attempt(attempt, std::move(outcome));
  (void)co_await request_agent(env.ui.requests, AgentRequest{AgentRequest::ConnectChanged{}});
  co_return null_answer();
}

}  // namespace

awaitable<Answer> prompt_view(CommandEnv& env, const Args&) { co_return env.prompt->prompt_view(); }

awaitable<Answer> prompt_connect(CommandEnv& env, const Args& args) {
  co_return co_await save_prompt_choice(env, args.lasts(0), args.flag(1), false);
}

awaitable<Answer> prompt_save(CommandEnv& env, const Args&) {
  co_return co_await save_prompt_choice(env, Lasts::Always, false, true);
}

awaitable<Answer> prompt_back(CommandEnv& env, const Args&) {
  env.prompt->go_back_to_invite();
  co_return null_answer();
}

awaitable<Answer> prompt_check(CommandEnv& env, const Args&) {
  env.prompt->check_restart_done();
  co_return null_answer();
}

awaitable<Answer> prompt_restart(CommandEnv& env, const Args&) {
  std::shared_ptr<Prompt> p = env.prompt;
  auto started = p->begin_restart();
  if (!started) co_return fail_with(std::move(started).error());
  if (!*started) co_return null_answer();
  const Prompt::Attempt attempt = **started;
  const StatusSnapshot snapshot = get_ui_status(env.ui);
  auto job = [p, snapshot, app = attempt.app]() -> std::string {
    try {
      return p->restart_prompt_app(snapshot, app);
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  std::string reason = co_await vurn_core::runtime::spawn_blocking(std::move(job));
  p->finish_restart(attempt, std::move(reason));
  (void)co_await request_agent(env.ui.requests, AgentRequest{AgentRequest::ConnectChanged{}});
  co_return null_answer();
}

awaitable<Answer> prompt_not_now(CommandEnv& env, const Args& args) {
  env.prompt->decline_prompt(args.flag(0));
  co_return null_answer();
}

awaitable<Answer> prompt_close(CommandEnv& env, const Args& args) {
  env.prompt->close_prompt(args.flag(0));
  co_return null_answer();
}

}  // namespace tessaryn::ui::commands
