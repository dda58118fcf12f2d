#include "app/src/uninstall.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "app/src/connect.hpp"
#include "app/src/models.hpp"
#include "core/control/client.hpp"
#include "core/daemon/guard.hpp"
#include "core/daemon/update_outcome.hpp"
#include "core/facts/facts.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/root.hpp"
#include "core/http/download.hpp"
#include "core/json/json.hpp"
#include "core/lifecycle/model_files.hpp"
#include "core/platform/command_path.hpp"
#include "core/platform/first_run.hpp"
#include "core/platform/service.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/desired.hpp"
#include "core/state/files.hpp"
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

namespace {

// Whether the file reads as the agent's record of that name: a session, or a desired state as the
// agent writes it (an object with its pipelines).
bool reads_as_our_record(const fs::path& root, std::string_view file) {
  auto text = vc::state::files::read_all(root / file);
  if (!text) return false;
  if (file == "session.json") return vc::state::session::parse_session(*text).has_value();
  auto doc = vc::json::parse(*text);
  return doc && doc->is_object() && doc->find("pipelines") && vc::state::desired::parse_desired_state(*text);
}

// Files only this program leaves, each in its place and of its kind: the installed program, the
// agent's socket and the record of its command on PATH, a session or a desired state that reads
// as ours, the connect engine's records. A bare `state` or `models` folder, or a file that merely
// bears one of our names, says nothing (other programs keep those names, and an earlier refused run
// may have left `state/connect`).
bool holds_our_files(const fs::path& root) {
  struct Mark {
    const char* path;
    fs::file_type type;
  };
  static constexpr Mark kMarks[] = {
      {"tessaryn", fs::file_type::regular},
      {"bin/tessaryn", fs::file_type::regular},
      {"state/command-on-path", fs::file_type::regular},
      {"state/tessaryn.sock", fs::file_type::socket},
  };
  for (const Mark& mark : kMarks) {
    std::error_code ec;
    if (fs::symlink_status(root / mark.path, ec).type() == mark.type && !ec) return true;
  }
  for (const char* record : {"session.json", "state/desired.json"}) {
    std::error_code ec;
    if (fs::symlink_status(root / record, ec).type() == fs::file_type::regular &&
        reads_as_our_record(root, record))
      return true;
  }
  // A record of the connect engine (what it changed in an app, the app sessions, the invitations);
  // its lock files alone are no evidence.
  std::error_code ec;
  for (fs::directory_iterator it(root / "state" / "connect", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json" && it->symlink_status(ec).type() == fs::file_type::regular) return true;
  }
  return false;
}

// `name` is `known` or one of its siblings: a temporary of its write, a copy set aside.
bool named_after(std::string_view name, std::string_view known) {
  return name == known || (name.starts_with(known) && name.size() > known.size() && name[known.size()] == '.');
}

// The files the program keeps at the top of the data root.
bool our_top_file(std::string_view name) {
  return named_after(name, vc::kProgramName) || name.starts_with("tessaryn-staged") ||
         named_after(name, "session.json");
}

// The files the agent keeps in its `state` folder, by name; its `connect` folder is the connect
// engine's.
bool our_state_entry(std::string_view name, bool folder) {
  if (folder) return name == "connect";
  static constexpr std::string_view kNames[] = {"desired.json",
                                                "status.json",
                                                "analytics.json",
                                                "update.json",
                                                "update.pkg",
                                                "command-on-path",
                                                "setup-attempt.json",
                                                "running",
                                                "tessaryn.sock",
                                                "open-preferences",
                                                "test-crash",
                                                "downloads-resumed",
                                                "load-times.json",
                                                "model-names.json",
                                                "model-settings.json",
                                                "machine-id",
                                                "ui.json",
                                                "refused-settings.json",
                                                "refused-settings-list.json"};
  for (std::string_view known : kNames) {
    if (named_after(name, known)) return true;
  }
  return name.starts_with("tessaryn-vurn-");  // a downloaded update package
}

// The agent's and its engines' logs, with their rotated copies.
bool our_log_file(std::string_view name, bool folder) {
  return !folder && (name.ends_with(".log") || name.find(".log.") != std::string_view::npos);
}

bool our_program_file(std::string_view name, bool folder) { return !folder && name == vc::kProgramName; }

// The markers that make a folder an engine's copy (see the engine store).
bool engine_folder(const fs::path& dir) {
  for (const char* marker : {".artifact-sha256", ".artifact-build", ".replacing", ".next"}) {
    std::error_code ec;
    if (fs::symlink_status(dir / marker, ec).type() != fs::file_type::not_found && !ec) return true;
  }
  return false;
}

}  // namespace

std::set<fs::path> desired_model_files(const fs::path& data_root) {
  std::set<fs::path> out;
  auto text = vc::state::files::read_all(vc::state::desired::desired_state_path(data_root));
  if (!text) return out;
  auto desired = vc::state::desired::parse_desired_state(*text);
  if (!desired) return out;
  namespace mf = vc::lifecycle::model_files;
  for (const auto& entry : desired->pipelines) {
    const fs::path model = vc::models_dir(data_root) / entry.pipeline.model_name();
    // A name that would lead out of the models folder names nothing of ours.
    const fs::path rel = model.lexically_normal().lexically_relative(vc::models_dir(data_root).lexically_normal());
    if (rel.empty() || *rel.begin() == "..") continue;
    for (const fs::path& file : {model, mf::size_marker_path(model), mf::projector_path(model)}) {
      out.insert(file);
      out.insert(vc::http::download::partial_download_path(file));
    }
  }
  return out;
}

namespace {

// One removal of what the agent made under the data root: what it kept (relative to the root),
// whether it removed anything, and whether a removal failed (its warning printed). `models` are
// the model files known to be ours besides those with size markers.
class Sweep {
 public:
  Sweep(const fs::path& root, std::ostream& err, const Sleeper& sleep, std::set<fs::path> models = {})
      : root_(root), err_(err), sleep_(sleep), named_models_(std::move(models)) {}

