#include "app/src/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>

#include <fmt/core.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include "core/connect/apps.hpp"
#include "core/facts/facts.hpp"
#include "core/foundation/host.hpp"

namespace tessaryn {

namespace {

using vurn_core::is_valid_utf8;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Options left out of help. CLI11 hides the options of the group "", but then also leaves their
// names out of its error messages.
const std::string kHidden = "Hidden";

// Positionals show their value name as help shows option values: <MODEL> when required,
// [TOOL] when not; the hidden group is left out. Help is laid out within a width (the terminal's):
// names in a left column, each description beside its name and folded at word ends onto lines
// of its own under that column.
class Formatter final : public CLI::Formatter {
 public:
  explicit Formatter(std::size_t width = kHelpWidth) : width_(width) {}

  std::string make_option_usage(const CLI::Option* opt) const override {
    const std::string name = opt->get_name(true, false);
    return opt->get_required() ? "<" + name + ">" : "[" + name + "]";
  }
  std::string make_group(std::string group, bool is_positional, std::vector<const CLI::Option*> opts) const override {
    if (group == kHidden) return {};
    return CLI::Formatter::make_group(std::move(group), is_positional, std::move(opts));
  }

  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    return item(make_option_name(opt, is_positional) + make_option_opts(opt), make_option_desc(opt));
  }
  std::string make_subcommand(const CLI::App* sub) const override {
    return item(sub->get_display_name(true), sub->get_description());
  }
  std::string make_description(const CLI::App* app) const override {
    const std::string text = CLI::Formatter::make_description(app);
    std::string out;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      out += fold(std::string_view(text).substr(at, end - at), 0, width_);
      out += '\n';
    }
    out += fold(std::string_view(text).substr(at), 0, width_);
    return out;
  }
  // The value's name and default only: which options go together or exclude each other is said
  // by the descriptions and by the refusal of a wrong combination, and would crowd the column.
  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string opts = CLI::Formatter::make_option_opts(opt);
    for (const char* list : {" Needs:", " Excludes:"}) {
      if (const auto at = opts.find(list); at != std::string::npos) opts.erase(at);
    }
    return opts;
  }

  // Widens the left column to the longest name shown on any help screen of `commands`, so that
  // no description is pushed onto a line of its own.
  void fit(const std::vector<CLI::App*>& commands) {
    std::size_t widest = 0;
    for (const CLI::App* app : commands) {
      for (const CLI::Option* opt : app->get_options()) {
        if (opt->get_group() == kHidden || opt->get_group().empty()) continue;
        widest = std::max(widest, (make_option_name(opt, !opt->nonpositional()) + make_option_opts(opt)).size());
      }
      for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
        widest = std::max(widest, sub->get_display_name(true).size());
      }
    }
    // Two spaces before the name, two at least after it; within two fifths of the width, so that
    // the descriptions keep their room (a longer name has its description begin after it).
    const std::size_t widest_column = std::max<std::size_t>(width_ * 2 / 5, kNarrowestDescription);
    column_width(std::min(std::max<std::size_t>(get_column_width(), widest + 4), widest_column));
  }

 private:
  // "  name" padded to the column, then the description folded to the width.
  std::string item(const std::string& name, const std::string& description) const {
    std::string out = "  " + name;
    const std::size_t column = std::max(get_column_width(), out.size() + 2);
    out.resize(column, ' ');
    const std::size_t room = width_ > column + kNarrowestDescription ? width_ - column : kNarrowestDescription;
    out += fold(description, column, room);
    out += '\n';
    return out;
  }

  // `text` folded at word ends into lines of at most `room` characters (a longer word stands on
  // a line of its own), each line after the first indented by `indent` spaces.
  static std::string fold(std::string_view text, std::size_t indent, std::size_t room) {
    std::string out;
    std::size_t used = 0;
    while (!text.empty()) {
      const std::size_t end = std::min(text.find(' '), text.size());
      const std::string_view word = text.substr(0, end);
      text.remove_prefix(std::min(end + 1, text.size()));
      if (word.empty()) continue;
      if (used > 0 && used + 1 + word.size() > room) {
        out += '\n';
        out.append(indent, ' ');
        used = 0;
      } else if (used > 0) {
        out += ' ';
        ++used;
      }
      out += word;
      used += word.size();
    }
    return out;
  }

  static constexpr std::size_t kNarrowestDescription = 24;
  std::size_t width_;
};

