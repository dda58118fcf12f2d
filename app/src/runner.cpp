#include "app/src/runner.hpp"
#include "app/src/terminal_text.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/core.h>

#include "app/src/connect.hpp"
#include "app/src/keep_listeners.hpp"
#include "app/src/models.hpp"
#include "app/src/register.hpp"
#include "app/src/status.hpp"
#include "app/src/uninstall.hpp"
#include "core/control/client.hpp"
#include "core/daemon/guard.hpp"
#include "core/daemon/ipc/server.hpp"
#include "core/daemon/update_outcome.hpp"
#include "core/facts/facts.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/root.hpp"
#include "core/json/record.hpp"
#include "core/platform/service.hpp"
#include "core/state/session.hpp"
#include "core/status/problem_words.hpp"

namespace tessaryn {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

std::string lowered_first(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The name of the account `uid`, or its number when it has none.
std::string account_name(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name && *found->pw_name) {
    return found->pw_name;
  }
  return fmt::format("user id {}", uid);
}

CommandResult carried(Result<void, CoreError> r) {
  if (!r) return vc::fail(CommandError(std::move(r).error()));
  return {};
}

// One overload per command: the command carried out.
awaitable<CommandResult> run_one(CliCommand::Status status, CliContext& ctx) {
  co_return carried(co_await run_status_command(status, ctx));
}
awaitable<CommandResult> run_one(CliCommand::Models models, CliContext& ctx) {
  co_return carried(co_await run_models_command(std::move(models), ctx));
}
awaitable<CommandResult> run_one(CliCommand::Serve serve, CliContext& ctx) {
  co_return carried(co_await set_serving_from_cli(ctx, std::move(serve.model), !serve.stop, std::nullopt));
}
awaitable<CommandResult> run_one(CliCommand::Setup setup, CliContext& ctx) {
  return run_setup_command(std::move(setup.args), ctx);
}
awaitable<CommandResult> run_one(CliCommand::Register reg, CliContext& ctx) {
  return run_register_command(std::move(reg), ctx);
}
awaitable<CommandResult> run_one(CliCommand::Update update, CliContext& ctx) {
  return run_update_command(update, ctx);
}
awaitable<CommandResult> run_one(CliCommand::Service service, CliContext& ctx) {
  return run_service_command(service.command, ctx);
}
awaitable<CommandResult> run_one(CliCommand::Reset reset, CliContext& ctx) {
  return run_reset_command(reset, ctx);
}
awaitable<CommandResult> run_one(CliCommand::Uninstall uninstall, CliContext& ctx) {
  return run_uninstall_command(uninstall, ctx);
}
awaitable<CommandResult> run_one(CliCommand::Connect connect, CliContext& ctx) {
  return run_connect_command(std::move(connect), ctx);
}
awaitable<CommandResult> run_one(CliCommand::Disconnect disconnect, CliContext& ctx) {
  return run_disconnect_command(std::move(disconnect), ctx);
}
awaitable<CommandResult> run_one(CliCommand::FinishDisconnects finish, CliContext& ctx) {
  return run_finish_disconnects_command(finish, ctx);
}

// `run` and `roll-back` are the program entry's own.
awaitable<CommandResult> entry_command() {
  co_return vc::fail(
      CommandError(CoreError::other("`tessaryn run` is the program entry's own; it never reaches the runner")));
}
awaitable<CommandResult> run_one(CliCommand::Run, CliContext&) { return entry_command(); }
awaitable<CommandResult> run_one(CliCommand::RollBack, CliContext&) { return entry_command(); }
awaitable<CommandResult> run_one(CliCommand::TakesListeners, CliContext&) { return entry_command(); }
awaitable<CommandResult> run_one(CliCommand::KeepListeners, CliContext& ctx) {
  return run_keep_listeners_command(ctx);
}

}  // namespace

