#include "app/src/connect.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/core.h>

#include "core/connect/apps/codex/codex.hpp"
#include "core/connect/change.hpp"
#include "core/connect/change_log.hpp"
#include "core/connect/config_write.hpp"
#include "core/connect/connect_folder.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/descriptors.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/ports.hpp"
#include "core/connect/procs.hpp"
#include "core/connect/routes.hpp"
#include "core/connect/statuses.hpp"
#include "core/connect/user_apps.hpp"
#include "core/connect/waiting.hpp"
#include "core/daemon/guard.hpp"
#include "core/facts/facts.hpp"
#include "core/facts/settings.hpp"
#include "core/foundation/host.hpp"
#include "core/runtime/process.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"
#include "core/state/desired.hpp"
#include "core/state/session.hpp"
#include "core/status/app_serving.hpp"
#include "core/status/labels.hpp"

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

// The registry over this user's folders, pointed at the local API at `api_base`.
struct CliApps : cn::UserApps {
  CliApps(CliContext& ctx, std::string api_base)
      : cn::UserApps(setup_for(ctx, std::move(api_base)), ctx.clock, *ctx.connect) {}

  static cn::AppsSetup setup_for(CliContext& ctx, std::string api_base) {
    cn::AppsSetup setup;
    setup.dirs = ctx.dirs;
    setup.api_base = std::move(api_base);
    setup.gateway_port = ctx.settings.claude_gateway_port;
    setup.connect_dir = cn::connect_state_dir(ctx.root);
    return setup;
  }
};

// False only when the folder is certainly not there (a folder that can't be looked at counts as
// there: the steps that read it say what is wrong).
bool connect_folder_exists(const fs::path& dir) {
  std::error_code ec;
  const bool missing = fs::symlink_status(dir, ec).type() == fs::file_type::not_found;
  return !missing || (ec && ec != std::errc::no_such_file_or_directory);
}

// Why the app reaches no agent although a model serves apps: a port's reason; none otherwise.
std::optional<std::string> port_problem(const vc::status::StatusSnapshot& status, const cn::Integration& app) {
  if (!vc::status::model_serves_any_app(status)) return std::nullopt;
  return vc::status::why_apps_miss_the_agent(vc::status::app_ports(status), app.descriptor().needs_claude_gateway);
}

// The local API an agent that does not answer would serve on.
std::string offline_api(const CliContext& ctx) { return cn::local_api_base(ctx.settings.serve_port); }

std::string shown(const fs::path& path, const CliContext& ctx) { return vc::display_path(path, ctx.dirs.home); }

std::string padded(std::string_view id) { return fmt::format("{:<16}", id); }

std::string name_of(const cn::Registry& apps, std::string_view tool) {
  const auto* app = apps.find(tool);
  return app ? app->display_name() : std::string(tool);
}

// What the running agent offers the apps: its serving language models under the routing in force,
// and a label for each model it knows.
struct Offer {
  std::vector<cn::OfferedModel> served;
  std::map<std::string, std::string> labels;
};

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

// Why no app can be pointed at the agent now, when a model is meant to serve but serves no app (its
// load failed, or the engine doesn't list it yet); none otherwise, also when no model is meant to
// serve (the connect itself says so). The ports are asked about before.
std::optional<std::string> why_no_model_serves(const StatusSnapshot& snapshot, std::string_view app,
                                               const vc::facts::Settings& settings) {
  if (vc::status::model_serves_any_app(snapshot)) return std::nullopt;
  const ModelView* waiting = nullptr;
  for (const ModelView& m : snapshot.models) {
    if (!m.installed || !m.serving || !m.settings) continue;
    if (m.state == vc::status::ModelState::Failed) {
      return fmt::format("{} didn't load, so no model can answer {} now; `{}` shows why",
                         vc::status::model_label(m), app, vc::facts::cli_command_hint(settings, "status"));
    }
    if (!waiting) waiting = &m;
  }
  if (!waiting) return std::nullopt;
  return fmt::format("{} isn't running yet, so no model can answer {} now; try again in a moment",
                     vc::status::model_label(*waiting), app);
}