  // The folder's entries that `ours(name, is_folder)` names go; the folder too once empty.
  template <class Ours>
  bool by_name(const fs::path& dir, Ours ours) {
    for (const auto& [entry, folder] : entries(dir)) {
      if (ours(entry.filename().native(), folder)) {
        remove(entry);
      } else {
        keep(entry);
      }
    }
    return drop_if_empty(dir);
  }

  // Every model with its size marker (the model, the marker, its projector) and those named
  // ours; other files stay.
  bool models(const fs::path& dir) {
    const auto found = entries(dir);
    std::set<fs::path> ours = named_models_;
    for (const auto& [entry, folder] : found) {
      const fs::path model = entry.parent_path() / entry.stem();
      if (folder || entry.extension() != ".size") continue;
      std::error_code ec;
      if (fs::symlink_status(model, ec).type() != fs::file_type::regular) continue;
      ours.insert(entry);
      ours.insert(model);
      ours.insert(vc::lifecycle::model_files::projector_path(model));
    }
    for (const auto& [entry, folder] : found) {
      if (folder) {
        (void)models(entry);
      } else if (ours.contains(entry)) {
        remove(entry);
      } else {
        keep(entry);
      }
    }
    return drop_if_empty(dir);
  }

  // Every engine copy (a folder with the store's markers) whole; other files stay.
  bool engines(const fs::path& dir) {
    for (const auto& [entry, folder] : entries(dir)) {
      if (folder && engine_folder(entry)) {
        remove(entry);
      } else if (folder) {
        (void)engines(entry);
      } else if (entry.filename() == "unusable-builds.json") {
        remove(entry);
      } else {
        keep(entry);
      }
    }
    return drop_if_empty(dir);
  }

  // The whole root, each of its folders by its own rule.
  bool root(const fs::path& folder) {
    for (const auto& [entry, is_folder] : entries(folder)) {
      const std::string name = entry.filename().native();
      if (!is_folder) {
        if (our_top_file(name))
          remove(entry);
        else
          keep(entry);
      } else if (name == "state") {
        by_name(entry, our_state_entry);
      } else if (name == "logs") {
        by_name(entry, our_log_file);
      } else if (name == "models") {
        models(entry);
      } else if (name == "engines") {
        engines(entry);
      } else if (name == "bin" || name == "previous") {
        by_name(entry, our_program_file);
      } else {
        keep(entry);
      }
    }
    return drop_if_empty(folder);
  }

