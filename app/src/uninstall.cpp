// The commands that manage the installed program: `service`, `update`, `reset` and `uninstall`
// (see uninstall.hpp); what they remove of a data root is judged in data_root_sweep.cpp.
#include "app/src/uninstall.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>

#include <fmt/core.h>
#include <boost/asio/this_coro.hpp>

#include "app/src/connect.hpp"
#include "app/src/models.hpp"
#include "core/control/client.hpp"
#include "core/daemon/guard.hpp"
#include "core/daemon/update_outcome.hpp"
#include "core/facts/facts.hpp"
#include "core/foundation/atomic.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/root.hpp"
#include "core/platform/command_path.hpp"
#include "core/platform/data_folder.hpp"
#include "core/platform/first_run.hpp"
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

namespace {

awaitable<void> stop_agent(CliContext& ctx) {
  if (co_await vc::daemon::stop_agent_and_wait(ctx.root, ctx.clock) == vc::daemon::StopOutcome::StillRunning) {
    ctx.err << "warning: " << vc::daemon::kStillRunningAfterShutdown << '\n';
  }
}

// The first run's steps, driven by `service install`: the note of the PATH step is kept to print.
class ServiceInstallHooks final : public vc::platform::first_run::SystemHooks {
 public:
  ServiceInstallHooks(const vc::UserDirs& dirs, vc::platform::Programs& programs) : inner_(dirs, programs) {}
  Result<void, CoreError> install_user_service(const fs::path& root, bool headless) override {
    return inner_.install_user_service(root, headless);
  }
  std::optional<std::string> install_command_on_path(const fs::path& root) override {
    note = inner_.install_command_on_path(root);
    return note;
  }
  std::optional<std::string> note;

 private:
  vc::platform::first_run::PlatformHooks inner_;
};

// A word of a command line as a person pastes it into a shell: as it is when the shell reads it
// so, else in single quotes.
std::string shell_word(const std::string& text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("/._-+:@%,=").find(c) != std::string_view::npos;
  });
  if (plain) return text;
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The service commands act on the installed service only under the root it runs (however that
// root is spelled): a mistyped --root neither stops that agent nor takes its service over.
Result<void, CoreError> check_service_root(const CliContext& ctx) {
  const auto installed = service::installed_service_root(ctx.dirs);
  if (!installed || service::same_data_root(*installed, ctx.root)) return {};
  return vc::fail(CoreError::other(fmt::format(
      "the {} service runs the data folder {}, not {}, so it was left as it is; to move the service, run `{}`, "
      "then `{}`",
      vc::kProductName, installed->string(), ctx.root.string(),
      vc::facts::cli_command_hint(ctx.settings,
                                  "--root " + shell_word(installed->string()) + " service uninstall"),
      vc::facts::cli_command_hint(ctx.settings, "--root " + shell_word(ctx.root.string()) + " service install"))));
}

// What writes of an install or a hand-over that were cut before their rename left in the root:
// the temporaries of the program's copy, of its record and of the command's marker, by the atomic
// writer's names (those of processes that are gone).
void sweep_install_temporaries(const fs::path& root) {
  for (const fs::path& file :
       {vc::root_binary_path(root), vc::platform::data_folder::installed_program_record_path(root),
        vc::state_dir(root) / "command-on-path"}) {
    (void)vc::sweep_stale_temp_siblings_of(file);
  }
}

// Sets up only a service that can start: a user manager must answer (else nothing is written),
// and the unit's program must be there, so a root without one first gets a copy of this program
// (as the first run makes it).
Result<void, CoreError> install_service(CliContext& ctx, vc::platform::Programs& programs) {
  if (auto same = check_service_root(ctx); !same) return same;
  if (!service::user_manager_answers(programs)) {
    return vc::fail(CoreError::other(fmt::format(
        "no systemd user manager answers here, so {} can't run as a service; start it with `{}` instead",
        vc::kProductName, vc::facts::agent_run_hint(ctx.settings))));
  }
  ServiceInstallHooks hooks(ctx.dirs, programs);
  const fs::path program = vc::root_binary_path(ctx.root);
  std::error_code ec;
  // (A root the unit can't name is refused by the service's install below, before any copy.)
  if (fs::symlink_status(program, ec).type() != fs::file_type::regular && service::nameable_in_unit(ctx.root)) {
    const auto running = vc::platform::first_run::running_program();
    if (!running) {
      return vc::fail(
          CoreError::other(fmt::format("{} is missing and this program can't tell where it runs from; start the "
                                       "downloaded {} once to install it",
                                       program.string(), vc::kProductName)));
    }
    if (auto copied = vc::platform::first_run::install_self_copy(*running, ctx.root, false, hooks, ctx.clock); !copied) {
      return copied;
    }
    ctx.out << fmt::format("installed this program as {}\n", vc::display_path(program, ctx.dirs.home));
  } else {
    // The program the service is to run is the installed one from now on; what copies cut before
    // their rename left beside it goes.
    if (service::nameable_in_unit(ctx.root)) {
      (void)vc::sweep_stale_temp_siblings_of(program);
      if (auto recorded = vc::platform::data_folder::record_installed_program(ctx.root); !recorded)
        return recorded;
    }
    if (auto r = hooks.install_user_service(ctx.root, false); !r) return r;
    (void)hooks.install_command_on_path(ctx.root);
  }
  if (hooks.note) ctx.out << *hooks.note << '\n';
  return {};
}

}  // namespace

