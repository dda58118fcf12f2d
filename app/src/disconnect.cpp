// `disconnect`: one app's connection undone through the connect engine's change runner, or every
// app's (also as `uninstall`'s step), with their waiting changes cancelled, the records no app
// disconnect took back put back directly and the files that can't be read said.

#include "app/src/connect.hpp"
#include "app/src/connect_steps.hpp"
#include "app/src/uninstall.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/connect/apply.hpp"
#include "core/connect/apps/codex/codex.hpp"
#include "core/connect/change.hpp"
#include "core/connect/config_write.hpp"
#include "core/connect/connect_folder.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/descriptors.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/records.hpp"
#include "core/connect/statuses.hpp"
#include "core/runtime/runtime.hpp"

namespace tessaryn {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace cn = vc::connect;
using asio::awaitable;

namespace connect_cli {

awaitable<Result<void, CoreError>> disconnect_one_app(const std::string& tool,
                                                      const std::optional<fs::path>& project_given,
                                                      CliContext& ctx) {
  const CliApps apps(ctx, offline_api(ctx));
  const cn::Integration* app = apps.registry.find(tool);
  if (!app) co_return vc::fail(CoreError::other(fmt::format("unknown app {}", tool)));
  auto options_ok = cn::unsupported_options_error(app->descriptor(), {.project = project_given.has_value()});
  if (!options_ok) co_return vc::fail(std::move(options_ok).error());
  std::optional<std::string> project;
  if (project_given) {
    // Connect keys a project's records by the folder with its links resolved: so does this, else
    // a disconnect through the link would find nothing to undo. A folder that is gone stays as given.
    auto folder = project_folder(*project_given, false);
    if (!folder) co_return vc::fail(std::move(folder).error());
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(*folder, ec);
    project = ec ? *folder : real.string();
  }
  // A data folder that doesn't exist holds no connection to undo, and looking (under the connect
  // lock) would make it: a mistyped --root stays missing, as with `disconnect --all`.
  std::error_code ec;
  if (fs::symlink_status(ctx.root, ec).type() == fs::file_type::not_found) {
    ctx.out << fmt::format(
        "{} isn't connected: the data folder {} doesn't exist, so it holds no connection to undo.\n",
        app->display_name(), shown(ctx.root, ctx));
    co_return Result<void, CoreError>{};
  }
  // Nor is the connect lock made in a folder not proven ours (a record of a connection would
  // prove it).
  if (auto ours = check_data_root(ctx.root, ctx.dirs, RootUse::Change); !ours) co_return ours;
  const fs::path dir = cn::connect_state_dir(ctx.root);
  co_return co_await vc::runtime::spawn_blocking([&]() -> Result<void, CoreError> {
    const cn::Projects projects = project ? cn::Projects(std::vector<std::string>{*project}) : std::nullopt;
    auto report =
        cn::run_app_change({}, dir, ctx.connect->changes, tool, cn::ChangeAction::Disconnect,
                           cn::ChangeOrigin::Cli, [&](const cn::JobContext& job) -> cn::ChangeResult {
                             if (!project) {
                               auto off = cn::keep_paused_app_off(job, *app, dir, false);
                               if (!off) return vc::fail(std::move(off).error());
                               if (*off) return std::move(**off);
                             }
                             return cn::run_disconnect(job, *app, dir, ctx.connect->used, projects, false);
                           });
    if (!report) return vc::fail(std::move(report).error());
    print_change_report(*report, ctx);
    return {};
  });
}

}  // namespace connect_cli

using connect_cli::CliApps;
using connect_cli::connect_folder_exists;
using connect_cli::offline_api;
using connect_cli::shown;

namespace {

std::string name_of(const cn::Registry& apps, std::string_view tool) {
  const auto* app = apps.find(tool);
  return app ? app->display_name() : std::string(tool);
}

// A record put back, or one that could not be, with its error.
struct Leftover {
  cn::ConnectedApp app;
  std::optional<CoreError> error;
};

// The records the app disconnects left: those of apps the registry does not know, and while
// uninstalling those of the apps whose disconnect failed, put back from the records directly.
Result<std::vector<Leftover>, CoreError> undo_leftover_records(const cn::JobContext& job, const cn::Registry& apps,
                                                               const fs::path& dir, bool uninstalling,
                                                               const std::vector<std::string>& failed) {
  cn::ConnectLock lock(job, dir);
  if (!lock) return vc::fail(lock.error());
  auto records = cn::list_connected_apps(dir);
  if (!records) return vc::fail(std::move(records).error());
  std::vector<Leftover> out;
  for (auto& r : *records) {
    if (apps.find(r.tool)) {
      const bool its_failure = std::find(failed.begin(), failed.end(), r.tool) != failed.end();
      if (!uninstalling || !its_failure) continue;
    }
    auto undone = cn::undo_app_records(job, dir, r.tool, r.path);
    if (!undone) {
      out.push_back(Leftover{std::move(r), std::move(undone).error()});
      continue;
    }
    cn::remove_created_folders(r.path, r.record.created_dir);
    out.push_back(Leftover{std::move(r), std::nullopt});
  }
  return out;
}

// Every waiting change cancelled, each said.
Result<void, CoreError> cancel_waiting_changes(const cn::JobContext& job, const cn::Registry& apps,
                                               const fs::path& dir, CliContext& ctx) {
  for (const cn::Pending& p : cn::read_pending_changes(dir)) {
    auto cancelled = cn::cancel_pending_change(job, dir, ctx.connect->changes, p.tool);
    if (!cancelled) return vc::fail(std::move(cancelled).error());
    if (*cancelled) ctx.out << fmt::format("Cancelled the change waiting for {}.\n", name_of(apps, p.tool));
  }
  return {};
}

// Files that can't be read stay for a person to look at, each said on standard error: records
// first, then cut-short changes, then the rest (which are no connection and don't count). Gives
// how many connections they leave undone.
std::size_t report_damaged_files(const fs::path& dir, CliContext& ctx) {
  std::size_t failures = 0;
  const auto damaged = cn::list_damaged_connect_files(dir);
  const auto is_record = [](const fs::path& f) {
    const std::string name = f.filename().string();
    return cn::file_extension(name) == std::optional<std::string_view>("json") && name != "pending.json" &&
           name != "paused.json";
  };
  for (int kind = 0; kind < 3; ++kind) {
    for (const fs::path& f : damaged) {
      const int its = is_record(f) ? 0 : is_change_journal_file(f) ? 1 : 2;
      if (its != kind) continue;
      if (kind == 0) {
        ctx.err << fmt::format(
            "warning: couldn't undo {}: Vurn's record of it can't be read, so it's kept ({}); check that app's "
            "settings, then delete the record\n",
            change_record_stem(f), shown(f, ctx));
      } else if (kind == 1) {
        ctx.err << fmt::format(
            "warning: a change to {} that Vurn cut short can't be read, so it's kept ({}); that app may still "
            "point at Vurn\n",
            change_record_stem(f), shown(f, ctx));
      } else {
        // The waiting changes' list is no list of apps to tick again: each is said as what it is.
        const char* what = f.filename() == "pending.damaged" || f.filename() == "pending.json"
                               ? "the list of waiting app changes"
                               : "the list of apps to tick again when a model serves";
        ctx.err << fmt::format("note: {} couldn't be read, so it's kept ({})\n", what, shown(f, ctx));
        continue;
      }
      ++failures;
    }
  }
  return failures;
}

Result<void, CoreError> disconnect_all(const cn::Registry& apps, CliContext& ctx, bool uninstalling) {
  const cn::JobContext job;  // a person's command: no time limit
  const fs::path dir = cn::connect_state_dir(ctx.root);
  std::vector<std::string> settled;
  (void)cn::settle_cut_short_changes(dir, ctx.clock, &settled, ctx.port_holders);
  for (const auto& s : settled) ctx.err << "note: " << s << '\n';
  // A record whose only damage is a kept copy of what its app's file holds now is undone as any.
  {
    cn::ConnectLock lock(job, dir);
    if (lock) (void)cn::mend_damaged_records(dir);
  }
  bool anything = false;
  if (auto cancelled = cancel_waiting_changes(job, apps, dir, ctx); !cancelled) return cancelled;
  auto records = cn::list_connected_apps(dir);
  if (!records) return vc::fail(std::move(records).error());
  anything = !records->empty();

  std::size_t failures = 0;
  std::vector<std::string> failed;
  auto statuses = cn::list_app_statuses(apps, ctx.root, ctx.connect->used, *records, nullptr, {});
  for (const cn::AppStatus& s : statuses) {
    if (s.state == cn::kNotConnected) continue;
    anything = true;
    const cn::Integration& app = *s.integration;
    const cn::Projects projects = s.project ? cn::Projects(std::vector<std::string>{*s.project}) : std::nullopt;
    auto report =
        cn::run_app_change(job, dir, ctx.connect->changes, app.id(), cn::ChangeAction::Disconnect,
                           cn::ChangeOrigin::Cli, [&](const cn::JobContext& job) {
                             return cn::run_disconnect(job, app, dir, ctx.connect->used, projects, uninstalling);
                           });
    if (report) {
      print_change_report(*report, ctx);
      continue;
    }
    ctx.err << fmt::format("warning: couldn't disconnect {}: {}\n", app.display_name(), report.error().text());
    ++failures;
    failed.push_back(app.id());
  }
  // Apps that only wait to be ticked again when a model serves stay off too, every project of theirs.
  for (const auto& app : apps.all()) {
    const auto paused = cn::read_paused_apps(dir);
    if (std::none_of(paused.begin(), paused.end(), [&](const cn::Paused& p) { return p.tool == app->id(); }))
      continue;
    anything = true;
    const bool had_connection = std::any_of(statuses.begin(), statuses.end(), [&](const cn::AppStatus& s) {
      return s.integration == app.get() && s.state != cn::kNotConnected;
    });
    if (had_connection) {
      if (std::find(failed.begin(), failed.end(), app->id()) != failed.end()) continue;
      // Its disconnect above said what happened; its entries for other projects go with it.
      if (auto dropped = cn::take_app_off_paused_list(job, dir, app->id()); !dropped) {
        ctx.err << fmt::format("warning: couldn't take {} off the apps to tick again: {}\n", app->display_name(),
                               dropped.error().text());
        ++failures;
      }
      continue;
    }
    auto report = cn::run_app_change(job, dir, ctx.connect->changes, app->id(), cn::ChangeAction::Disconnect,
                                     cn::ChangeOrigin::Cli, [&](const cn::JobContext& job) -> cn::ChangeResult {
                                       auto off = cn::keep_paused_app_off(job, *app, dir, true);
                                       if (!off) return vc::fail(std::move(off).error());
                                       return off->value_or(cn::ChangeReport{});
                                     });
    if (report) {
      // An uninstall says nothing of models serving again.
      if (!uninstalling) print_change_report(*report, ctx);
      continue;
    }
    ctx.err << fmt::format("warning: couldn't take {} off the apps to tick again: {}\n", app->display_name(),
                           report.error().text());
    ++failures;
    failed.push_back(app->id());
  }
  if (uninstalling) failures = 0;  // their records are put back directly below
  if (uninstalling) {
    if (auto note = cn::apps::codex::remove_codex_catalog(job, ctx.dirs, dir)) ctx.out << *note << '\n';
  }

  auto leftovers = undo_leftover_records(job, apps, dir, uninstalling, failed);
  if (!leftovers) return vc::fail(std::move(leftovers).error());
  for (const Leftover& l : *leftovers) {
    const std::string name = name_of(apps, l.app.tool);
    if (!l.error) {
      ctx.out << fmt::format("Disconnected {} ({}).\n", name, shown(l.app.path, ctx));
    } else {
      ctx.err << fmt::format("warning: couldn't disconnect {} ({}): {}\n", name, shown(l.app.path, ctx),
                             l.error->text());
      ++failures;
    }
  }

  const std::size_t unread = report_damaged_files(dir, ctx);
  failures += unread;
  anything = anything || unread > 0;
  if (!anything && !uninstalling) ctx.out << "No apps are connected.\n";
  if (failures > 0)
    return vc::fail(CoreError::other(fmt::format("{} connection(s) couldn't be undone", failures)));
  return {};
}

}  // namespace

awaitable<Result<void, CoreError>> disconnect_apps(CliContext& ctx, bool uninstalling) {
  // Nothing was ever connected from this data folder: nothing to undo, and nothing is made there.
  if (!uninstalling && !connect_folder_exists(cn::connect_state_dir(ctx.root))) {
    ctx.out << "No apps are connected.\n";
    co_return Result<void, CoreError>{};
  }
  const CliApps apps(ctx, offline_api(ctx));
  co_return co_await vc::runtime::spawn_blocking([&] { return disconnect_all(apps.registry, ctx, uninstalling); });
}

}  // namespace tessaryn