// A failure found after CLI11's own parse, reported the way its failures are.
struct Refusal {
  std::string message;
};

// The grammar with the options whose values are read after the parse.
struct Grammar {
  explicit Grammar(std::size_t help_width) : formatter(std::make_shared<Formatter>(help_width)) {}
  CLI::App app{"Tessaryn Vurn device agent", "tessaryn"};
  std::shared_ptr<Formatter> formatter;
  std::vector<CLI::App*> commands;     // every command at every depth, the top level first
  std::set<std::string> flag_names;    // "--json", ... for the refusal of "--json=true"
};

CLI::Option* text(CLI::App* app, const std::string& name, const std::string& value, const std::string& help) {
  auto* o = app->add_option(name, help);
  o->type_name("<" + value + ">");
  o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return o;
}

CLI::Option* flag(Grammar& g, CLI::App* app, const std::string& name, const std::string& help) {
  auto* o = app->add_flag(name, help);
  o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  g.flag_names.insert(name);
  return o;
}

CLI::Option* positional(CLI::App* app, const std::string& value, const std::string& help, bool required) {
  auto* o = app->add_option(value, help);
  if (required) o->required();
  return o;
}

// How many letters must change to turn `a` into `b` (each inserted, removed or replaced one counts).
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The tip after a mistyped word: the one of `names` it is closest to, when at most two letters off
// (and not all of them); nothing otherwise.
std::string similar_tip(std::string_view word, const std::vector<std::string>& names, std::string_view what) {
  const std::string* best = nullptr;
  std::size_t best_distance = 3;
  for (const std::string& name : names) {
    const std::size_t d = edit_distance(word, name);
    if (d < best_distance && d < word.size()) {
      best = &name;
      best_distance = d;
    }
  }
  if (!best) return {};
  return fmt::format("\n\n  tip: a similar {} exists: '{}'", what, *best);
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
        return fmt::format("invalid value '{}' for '[TOOL]'\n  [possible values: {}]{}", value, listed,
                           similar_tip(value, ids, "value"));
      },
      "{" + braced + "}");
}

CLI::App* command(Grammar& g, CLI::App* parent, const std::string& name, const std::string& about, bool hidden = false) {
  auto* sub = parent->add_subcommand(name, about);
  if (hidden) sub->group("");
  g.commands.push_back(sub);
  return sub;
}

// `help [COMMAND]`: the help of the command it names, or of the command it stands in.
void add_help_command(Grammar& g, CLI::App* parent) {
  auto* help = command(g, parent, "help", "Print this help, or the help of the given subcommand");
  help->add_option("COMMAND", "The subcommand to show the help of");
}

CLI::App* add_models_subcommands(Grammar& g, CLI::App* models) {
  const std::string model_help = "The model's name, serving alias or pipeline id";
  command(g, models, "list", "The models on this device (the same as plain `models`)");
  command(g, models, "available", "What Brennix offers this device");
  auto* deploy = command(g, models, "deploy", "Ask Brennix to deploy a model to this device");
  positional(deploy, "MODEL", "The model's name or id, as models available lists it", true);
  flag(g, deploy, "--wait", "Wait and show progress until the model is installed");
  auto* serve = command(g, models, "serve", "Start serving a model on this device");
  positional(serve, "MODEL", model_help, true);
  auto* wait = flag(g, serve, "--wait", "Wait until the model is loaded and answering, loading it now if it isn't kept loaded");
  text(serve, "--timeout", "SECS", "With --wait, how long to wait for it, in seconds")->needs(wait);
  auto* stop = command(g, models, "stop", "Stop serving a model on this device");
  positional(stop, "MODEL", model_help, true);
  auto* remove = command(g, models, "remove", "Remove a model from this device (stopped first if it's serving)");
  positional(remove, "MODEL", model_help, true);
  auto* set = command(g, models, "set", "Change a language model's settings on this device; they replace Brennix's");
  positional(set, "MODEL", model_help, true);
  text(set, "--context", "CONTEXT", "Context size in tokens (32768 or 32K), or `auto` to leave it to Brennix or Vurn");
  text(set, "--fit-more-context", "FIT_MORE_CONTEXT", "Keep the context cache at 8 bits, so about twice the context fits");
  text(set, "--keep-loaded", "KEEP_LOADED", "Keep the model loaded instead of unloading it after a spell without requests");
  add_help_command(g, models);
  return models;
}

