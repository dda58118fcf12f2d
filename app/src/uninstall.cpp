#include "app/src/uninstall.hpp"

#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "app/src/connect.hpp"
#include "app/src/models.hpp"
#include "core/control/client.hpp"
#include "core/daemon/guard.hpp"
#include "core/facts/facts.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/root.hpp"
#include "core/platform/command_path.hpp"
#include "core/platform/service.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/session.hpp"

namespace tessaryn {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace service = vc::platform::service;
using asio::awaitable;

namespace {

CommandResult carried(Result<void, CoreError> r) {
  if (!r) return vc::fail(CommandError(std::move(r).error()));
  return {};
}

vc::platform::Programs& programs_of(CliContext& ctx) {
  return ctx.programs ? *ctx.programs : vc::platform::system_programs();
}

Sleeper sleeper_of(CliContext& ctx) {
  return [&clock = ctx.clock](vc::runtime::Duration d) { clock.block_for(d); };
}

// Deletes one file; a missing one is fine, any other failure a warning.
void remove_file_or_warn(const fs::path& path, std::ostream& err) {
  std::error_code ec;
  if (fs::remove(path, ec) || !ec || ec == std::errc::no_such_file_or_directory) return;
  err << fmt::format("warning: could not remove {}: {}\n", path.string(), ec.message());
}

// The folder as the removals compare it: absolute, links of its existing part resolved.
fs::path comparable(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p.lexically_normal();
  fs::path canon = fs::weakly_canonical(abs, ec);
  return (ec ? abs : canon).lexically_normal();
}

// Whether `folder` is `inner` or one of its ancestors.
bool holds(const fs::path& folder, const fs::path& inner) {
  auto f = folder.begin(), i = inner.begin();
  for (; f != folder.end(); ++f, ++i) {
    if (f->empty()) continue;  // a trailing separator
    if (i == inner.end() || *f != *i) return false;
  }
  return true;
}

}  // namespace

void remove_state_files(const fs::path& root, std::ostream& err) {
  remove_file_or_warn(vc::state_dir(root) / "desired.json", err);
  remove_file_or_warn(vc::status_file_path(root), err);
}

void remove_dir_with_retries(const fs::path& dir, std::ostream& err, const Sleeper& sleep) {
  std::error_code ec;
  for (int attempt = 1;; ++attempt) {
    ec.clear();
    fs::remove_all(dir, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory) return;
    if (attempt == kRemoveAttempts) break;
    sleep(kRemovePause);
  }
  err << fmt::format("warning: could not remove {} ({})\n", dir.string(), ec.message());
}

bool may_remove_from_root(const fs::path& root, const vc::UserDirs& dirs, const fs::path& what, std::ostream& err) {
  std::error_code ec;
  if (fs::symlink_status(root, ec).type() == fs::file_type::not_found) return false;
  const fs::path r = comparable(root);
  bool ours = !(r == r.root_path() || (dirs.home && holds(r, comparable(*dirs.home))));
  if (ours) {
    ours = false;
    for (const fs::path& mark : {vc::state_dir(root), vc::state::session::session_path(root), vc::root_binary_path(root)}) {
      if (fs::symlink_status(mark, ec).type() != fs::file_type::not_found && !ec) ours = true;
    }
  }
  if (!ours) err << fmt::format("warning: not removing {}: it isn't a Tessaryn Vurn data folder\n", what.string());
  return ours;
}

void remove_installed_files(const fs::path& root, const vc::UserDirs& dirs, vc::platform::Programs& programs,
                            std::ostream& err, const Sleeper& sleep) {
  vc::platform::command_path::remove_command_from_path(dirs, root);
  if (may_remove_from_root(root, dirs, root, err)) remove_dir_with_retries(root, err, sleep);
  std::error_code ec;
  const auto data = dirs.data_dir();
  if (data) fs::remove_all(*data / vc::kApplicationId, ec);
  if (auto config = dirs.config_dir()) {
    fs::remove_all(*config / fmt::format("systemd/user/{}.service.d", vc::kProgramName), ec);
  }
  if (data && fs::remove(*data / fmt::format("icons/hicolor/512x512/apps/{}.png", vc::kApplicationId), ec)) {
    service::refresh_desktop_caches(programs, *data);
  }
}

namespace {

awaitable<void> stop_agent(CliContext& ctx) {
  if (co_await vc::daemon::stop_agent_and_wait(ctx.root, ctx.clock) == vc::daemon::StopOutcome::StillRunning) {
    ctx.err << "warning: " << vc::daemon::kStillRunningAfterShutdown << '\n';
  }
}

}  // namespace

awaitable<CommandResult> run_service_command(ServiceCommand command, CliContext& ctx) {
  auto& programs = programs_of(ctx);
  switch (command) {
    case ServiceCommand::Install: {
      auto installed = co_await vc::runtime::spawn_blocking([&] {
        return service::install_user_service(ctx.dirs, programs, ctx.root, false);
      });
      if (!installed) co_return carried(std::move(installed));
      auto note = co_await vc::runtime::spawn_blocking([&] { return vc::platform::command_path::install_command_on_path(ctx.dirs, ctx.root); });
      if (note) ctx.out << *note << '\n';
      co_return CommandResult{};
    }
    case ServiceCommand::Uninstall:
      co_return carried(co_await vc::runtime::spawn_blocking([&] { return service::uninstall_user_service(ctx.dirs, programs); }));
    case ServiceCommand::Start:
    case ServiceCommand::Stop: {
      const std::string verb = command == ServiceCommand::Start ? "start" : "stop";
      co_return carried(co_await vc::runtime::spawn_blocking([&] {
        return service::run_systemctl_user(programs, {verb, std::string(service::kUnitName)});
      }));
    }
  }
  co_return CommandResult{};
}

awaitable<CommandResult> run_update_command(CliCommand::Update command, CliContext& ctx) {
  if (!command.check) {
    // An update replaces the installed program: without one the agent would stage a release it
    // then can't put in place.
    const fs::path installed = vc::root_binary_path(ctx.root);
    std::error_code ec;
    if (!fs::is_regular_file(installed, ec)) {
      co_return vc::fail(CommandError(CoreError::other(fmt::format(
          "there is no installed program at {} for an update to replace; install this copy with `{}` first",
          vc::display_path(installed), vc::facts::cli_command_hint("service install")))));
    }
  }
  Request request{Request::UpdateApply{}};
  if (command.check) request = Request{Request::UpdateNow{}};
  auto reply = co_await vc::daemon::ask_agent(ctx.root, std::move(request), ctx.clock);
  if (!reply && vc::daemon::no_agent_there(reply.error())) co_return vc::fail(CommandError(agent_not_running_error()));
  if (command.check) {
    co_return carried(expect_agent_ok(
        reply, fmt::format("update check triggered; see {}", vc::facts::cli_command_hint("status")), ctx.out));
  }
  co_return carried(
      expect_agent_ok(reply, "update apply triggered; the daemon restarts itself if one is available", ctx.out));
}

awaitable<CommandResult> run_reset_command(CliCommand::Reset command, CliContext& ctx) {
  const auto ex = co_await asio::this_coro::executor;
  if (command.hard) {
    auto session = vc::state::session::load_session(ctx.root);
    if (!session) {
      ctx.err << fmt::format("warning: session unreadable ({}); resetting anyway\n", session.error().text());
    } else if (*session) {
      auto gone = co_await vc::control::build_control_client(ex, std::move((*session)->identity), ctx.clock)->deregister();
      if (!gone) {
        ctx.err << fmt::format("warning: deregister failed ({}); removing local session anyway\n", gone.error().text());
      }
    }
  }
  co_await stop_agent(ctx);
  if (command.hard) {
    if (auto removed = vc::state::session::remove_session(ctx.root); !removed) co_return carried(std::move(removed));
    remove_file_or_warn(vc::analytics_file_path(ctx.root), ctx.err);
    remove_file_or_warn(vc::setup_attempt_path(ctx.root), ctx.err);
  }
  remove_state_files(ctx.root, ctx.err);
  if (command.artifacts && may_remove_from_root(ctx.root, ctx.dirs, ctx.root, ctx.err)) {
    for (const fs::path& dir : {ctx.root / "engines", vc::models_dir(ctx.root)}) {
      std::error_code ec;
      if (fs::symlink_status(dir, ec).type() == fs::file_type::not_found) continue;
      fs::remove_all(dir, ec);
      if (ec) {
        ctx.err << fmt::format("warning: could not remove {}: {}\n", dir.string(), ec.message());
      } else {
        ctx.out << fmt::format("removed {}\n", dir.string());
      }
    }
  }
  ctx.out << (command.hard ? "reset (hard): deregistered and session removed\n"
                           : "reset: deployed state cleared, session kept; restart the agent to continue\n");
  co_return CommandResult{};
}

awaitable<CommandResult> run_uninstall_command(CliCommand::Uninstall command, CliContext& ctx) {
  const auto ex = co_await asio::this_coro::executor;
  auto& programs = programs_of(ctx);
  std::optional<vc::state::session::Session> session;
  if (!command.keep_registration) {
    if (auto loaded = vc::state::session::load_session(ctx.root); loaded && *loaded) session = std::move(**loaded);
  }
  co_await vc::runtime::spawn_blocking([&] {
    (void)service::uninstall_user_service(ctx.dirs, programs);
    // A unit that was gone already stops the removal above before the entries.
    service::remove_app_menu_entry(ctx.dirs, programs, vc::root_binary_path(ctx.root));
    (void)service::set_autostart_entry(ctx.dirs, false);
  });
  co_await stop_agent(ctx);
  // The apps first, while the records of what was changed in them are still there.
  if (auto undone = co_await disconnect_apps(ctx, true); !undone) {
    ctx.err << fmt::format("warning: could not undo `{}` ({}); a tool may still point at this device\n",
                           vc::facts::cli_command_hint("connect --list"), undone.error().text());
  }
  const Sleeper sleep = sleeper_of(ctx);
  try {
    co_await vc::runtime::spawn_blocking([&] { remove_installed_files(ctx.root, ctx.dirs, programs, ctx.err, sleep); });
  } catch (const std::exception& e) {
    co_return vc::fail(CommandError(CoreError::other(fmt::format("uninstall cleanup failed: {}", e.what()))));
  }
  ctx.out << "tessaryn removed from this device.\n";
  if (session) {
    ctx.out << "Deregistering from Brennix\u2026\n" << std::flush;
    auto gone = co_await vc::control::build_control_client(ex, std::move(session->identity), ctx.clock)->deregister();
    if (gone) {
      ctx.out << "Deregistered from Brennix.\n";
    } else {
      ctx.err << fmt::format("warning: could not deregister from Brennix ({}); remove this device in Brennix\n",
                             gone.error().text());
    }
  }
  co_return CommandResult{};
}

}  // namespace tessaryn