// Brennix offers models to a registered device only: on one that isn't, no model serves because
// the device was never registered, which is the step to take first.
std::optional<CoreError> unregistered_device_error(const CliContext& ctx) {
  auto session = vc::state::session::load_session(ctx.root);
  if (!session || *session) return std::nullopt;
  return CoreError::app_change(
      "no_model_served",
      fmt::format("this device isn't registered, so Brennix can't offer it a model yet; register it with `{}`",
                  vc::facts::cli_command_hint(ctx.settings, "register --registration-key <key>")));
}

// A project folder made absolute; `resolve` also resolves its links (then it must exist).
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

// What a connect would write. One file is printed as it is; several each under a "==> <file> <=="
// line, as `head` shows several files. Each text ends with a line break, so that the next one's
// heading, or the shell's prompt, starts a line of its own.
void print_preview(const cn::Preview& preview, CliContext& ctx) {
  std::string paths;
  for (const auto& f : preview.files) paths += (paths.empty() ? "" : ", ") + shown(f.path, ctx);
  ctx.err << fmt::format("note: connecting changes {}\n", paths);
  for (const auto& n : preview.notes) ctx.err << "note: " << n << '\n';
  ctx.err << std::flush;
  const bool headed = preview.files.size() > 1;
  bool first = true;
  for (const auto& f : preview.files) {
    if (headed) ctx.out << (first ? "" : "\n") << fmt::format("==> {} <==\n", shown(f.path, ctx));
    first = false;
    ctx.out << f.text;
    if (!f.text.empty() && f.text.back() != '\n') ctx.out << '\n';
  }
  ctx.out << std::flush;
}

// ---- connect --list ---------------------------------------------------------------------------