void add_subcommands(Grammar& g) {
  CLI::App* top = &g.app;
  command(g, top, "run",
          "Run the agent (service entry point). Hidden: the background service runs it, and a copy started by hand "
          "beside it is refused",
          true);

  auto* setup = command(g, top, "setup", "Onboard this device with Brennix");
  auto* key = text(setup, "--registration-key", "KEY", "Register a new device with this registration key, or file:<path> (device-flow OAuth)");
  auto* token = text(setup, "--token", "JWT", "Skip the device flow by supplying a user JWT directly, or file:<path>")->needs(key);
  auto* device = text(setup, "--device-id", "ID", "Re-activate this existing device id (recovery; requires --registration-key)");
  device->needs(key)->excludes(token);
  text(setup, "--fleet-key", "KEY", "Headless fleet enrollment: the key itself or file:<path>")
      ->excludes(key)->excludes(token)->excludes(device);
  text(setup, "--device-name", "NAME", "Device name shown in Brennix (defaults to the hostname)");
  text(setup, "--name", "NAME", "")->group(kHidden);

  auto* reg = command(g, top, "register",
                      "Register this device headlessly with a key (non-interactive). Optionally with env "
                      "TESSARYN_REGISTRATION_KEY / TESSARYN_FLEET_KEY");
  auto* reg_key = text(reg, "--registration-key", "KEY", "Single-device registration key, or file:<path> (or set TESSARYN_REGISTRATION_KEY)");
  text(reg, "--fleet-key", "KEY", "Org fleet key, or file:<path> (or set TESSARYN_FLEET_KEY)")->excludes(reg_key);
  text(reg, "--device-name", "NAME", "Device name shown in Brennix (defaults to the hostname)");
  text(reg, "--name", "NAME", "")->group(kHidden);

  auto* status = command(g, top, "status", "Show agent status");
  flag(g, status, "--json", "Print the status as one JSON document, for scripts");
  text(status, "--diagnostics", "PATH",
       "Write a diagnostics file for support (status, recent problems, log tails) to PATH");

  auto* update = command(g, top, "update", "Apply an available update now (the daemon restarts itself)");
  flag(g, update, "--check", "Only check for a newer version, do not apply");

  auto* serve = command(g, top, "serve", "Start or stop serving a model; kept for scripts, models serve and models stop replace it", true);
  positional(serve, "MODEL", "The model's name, serving alias or pipeline id", true);
  flag(g, serve, "--stop", "Stop serving instead of starting");

  auto* models = command(g, top, "models",
                         "List this device's models, browse what Brennix offers, deploy, serve, stop or remove one");
  add_models_subcommands(g, models);

  auto* connect = command(g, top, "connect", "Point an app at this device's models");
  auto* tool = positional(connect, "TOOL", "The app to point at this device's models", false)->check(app_id());
  auto* list = flag(g, connect, "--list", "List the connected apps instead");
  auto* model = text(connect, "--model", "MODEL", "Model to select by default (a serving alias; defaults to the best serving one)");
  auto* context = text(connect, "--context", "CONTEXT", "Context size to tell the tool (defaults to each model's)");
  auto* project = connect->add_option("--project", "Use the project config in this folder instead of the app's user-wide one");
  // Given alone, the current folder.
  project->expected(0, 1)->default_str(".")->type_name("[PROJECT]")->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  auto* print = flag(g, connect, "--print", "Print the config instead of writing it");
  list->excludes(tool)->excludes(model)->excludes(context)->excludes(project)->excludes(print);

  auto* disconnect = command(g, top, "disconnect", "Undo `connect` for an app");
  auto* dtool = positional(disconnect, "TOOL", "The app to undo `connect` for", false)->check(app_id());
  auto* all = flag(g, disconnect, "--all", "Undo every connection, for every app");
  auto* dproject = disconnect->add_option("--project", "The project folder given to connect --project");
  dproject->expected(0, 1)->default_str(".")->type_name("[PROJECT]")->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  all->excludes(dtool)->excludes(dproject);

  auto* finish = command(g, top, "finish-disconnects",
                         "Put apps back once they close, after Vurn has quit. Hidden: Vurn starts it as it quits", true);
  text(finish, "--after", "PID", "The quitting Vurn's process, which may still answer while it shuts down");

  auto* service = command(g, top, "service", "Manage the OS service");
  command(g, service, "install", "Run the agent as a user service started at login, with a menu entry; put tessaryn on PATH");
  command(g, service, "uninstall", "Stop the user service and remove it with its menu and login entries");
  command(g, service, "start", "Start the agent's user service");
  command(g, service, "stop", "Stop the agent's user service");
  add_help_command(g, service);

  auto* reset = command(g, top, "reset", "Stop the agent and clear deployed state; keeps the session");
  flag(g, reset, "--hard", "Also deregister from Brennix and remove the local session");
  flag(g, reset, "--artifacts", "Also remove downloaded engine artifacts and cached model files (refetched on next need)");

  auto* uninstall = command(g, top, "uninstall", "Remove the agent completely: deregister, service, menu entry, and all files");
  flag(g, uninstall, "--keep-registration", "Leave the device registered with Brennix (skip deregister)");

  command(g, top, "roll-back",
          "Put back the program an update replaced when the service keeps failing to start. Hidden: the service's "
          "failure handler runs it",
          true);

  add_help_command(g, top);
}