std::optional<std::string> system_error_words(const CoreError& error, std::string_view brennix_base,
                                              const std::optional<std::filesystem::path>& data_root) {
  const std::error_code code = error.io_code();
  if (error.is(vc::ErrorKind::Io)) {
    // The program's own words about the failure (which file, what to do) stand as they are.
    const bool own_words = code && error.detail() != code.message();
    if (error.is_disk_full()) {
      // Which disk: the one of the file the words name, or the data folder a command writes in.
      if (data_root && own_words) return error.detail();
      if (data_root) {
        return fmt::format("the disk that holds {} is full; free some space there and try again",
                           vc::display_path(*data_root));
      }
      return "the disk is full; free some space and try again";
    }
    if (own_words) return error.detail();
    if (error.is_not_allowed()) {
      return "Vurn isn't allowed to read or write a file it needs; check that this account may use Vurn's data "
             "folder, then try again";
    }
    return fmt::format("Vurn couldn't use a file it needs: {}",
                       lowered_first(code ? code.message() : error.detail()));
  }
  if (error.is(vc::ErrorKind::Http)) {
    const std::string text = error.text();
    if (vc::status::names_unreachable_peer(text)) {
      const bool brennix = text.find("brennix") != std::string::npos ||
                           (!brennix_base.empty() && text.find(brennix_base) != std::string::npos);
      return fmt::format("can't reach {}; check this computer's connection, then try again",
                         brennix ? "Brennix" : "the network");
    }
    return std::string("a request over the network failed; `--verbose` shows the exact error");
  }
  return std::nullopt;
}

namespace {

// An error as its line, and its exact text, when it carries one, as the line after: outside text in
// either (a model's name) breaks neither.
std::string error_lines(const std::string& text) {
  const auto words = vc::daemon::update_failure_words(text);
  if (words.details.empty()) return terminal_text(text);
  return terminal_text(words.sentence) + std::string(vc::daemon::kUpdateDetailsLead) +
         terminal_text(words.details);
}

}  // namespace

int exit_status(const CommandResult& result, std::ostream& err, bool verbose, std::string_view brennix_base,
                const std::optional<std::filesystem::path>& data_root) {
  if (result) return 0;
  if (const std::string* usage = result.error().usage_text()) {
    err << *usage;
    err.flush();
    return kUsageExit;
  }
  const CoreError& error = *result.error().error();
  if (auto words = system_error_words(error, brennix_base, data_root)) {
    err << "error: " << terminal_text(*words) << '\n';
    if (verbose) err << "details: " << terminal_text(error.text()) << '\n';
  } else {
    // An error's words may carry outside text (a model's name): each error is one line.
    err << "error: " << error_lines(error.text()) << '\n';
  }
  err.flush();
  return kErrorExit;
}

std::optional<CoreError> foreign_data_root_error(const std::filesystem::path& root, bool status_command) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    // A root that doesn't exist yet is made by the commands that need one, or reported by them.
    if (errno != EACCES) return std::nullopt;
    return CoreError::other(
        fmt::format("this account may not open the data folder {}; point TESSARYN_ROOT at a folder of your own",
                    vc::display_path(root)));
  }
  if (st.st_uid != ::geteuid()) {
    const std::string owner = account_name(st.st_uid);
    return CoreError::other(fmt::format(
        "the data folder {} belongs to the account {}, so Vurn neither reads nor changes it from this one; run "
        "the command as {}, or point TESSARYN_ROOT at a folder of your own",
        vc::display_path(root), owner, owner));
  }
  // A status has nothing to read there, which it says by itself.
  if (!S_ISDIR(st.st_mode) && !status_command) {
    return CoreError::other(fmt::format(
        "the data folder {} is a file, not a folder; point TESSARYN_ROOT (or --root) at Vurn's data folder",
        vc::display_path(root)));
  }
  return std::nullopt;
}

awaitable<CommandResult> run_cli_command(CliCommand command, CliContext& ctx) {
  if (auto refused =
          foreign_data_root_error(ctx.root, std::holds_alternative<CliCommand::Status>(command.value))) {
    co_return vc::fail(CommandError(std::move(*refused)));
  }
  co_return co_await std::visit([&ctx](auto& c) { return run_one(std::move(c), ctx); }, command.value);
}