  // "{names}" of what was kept: the first three and how many more.
  std::string kept_names() const {
    std::vector<std::string> kept = kept_;
    std::sort(kept.begin(), kept.end());
    std::string names;
    for (std::size_t i = 0; i < kept.size() && i < 3; ++i) names += (i ? ", " : "") + kept[i];
    if (kept.size() > 3) names += fmt::format(" and {} more", kept.size() - 3);
    return names;
  }
  bool kept_any() const { return !kept_.empty(); }
  bool removed_any() const { return removed_; }
  bool failed() const { return failed_; }

 private:
  // The folder's entries, each with whether it is a folder (a link is not one).
  std::vector<std::pair<fs::path, bool>> entries(const fs::path& dir) {
    std::vector<std::pair<fs::path, bool>> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      out.emplace_back(it->path(), it->symlink_status(type_ec).type() == fs::file_type::directory);
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
      err_ << fmt::format("warning: could not list {} ({})\n", dir.string(), ec.message());
      failed_ = true;
      keep(dir);
    }
    return out;
  }
  void remove(const fs::path& path) {
    std::ostringstream warned;
    remove_dir_with_retries(path, warned, sleep_);
    if (warned.str().empty()) {
      removed_ = true;
    } else {
      failed_ = true;
      err_ << warned.str();
    }
  }
  void keep(const fs::path& path) { kept_.push_back(path.lexically_relative(root_).string()); }
  static bool drop_if_empty(const fs::path& dir) { return ::rmdir(dir.c_str()) == 0 || errno == ENOENT; }

  fs::path root_;
  std::ostream& err_;
  const Sleeper& sleep_;
  std::set<fs::path> named_models_;
  std::vector<std::string> kept_;
  bool removed_ = false;
  bool failed_ = false;
};

}  // namespace

Result<void, CoreError> check_data_root(const fs::path& root, const vc::UserDirs& dirs) {
  std::error_code ec;
  const fs::file_status status = fs::status(root, ec);
  if (status.type() == fs::file_type::not_found) {
    return vc::fail(CoreError::other(fmt::format("nothing to remove: {} doesn't exist", root.string())));
  }
  const fs::path r = comparable(root);
  const bool ours = !ec && status.type() == fs::file_type::directory && r != r.root_path() &&
                    !(dirs.home && holds(r, comparable(*dirs.home))) && holds_our_files(root);
  if (!ours) {
    return vc::fail(CoreError::other(fmt::format("not removing {}: it isn't a Tessaryn Vurn data folder", root.string())));
  }
  return {};
}

bool remove_data_root(const fs::path& root, std::ostream& err, const Sleeper& sleep) {
  std::error_code ec;
  const bool linked = fs::is_symlink(root, ec);
  const fs::path folder = linked ? comparable(root) : root;
  Sweep sweep(folder, err, sleep, desired_model_files(folder));
  const bool gone = sweep.root(folder);
  if (sweep.kept_any()) {
    err << fmt::format("warning: kept {}: it also holds {}, which Tessaryn Vurn didn't put there\n", root.string(),
                       sweep.kept_names());
    return false;
  }
  if (sweep.failed()) return false;
  if (!gone) {
    err << fmt::format("warning: could not remove {} ({})\n", root.string(), std::generic_category().message(errno));
    return false;
  }
  if (linked) ::unlink(root.c_str());
  return true;
}

bool remove_artifacts(const fs::path& root, const std::set<fs::path>& models, std::ostream& out, std::ostream& err,
                      const Sleeper& sleep) {
  bool whole = true;
  for (const bool engines : {true, false}) {
    const fs::path dir = engines ? root / "engines" : vc::models_dir(root);
    std::error_code ec;
    if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) continue;
    Sweep sweep(dir, err, sleep, models);
    const bool gone = engines ? sweep.engines(dir) : sweep.models(dir);
    if (gone) {
      out << fmt::format("removed {}\n", dir.string());
      continue;
    }
    whole = false;
    if (sweep.removed_any()) out << fmt::format("removed what Tessaryn Vurn downloaded into {}\n", dir.string());
    if (sweep.kept_any()) {
      err << fmt::format("warning: kept {}: it also holds {}, which Tessaryn Vurn didn't put there\n",
                         dir.string(), sweep.kept_names());
    }
  }
  return whole;
}

