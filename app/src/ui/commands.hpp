#pragma once

// The page commands' dispatcher: a checked invocation is matched by its exact name, its page
// arguments are read in the command's order, and its body runs as a task on the shell's runtime
// (`bubble_fit` alone runs inside the call, on the main thread) and answers through its reply slot.

#include <memory>
#include <optional>

#include "app/src/ui/bridge.hpp"
#include "app/src/ui/commands/env.hpp"
#include "app/src/ui/desktop_app.hpp"
#include "app/src/ui/prompt.hpp"
#include "app/src/ui/windows.hpp"

namespace tessaryn::ui {

// What the commands use besides the UI state and the windows; the process's own by default.
struct CommandServices {
  vurn_core::platform::Programs* programs = nullptr;  // system_programs()
  std::optional<vurn_core::UserDirs> dirs;            // UserDirs::from_environment()
  vurn_core::runtime::Clock* clock = nullptr;         // the system clock
  commands::ControlClientFactory control_client;      // build_control_client
  std::shared_ptr<commands::AppsEngine> apps;         // the connect engine over the user's apps
  std::shared_ptr<prompt::Prompt> prompt = nullptr;   // the connect prompt over the user's apps
};

// The connect prompt of the running application: its bubble through `windows` (a bubble that
// goes however it was closed is noted), its apps from `apps`, posted through `poster`.
std::shared_ptr<prompt::Prompt> shell_prompt(Ui& ui, const std::shared_ptr<Windows>& windows, prompt::AppSetFactory apps,
                                             MainThreadPoster& poster, vurn_core::runtime::Clock& clock);

// Runs one command's body: the answer, or the bridge's text for unreadable arguments or an unknown
// name.
boost::asio::awaitable<commands::Answer> run_ui_command(commands::CommandEnv& env, const Invocation& invocation);

class UiCommands final : public CommandDispatcher {
 public:
  UiCommands(Ui& ui, ShellRuntime& runtime, std::shared_ptr<Windows> windows, CommandServices services = {});
  // For tests: another window layer.
  UiCommands(Ui& ui, ShellRuntime& runtime, std::shared_ptr<commands::CommandWindows> windows,
             CommandServices services = {});
  void dispatch(Invocation invocation, Reply reply) override;

  commands::CommandEnv& env() { return *env_; }

 private:
  ShellRuntime& runtime_;
  std::shared_ptr<commands::CommandWindows> windows_;
  std::unique_ptr<commands::CommandEnv> env_;
};

}  // namespace tessaryn::ui
