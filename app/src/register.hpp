#pragma once

// Signing this device in to Brennix from the command line: `setup` (a fleet key; a registration
// key with a device id, with a person's token, or with the device-code sign-in in the terminal)
// and `register` (a registration key or a fleet key, from the options or the environment). Every
// way ends in `register_device_from_cli`, which stores the session, has a running agent reload
// it, reports a device no agent serves yet as offline and retires the device it replaced.
//
// The keys and tokens are secrets: they reach Brennix and nothing else, never an output line, an
// error text or a log line. Each may be given as "file:<path>" (the file's trimmed content), so
// that it stays out of the process's argument list and the shell's history.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/src/cli.hpp"
#include "app/src/runner.hpp"

namespace tessaryn {

inline constexpr std::string_view kRegistrationKeyVar = "TESSARYN_REGISTRATION_KEY";
inline constexpr std::string_view kFleetKeyVar = "TESSARYN_FLEET_KEY";

inline constexpr std::string_view kSetupUsage =
    "usage: tessaryn setup --registration-key <key> [--token <jwt>] [--device-name <n>] |  --registration-key <key> "
    "--device-id <id>  |  --fleet-key <key|file:path>\n";
inline constexpr std::string_view kRegisterUsage =
    "usage: tessaryn register --registration-key <KEY> [--device-name <n>]  |  --fleet-key <KEY|file:path>\n"
    "keys may also come from TESSARYN_REGISTRATION_KEY / TESSARYN_FLEET_KEY in the environment\n";

// A variable of the environment as a secret's source: unset or not UTF-8 is none; empty counts.
std::optional<std::string> secret_from_environment(std::string_view name);

// `setup`, its ways in this order: a fleet key (a registration key beside it is ignored); no
// registration key is the usage text; a device id activates (token and name ignored); a token
// registers with it; otherwise the device-code sign-in gives the token.
boost::asio::awaitable<CommandResult> run_setup_command(SetupArgs args, CliContext& ctx);

// `register`: the options, else both variables; a fleet key wins; without any key the usage text.
boost::asio::awaitable<CommandResult> run_register_command(CliCommand::Register args, CliContext& ctx);

// The sign-in in the terminal: the code requested, the address and code printed (and flushed), the
// wait for the approval. The person's access token.
boost::asio::awaitable<Result<std::string, CoreError>> sign_in_with_device_code(std::optional<std::string> device_name,
                                                                                CliContext& ctx);

// The finishing step of every way. Only a failure to write session.json is an error.
boost::asio::awaitable<Result<void, CoreError>> register_device_from_cli(vc::state::session::Session session,
                                                                         CliContext& ctx);

}  // namespace tessaryn