bool remove_installed_files(const fs::path& root, const vc::UserDirs& dirs, vc::platform::Programs& programs,
                            std::ostream& err, const Sleeper& sleep) {
  (void)vc::platform::command_path::remove_command_from_path(dirs, root);
  const bool whole = remove_data_root(root, err, sleep);
  std::error_code ec;
  const auto data = dirs.data_dir();
  if (data) fs::remove_all(*data / vc::kApplicationId, ec);
  // The storage an earlier version's web views kept, when both were there and it stayed aside.
  if (data) fs::remove_all(*data / vc::kFormerApplicationId, ec);
  if (auto config = dirs.config_dir()) {
    fs::remove_all(*config / fmt::format("systemd/user/{}.service.d", vc::kProgramName), ec);
  }
  if (data && fs::remove(*data / fmt::format("icons/hicolor/512x512/apps/{}.png", vc::kApplicationId), ec)) {
    service::refresh_desktop_caches(programs, *data);
  }
  return whole;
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

// Sets up only a service that can start: a user manager must answer (else nothing is written),
// and the unit's program must be there, so a root without one first gets a copy of this program
// (as the first run makes it).
Result<void, CoreError> install_service(CliContext& ctx, vc::platform::Programs& programs) {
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
      return vc::fail(CoreError::other(fmt::format(
          "{} is missing and this program can't tell where it runs from; start the downloaded {} once to install it",
          program.string(), vc::kProductName)));
    }
    if (auto copied = vc::platform::first_run::install_self_copy(*running, ctx.root, false, hooks, ctx.clock); !copied) {
      return copied;
    }
    ctx.out << fmt::format("installed this program as {}\n", vc::display_path(program, ctx.dirs.home));
  } else {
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
      auto removed = co_await vc::runtime::spawn_blocking([&] { return service::uninstall_user_service(ctx.dirs, programs); });
      // The unit's absence is what a second uninstall meets: said as such, not as a file error.
      if (!removed && removed.error().is_not_found()) {
        co_return vc::fail(CommandError(CoreError::other("the Tessaryn Vurn service isn't installed")));
      }
      co_return carried(std::move(removed));
    }
    case ServiceCommand::Start:
    case ServiceCommand::Stop: {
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
    co_return vc::fail(CommandError(agent_not_running_error(ctx.settings)));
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
  co_await vc::runtime::spawn_blocking([&] {
    entries = service::remove_service_entries_of(ctx.dirs, programs, ctx.root);
    command = vc::platform::command_path::remove_command_from_path(ctx.dirs, ctx.root);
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
  if (removed.empty()) {
    co_return vc::fail(
        CommandError(CoreError::other(fmt::format("nothing to remove: {} doesn't exist", ctx.root.string()))));
  }
  ctx.out << fmt::format("{} was gone already; removed what still named it:\n", ctx.root.string());
  for (const std::string& line : removed) ctx.out << "  " << line << '\n';
  co_return CommandResult{};
}

}  // namespace

awaitable<CommandResult> run_uninstall_command(CliCommand::Uninstall command, CliContext& ctx) {
  std::error_code missing;
  if (fs::symlink_status(ctx.root, missing).type() == fs::file_type::not_found) {
    co_return co_await uninstall_without_root(ctx);
  }
  // Decided before anything touches the folder (the connect undo below creates its lock file
  // there): a mistyped root is refused whole, with nothing undone, removed or deregistered.
  if (auto ours = check_data_root(ctx.root, ctx.dirs); !ours) co_return carried(std::move(ours));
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
  // The apps first, while the records of what was changed in them are still there.
  if (auto undone = co_await disconnect_apps(ctx, true); !undone) {
    ctx.err << fmt::format("warning: could not undo `{}` ({}); a tool may still point at this device\n",
                           vc::facts::cli_command_hint(ctx.settings, "connect --list"), undone.error().text());
  }
  const Sleeper sleep = sleeper_of(ctx);
  bool whole = false;
  try {
    whole = co_await vc::runtime::spawn_blocking([&] { return remove_installed_files(ctx.root, ctx.dirs, programs, ctx.err, sleep); });
  } catch (const std::exception& e) {
    co_return vc::fail(CommandError(CoreError::other(fmt::format("uninstall cleanup failed: {}", e.what()))));
  }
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
  co_return CommandResult{};
}

}  // namespace tessaryn