std::string version_line() { return std::string("tessaryn ") + VURN_VERSION; }

void build_cli_command(Grammar& g) {
  g.app.formatter(g.formatter);
  g.app.set_version_flag("-V,--version", version_line());
  g.app.require_subcommand(0, 1);
  g.commands.push_back(&g.app);
  add_subcommands(g);
  g.flag_names.insert("--help");
  g.flag_names.insert("--version");
  for (CLI::App* app : g.commands) {
    // Accepted on every command, so that a subcommand's own options never fall through to its
    // parent's (which would let `status --version` print the version).
    app->add_option("--root", "The install folder, in place of the TESSARYN_ROOT variable a logon task can't set")
        ->type_name("<PATH>")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->group(kHidden);
    const std::string verbose_help =
        "Also show the log lines on standard error (they go to the log file); with status, the exact text behind "
        "each recent problem";
    app->add_flag("--verbose", verbose_help)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    if (app->get_name() == "models" || (app->get_parent() && app->get_parent()->get_name() == "models" &&
                                        app->get_name() != "help")) {
      const std::string help = "Print JSON, for scripts";
      auto* json = app->add_flag("--json", help);
      json->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
    // `service` alone is refused (with its help), and its help shows the subcommand as required.
    if (app->get_name() == "service" && app->get_parent() == &g.app) {
      app->require_subcommand(1, 1);
    } else {
      app->require_subcommand(0, 1);
    }
  }
  g.flag_names.insert("--json");
  g.flag_names.insert("--verbose");
  g.formatter->fit(g.commands);
}

// The chain of commands the parse went through, the top level first.
std::vector<CLI::App*> parsed_chain(CLI::App& top) {
  std::vector<CLI::App*> chain{&top};
  for (;;) {
    auto subs = chain.back()->get_subcommands();
    if (subs.empty()) return chain;
    chain.push_back(subs.front());
  }
}

std::string command_path(const std::vector<CLI::App*>& chain) {
  std::string path;
  for (auto* app : chain) {
    if (!path.empty()) path += ' ';
    path += app->get_name();
  }
  return path;
}

CliExit usage_error(const std::vector<CLI::App*>& chain, std::string_view message) {
  const std::string path = command_path(chain);
  std::string usage = Formatter{}.make_usage(chain.back(), path);
  while (!usage.empty() && usage.back() == '\n') usage.pop_back();
  return CliExit{kUsageExit, "", fmt::format("error: {}\n\n{}\n\nFor more information, try '{} --help'.\n", message, usage, path)};
}

// The help of `app` itself (App::help would show that of a subcommand the parse went into).
std::string help_of(CLI::App* app) {
  std::string path;
  std::vector<const CLI::App*> up;
  for (const CLI::App* a = app; a; a = a->get_parent()) up.insert(up.begin(), a);
  for (const auto* a : up) path += (path.empty() ? "" : " ") + a->get_name();
  return app->get_formatter()->make_help(app, path, CLI::AppFormatMode::Normal);
}

CLI::Option* option(CLI::App* app, const std::string& name) { return app->get_option_no_throw(name); }

const std::string* single(CLI::App* app, const std::string& name) {
  auto* o = option(app, name);
  if (!o || o->count() == 0 || o->results().empty()) return nullptr;
  return &o->results().front();
}

// Reads the parsed values of one command into its record; refusals travel as Refusal.
struct Reader {
  CLI::App* app;

  bool given(const std::string& name) const {
    auto* o = option(app, name);
    return o && o->count() > 0;
  }

  std::optional<std::string> text(const std::string& name, const std::string& shown) const {
    const std::string* v = single(app, name);
    if (!v) return std::nullopt;
    if (!is_valid_utf8(*v)) throw Refusal{fmt::format("invalid UTF-8 was detected in the value of '{}'", shown)};
    return *v;
  }

  std::string required_text(const std::string& name) const {
    auto v = text(name, "<" + name + ">");
    if (!v) throw Refusal{fmt::format("the following required argument was not provided: {}", name)};
    return *v;
  }

  std::optional<std::filesystem::path> path(const std::string& name, const std::string& shown) const {
    const std::string* v = single(app, name);
    if (!v) return std::nullopt;
    if (v->empty()) throw Refusal{fmt::format("a value is required for '{}' but none was supplied", shown)};
    return std::filesystem::path(*v);
  }

  // `--project` given alone is the current folder (its default); an empty value is kept (the
  // command refuses it).
  std::optional<std::filesystem::path> project() const {
    auto* o = option(app, "--project");
    if (!o || o->count() == 0) return std::nullopt;
    if (o->results().empty()) return std::filesystem::path(".");
    return std::filesystem::path(o->results().front());
  }

  template <class T>
  std::optional<T> count(const std::string& name, const std::string& shown, std::uint64_t max) const {
    const std::string* v = single(app, name);
    if (!v) return std::nullopt;
    auto n = parse_count(*v, max);
    if (auto* why = std::get_if<std::string>(&n)) {
      throw Refusal{fmt::format("invalid value '{}' for '{}': {}", *v, shown, *why)};
    }
    return static_cast<T>(std::get<std::uint64_t>(n));
  }

  std::optional<OnOff> on_off(const std::string& name, const std::string& shown) const {
    const std::string* v = single(app, name);
    if (!v) return std::nullopt;
    auto value = parse_on_off(*v);
    if (!value) throw Refusal{fmt::format("invalid value '{}' for '{}'\n  [possible values: on, off]", *v, shown)};
    return value;
  }

  // `--name` is a hidden second spelling of `--device-name`: together they are one option given twice.
  std::optional<std::string> device_name() const {
    if (given("--device-name") && given("--name")) {
      throw Refusal{"the argument '--device-name <NAME>' cannot be used multiple times"};
    }
    auto name = text("--device-name", "--device-name <NAME>");
    return name ? name : text("--name", "--device-name <NAME>");
  }
};

ModelsCommand read_models_subcommand(CLI::App* sub) {
  const Reader r{sub};
  const std::string& name = sub->get_name();
  if (name == "list") return ModelsCommand{ModelsCommand::List{}};
  if (name == "available") return ModelsCommand{ModelsCommand::Available{}};
  if (name == "deploy") return ModelsCommand{ModelsCommand::Deploy{r.required_text("MODEL"), r.given("--wait")}};
  if (name == "serve") {
    auto timeout = r.count<std::uint64_t>("--timeout", "--timeout <SECS>", kU64Max);
    return ModelsCommand{ModelsCommand::Serve{r.required_text("MODEL"), r.given("--wait"), timeout.value_or(kDefaultServeWaitSecs)}};
  }
  if (name == "stop") return ModelsCommand{ModelsCommand::Stop{r.required_text("MODEL")}};
  if (name == "remove") return ModelsCommand{ModelsCommand::Remove{r.required_text("MODEL")}};
  ModelsCommand::Set set{r.required_text("MODEL"), std::nullopt, std::nullopt, std::nullopt};
  if (const std::string* c = single(sub, "--context")) {
    auto choice = parse_context_choice(*c);
    if (auto* why = std::get_if<std::string>(&choice)) {
      throw Refusal{fmt::format("invalid value '{}' for '--context <CONTEXT>': {}", *c, *why)};
    }
    set.context = std::get<ContextChoice>(choice);
  }
  set.fit_more_context = r.on_off("--fit-more-context", "--fit-more-context <FIT_MORE_CONTEXT>");
  set.keep_loaded = r.on_off("--keep-loaded", "--keep-loaded <KEEP_LOADED>");
  return ModelsCommand{std::move(set)};
}

CliCommand read_command(const std::vector<CLI::App*>& chain) {
  CLI::App* sub = chain.at(1);
  const Reader r{sub};
  const std::string& name = sub->get_name();
  if (name == "run") return CliCommand{CliCommand::Run{}};
  if (name == "setup") {
    SetupArgs a;
    a.registration_key = r.text("--registration-key", "--registration-key <KEY>");
    a.token = r.text("--token", "--token <JWT>");
    a.device_id = r.text("--device-id", "--device-id <ID>");
    a.fleet_key = r.text("--fleet-key", "--fleet-key <KEY>");
    a.device_name = r.device_name();
    return CliCommand{CliCommand::Setup{std::move(a)}};
  }
  if (name == "register") {
    CliCommand::Register c;
    c.registration_key = r.text("--registration-key", "--registration-key <KEY>");
    c.fleet_key = r.text("--fleet-key", "--fleet-key <KEY>");
    c.device_name = r.device_name();
    return CliCommand{std::move(c)};
  }
  if (name == "status") return CliCommand{CliCommand::Status{r.given("--json"), r.path("--diagnostics", "--diagnostics <PATH>")}};
  if (name == "update") return CliCommand{CliCommand::Update{r.given("--check")}};
  if (name == "serve") return CliCommand{CliCommand::Serve{r.required_text("MODEL"), r.given("--stop")}};
  if (name == "models") {
    CliCommand::Models m;
    for (std::size_t i = 1; i < chain.size(); ++i) m.json = m.json || Reader{chain[i]}.given("--json");
    if (chain.size() > 2) m.command = read_models_subcommand(chain[2]);
    return CliCommand{std::move(m)};
  }
  if (name == "connect") {
    CliCommand::Connect c;
    c.tool = r.text("TOOL", "[TOOL]");
    c.list = r.given("--list");
    if (!c.tool && !c.list) throw Refusal{"the following required argument was not provided: <TOOL> (or give --list)"};
    c.model = r.text("--model", "--model <MODEL>");
    c.context = r.count<std::uint32_t>("--context", "--context <CONTEXT>", kU32Max);
    c.project = r.project();
    c.print = r.given("--print");
    return CliCommand{std::move(c)};
  }
  if (name == "disconnect") {
    CliCommand::Disconnect d;
    d.tool = r.text("TOOL", "[TOOL]");
    d.all = r.given("--all");
    if (!d.tool && !d.all) throw Refusal{"the following required argument was not provided: <TOOL> (or give --all)"};
    d.project = r.project();
    return CliCommand{std::move(d)};
  }
  if (name == "finish-disconnects") {
    return CliCommand{CliCommand::FinishDisconnects{r.count<std::uint32_t>("--after", "--after <PID>", kU32Max)}};
  }
  if (name == "service") {
    const std::string& what = chain.at(2)->get_name();
    const ServiceCommand c = what == "install"     ? ServiceCommand::Install
                             : what == "uninstall" ? ServiceCommand::Uninstall
                             : what == "start"     ? ServiceCommand::Start
                                                   : ServiceCommand::Stop;
    return CliCommand{CliCommand::Service{c}};
  }
  if (name == "reset") return CliCommand{CliCommand::Reset{r.given("--hard"), r.given("--artifacts")}};
  if (name == "uninstall") return CliCommand{CliCommand::Uninstall{r.given("--keep-registration")}};
  if (name == "roll-back") return CliCommand{CliCommand::RollBack{}};
  throw Refusal{fmt::format("unrecognized subcommand '{}'", name)};
}

// A flag given a value: CLI11 takes "--json=true" and "--json=" as the flag itself. Every
// "--NAME=..." before a "--" is an option to CLI11, so after a successful parse such a word with
// a flag's name was taken as that flag.
std::optional<std::string> flag_given_a_value(const Grammar& g, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") return std::nullopt;
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) continue;
    const auto eq = a.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = a.substr(0, eq);
    if (g.flag_names.count(name)) return name;
  }
  return std::nullopt;
}