std::string agent_start_hint(const CliContext& ctx) {
  // A development run starts the agent through the run script itself.
  if (ctx.settings.dev_run) return vc::facts::kDevRunCommand;
  // The service starts it only where one is installed for this data folder; elsewhere `service
  // start` would only say to install one.
  namespace service = vc::platform::service;
  const auto installed =
      service::user_unit_installed(ctx.dirs) ? service::installed_service_root(ctx.dirs) : std::nullopt;
  if (installed && service::same_data_root(*installed, ctx.root)) {
    return vc::facts::cli_command_hint(ctx.settings, "service start");
  }
  return vc::facts::agent_run_hint(ctx.settings);
}

CoreError agent_not_running_error(const CliContext& ctx) {
  return CoreError::other(
      fmt::format("{} isn't running; start it with `{}`", vc::kProductName, agent_start_hint(ctx)));
}

std::string reach_failure_text(const CoreError& failure) {
  if (failure.is(vc::ErrorKind::Io) && failure.detail() == vc::daemon::ipc::kAgentStopped) {
    return std::string(vc::daemon::ipc::kAgentStopped);
  }
  return failure.text();
}

awaitable<Result<StatusSnapshot, CoreError>> fetch_agent_status(CliContext& ctx) {
  auto reply = co_await vc::daemon::ask_agent(ctx.root, Request{Request::Status{}}, ctx.clock);
  if (!reply) {
    if (vc::daemon::no_agent_there(reply.error())) co_return vc::fail(agent_not_running_error(ctx));
    co_return vc::fail(
        CoreError::other(fmt::format("couldn't reach the agent: {}", reach_failure_text(reply.error()))));
  }
  if (auto* snapshot = std::get_if<StatusSnapshot>(&reply->value)) co_return std::move(*snapshot);
  co_return vc::fail(
      CoreError::other(fmt::format("unexpected reply from the agent: {}", reply_debug_text(*reply))));
}

Result<void, CoreError> expect_agent_ok(const Result<Reply, CoreError>& reply, std::string_view line,
                                        std::ostream& out) {
  if (!reply) {
    return vc::fail(CoreError::other(fmt::format("agent not reachable: {}", reach_failure_text(reply.error()))));
  }
  if (reply->is_ok()) {
    out << line << '\n';
    return {};
  }
  if (const std::string* text = reply->err_text()) return vc::fail(CoreError::other(*text));
  return vc::fail(CoreError::other(fmt::format("unexpected reply from the agent: {}", reply_debug_text(*reply))));
}

std::string reply_debug_text(const Reply& reply) {
  if (reply.is_ok()) return "Ok";
  if (const std::string* text = reply.err_text()) return "Err(" + vc::json::quoted_text(*text) + ")";
  const auto& s = std::get<StatusSnapshot>(reply.value);
  return fmt::format("Status(version {}, {} models)", vc::json::quoted_text(s.version), s.models.size());
}

std::shared_ptr<vc::control::ControlApi> cli_control_client(const asio::any_io_executor& executor,
                                                            std::optional<vc::control::Identity> identity,
                                                            const CliContext& ctx) {
  return vc::control::build_control_client(executor, std::move(identity), ctx.settings.api_base, ctx.clock);
}

Result<std::shared_ptr<vc::control::ControlApi>, CoreError> load_cli_control_client(
    const asio::any_io_executor& executor, const CliContext& ctx) {
  auto session = vc::state::session::load_session(ctx.root);
  const std::string register_hint = vc::facts::cli_command_hint(ctx.settings, "register --registration-key <key>");
  // A file that can't be opened is said as such; one that opens but doesn't read as a registration
  // is replaced by registering again.
  if (!session && session.error().is(vc::ErrorKind::Io)) return vc::fail(std::move(session).error());
  if (!session) {
    return vc::fail(CoreError::other(fmt::format(
        "this device's registration in {} can't be read ({}); register it again with `{}`",
        vc::display_path(vc::state::session::session_path(ctx.root)), session.error().text(), register_hint)));
  }
  if (!*session) {
    return vc::fail(
        CoreError::other(fmt::format("this device isn't registered; register it with `{}`", register_hint)));
  }
  return cli_control_client(executor, std::move((*session)->identity), ctx);
}

}  // namespace tessaryn