awaitable<CommandResult> run_service_command(ServiceCommand command, CliContext& ctx) {
  auto& programs = programs_of(ctx);
  switch (command) {
    case ServiceCommand::Install: {
      auto installed = co_await vc::runtime::spawn_blocking([&] { return install_service(ctx, programs); });
      co_return carried(std::move(installed));
    }
    case ServiceCommand::Uninstall: {
      if (auto same = check_service_root(ctx); !same) co_return carried(std::move(same));
      auto removed = co_await vc::runtime::spawn_blocking([&] {
        auto out = service::uninstall_user_service(ctx.dirs, programs);
        sweep_install_temporaries(ctx.root);
        return out;
      });
      if (!removed) co_return vc::fail(CommandError(std::move(removed).error()));
      // Nothing to do is no failure: a second uninstall says so.
      if (!*removed)
        ctx.out << fmt::format("the {} service isn't installed; nothing to remove\n", vc::kProductName);
      co_return CommandResult{};
    }
    case ServiceCommand::Start:
    case ServiceCommand::Stop: {
      if (auto same = check_service_root(ctx); !same) co_return carried(std::move(same));
      const std::string verb = command == ServiceCommand::Start ? "start" : "stop";
      auto ran = co_await vc::runtime::spawn_blocking([&] {
        return service::run_systemctl_user(programs, {verb, std::string(service::kUnitName)});
      });
      // Without the unit Vurn installs, systemctl's failure is that one: said as what it is.
      if (!ran && !service::user_unit_installed(ctx.dirs)) {
        co_return vc::fail(CommandError(CoreError::other(
            command == ServiceCommand::Start
                ? fmt::format("the {} service isn't installed; install it with `{}`", vc::kProductName,
                              vc::facts::cli_command_hint(ctx.settings, "service install"))
                : fmt::format("the {} service isn't installed", vc::kProductName))));
      }
      co_return carried(std::move(ran));
    }
  }
  co_return CommandResult{};
}

awaitable<CommandResult> run_update_command(CliCommand::Update command, CliContext& ctx) {
  if (!command.check) {
    // An update replaces the installed program: without one the agent would stage a release it
    // then can't put in place.
    if (auto missing = vc::daemon::no_installed_program(ctx.root, ctx.settings))
      co_return vc::fail(CommandError(std::move(*missing)));
  }
  Request request{Request::UpdateApply{}};
  if (command.check) request = Request{Request::UpdateNow{}};
  auto reply = co_await vc::daemon::ask_agent(ctx.root, std::move(request), ctx.clock);
  if (!reply && vc::daemon::no_agent_there(reply.error()))
    co_return vc::fail(CommandError(agent_not_running_error(ctx)));
  // The agent answers with its status once it knows: the version found or staged as the update
  // offered, none when nothing newer is published; a failure is its error.
  if (reply) {
    if (const auto* snapshot = std::get_if<StatusSnapshot>(&reply->value)) {
      const auto& version = snapshot->update_available;
      if (!version) {
        ctx.out << "no update available\n";
      } else if (command.check) {
        ctx.out << fmt::format("update available: {}; `{}` applies it\n", *version,
                               vc::facts::cli_command_hint(ctx.settings, "update"));
      } else {
        ctx.out << fmt::format("updated to {}; restarting\n", *version);
      }
      co_return CommandResult{};
    }
  }
  if (command.check) {
    co_return carried(expect_agent_ok(
        reply, fmt::format("update check triggered; see {}", vc::facts::cli_command_hint(ctx.settings, "status")),
        ctx.out));
  }
  co_return carried(
      expect_agent_ok(reply, "update apply triggered; the daemon restarts itself if one is available", ctx.out));
}

