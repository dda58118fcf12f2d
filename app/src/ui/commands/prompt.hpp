#pragma once

// The connect prompt's page commands. The view, back, check, not-now and close run in the
// command's task; a connect attempt and a restart run their slow part on the blocking pool. The
// page ignores the replies and follows the prompt through "prompt-changed".

#include <boost/asio/awaitable.hpp>

#include "app/src/ui/commands/env.hpp"

namespace tessaryn::ui::commands {

boost::asio::awaitable<Answer> prompt_view(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> prompt_connect(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> prompt_save(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> prompt_back(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> prompt_check(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> prompt_restart(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> prompt_not_now(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> prompt_close(CommandEnv& env, const Args& args);

}  // namespace tessaryn::ui::commands