// A word that names no subcommand where one was expected ("conect"), found by following the
// arguments through the commands that take subcommands and no values of their own: the refusal
// that names it, with the subcommand it was likely meant to be. None when the words lead elsewhere.
std::optional<CliExit> unknown_subcommand(Grammar& g, const std::vector<std::string>& args) {
  std::vector<CLI::App*> chain{&g.app};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return std::nullopt;
    if (a.starts_with("-")) {
      if (a == "--root") ++i;  // its value
      continue;
    }
    CLI::App* at = chain.back();
    std::vector<std::string> names;
    CLI::App* found = nullptr;
    for (CLI::App* sub : at->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == a) found = sub;
      // Hidden commands are accepted but never suggested.
      if (!sub->get_group().empty()) names.push_back(sub->get_name());
    }
    if (found) {
      chain.push_back(found);
      // Past a command with values of its own, words are its values.
      if (!found->get_options([](const CLI::Option* o) { return o->get_positional(); }).empty())
        return std::nullopt;
      continue;
    }
    if (names.empty()) return std::nullopt;
    return usage_error(chain,
                       fmt::format("unrecognized subcommand '{}'{}", a, similar_tip(a, names, "subcommand")));
  }
  return std::nullopt;
}

// "--project=" names an empty folder, as `--project ""` does; CLI11 takes it for the option given
// alone (the current folder).
bool empty_project_given(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == "--project=") return true;
  }
  return false;
}

