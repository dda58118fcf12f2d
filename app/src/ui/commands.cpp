#include "app/src/ui/commands.hpp"

#include <map>

#include "app/src/ui/commands/apps.hpp"
#include "app/src/ui/commands/device.hpp"
#include "app/src/ui/commands/diagnostics.hpp"
#include "app/src/ui/commands/models.hpp"
#include "app/src/ui/commands/prompt.hpp"
#include "app/src/ui/commands/setup.hpp"
#include "app/src/ui/prompt.hpp"
#include "app/src/ui/theme.hpp"
#include "core/connect/connect_folder.hpp"
#include "core/control/client.hpp"
#include "core/status/json.hpp"

namespace tessaryn::ui {

namespace json = vurn_core::json;
using commands::Answer;
using commands::Args;
using commands::CommandEnv;

namespace {

// The window layer of the running application.
class ShellWindows final : public commands::CommandWindows {
 public:
  ShellWindows(std::shared_ptr<Windows> windows, std::filesystem::path root,
               std::optional<std::string> forced_theme)
      : windows_(std::move(windows)), root_(std::move(root)), forced_theme_(std::move(forced_theme)) {}
  void show_preferences_window() override { windows_->show_preferences_window(); }
  void show_setup_window() override { windows_->show_setup_window(); }
  void finish_setup_windows(bool setup_only) override { windows_->finish_setup_windows(setup_only); }
  void fit_bubble(std::string label, double height) override { windows_->fit_bubble(std::move(label), height); }
  void emit(std::string event, std::string payload_json) override {
    windows_->emit(std::move(event), std::move(payload_json));
  }
  vurn_core::Result<void, vurn_core::CoreError> set_theme(std::string_view word) override {
    return apply_theme_to_windows(*windows_, root_, forced_theme_, word);
  }
  void tell(commands::Notice notice) override { windows_->tell(std::move(notice)); }

 private:
  std::shared_ptr<Windows> windows_;
  std::filesystem::path root_;
  std::optional<std::string> forced_theme_;
};

// The connect prompt's bubble in the running application.
class ShellPromptWindows final : public prompt::PromptWindows {
 public:
  explicit ShellPromptWindows(std::weak_ptr<Windows> windows) : windows_(std::move(windows)) {}
  bool open_prompt_window(const std::string& title) override {
    auto w = windows_.lock();
    return w && w->open_connect_prompt_window_here(title);
  }
  void destroy_prompt_window() override {
    if (auto w = windows_.lock()) w->close_connect_prompt_window();
  }
  void emit_prompt_changed() override {
    if (auto w = windows_.lock()) w->emit("prompt-changed", "null", std::string(kConnectPromptLabel));
  }