awaitable<CommandResult> run_reset_command(CliCommand::Reset command, CliContext& ctx) {
  // Decided before anything touches the folder: a mistyped root must lose nothing. A root that
  // isn't there has nothing to lose, and nothing below creates it.
  std::error_code missing;
  if (fs::symlink_status(ctx.root, missing).type() != fs::file_type::not_found) {
    if (auto ours = check_data_root(ctx.root, ctx.dirs); !ours) co_return carried(std::move(ours));
  }
  const auto ex = co_await asio::this_coro::executor;
  // The models the deployed state names, known before that state is cleared.
  const std::set<fs::path> models = command.artifacts ? desired_model_files(ctx.root) : std::set<fs::path>{};
  bool deregistered = true;
  if (command.hard) {
    auto session = vc::state::session::load_session(ctx.root);
    if (!session) {
      deregistered = false;
      ctx.err << fmt::format("warning: session unreadable ({}); resetting anyway\n", session.error().text());
    } else if (*session) {
      auto gone = co_await cli_control_client(ex, std::move((*session)->identity), ctx)->deregister();
      if (!gone) {
        deregistered = false;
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
  if (command.artifacts) (void)remove_artifacts(ctx.root, models, ctx.out, ctx.err, sleeper_of(ctx));
  if (!command.hard) {
    ctx.out << "reset: deployed state cleared, session kept; restart the agent to continue\n";
  } else if (deregistered) {
    ctx.out << "reset (hard): deregistered and session removed\n";
  } else {
    ctx.out << kResetHardUnderegistered << '\n';
  }
  co_return CommandResult{};
}

namespace {

// An uninstall whose data root was deleted by hand: what still names that root goes (the service
// units, the menu and autostart entries, the command and its shell line), each said.
awaitable<CommandResult> uninstall_without_root(CliContext& ctx) {
  auto& programs = programs_of(ctx);
  service::RemovedEntries entries;
  vc::platform::command_path::RemovedCommand command;
  bool noted = false;
  co_await vc::runtime::spawn_blocking([&] {
    entries = service::remove_service_entries_of(ctx.dirs, programs, ctx.root);
    command = vc::platform::command_path::remove_command_from_path(ctx.dirs, ctx.root);
    noted = end_uninstall_note(ctx.root, uninstall_note_path(ctx.root));
  });
  auto shown = [&ctx](const fs::path& p) { return vc::display_path(p, ctx.dirs.home); };
  std::vector<std::string> removed;
  if (entries.unit) removed.push_back("the service " + shown(service::user_unit_path(ctx.dirs)));
  if (entries.roll_back_unit)
    removed.push_back("its roll-back unit " + shown(service::roll_back_unit_path(ctx.dirs)));
  if (entries.menu_entry) removed.push_back("the app-menu entry " + shown(service::app_menu_entry_path(ctx.dirs)));
  if (entries.autostart_entry)
    removed.push_back("the autostart entry " + shown(service::autostart_entry_path(ctx.dirs)));
  for (const fs::path& link : command.links) removed.push_back("the command " + shown(link));
  if (command.profile_lines) removed.push_back("the line that put it on your PATH");
  // An uninstall cut after the root went, before its note did: only the note was left to go.
  if (removed.empty() && noted) {
    ctx.out << "tessaryn removed from this device.\n";
    co_return CommandResult{};
  }
  if (removed.empty()) {
    co_return vc::fail(
        CommandError(CoreError::other(fmt::format("nothing to remove: {} doesn't exist", ctx.root.string()))));
  }
  ctx.out << fmt::format("{} was gone already; removed what still named it:\n", ctx.root.string());
  for (const std::string& line : removed) ctx.out << "  " << line << '\n';
  co_return CommandResult{};
}

// A root refused as no data folder of ours, while the service runs another: the words say which
// folder that is and how to uninstall it, in case that one was meant.
CoreError refused_root(const CliContext& ctx, CoreError refusal) {
  const auto installed = service::installed_service_root(ctx.dirs);
  if (!installed || service::same_data_root(*installed, ctx.root)) return refusal;
  return CoreError::other(fmt::format(
      "{}; the {} service runs the data folder {}: to remove that one, run `{}`", refusal.text(), vc::kProductName,
      installed->string(),
      vc::facts::cli_command_hint(ctx.settings, "--root " + shell_word(installed->string()) + " uninstall")));
}

// The end of an uninstall that was cut after the data root's last file: the root's empty
// folders go, and what still names the root (as for a root deleted by hand). The rest of the
// install went before the data root.
awaitable<CommandResult> finish_cut_uninstall(CliContext& ctx) {
  auto& programs = programs_of(ctx);
  const Sleeper sleep = sleeper_of(ctx);
  const bool whole = co_await vc::runtime::spawn_blocking([&] {
    const fs::path note = uninstall_note_path(ctx.root);
    (void)service::remove_service_entries_of(ctx.dirs, programs, ctx.root);
    (void)vc::platform::command_path::remove_command_from_path(ctx.dirs, ctx.root);
    const bool gone = remove_data_root(ctx.root, ctx.err, sleep);
    (void)end_uninstall_note(ctx.root, note);
    return gone;
  });
  ctx.out << (whole ? std::string_view("tessaryn removed from this device.") : kRemovedButNotWhole) << '\n';
  co_return CommandResult{};
}

}  // namespace

awaitable<CommandResult> run_uninstall_command(CliCommand::Uninstall command, CliContext& ctx) {
  std::error_code missing;
  if (fs::symlink_status(ctx.root, missing).type() == fs::file_type::not_found) {
    co_return co_await uninstall_without_root(ctx);
  }
  // An uninstall cut after its last file left only empty folders, and its note: they go, with
  // whatever of the install still names the root. Any other empty folder is refused below.
  if (left_by_a_cut_uninstall(ctx.root)) co_return co_await finish_cut_uninstall(ctx);
  // Decided before anything touches the folder (the connect undo below creates its lock file
  // there): a mistyped root is refused whole, with nothing undone, removed or deregistered.
  if (auto ours = check_data_root(ctx.root, ctx.dirs); !ours)
    co_return vc::fail(CommandError(refused_root(ctx, std::move(ours).error())));
  // Noted outside the root before anything goes, until the root is gone: a cut that leaves the
  // root's empty folders is finished by the next uninstall, which no other empty folder is.
  const fs::path note = uninstall_note_path(ctx.root);
  (void)co_await vc::runtime::spawn_blocking([&] { return note_uninstall(ctx.root); });
  const auto ex = co_await asio::this_coro::executor;
  auto& programs = programs_of(ctx);
  std::optional<vc::state::session::Session> session;
  if (!command.keep_registration) {
    auto loaded = vc::state::session::load_session(ctx.root);
    if (!loaded) {
      ctx.err << fmt::format("warning: {} can't be read ({}); this device stays listed in Brennix: remove it there\n",
                             vc::display_path(vc::session_file_path(ctx.root), ctx.dirs.home), loaded.error().text());
    } else if (*loaded) {
      session = std::move(**loaded);
    }
  }
  co_await vc::runtime::spawn_blocking([&] {
    // What an earlier version left under the former application id goes with the rest.
    service::move_former_application_files(ctx.dirs, programs);
    // Another install's unit and entries stay.
    (void)service::remove_service_entries_of(ctx.dirs, programs, ctx.root);
  });
  co_await stop_agent(ctx);
  // The apps first, while the records of what was changed in them are still there. A record that
  // couldn't be undone holds the person's original: the connect folder stays with it.
  std::optional<CoreError> not_undone;
  if (auto undone = co_await disconnect_apps(ctx, true); !undone) {
    ctx.err << fmt::format("warning: could not undo `{}` ({}); a tool may still point at this device\n",
                           vc::facts::cli_command_hint(ctx.settings, "connect --list"), undone.error().text());
    not_undone = std::move(undone).error();
  }
  const Sleeper sleep = sleeper_of(ctx);
  const bool keep_connect = not_undone.has_value();
  bool whole = false;
  try {
    whole = co_await vc::runtime::spawn_blocking(
        [&] { return remove_installed_files(ctx.root, ctx.dirs, programs, ctx.err, sleep, keep_connect); });
  } catch (const std::exception& e) {
    co_return vc::fail(CommandError(CoreError::other(fmt::format("uninstall cleanup failed: {}", e.what()))));
  }
  co_await vc::runtime::spawn_blocking([&] { (void)end_uninstall_note(ctx.root, note); });
  ctx.out << (whole ? std::string_view("tessaryn removed from this device.") : kRemovedButNotWhole) << '\n';
  if (session) {
    ctx.out << "Deregistering from Brennix\u2026\n" << std::flush;
    auto gone = co_await cli_control_client(ex, std::move(session->identity), ctx)->deregister();
    if (gone) {
      ctx.out << "Deregistered from Brennix.\n";
    } else {
      ctx.err << fmt::format("warning: could not deregister from Brennix ({}); remove this device in Brennix\n",
                             gone.error().text());
    }
  }
  if (not_undone) {
    co_return vc::fail(CommandError(
        CoreError::other(fmt::format("{}; their records stay in {}", not_undone->text(),
                                     vc::display_path(vc::state_dir(ctx.root) / "connect", ctx.dirs.home)))));
  }
  co_return CommandResult{};
}

}  // namespace tessaryn