std::variant<Cli, CliExit> read_cli(Grammar& g, const std::vector<std::string>& args) {
  const auto chain = parsed_chain(g.app);
  try {
    if (auto flag = flag_given_a_value(g, args)) {
      throw Refusal{fmt::format("unexpected value for '{}': a flag takes no value", *flag)};
    }
    Cli cli;
    std::size_t roots = 0;
    for (auto* app : chain) {
      auto* o = option(app, "--root");
      roots += o ? o->count() : 0;
      if (auto p = Reader{app}.path("--root", "--root <PATH>")) cli.root = std::move(p);
    }
    if (roots > 1) throw Refusal{"the argument '--root <PATH>' cannot be used multiple times"};
    std::size_t verbose = 0;
    for (auto* app : chain) verbose += Reader{app}.given("--verbose") ? 1 : 0;
    if (verbose > 1) throw Refusal{"the argument '--verbose' cannot be used multiple times"};
    cli.verbose = verbose == 1;
    std::size_t json = 0;
    if (chain.size() >= 2 && chain[1]->get_name() == "models") {
      for (std::size_t i = 1; i < chain.size(); ++i) {
        if (auto* o = option(chain[i], "--json")) json += o->count();
      }
    }
    if (json > 1) throw Refusal{"the argument '--json' cannot be used multiple times"};

    // `help [COMMAND]` at any level: the help of the named sibling command, or of its parent.
    if (chain.back()->get_name() == "help" && chain.size() >= 2) {
      CLI::App* parent = chain[chain.size() - 2];
      CLI::App* shown = parent;
      if (const std::string* named = single(chain.back(), "COMMAND")) {
        shown = nullptr;
        for (CLI::App* sub : parent->get_subcommands([](const CLI::App*) { return true; })) {
          if (sub->get_name() == *named && *named != "help") shown = sub;
        }
        if (!shown) throw Refusal{fmt::format("unrecognized subcommand '{}'", *named)};
      }
      return CliExit{0, help_of(shown), ""};
    }
    if (chain.size() >= 2 && chain[1]->get_name() == "service" && chain.size() == 2) {
      return CliExit{kUsageExit, "", help_of(chain[1])};
    }
    if (chain.size() >= 2) cli.command = read_command(chain);
    if (cli.command && empty_project_given(args)) {
      if (auto* c = std::get_if<CliCommand::Connect>(&cli.command->value)) c->project = std::filesystem::path();
      if (auto* d = std::get_if<CliCommand::Disconnect>(&cli.command->value)) d->project = std::filesystem::path();
    }
    return cli;
  } catch (const Refusal& r) {
    return usage_error(chain, r.message);
  }
}

}  // namespace

