#pragma once

// The setup window's commands: the device-code sign-in (a code from Brennix, then the wait for
// the person's approval, a registration key, the registration and the new session), the three
// notes to the agent about what the person did, the end of setup and the approval page.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/src/ui/commands/env.hpp"
#include "core/foundation/error.hpp"

namespace tessaryn::ui::commands {

boost::asio::awaitable<Answer> setup_begin(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> setup_wait(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> setup_opened(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> setup_left(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> setup_path_selected(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> finish_setup(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> open_verification(CommandEnv& env, const Args& args);

inline constexpr std::string_view kNoSetup = "no setup in progress";
inline constexpr std::string_view kSetupClosed = "setup closed before the sign-in finished";

// Whether the sign-in under way is the one of `device_code`.
bool is_current_setup_attempt(Ui& ui, std::string_view device_code);
// Drops the sign-in under way (the setup window has gone).
void clear_setup_attempt(Ui& ui);

// The host part of an https address: after "https://" up to the first "/"; none when that is
// empty or holds an "@", and for every address that does not begin with "https://".
std::optional<std::string_view> https_authority(std::string_view url);

// Opens `url` in the browser when it is on Brennix's address (TESSARYN_CONTROL_URL, else the
// built-in one) or on the built-in address; else the page's error text.
vurn_core::Result<void, vurn_core::CoreError> open_verification_page(CommandEnv& env, std::string_view url);

// Logs WARN "sign-in failed" with the step and the error, and gives the page's rejection: a JSON
// object with `said`, the sentence a person reads, and `detail`, the error's exact text for the
// Details beside it.
std::string sign_in_failure_text(std::string_view step, const vurn_core::CoreError& error);

}  // namespace tessaryn::ui::commands
