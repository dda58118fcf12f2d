#pragma once

// The command runner: one asynchronous task carries out one command of the command line (every
// command but `run` and the desktop start) against the running agent over its control socket,
// against Brennix over its HTTP API, and against the files under the data root, and hands its
// outcome back to `main`, which prints an error and picks the exit code. Nothing here ends the
// process.
//
// Output goes to the two streams of the context: results and confirmations to `out`, "note: "
// and "warning: " lines to `err`.

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/src/cli.hpp"
#include "core/connect/engine_state.hpp"
#include "core/control/api.hpp"
#include "core/facts/port_holder.hpp"
#include "core/facts/settings.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/platform/programs.hpp"
#include "core/runtime/clock.hpp"
#include "core/status/ipc/messages.hpp"
#include "core/status/records.hpp"

namespace tessaryn {

namespace vc = vurn_core;
using vc::CoreError;
using vc::Result;
using vc::status::ipc::Reply;
using vc::status::ipc::Request;
using vc::status::ModelView;
using vc::status::StatusSnapshot;

struct CliContext {
  std::filesystem::path root;
  std::ostream& out;
  std::ostream& err;
  vc::runtime::Clock& clock = vc::runtime::Clock::system();
  // The connection engine's state for this run: the app-change records the command notes (handed
  // to a running agent afterwards).
  std::shared_ptr<vc::connect::EngineState> connect = std::make_shared<vc::connect::EngineState>(clock);
  // The user's folders (the program's entry reads them from its environment; none known here
  // unless given) and the session's programs (system_programs() when null), for the commands
  // that install or remove files in the user's home and drive the service manager.
  vc::UserDirs dirs{};
  vc::platform::Programs* programs = nullptr;
  // The settings the program's start read (the defaults unless given).
  vc::facts::Settings settings{};
  // Who listens on a loopback port: asked before a file naming the Claude gateway's port is
  // written (a test's stand-in where the gateway's port is no real listener's).
  vc::facts::PortHoldersLookup port_holders = vc::facts::loopback_port_holders;
  // --verbose: the exact texts behind the sentences a command prints (the log lines go to
  // standard error as well).
  bool verbose = false;
};

// How a command ends when it does not succeed: an error (printed as "error: " and its text,
// exit status 1), or a usage text (printed as it is, exit status 2).
class CommandError {
 public:
  CommandError() = default;
  CommandError(CoreError error) : v_(std::move(error)) {}  // NOLINT: an error converts as it is
  static CommandError usage(std::string text) {
    CommandError e{CoreError{}};
    e.v_ = Usage{std::move(text)};
    return e;
  }
  const CoreError* error() const noexcept { return std::get_if<CoreError>(&v_); }
  const std::string* usage_text() const noexcept {
    auto* u = std::get_if<Usage>(&v_);
    return u ? &u->text : nullptr;
  }

 private:
  struct Usage {
    std::string text;
  };
  std::variant<CoreError, Usage> v_;
};

using CommandResult = Result<void, CommandError>;

// Prints the failure (if any) on `err` and gives the exit status: 0, 1 or 2. An error whose text is
// the system's or a library's ("io: ...", "http: ...") is said in words, its exact text on a
// "details: " line after it with `verbose`. `brennix_base` is the Brennix API the command used
// and `data_root` its data folder (see system_error_words).
int exit_status(const CommandResult& result, std::ostream& err, bool verbose = false,
                std::string_view brennix_base = {}, const std::optional<std::filesystem::path>& data_root = {});

// The words for an input/output or network error, said for a person: what happened and what to
// do. None for the other errors, whose texts are sentences of the program's own. A request that
// didn't reach `brennix_base` (the API the command was given), or a host named for Brennix, is
// said as Brennix out of reach. A full disk is named by the folder it holds: the file the error's
// own words name, else `data_root` (where a command's files go) when given.
std::optional<std::string> system_error_words(const CoreError& error, std::string_view brennix_base = {},
                                              const std::optional<std::filesystem::path>& data_root = {});

// Why the data root can't be used from this account: another account's folder (neither read nor
// changed), one this account may not open, or a file in its place (`status_command` says that by
// itself). None when it is this account's folder or doesn't exist.
std::optional<CoreError> foreign_data_root_error(const std::filesystem::path& root, bool status_command);

// Carries out `command` (any but `run`).
boost::asio::awaitable<CommandResult> run_cli_command(CliCommand command, CliContext& ctx);

// --- the agent -------------------------------------------------------------------------------

// The command that starts the agent here: "tessaryn service start" where the user service is
// installed for this data folder, else "tessaryn run"; the development run command in a
// development run.
std::string agent_start_hint(const CliContext& ctx);
// "Tessaryn Vurn isn't running; start it with `{}`", with agent_start_hint(): the one text of every
// command that needs the agent when no agent is there.
CoreError agent_not_running_error(const CliContext& ctx);

// The agent's status snapshot. Errors: "Tessaryn Vurn isn't running; start it with `{}`" when
// the socket is missing or refuses the connection; "couldn't reach the agent: {}" for any other
// failure; "unexpected reply from the agent: {}" for any reply but Status.
boost::asio::awaitable<Result<StatusSnapshot, CoreError>> fetch_agent_status(CliContext& ctx);

// The reply to a change request as the command's result: Ok prints `line` on standard output;
// Err fails with its text; a failure to reach the agent is "agent not reachable: {}"; a Status
// reply is "unexpected reply from the agent: {}".
Result<void, CoreError> expect_agent_ok(const Result<Reply, CoreError>& reply, std::string_view line,
                                        std::ostream& out);

// A reply as the messages show it: Ok, Err("text"), Status(..).
std::string reply_debug_text(const Reply& reply);
// What kept a request from its answer, in words: an agent that went away while it held the
// request stopped; any other failure is said as it is.
std::string reach_failure_text(const CoreError& failure);

// --- Brennix ---------------------------------------------------------------------------------

// A Brennix client for `identity` (without one, the onboarding client at the settings' API base),
// its calls' limits on the command's clock.
std::shared_ptr<vc::control::ControlApi> cli_control_client(const boost::asio::any_io_executor& executor,
                                                            std::optional<vc::control::Identity> identity,
                                                            const CliContext& ctx);

// The Brennix client of the stored session. A load error is returned as it is; no session is
// "this device isn't registered; register it with `tessaryn register --registration-key <key>`" (the
// command named as this run is started).
// Its calls' limits read the command's clock.
Result<std::shared_ptr<vc::control::ControlApi>, CoreError> load_cli_control_client(
    const boost::asio::any_io_executor& executor, const CliContext& ctx);

}  // namespace tessaryn