std::variant<std::uint64_t, std::string> parse_count(std::string_view text, std::uint64_t max) {
  if (auto n = vurn_core::facts::parse_unsigned(text, max)) return *n;
  return fmt::format("not a whole number from 0 to {} (decimal digits, optionally after \"+\")", max);
}

std::variant<ContextChoice, std::string> parse_context_choice(std::string_view raw) {
  if (!is_valid_utf8(raw)) return std::string("not a context size (the text is not UTF-8)");
  const std::string trimmed = vurn_core::trim_unicode_space(raw);
  std::string lower = trimmed;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "auto") return ContextChoice::automatic();
  std::string_view rest = trimmed;
  std::uint64_t multiplier = 1;
  if (!rest.empty() && (rest.back() == 'K' || rest.back() == 'k')) {
    rest.remove_suffix(1);
    multiplier = 1024;
  }
  const auto not_a_size = [&] { return fmt::format("not a context size: {} (try 32768, 32K or auto)", trimmed); };
  auto n = vurn_core::facts::parse_unsigned(rest, kU32Max);
  if (!n) return not_a_size();
  const std::uint64_t tokens = *n * multiplier;  // both within 32 bits: no 64-bit overflow
  if (tokens > kU32Max) return not_a_size();
  if (tokens < 1024 || tokens > 1048576) return fmt::format("{} is outside 1K to 1024K", trimmed);
  return ContextChoice::of(static_cast<std::uint32_t>(tokens));
}