// What the person does about a file of the connect folder that can't be read, after "; ".
std::string recovery_step(const cn::Registry& apps, const fs::path& file, const CliContext& ctx) {
  const std::string stem = change_record_stem(file);
  if (file.filename() == "pending.damaged") {
    return "; connect or disconnect each app again as you want it, then delete the file";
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

awaitable<Result<void, CoreError>> list_apps(CliContext& ctx) {
  const fs::path dir = cn::connect_state_dir(ctx.root);
  // A running agent hears of what the recovery settled, as of any change (a Claude connection
  // wants its gateway).
  std::vector<std::string> settled;
  // A list only looks: a connect folder that isn't there has nothing to settle, and isn't made.
  if (co_await vc::runtime::spawn_blocking(
          [&] { return connect_folder_exists(dir) && cn::settle_cut_short_changes(dir, ctx.clock, &settled); })) {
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
      const std::string text = app->waiting_change_text(p, running ? offer->served : none);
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
    for (const fs::path& file : cn::list_damaged_connect_files(dir)) {
      const std::string stem = change_record_stem(file);
      ctx.out << fmt::format("{} needs recovery: {}, so it's kept ({}){}\n", padded(stem),
                             cn::damaged_file_text(file), shown(file, ctx),
                             recovery_step(apps.registry, file, ctx));
      said.insert(stem);
      printed = true;
    }
    std::erase_if(statuses, [&](const cn::AppStatus& s) { return said.count(s.integration->id()) > 0; });
    const auto paused = cn::read_paused_apps(dir);
    for (const auto& app : apps.registry.all()) {
      const std::string id = app->id();
      const bool listed =
          std::any_of(paused.begin(), paused.end(), [&](const cn::Paused& p) { return p.tool == id; });
      const bool has_entry = std::any_of(statuses.begin(), statuses.end(),
                                         [&](const cn::AppStatus& s) { return s.integration == app.get(); });
      if (!listed || has_entry || said.count(id) > 0) continue;
      // While a model serves, what keeps the app off is a port: that is the one reason.
      const auto port = running ? port_problem(*status, *app) : std::nullopt;
      if (port) {
        ctx.out << fmt::format("{} waiting: {}; {} uses its own models until then\n", padded(id), *port,
                               app->display_name());
      } else {
        ctx.out << fmt::format("{} waiting for a model to serve; {} uses its own models until then\n", padded(id),
                               app->display_name());
      }
      printed = true;
    }
    for (const cn::AppStatus& s : statuses) {
      ctx.out << fmt::format("{} {}{}  {}\n", padded(s.integration->id()), s.status,
                             running ? "" : " (agent not running)", s.files);
    }
    if (statuses.empty() && !printed) {
      ctx.out << fmt::format("No apps are connected. Connect one with `{}` ({}).\n",
                             vc::facts::cli_command_hint(ctx.settings, "connect <app>"), cn::app_id_list());
    }
  });
  co_return Result<void, CoreError>{};
}

// ---- connect TOOL -----------------------------------------------------------------------------

awaitable<Result<void, CoreError>> connect_one(const CliCommand::Connect& c, CliContext& ctx) {
  const std::string tool = c.tool.value_or(std::string());
  // The agent's status first, for the API the apps are pointed at: the registry is made once, on
  // it. What the person asked for is still checked before the status is looked at.
  std::string api = offline_api(ctx);
  auto status = co_await fetch_agent_status(ctx);
  if (status) api = cn::local_api_base(status->serve_port);
  const CliApps apps(ctx, api);
  const cn::Integration* app = apps.registry.find(tool);
  if (!app) co_return vc::fail(CoreError::other(fmt::format("unknown app {}", tool)));
  auto options_ok = cn::unsupported_options_error(app->descriptor(), {.model = c.model.has_value(),
                                                                      .context = c.context.has_value(),
                                                                      .project = c.project.has_value(),
                                                                      .print = c.print});
  if (!options_ok) co_return vc::fail(std::move(options_ok).error());
  auto ready = co_await vc::runtime::spawn_blocking([&] { return app->preflight(); });
  if (!ready) co_return vc::fail(std::move(ready).error());
  std::optional<std::string> project;
  if (c.project) {
    auto folder = project_folder(*c.project, true);
    if (!folder) co_return vc::fail(std::move(folder).error());
    project = std::move(*folder);
  }

  Offer offer;
  if (status) {
    auto made = offer_of(*status, ctx.root);
    if (!made) co_return vc::fail(std::move(made).error());
    offer = std::move(*made);
  } else if (c.print && c.model) {
    // A preview needs no agent: the one model asked for, on the port an agent would serve.
    cn::OfferedModel m;
    m.name = *c.model;
    m.context = c.context;
    offer.served.push_back(std::move(m));
  } else {
    co_return vc::fail(std::move(status).error());
  }
  if (status && offer.served.empty()) {
    if (auto why = unregistered_device_error(ctx)) co_return vc::fail(std::move(*why));
  }
  const cn::ConnectOptions options{c.model, c.context, project};

  if (c.print) {
    auto preview = co_await vc::runtime::spawn_blocking([&] {
      return app->preview_config(cn::PreviewTarget{offer.served, api}, options);
    });
    if (!preview) co_return vc::fail(std::move(preview).error());
    print_preview(*preview, ctx);
    // The preview points at the ports an agent gives; one another program holds reaches no agent.
    if (status) {
      if (auto why = vc::status::why_apps_miss_the_agent(vc::status::app_ports(*status),
                                                         app->descriptor().needs_claude_gateway)) {
        ctx.err << fmt::format("note: {} would get no answers from these settings now: {}\n", app->display_name(),
                               *why);
      }
    }
    co_return Result<void, CoreError>{};
  }

  if (status) {
    // An app is pointed only at a port the agent holds itself: the gateway's port is looked at now,
    // for another account may have taken it since the agent last looked.
    const bool claude = app->descriptor().needs_claude_gateway;
    const auto ports = cn::app_ports_now(*status, ctx.settings.claude_gateway_port);
    if (auto why = vc::status::why_apps_miss_the_agent(ports, claude)) {
      co_return vc::fail(CoreError::app_change("no_model_served", std::move(*why)));
    }
    if (auto why = why_no_model_serves(*status, app->display_name(), ctx.settings)) {
      co_return vc::fail(CoreError::app_change("no_model_served", std::move(*why)));
    }
  }
  const fs::path dir = cn::connect_state_dir(ctx.root);
  bool installed = true;
  auto report = co_await vc::runtime::spawn_blocking([&]() -> cn::ChangeResult {
    installed = app->is_installed();
    const auto action = cn::connect_action(dir, tool, c.model.has_value());
    return cn::run_app_change({}, dir, ctx.connect->changes, tool, action, cn::ChangeOrigin::Cli,
                              [&](const cn::JobContext& job) {
                                return cn::connect_app(job, *app, dir, ctx.connect->used, offer.served, options);
                              });
  });
  // An app that can't be connected without its program says so in its error alone.
  if (!report) co_return vc::fail(std::move(report).error());
  if (!installed) {
    ctx.err << fmt::format("note: {} wasn't found on this computer; get it from https://{}.\n",
                           app->display_name(), app->descriptor().download_page);
  }
  print_change_report(*report, ctx);
  if (auto desired = vc::state::desired::load_desired_state(ctx.root)) {
    const cn::RoutingView routing{desired->routing, desired->routing_policy ? &*desired->routing_policy : nullptr};
    if (auto note = cn::routing_notes_for_app(app->descriptor(), routing)) ctx.err << "note: " << *note << '\n';
  }
  const std::string undo = c.project ? fmt::format("disconnect {} --project {}", tool, shown(*project, ctx))
                                     : fmt::format("disconnect {}", tool);
  ctx.out << fmt::format("Undo with `{}`.\n", vc::facts::cli_command_hint(ctx.settings, undo));
  co_return Result<void, CoreError>{};
}

// ---- disconnect -------------------------------------------------------------------------------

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
    return cn::file_extension(f.filename().string()) == std::optional<std::string_view>("json");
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
        const char* what = f.filename() == "pending.damaged"
                               ? "the list of app changes waiting for their apps to close"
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
  (void)cn::settle_cut_short_changes(dir, ctx.clock, &settled);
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

void print_change_report(const cn::ChangeReport& report, CliContext& ctx) {
  for (const auto& n : report.notes) ctx.err << "note: " << n << '\n';
  for (const auto& l : report.lines) ctx.out << l << '\n';
  for (const auto& l : report.later_lines) ctx.out << l << '\n';
  for (const auto& w : report.warnings) ctx.err << "warning: " << w << '\n';
  ctx.out.flush();
  ctx.err.flush();
}

std::string change_record_stem(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto ext = cn::file_extension(name);
  const std::string stem = ext ? name.substr(0, name.size() - ext->size() - 1) : name;
  if (ext == std::optional<std::string_view>("change")) return stem;
  const auto dash = stem.rfind('-');
  if (name == "pending.damaged") return "waiting list";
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

awaitable<Result<void, CoreError>> disconnect_apps(CliContext& ctx, bool uninstalling) {
  // Nothing was ever connected from this data folder: nothing to undo, and nothing is made there.
  if (!uninstalling && !connect_folder_exists(cn::connect_state_dir(ctx.root))) {
    ctx.out << "No apps are connected.\n";
    co_return Result<void, CoreError>{};
  }
  const CliApps apps(ctx, offline_api(ctx));
  co_return co_await vc::runtime::spawn_blocking([&] { return disconnect_all(apps.registry, ctx, uninstalling); });
}

awaitable<CommandResult> run_connect_command(CliCommand::Connect command, CliContext& ctx) {
  if (command.list) co_return carried(co_await list_apps(ctx));
  auto outcome = co_await connect_one(command, ctx);
  co_await notify_agent_connect_changed(ctx);
  co_return carried(std::move(outcome));
}

awaitable<CommandResult> run_disconnect_command(CliCommand::Disconnect command, CliContext& ctx) {
  Result<void, CoreError> outcome;
  if (command.all) {
    outcome = co_await disconnect_apps(ctx, false);
  } else if (command.tool) {
    outcome = co_await disconnect_one_app(*command.tool, command.project, ctx);
  } else {
    outcome = vc::fail(CoreError::other("name an app, or use --all"));
  }
  co_await notify_agent_connect_changed(ctx);
  co_return carried(std::move(outcome));
}

awaitable<CommandResult> run_finish_disconnects_command(CliCommand::FinishDisconnects command, CliContext& ctx) {
  const fs::path dir = cn::connect_state_dir(ctx.root);
  std::error_code ec;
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
  const CliApps apps(ctx, offline_api(ctx));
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