 private:
  std::weak_ptr<Windows> windows_;
};

// Without a bubble (a window layer of tests that doesn't show the prompt): nothing opens.
class NoPromptWindows final : public prompt::PromptWindows {
 public:
  bool open_prompt_window(const std::string&) override { return false; }
  void destroy_prompt_window() override {}
  void emit_prompt_changed() override {}
};

std::shared_ptr<prompt::Prompt> make_prompt(Ui& ui, std::shared_ptr<prompt::PromptWindows> windows,
                                            prompt::AppSetFactory apps, MainThreadPoster& poster,
                                            vurn_core::runtime::Clock& clock) {
  prompt::PromptSetup setup;
  setup.root = ui.root;
  setup.apps = std::move(apps);
  setup.poster = &poster;
  setup.windows = std::move(windows);
  setup.snapshot = [&ui] { return get_ui_status(ui); };
  setup.clock = &clock;
  setup.serve_port = ui.settings.serve_port;
  return std::make_shared<prompt::Prompt>(std::move(setup));
}

prompt::AppSetFactory user_apps(const Ui& ui, const CommandServices& services, vurn_core::runtime::Clock& clock) {
  vurn_core::UserDirs dirs = services.dirs ? *services.dirs : vurn_core::UserDirs::from_environment();
  const auto host_root = dirs.host_root;
  return prompt::user_app_sets(std::move(dirs), vurn_core::connect::connect_state_dir(ui.root), clock,
                               ui.settings.claude_gateway_port, host_root);
}

vurn_core::runtime::Clock& clock_of(const CommandServices& services) {
  return services.clock ? *services.clock : vurn_core::runtime::Clock::system();
}

CommandServices with_shell_prompt(Ui& ui, const std::shared_ptr<Windows>& windows, CommandServices services) {
  if (!services.prompt) {
    vurn_core::runtime::Clock& clock = clock_of(services);
    services.prompt = shell_prompt(ui, windows, user_apps(ui, services, clock), main_loop_poster(), clock);
  }
  return services;
}

}  // namespace

std::shared_ptr<prompt::Prompt> shell_prompt(Ui& ui, const std::shared_ptr<Windows>& windows, prompt::AppSetFactory apps,
                                             MainThreadPoster& poster, vurn_core::runtime::Clock& clock) {
  auto p = make_prompt(ui, std::make_shared<ShellPromptWindows>(windows), std::move(apps), poster, clock);
  windows->set_prompt_destroyed_hook([weak = std::weak_ptr<prompt::Prompt>(p)] {
    if (auto alive = weak.lock()) alive->prompt_window_gone();
  });
  return p;
}

namespace {

boost::asio::awaitable<Answer> get_theme(CommandEnv& env, const Args&) {
  co_return json::Value(theme_word(resolve_theme(env.ui.root, env.ui.settings.theme)));
}

boost::asio::awaitable<Answer> set_theme(CommandEnv& env, const Args& args) {
  auto applied = env.windows.set_theme(args.text(0));
  if (!applied) co_return commands::fail_with(std::move(applied).error());
  co_return commands::null_answer();
}

using Body = boost::asio::awaitable<Answer> (*)(CommandEnv&, const Args&);

const std::map<std::string_view, Body>& bodies() {
  static const std::map<std::string_view, Body> table = {
      {"status", &commands::status_command},
      {"set_serving", &commands::set_serving},
      {"set_model_settings", &commands::set_model_settings},
      {"model_context_choices", &commands::model_context_choices},
      {"remove_model", &commands::remove_model},
      {"cancel_download", &commands::cancel_download},
      {"catalog", &commands::catalog},
      {"request_deploy", &commands::request_deploy},
      {"save_diagnostics", &commands::save_diagnostics},
      {"setup_begin", &commands::setup_begin},
      {"setup_wait", &commands::setup_wait},
      {"setup_opened", &commands::setup_opened},
      {"setup_left", &commands::setup_left},
      {"setup_path_selected", &commands::setup_path_selected},
      {"finish_setup", &commands::finish_setup},
      {"open_verification", &commands::open_verification},
      {"uninstall_device", &commands::uninstall_device},
      {"run_at_login", &commands::run_at_login},
      {"set_run_at_login", &commands::set_run_at_login},
      {"apply_update", &commands::apply_update},
      {"quit_app", &commands::quit_app},
      {"open_preferences", &commands::open_preferences},
      {"open_setup", &commands::open_setup},
      {"open_workspace", &commands::open_workspace},
      {"open_logs", &commands::open_logs},
      {"open_control", &commands::open_control},
      {"open_control_routing", &commands::open_control_routing},
      {"tools", &commands::tools},
      {"connect_tool", &commands::connect_tool},
      {"disconnect_tool", &commands::disconnect_tool},
      {"cancel_pending_tool", &commands::cancel_pending_tool},
      {"invitations_on", &commands::invitations_on},
      {"prompt_view", &commands::prompt_view},
      {"prompt_check", &commands::prompt_check},
      {"prompt_back", &commands::prompt_back},
      {"prompt_save", &commands::prompt_save},
      {"prompt_restart", &commands::prompt_restart},
      {"prompt_close", &commands::prompt_close},
      {"prompt_not_now", &commands::prompt_not_now},
      {"prompt_connect", &commands::prompt_connect},
      {"set_theme", &set_theme},
      {"get_theme", &get_theme},
  };
  return table;
}

std::unique_ptr<CommandEnv> make_env(Ui& ui, ShellRuntime& runtime, commands::CommandWindows& windows,
                                     CommandServices services) {
  vurn_core::UserDirs dirs = services.dirs ? *services.dirs : vurn_core::UserDirs::from_environment();
  vurn_core::runtime::Clock& clock = clock_of(services);
  if (!services.control_client) {
    services.control_client = [&clock, base = ui.settings.api_base](
                                  boost::asio::any_io_executor ex,
                                  std::optional<vurn_core::control::Identity> identity)
        -> std::shared_ptr<vurn_core::control::ControlApi> {
      return vurn_core::control::build_control_client(std::move(ex), std::move(identity), base, clock);
    };
  }
  if (!services.apps) services.apps = commands::connect_engine(ui.root, dirs, clock, ui.settings);
  if (!services.prompt) {
    services.prompt =
        make_prompt(ui, std::make_shared<NoPromptWindows>(), user_apps(ui, services, clock), main_loop_poster(), clock);
  }
  return std::unique_ptr<CommandEnv>(new CommandEnv{
      ui, windows, services.programs ? *services.programs : vurn_core::platform::system_programs(), std::move(dirs),
      clock, std::move(services.control_client),
      [&runtime](boost::asio::awaitable<void> task) {
        // Once the shell's runtime has stopped (the process is ending) the task is dropped.
        try {
          vurn_core::runtime::spawn_detached(runtime.get(), std::move(task));
        } catch (const std::logic_error&) {
        }
      },
      std::move(services.apps), std::move(services.prompt)});
}

}  // namespace

boost::asio::awaitable<Answer> run_ui_command(CommandEnv& env, const Invocation& invocation) {
  const commands::CommandSpec* spec = commands::find_command(invocation.cmd);
  if (!spec) co_return commands::fail_with("unknown command " + invocation.cmd);
  auto args = commands::read_command_args(*spec, invocation.args);
  if (!args) co_return commands::fail_with(std::move(args).error());
  if (spec->name == "bubble_fit") {
    env.windows.fit_bubble(invocation.window, args->number(0));
    co_return commands::null_answer();
  }
  const auto& table = bodies();
  const auto body = table.find(spec->name);
  if (body == table.end()) co_return commands::fail_with("unknown command " + invocation.cmd);
  co_return co_await body->second(env, *args);
}

UiCommands::UiCommands(Ui& ui, ShellRuntime& runtime, std::shared_ptr<Windows> windows, CommandServices services)
    : UiCommands(ui, runtime, std::make_shared<ShellWindows>(windows, ui.root, ui.settings.theme),
                 with_shell_prompt(ui, windows, std::move(services))) {
  windows->set_setup_destroyed_hook([env = env_.get()] { commands::handle_setup_window_destroyed(*env); });
}

UiCommands::UiCommands(Ui& ui, ShellRuntime& runtime, std::shared_ptr<commands::CommandWindows> windows,
                       CommandServices services)
    : runtime_(runtime), windows_(std::move(windows)), env_(make_env(ui, runtime, *windows_, std::move(services))) {}

void UiCommands::dispatch(Invocation invocation, Reply reply) {
  const commands::CommandSpec* spec = commands::find_command(invocation.cmd);
  if (!spec) {
    reply.reject("unknown command " + invocation.cmd);
    return;
  }
  // The bubble's fit is window work: here, on the main thread, inside the call.
  if (spec->name == "bubble_fit") {
    auto args = commands::read_command_args(*spec, invocation.args);
    if (!args) {
      reply.reject(std::move(args).error());
      return;
    }
    windows_->fit_bubble(invocation.window, args->number(0));
    reply.resolve(json::Value());
    return;
  }
  vurn_core::runtime::spawn_detached(
      runtime_.get(), [](CommandEnv& env, Invocation inv, Reply r) -> boost::asio::awaitable<void> {
        auto answer = co_await run_ui_command(env, inv);
        if (answer) {
          r.resolve(std::move(*answer));
        } else {
          r.reject(std::move(answer).error());
        }
      }(*env_, std::move(invocation), std::move(reply)));
}

}  // namespace tessaryn::ui