std::optional<OnOff> parse_on_off(std::string_view text) {
  if (text == "on") return OnOff::On;
  if (text == "off") return OnOff::Off;
  return std::nullopt;
}

std::variant<Cli, CliExit> parse_args(const std::vector<std::string>& args, std::size_t help_width) {
  // The version alone needs none of the grammar, whose construction (and the exception the
  // grammar answers it with) is most of such a start's own work.
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V"))
    return CliExit{0, version_line() + "\n", ""};
  Grammar g(help_width);
  build_cli_command(g);
  try {
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    g.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, g.app.help(), ""};
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{0, g.app.help("", CLI::AppFormatMode::All), ""};
  } catch (const CLI::CallForVersion& v) {
    return CliExit{0, std::string(v.what()) + "\n", ""};
  } catch (const CLI::RequiredError& e) {
    // `service strat`: the word it didn't know.
    if (auto refused = unknown_subcommand(g, args)) return std::move(*refused);
    // `service` without its subcommand: its help, as a usage error.
    const auto chain = parsed_chain(g.app);
    if (chain.size() == 2 && chain[1]->get_name() == "service") return CliExit{kUsageExit, "", help_of(chain[1])};
    return usage_error(chain, e.what());
  } catch (const CLI::ExtrasError& e) {
    if (auto refused = unknown_subcommand(g, args)) return std::move(*refused);
    return usage_error(parsed_chain(g.app), e.what());
  } catch (const CLI::ValidationError& e) {
    // The app's check says it all; CLI11 puts the positional's name before it.
    std::string message = e.what();
    if (message.starts_with("TOOL: ")) message.erase(0, 6);
    return usage_error(parsed_chain(g.app), message);
  } catch (const CLI::ParseError& e) {
    return usage_error(parsed_chain(g.app), e.what());
  }
  return read_cli(g, args);
}

std::size_t help_width_here() {
  constexpr std::size_t kNarrowest = 40;
  constexpr std::size_t kWidest = 100;
  std::size_t width = 0;
  struct winsize size {};
  if (::isatty(STDOUT_FILENO) == 1 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) width = size.ws_col;
  if (width == 0) return kHelpWidth;
  return std::clamp(width, kNarrowest, kWidest);
}

Cli parse_command_line(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = parse_args(args, help_width_here());
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const auto& exit = std::get<CliExit>(parsed);
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit.code);
}

}  // namespace tessaryn
