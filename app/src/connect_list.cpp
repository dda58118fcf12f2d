// `connect --list`: one line for each app with a connection (its status and files), a change
// waiting for it to close, a file of the connect folder in need of recovery (with the step that
// mends it) or a wait to be ticked again when a model serves; "No apps are connected." otherwise.

#include "app/src/connect.hpp"
#include "app/src/connect_steps.hpp"
#include "app/src/terminal_text.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/connect/apps.hpp"
#include "core/connect/connect_folder.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/other_agent.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/records.hpp"
#include "core/connect/statuses.hpp"
#include "core/daemon/other_agents.hpp"
#include "core/facts/settings.hpp"
#include "core/foundation/root.hpp"
#include "core/runtime/runtime.hpp"
#include "core/status/app_serving.hpp"

namespace tessaryn::connect_cli {

namespace {

// Why the app reaches no agent although a model serves apps: a port's reason; none otherwise.
std::optional<std::string> port_problem(const vc::status::StatusSnapshot& status, const cn::Integration& app) {
  if (!vc::status::model_serves_any_app(status)) return std::nullopt;
  return vc::status::why_apps_miss_the_agent(vc::status::app_ports(status), app.descriptor().needs_claude_gateway);
}

std::string padded(std::string_view id) { return fmt::format("{:<16}", id); }

// Why an app waiting to be pointed here again while a model serves isn't: its file points it at
// another data folder's agent, which a connect here would refuse to take over (as a connect judges
// it: that agent answers there, or another data folder's record names the file; a person's own
// entry that only bears our name is no such agent's). Only the apps the local API serves (the
// Claude gateway is an address of its own).
std::optional<std::string> held_by_another_agent(const cn::Integration& app, const cn::Paused& paused,
                                                 const fs::path& dir, std::uint16_t port, CliContext& ctx) {
  if (app.descriptor().needs_claude_gateway) return std::nullopt;
  const std::string ours = cn::local_api_base(port) + "/v1";
  const cn::OtherAgents others = vc::daemon::other_agents_here(ctx.dirs, ctx.clock);
  for (const cn::PausedFile& file : paused.files) {
    if (cn::refuse_an_entry_not_ours(app, dir, file.path, ours, ctx.dirs.home, others, true)) continue;
    return fmt::format(
        "{0} points at another data folder's {1}, not this one; disconnect it there (`{2}` with `--root` naming "
        "that folder), then connect it here (`{3}`)",
        app.display_name(), vc::kProductName, vc::facts::cli_command_hint(ctx.settings, "disconnect " + app.id()),
        vc::facts::cli_command_hint(ctx.settings, "connect " + app.id()));
  }
  return std::nullopt;
}

// What the person does about a file of the connect folder that can't be read, after "; ".
std::string recovery_step(const cn::Registry& apps, const fs::path& file, const CliContext& ctx) {
  const std::string stem = change_record_stem(file);
  if (file.filename() == "pending.damaged" || file.filename() == "pending.json") {
    return "; connect or disconnect each app again as you want it, then delete the file";
  }
  if (file.filename() == "paused.damaged" || file.filename() == "paused.json") {
    return fmt::format(
        "; the apps it lists stay on their own setup: connect each one you want on Vurn again (`{}`), "
        "then delete the file",
        vc::facts::cli_command_hint(ctx.settings, "connect <app>"));
  }
  const auto* app = apps.find(stem);
  if (!app || cn::file_extension(file.filename().string()) != std::optional<std::string_view>("json")) return {};
  // Only a kept copy of what the app's file holds now went wrong: the disconnect mends it and puts
  // the file back as it was.
  if (auto app_file = cn::record_mends_from_app_file(file)) {
    std::string undo = "disconnect " + app->id();
    if (auto project = app->project_of_config(*app_file)) undo += " --project " + shown(*project, ctx);
    return fmt::format("; `{}` still puts {}'s file back as it was",
                       vc::facts::cli_command_hint(ctx.settings, undo), app->display_name());
  }
  // A record that can't be read can't put its app back either: the person can.
  return fmt::format("; take Vurn's settings out of {}'s settings yourself, then delete the record",
                     app->display_name());
}

}  // namespace

awaitable<Result<void, CoreError>> list_apps(CliContext& ctx) {
  const fs::path dir = cn::connect_state_dir(ctx.root);
  // A running agent hears of what the recovery settled, as of any change (a Claude connection
  // wants its gateway).
  std::vector<std::string> settled;
  // A list only looks: a connect folder that isn't there has nothing to settle, and isn't made.
  if (co_await vc::runtime::spawn_blocking([&] {
        return connect_folder_exists(dir) &&
               cn::settle_cut_short_changes(dir, ctx.clock, &settled, ctx.port_holders);
      })) {
    co_await notify_agent_connect_changed(ctx);
  }
  for (const auto& s : settled) ctx.err << "note: " << s << '\n';
  auto records = co_await vc::runtime::spawn_blocking([&] { return cn::list_connected_apps(dir); });
  if (!records) co_return vc::fail(std::move(records).error());
  std::optional<Offer> offer;
  auto status = co_await fetch_agent_status(ctx);
  if (status) {
    auto made = offer_of(*status, ctx.root);
    if (!made) co_return vc::fail(std::move(made).error());
    offer = std::move(*made);
  }
  const bool running = offer.has_value();
  const CliApps apps(ctx, running ? cn::local_api_base(status->serve_port) : offline_api(ctx));
  co_await vc::runtime::spawn_blocking([&] {
    const std::map<std::string, std::string> no_labels;
    auto statuses = cn::list_app_statuses(apps.registry, ctx.root, ctx.connect->used, *records,
                                          running ? &offer->served : nullptr, running ? offer->labels : no_labels);
    // The list shows the apps that have a connection; the others have nothing to say here.
    std::erase_if(statuses, [](const cn::AppStatus& s) { return s.state == cn::kNotConnected; });
    bool printed = false;
    // An app with a waiting change or a file in need of recovery is in that state alone: its
    // record's status would say the opposite.
    std::set<std::string> said;
    const std::vector<cn::OfferedModel> none;
    // One line an app: the changes of its parts (Claude Code's and Claude Desktop's) in one.
    std::vector<std::pair<std::string, std::string>> waiting;
    for (const cn::Pending& p : cn::read_pending_changes(dir)) {
      const auto* app = apps.registry.find(p.tool);
      if (!app) continue;
      const std::string text = terminal_text(app->waiting_change_text(p, running ? offer->served : none));
      auto same =
          std::find_if(waiting.begin(), waiting.end(), [&](const auto& w) { return w.first == app->id(); });
      if (same == waiting.end()) {
        waiting.emplace_back(app->id(), text);
      } else if (same->second.find(text) == std::string::npos) {
        same->second += ". " + text;
      }
    }
    for (const auto& [id, text] : waiting) {
      ctx.out << padded(id) << ' ' << text << '\n';
      said.insert(id);
      printed = true;
    }
    // Read first: a damaged list of apps to tick again is set aside by its reader, and is then
    // named below where it is kept.
    const auto paused = cn::read_paused_apps(dir);
    for (const fs::path& file : cn::list_damaged_connect_files(dir)) {
      const std::string stem = change_record_stem(file);
      ctx.out << fmt::format("{} needs recovery: {}, so it's kept ({}){}\n", padded(stem),
                             cn::damaged_file_text(file), shown(file, ctx),
                             recovery_step(apps.registry, file, ctx));
      said.insert(stem);
      printed = true;
    }
    std::erase_if(statuses, [&](const cn::AppStatus& s) { return said.count(s.integration->id()) > 0; });
    for (const auto& app : apps.registry.all()) {
      const std::string id = app->id();
      const auto entry =
          std::find_if(paused.begin(), paused.end(), [&](const cn::Paused& p) { return p.tool == id; });
      const bool listed = entry != paused.end();
      const bool has_entry = std::any_of(statuses.begin(), statuses.end(),
                                         [&](const cn::AppStatus& s) { return s.integration == app.get(); });
      if (!listed || has_entry || said.count(id) > 0) continue;
      // While a model serves, what keeps the app off is a port, or another data folder's agent
      // in its file: that is the one reason.
      const auto port = running ? port_problem(*status, *app) : std::nullopt;
      const auto held = running && !port && vc::status::model_serves_any_app(*status)
                            ? held_by_another_agent(*app, *entry, dir, status->serve_port, ctx)
                            : std::nullopt;
      if (held) {
        ctx.out << fmt::format("{} waiting: {}\n", padded(id), *held);
      } else if (port) {
        ctx.out << fmt::format("{} waiting: {}; {} uses its own models until then\n", padded(id), *port,
                               app->display_name());
      } else {
        ctx.out << fmt::format("{} waiting for a model to serve; {} uses its own models until then\n", padded(id),
                               app->display_name());
      }
      printed = true;
    }
    for (const cn::AppStatus& s : statuses) {
      ctx.out << fmt::format("{} {}{}  {}\n", padded(s.integration->id()), terminal_text(s.status),
                             running ? "" : " (agent not running)", terminal_text(s.files));
    }
    if (statuses.empty() && !printed) {
      ctx.out << fmt::format("No apps are connected. Connect one with `{}` ({}).\n",
                             vc::facts::cli_command_hint(ctx.settings, "connect <app>"), cn::app_id_list());
    }
  });
  co_return Result<void, CoreError>{};
}

}  // namespace tessaryn::connect_cli
