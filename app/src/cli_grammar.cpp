// The commands of the command line, their options and the records they fill (see cli_grammar.hpp).
#include "app/src/cli_grammar.hpp"

#include <algorithm>
#include <concepts>
#include <limits>

#include <fmt/core.h>

#include "core/connect/apps.hpp"
#include "core/foundation/host.hpp"
#include "core/platform/listener_keeper.hpp"
#include "core/platform/service.hpp"

namespace tessaryn::cli_grammar {

namespace fs = std::filesystem;

namespace {

using cli_help::kHiddenGroup;
using cli_help::similar_tip;
using vurn_core::is_valid_utf8;

// A command being declared: its place in the grammar, and where the fills of its options go.
struct Command {
  Grammar& g;
  CLI::App* app;
  void fill(Fill f) const { g.fills[app].push_back(std::move(f)); }
};

// --- reading the parsed values -----------------------------------------------------------------

const std::string* single(const CLI::Option* o) {
  if (o->count() == 0 || o->results().empty()) return nullptr;
  return &o->results().front();
}

// Text is UTF-8; a refusal names the option as `named` (a hidden second spelling its first).
std::optional<std::string> text_value(const CLI::Option* o, const CLI::Option* named) {
  const std::string* v = single(o);
  if (!v) return std::nullopt;
  if (!is_valid_utf8(*v))
    throw Refusal{fmt::format("invalid UTF-8 was detected in the value of '{}'", shown(named))};
  return *v;
}

// A decimal count within the field's type.
template <std::unsigned_integral T>
std::optional<T> count_value(const CLI::Option* o) {
  const std::string* v = single(o);
  if (!v) return std::nullopt;
  auto n = parse_count(*v, std::numeric_limits<T>::max());
  if (auto* why = std::get_if<std::string>(&n)) {
    throw Refusal{fmt::format("invalid value '{}' for '{}': {}", *v, shown(o), *why)};
  }
  return static_cast<T>(std::get<std::uint64_t>(n));
}

// --- binding an option to its field --------------------------------------------------------------

CLI::Option* bind(const Command& c, CLI::Option* o, bool& field) {
  c.fill([o, &field] { field = o->count() > 0; });
  return o;
}

CLI::Option* bind(const Command& c, CLI::Option* o, std::optional<std::string>& field) {
  c.fill([o, &field] { field = text_value(o, o); });
  return o;
}

// A required argument.
CLI::Option* bind(const Command& c, CLI::Option* o, std::string& field) {
  c.fill([o, &field] {
    auto v = text_value(o, o);
    if (!v)
      throw Refusal{fmt::format("the following required argument was not provided: {}", o->get_name(true, false))};
    field = std::move(*v);
  });
  return o;
}

CLI::Option* bind(const Command& c, CLI::Option* o, std::optional<fs::path>& field) {
  c.fill([o, &field] { field = path_value(o); });
  return o;
}

template <std::unsigned_integral T>
CLI::Option* bind(const Command& c, CLI::Option* o, std::optional<T>& field) {
  c.fill([o, &field] { field = count_value<T>(o); });
  return o;
}

// A count with a default, which stays when the option isn't given.
CLI::Option* bind(const Command& c, CLI::Option* o, std::uint64_t& field) {
  c.fill([o, &field] { field = count_value<std::uint64_t>(o).value_or(field); });
  return o;
}

CLI::Option* bind(const Command& c, CLI::Option* o, std::optional<OnOff>& field) {
  c.fill([o, &field] {
    const std::string* v = single(o);
    if (!v) return;
    field = parse_on_off(*v);
    if (!field)
      throw Refusal{fmt::format("invalid value '{}' for '{}'\n  [possible values: on, off]", *v, shown(o))};
  });
  return o;
}

CLI::Option* bind(const Command& c, CLI::Option* o, std::optional<ContextChoice>& field) {
  c.fill([o, &field] {
    const std::string* v = single(o);
    if (!v) return;
    auto choice = parse_context_choice(*v);
    if (auto* why = std::get_if<std::string>(&choice)) {
      throw Refusal{fmt::format("invalid value '{}' for '{}': {}", *v, shown(o), *why)};
    }
    field = std::get<ContextChoice>(choice);
  });
  return o;
}

// `argument` or `alternative` must be given (CLI11 says only that one excludes the other).
void either(const Command& c, const CLI::Option* argument, const CLI::Option* alternative) {
  c.fill([argument, alternative] {
    if (argument->count() > 0 || alternative->count() > 0) return;
    throw Refusal{fmt::format("the following required argument was not provided: <{}> (or give {})",
                              argument->get_name(true, false), alternative->get_name())};
  });
}

// --- declaring --------------------------------------------------------------------------------

Command command(const Command& parent, const std::string& name, const std::string& about, bool hidden = false) {
  auto* sub = parent.app->add_subcommand(name, about);
  if (hidden) sub->group("");
  parent.g.commands.push_back(sub);
  return Command{parent.g, sub};
}

// The record a parse ending in `c` gives, built in place.
template <class Record>
Record& record(const Command& c, Record initial = {}) {
  return std::get<Record>((c.g.records[c.app] = CliCommand{std::move(initial)}).value);
}

template <class Sub>
Sub& models_record(const Command& c) {
  CliCommand::Models models;
  models.command = ModelsCommand{Sub{}};
  return std::get<Sub>(record(c, std::move(models)).command->value);
}

CLI::Option* text(const Command& c, const std::string& name, const std::string& value, const std::string& help) {
  auto* o = c.app->add_option(name, help);
  o->type_name("<" + value + ">");
  o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return o;
}

CLI::Option* flag(const Command& c, const std::string& name, const std::string& help) {
  auto* o = c.app->add_flag(name, help);
  o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  c.g.flag_names.insert(name);
  return o;
}

CLI::Option* positional(const Command& c, const std::string& value, const std::string& help, bool required) {
  auto* o = c.app->add_option(value, help);
  if (required) o->required();
  return o;
}

// TOOL: one of the apps' ids. A word that is none is refused with the ids, and with the one it was
// likely meant to be.
CLI::Validator app_id() {
  const std::vector<std::string> ids = vurn_core::connect::app_ids();
  std::string braced;
  std::string listed;
  for (const auto& id : ids) {
    braced += (braced.empty() ? "" : ",") + id;
    listed += (listed.empty() ? "" : ", ") + id;
  }
  return CLI::Validator(
      [ids, listed](std::string& value) -> std::string {
        if (std::find(ids.begin(), ids.end(), value) != ids.end()) return {};
        return fmt::format("invalid value '{}' for '[{}]'\n  [possible values: {}]{}", value, kToolArgument,
                           listed, similar_tip(value, ids, "value"));
      },
      "{" + braced + "}");
}

// The options of more than one command, each named here once.
CLI::Option* model_argument(const Command& c, const std::string& help) {
  return positional(c, "MODEL", help, true);
}
CLI::Option* tool_argument(const Command& c, const std::string& help) {
  return positional(c, kToolArgument, help, false)->check(app_id());
}
CLI::Option* wait_flag(const Command& c, const std::string& help) { return flag(c, "--wait", help); }
CLI::Option* json_flag(const Command& c, const std::string& help) { return flag(c, "--json", help); }
CLI::Option* context_option(const Command& c, const std::string& help) {
  return text(c, "--context", "CONTEXT", help);
}
CLI::Option* registration_key_option(const Command& c, const std::string& help) {
  return text(c, "--registration-key", "KEY", help);
}
CLI::Option* fleet_key_option(const Command& c, const std::string& help) {
  return text(c, "--fleet-key", "KEY", help);
}

// `--project [PROJECT]`: given alone, the current folder; an empty value is kept (the command
// refuses it).
CLI::Option* project_option(const Command& c, const std::string& help, std::optional<fs::path>& field) {
  auto* o = c.app->add_option("--project", help);
  o->expected(0, 1)->default_str(".")->type_name("[PROJECT]")->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  c.fill([o, &field, &args = c.g.args] {
    // "--project=" names an empty folder, as `--project ""` does; CLI11 takes it for the option given
    // alone (the current folder).
    const std::string empty = o->get_name() + "=";
    for (const auto& a : args) {
      if (a == "--") break;
      if (a == empty) {
        field = fs::path();
        return;
      }
    }
    if (o->count() == 0) return;
    field = o->results().empty() ? fs::path(".") : fs::path(o->results().front());
  });
  return o;
}

// `--device-name <NAME>`, and `--name`, its hidden second spelling: together they are one option given twice.
void device_name_options(const Command& c, std::optional<std::string>& field) {
  auto* name = text(c, "--device-name", "NAME", "Device name shown in Brennix (defaults to the hostname)");
  auto* alias = text(c, "--name", "NAME", "")->group(kHiddenGroup);
  c.fill([name, alias, &field] {
    if (name->count() > 0 && alias->count() > 0) {
      throw Refusal{fmt::format("the argument '{}' cannot be used multiple times", shown(name))};
    }
    field = text_value(name, name);
    if (!field) field = text_value(alias, name);
  });
}

// `help [COMMAND]`: the help of the command it names, or of the command it stands in.
void add_help_command(const Command& parent) {
  const Command help = command(parent, "help", "Print this help, or the help of the given subcommand");
  help.g.help_commands.insert(help.app);
  // The word as given: one that names no command is refused as such.
  auto* topic = help.app->add_option("COMMAND", "The subcommand to show the help of");
  help.fill([topic, &field = help.g.help_topic] {
    if (const std::string* v = single(topic)) field = *v;
  });
}

void add_models_subcommands(const Command& models) {
  record<CliCommand::Models>(models);
  const std::string model_help = "The model's name, serving alias or pipeline id";
  models_record<ModelsCommand::List>(
      command(models, "list", "The models on this device (the same as plain `models`)"));
  models_record<ModelsCommand::Available>(command(models, "available", "What Brennix offers this device"));

  const Command deploy = command(models, "deploy", "Ask Brennix to deploy a model to this device");
  auto& d = models_record<ModelsCommand::Deploy>(deploy);
  bind(deploy, model_argument(deploy, "The model's name or id, as models available lists it"), d.model);
  bind(deploy, wait_flag(deploy, "Wait and show progress until the model is installed"), d.wait);

  const Command serve = command(models, "serve", "Start serving a model on this device");
  auto& s = models_record<ModelsCommand::Serve>(serve);
  auto* model = model_argument(serve, model_help);
  auto* wait = bind(
      serve,
      wait_flag(serve, "Wait until the model is loaded and answering, loading it now if it isn't kept loaded"),
      s.wait);
  bind(serve, text(serve, "--timeout", "SECS", "With --wait, how long to wait for it, in seconds"), s.timeout)
      ->needs(wait);
  // Read after the timeout: a bad timeout is the refusal named first.
  bind(serve, model, s.model);

  const Command stop = command(models, "stop", "Stop serving a model on this device");
  bind(stop, model_argument(stop, model_help), models_record<ModelsCommand::Stop>(stop).model);
  const Command remove =
      command(models, "remove", "Remove a model from this device (stopped first if it's serving)");
  bind(remove, model_argument(remove, model_help), models_record<ModelsCommand::Remove>(remove).model);

  const Command set =
      command(models, "set", "Change a language model's settings on this device; they replace Brennix's");
  auto& m = models_record<ModelsCommand::Set>(set);
  bind(set, model_argument(set, model_help), m.model);
  bind(set, context_option(set, "Context size in tokens (32768 or 32K), or `auto` to leave it to Brennix or Vurn"),
       m.context);
  bind(set,
       text(set, "--fit-more-context", "FIT_MORE_CONTEXT",
            "Keep the context cache at 8 bits, so about twice the context fits"),
       m.fit_more_context);
  bind(set,
       text(set, "--keep-loaded", "KEEP_LOADED",
            "Keep the model loaded instead of unloading it after a spell without requests"),
       m.keep_loaded);
  add_help_command(models);
}

void add_onboarding_commands(const Command& top) {
  const Command setup = command(top, "setup", "Onboard this device with Brennix");
  SetupArgs& a = record<CliCommand::Setup>(setup).args;
  auto* key =
      bind(setup,
           registration_key_option(
               setup, "Register a new device with this registration key, or file:<path> (device-flow OAuth)"),
           a.registration_key);
  auto* token =
      bind(setup,
           text(setup, "--token", "JWT", "Skip the device flow by supplying a user JWT directly, or file:<path>"),
           a.token)
          ->needs(key);
  auto* device = bind(setup,
                      text(setup, "--device-id", "ID",
                           "Re-activate this existing device id (recovery; requires --registration-key)"),
                      a.device_id);
  device->needs(key)->excludes(token);
  bind(setup, fleet_key_option(setup, "Headless fleet enrollment: the key itself or file:<path>"), a.fleet_key)
      ->excludes(key)
      ->excludes(token)
      ->excludes(device);
  device_name_options(setup, a.device_name);

  const Command reg = command(top, "register",
                              "Register this device headlessly with a key (non-interactive). Optionally with env "
                              "TESSARYN_REGISTRATION_KEY / TESSARYN_FLEET_KEY");
  auto& r = record<CliCommand::Register>(reg);
  auto* reg_key =
      bind(reg,
           registration_key_option(
               reg, "Single-device registration key, or file:<path> (or set TESSARYN_REGISTRATION_KEY)"),
           r.registration_key);
  bind(reg, fleet_key_option(reg, "Org fleet key, or file:<path> (or set TESSARYN_FLEET_KEY)"), r.fleet_key)
      ->excludes(reg_key);
  device_name_options(reg, r.device_name);
}

// The display names of the apps that take an option, joined as a sentence lists them ("OpenCode",
// "OpenCode and Codex").
std::string apps_taking(bool vurn_core::connect::AppDescriptor::*takes) {
  std::vector<std::string> names;
  for (const auto& app : vurn_core::connect::known_apps())
    if (app.descriptor().*takes) names.emplace_back(app.descriptor().display_name);
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

void add_connect_commands(const Command& top) {
  const Command connect = command(top, "connect", "Point an app at this device's models");
  auto& c = record<CliCommand::Connect>(connect);
  auto* tool = bind(connect, tool_argument(connect, "The app to point at this device's models"), c.tool);
  auto* list = bind(connect, flag(connect, "--list", "List the connected apps instead"), c.list);
  either(connect, tool, list);
  auto* model = bind(connect,
                     text(connect, "--model", "MODEL",
                          "Model to select by default (a serving alias; defaults to the best serving one)"),
                     c.model);
  namespace cn = vurn_core::connect;
  auto* context = bind(connect,
                       context_option(connect, fmt::format("Context size to tell {} (defaults to each model's)",
                                                           apps_taking(&cn::AppDescriptor::takes_context))),
                       c.context);
  auto* project =
      project_option(connect,
                     fmt::format("{}: use the project config in this folder instead of the user-wide one",
                                 apps_taking(&cn::AppDescriptor::takes_project)),
                     c.project);
  auto* print = bind(connect, flag(connect, "--print", "Print the config instead of writing it"), c.print);
  auto* replace = bind(connect,
                       flag(connect, "--replace",
                            "Codex, OpenCode: replace your own entry named `tessaryn` (disconnect puts it back)"),
                       c.replace);
  list->excludes(tool)->excludes(model)->excludes(context)->excludes(project)->excludes(print)->excludes(replace);

  const Command disconnect = command(top, "disconnect", "Undo `connect` for an app");
  auto& d = record<CliCommand::Disconnect>(disconnect);
  auto* dtool = bind(disconnect, tool_argument(disconnect, "The app to undo `connect` for"), d.tool);
  auto* all = bind(disconnect, flag(disconnect, "--all", "Undo every connection, for every app"), d.all);
  either(disconnect, dtool, all);
  auto* dproject = project_option(disconnect, "The project folder given to connect --project", d.project);
  all->excludes(dtool)->excludes(dproject);

  const Command finish =
      command(top, "finish-disconnects",
              "Put apps back once they close, after Vurn has quit. Hidden: Vurn starts it as it quits", true);
  bind(finish,
       text(finish, "--after", "PID", "The quitting Vurn's process, which may still answer while it shuts down"),
       record<CliCommand::FinishDisconnects>(finish).after);
}

void add_program_commands(const Command& top) {
  const Command service = command(top, "service", "Manage the OS service");
  top.g.service = service.app;
  const auto with = [&](const std::string& name, const std::string& about, ServiceCommand what) {
    record(command(service, name, about), CliCommand::Service{what});
  };
  with("install", "Run the agent as a user service started at login, with a menu entry; put tessaryn on PATH",
       ServiceCommand::Install);
  with("uninstall", "Stop the user service and remove it with its menu and login entries",
       ServiceCommand::Uninstall);
  with("start", "Start the agent's user service", ServiceCommand::Start);
  with("stop", "Stop the agent's user service", ServiceCommand::Stop);
  add_help_command(service);

  const Command reset = command(top, "reset", "Stop the agent and clear deployed state; keeps the session");
  auto& r = record<CliCommand::Reset>(reset);
  bind(reset, flag(reset, "--hard", "Also deregister from Brennix and remove the local session"), r.hard);
  bind(reset,
       flag(reset, "--artifacts",
            "Also remove downloaded engine artifacts and cached model files (refetched on next need)"),
       r.artifacts);

  const Command uninstall =
      command(top, "uninstall", "Remove the agent completely: deregister, service, menu entry, and all files");
  bind(uninstall,
       flag(uninstall, "--keep-registration", "Leave the device registered with Brennix (skip deregister)"),
       record<CliCommand::Uninstall>(uninstall).keep_registration);
}

void add_subcommands(Grammar& g) {
  const Command top{g, &g.app};
  record<CliCommand::Run>(
      command(top, "run",
              "Run the agent (service entry point). Hidden: the background service runs it, and a "
              "copy started by hand beside it is refused",
              true));
  add_onboarding_commands(top);

  const Command status = command(top, "status", "Show agent status");
  auto& s = record<CliCommand::Status>(status);
  bind(status, json_flag(status, "Print the status as one JSON document, for scripts"), s.json);
  bind(status,
       text(status, "--diagnostics", "PATH",
            "Write a diagnostics file for support (status, recent problems, log tails) to PATH"),
       s.diagnostics);

  const Command update = command(top, "update", "Apply an available update now (the daemon restarts itself)");
  bind(update, flag(update, "--check", "Only check for a newer version, do not apply"),
       record<CliCommand::Update>(update).check);

  const Command serve =
      command(top, "serve",
              "Start or stop serving a model; kept for scripts, models serve and models stop replace it", true);
  auto& v = record<CliCommand::Serve>(serve);
  bind(serve, model_argument(serve, "The model's name, serving alias or pipeline id"), v.model);
  bind(serve, flag(serve, "--stop", "Stop serving instead of starting"), v.stop);

  const Command models = command(
      top, "models", "List this device's models, browse what Brennix offers, deploy, serve, stop or remove one");
  g.models = models.app;
  add_models_subcommands(models);
  add_connect_commands(top);
  add_program_commands(top);
  record<CliCommand::RollBack>(command(top, "roll-back",
                                       "Put back the program an update replaced when the service keeps failing to "
                                       "start. Hidden: the service's failure handler runs it",
                                       true));
  record<CliCommand::TakesListeners>(command(top,
                                             std::string(vurn_core::platform::service::kTakesListenersCommand),
                                             "Say that this program serves on the listening sockets a running "
                                             "copy hands over at an update. Hidden: the running copy asks it",
                                             true));
  record<CliCommand::KeepListeners>(
      command(top, std::string(vurn_core::platform::listener_keeper::kKeeperCommand),
              "Hold the listening sockets an update hands over until the new program serves on them. Hidden: "
              "the running copy starts it",
              true));
  add_help_command(top);
}

// The options every command takes, declared on each so that a subcommand's own options never fall
// through to its parent's (which would let `status --version` print the version).
void add_common_options(Grammar& g) {
  for (CLI::App* app : g.commands) {
    const Command c{g, app};
    CommonOptions& common = g.common[app];
    common.root = text(c, "--root", "PATH",
                       "The install folder, in place of the TESSARYN_ROOT variable a logon task can't set")
                      ->group(kHiddenGroup);
    common.verbose = flag(c, "--verbose",
                          "Also show the log lines on standard error (they go to the log file); with status, the "
                          "exact text behind each recent problem");
    if (app == g.models || (app->get_parent() == g.models && !g.help_commands.count(app))) {
      common.json = json_flag(c, "Print JSON, for scripts");
    }
    // `service` alone is refused (with its help), and its help shows the subcommand as required.
    if (app == g.service) {
      app->require_subcommand(1, 1);
    } else {
      app->require_subcommand(0, 1);
    }
  }
}

}  // namespace

std::string shown(const CLI::Option* o) {
  if (!o->nonpositional()) {
    const std::string name = o->get_name(true, false);
    return o->get_required() ? "<" + name + ">" : "[" + name + "]";
  }
  const std::string value = o->get_type_name();
  return value.empty() ? o->get_name() : o->get_name() + " " + value;
}

std::optional<fs::path> path_value(const CLI::Option* o) {
  const std::string* v = single(o);
  if (!v) return std::nullopt;
  if (v->empty()) throw Refusal{fmt::format("a value is required for '{}' but none was supplied", shown(o))};
  return fs::path(*v);
}

std::string version_line() { return std::string("tessaryn ") + VURN_VERSION; }

void declare_commands(Grammar& g) {
  g.app.formatter(g.formatter);
  g.app.set_version_flag(fmt::format("{},{}", kVersionShort, kVersionLong), version_line());
  g.app.require_subcommand(0, 1);
  g.commands.push_back(&g.app);
  add_subcommands(g);
  g.flag_names.insert(g.app.get_help_ptr()->get_name());
  g.flag_names.insert(g.app.get_version_ptr()->get_name());
  add_common_options(g);
  g.formatter->fit(g.commands);
}

}  // namespace tessaryn::cli_grammar
