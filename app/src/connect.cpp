// The command runner's entries of `connect`, `disconnect` and the hidden `finish-disconnects`, the
// helpers the files of the first two share (connect_steps.hpp), the printing of a change report
// and the notice to a running agent that the connected apps changed.

#include "app/src/connect.hpp"
#include "app/src/connect_steps.hpp"
#include "app/src/terminal_text.hpp"
#include "app/src/uninstall.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "core/connect/apps.hpp"
#include "core/connect/change_log.hpp"
#include "core/connect/connect_folder.hpp"
#include "core/connect/ports.hpp"
#include "core/connect/records.hpp"
#include "core/connect/routes.hpp"
#include "core/connect/waiting.hpp"
#include "core/daemon/guard.hpp"
#include "core/daemon/other_agents.hpp"
#include "core/foundation/host.hpp"
#include "core/runtime/process.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"
#include "core/state/desired.hpp"

namespace tessaryn {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace cn = vc::connect;
using asio::awaitable;

namespace {

// How long `finish-disconnects --after` waits for the quitting agent.
constexpr std::chrono::seconds kAfterWait{60};
constexpr std::string_view kFinishLockName = "finish-disconnects.lock";

CommandResult carried(Result<void, CoreError> r) {
  if (!r) return vc::fail(CommandError(std::move(r).error()));
  return {};
}

// ---- finish-disconnects -----------------------------------------------------------------------

// The held lock of `finish-disconnects.lock`; the file closes (and the lock goes) with it.
class FinishLock {
 public:
  explicit FinishLock(int fd) : fd_(fd) {}
  FinishLock(const FinishLock&) = delete;
  FinishLock& operator=(const FinishLock&) = delete;
  ~FinishLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

}  // namespace

namespace connect_cli {

cn::AppsSetup CliApps::setup_for(CliContext& ctx, std::string api_base) {
  cn::AppsSetup setup;
  setup.dirs = ctx.dirs;
  setup.api_base = std::move(api_base);
  setup.gateway_port = ctx.settings.claude_gateway_port;
  setup.gateway_not_held = [port = setup.gateway_port, holders = ctx.port_holders] {
    return cn::gateway_port_not_held(port, holders);
  };
  setup.connect_dir = cn::connect_state_dir(ctx.root);
  setup.other_agents = vc::daemon::other_agents_here(ctx.dirs, ctx.clock);
  return setup;
}

bool connect_folder_exists(const fs::path& dir) {
  std::error_code ec;
  const bool missing = fs::symlink_status(dir, ec).type() == fs::file_type::not_found;
  return !missing || (ec && ec != std::errc::no_such_file_or_directory);
}

std::string offline_api(const CliContext& ctx) { return cn::local_api_base(ctx.settings.serve_port); }

std::string shown(const fs::path& path, const CliContext& ctx) { return vc::display_path(path, ctx.dirs.home); }

Result<Offer, CoreError> offer_of(const StatusSnapshot& snapshot, const fs::path& root) {
  auto desired = vc::state::desired::load_desired_state(root);
  if (!desired) return vc::fail(std::move(desired).error());
  Offer offer;
  std::vector<cn::ServedModelView> views;
  for (const ModelView& m : snapshot.models) {
    const std::string name = m.alias.value_or(m.model_name);
    // The name the apps are given, as the connect names it, unless the model has a display name:
    // never the model's file.
    offer.labels.emplace(name, m.display_name.value_or(name));
    // Only language models have settings: the others are no model an app could pick.
    if (!m.installed || !m.serving || !m.settings) continue;
    cn::ServedModelView v;
    v.name = name;
    v.display_name = m.display_name;
    v.context = m.context;
    v.tools = m.tools;
    views.push_back(std::move(v));
  }
  const cn::RoutingView routing{desired->routing, desired->routing_policy ? &*desired->routing_policy : nullptr};
  offer.served = cn::describe_app_route(views, routing);
  return offer;
}

Result<std::string, CoreError> project_folder(const fs::path& given, bool resolve) {
  if (given.empty()) {
    return vc::fail(CoreError::io(std::make_error_code(std::errc::invalid_argument),
                                  "the project folder is empty; name a folder after --project, or give it alone "
                                  "for this one"));
  }
  std::error_code ec;
  fs::path abs = fs::absolute(given, ec);
  if (ec) return vc::fail(CoreError::io(ec));
  if (resolve) {
    fs::path canon = fs::canonical(abs, ec);
    if (ec == std::errc::no_such_file_or_directory) {
      return vc::fail(CoreError::io(ec, fmt::format("the project folder {} doesn't exist", abs.string())));
    }
    if (ec) {
      return vc::fail(CoreError::io(
          ec, fmt::format("the project folder {} can't be opened ({})", abs.string(), ec.message())));
    }
    if (!fs::is_directory(canon, ec)) {
      return vc::fail(CoreError::io(std::make_error_code(std::errc::not_a_directory),
                                    fmt::format("{} isn't a folder", abs.string())));
    }
    return canon.lexically_normal().string();
  }
  return abs.lexically_normal().string();
}

}  // namespace connect_cli

void print_change_report(const cn::ChangeReport& report, CliContext& ctx) {
  // Each text is one line, whatever a model's name or a file's it names holds.
  for (const auto& n : report.notes) ctx.err << "note: " << terminal_text(n) << '\n';
  for (const auto& l : report.lines) ctx.out << terminal_text(l) << '\n';
  for (const auto& l : report.later_lines) ctx.out << terminal_text(l) << '\n';
  for (const auto& w : report.warnings) ctx.err << "warning: " << terminal_text(w) << '\n';
  ctx.out.flush();
  ctx.err.flush();
}

std::string change_record_stem(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto ext = cn::file_extension(name);
  const std::string stem = ext ? name.substr(0, name.size() - ext->size() - 1) : name;
  if (ext == std::optional<std::string_view>("change")) return stem;
  const auto dash = stem.rfind('-');
  if (name == "pending.damaged" || name == "pending.json") return "waiting list";
  return dash == std::string::npos ? std::string("paused apps") : stem.substr(0, dash);
}

bool is_change_journal_file(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto ext = cn::file_extension(name);
  return ext && (*ext == "change" || *ext == "prepared");
}

awaitable<void> notify_agent_connect_changed(CliContext& ctx) {
  (void)co_await vc::daemon::ask_agent(ctx.root, Request{Request::ConnectChanged{}}, ctx.clock);
  auto records = cn::take_app_change_records(ctx.connect->changes, cn::connect_state_dir(ctx.root));
  if (records.empty()) co_return;
  (void)co_await vc::daemon::ask_agent(ctx.root, Request{Request::AppChanges{std::move(records)}}, ctx.clock);
}

awaitable<CommandResult> run_connect_command(CliCommand::Connect command, CliContext& ctx) {
  if (command.list) co_return carried(co_await connect_cli::list_apps(ctx));
  auto outcome = co_await connect_cli::connect_one(command, ctx);
  co_await notify_agent_connect_changed(ctx);
  co_return carried(std::move(outcome));
}

awaitable<CommandResult> run_disconnect_command(CliCommand::Disconnect command, CliContext& ctx) {
  Result<void, CoreError> outcome;
  if (command.all) {
    outcome = co_await disconnect_apps(ctx, false);
  } else if (command.tool) {
    outcome = co_await connect_cli::disconnect_one_app(*command.tool, command.project, ctx);
  } else {
    outcome = vc::fail(CoreError::other("name an app, or use --all"));
  }
  co_await notify_agent_connect_changed(ctx);
  co_return carried(std::move(outcome));
}

awaitable<CommandResult> run_finish_disconnects_command(CliCommand::FinishDisconnects command, CliContext& ctx) {
  const fs::path dir = cn::connect_state_dir(ctx.root);
  std::error_code ec;
  // A root that is gone has no app to put back; one not proven ours gets no folder made in it.
  if (fs::symlink_status(ctx.root, ec).type() == fs::file_type::not_found) co_return CommandResult{};
  if (auto ours = check_data_root(ctx.root, ctx.dirs, RootUse::Change); !ours) co_return carried(std::move(ours));
  fs::create_directories(dir, ec);
  if (ec) co_return vc::fail(CommandError(CoreError::io(ec)));
  const fs::path lock_path = dir / kFinishLockName;
  const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) co_return vc::fail(CommandError(CoreError::io_errno(errno)));
  const FinishLock held(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) co_return CommandResult{};  // another finisher works on this root
    co_return vc::fail(CommandError(CoreError::io_errno(errno)));
  }
  // Process ids are positive: 0 and what passes the largest one would name process groups.
  if (command.after && *command.after > 0 && *command.after <= static_cast<std::uint32_t>(INT32_MAX)) {
    const auto pid = static_cast<pid_t>(*command.after);
    co_await vc::runtime::spawn_blocking(
        [&] { vc::runtime::process::wait_for_process_exit(pid, kAfterWait, ctx.clock); });
  }
  const connect_cli::CliApps apps(ctx, connect_cli::offline_api(ctx));
  for (;;) {
    // An agent that came back puts the apps back itself.
    if (co_await vc::daemon::agent_is_running(ctx.root, ctx.clock)) co_return CommandResult{};
    Result<std::optional<std::chrono::seconds>, CoreError> wait{std::optional<std::chrono::seconds>()};
    try {
      wait = co_await vc::runtime::spawn_blocking(
          [&] { return cn::finish_waiting_disconnects({}, apps.registry, dir, *ctx.connect); });
    } catch (const std::exception& e) {
      wait = vc::fail(CoreError::other(e.what()));
    }
    if (!wait) co_return vc::fail(CommandError(std::move(wait).error()));
    if (!*wait) co_return CommandResult{};
    co_await vc::runtime::sleep_for(ctx.clock, **wait);
  }
}

}  // namespace tessaryn
