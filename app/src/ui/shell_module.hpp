#pragma once

// The desktop shell as a module of its own: everything that links GTK, GDK and WebKitGTK is built
// into a shared module whose bytes the executable carries, so that a run without windows (the
// command line, `--version`, the agent on a computer without a display) never maps those
// libraries. When a window is wanted and a display exists, the module is written to an anonymous
// in-memory file and loaded from there; it reaches the agent's code through the symbols the
// executable exports for it (the build lists exactly the ones the module uses), so there is one
// log configuration, one clock and one set of Asio's per-thread records in the process.
//
// The module's one entry, `tessaryn_shell_run`, runs the shell's part of `run_ui`: the display,
// the application context, the windows and the tray, the main loop until the agent ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace tessaryn::ui {

struct Ui;
struct UiStart;

// The agent's end as the main thread learns it: the exit code, and the main loop asked to quit.
class AgentEnd : public std::enable_shared_from_this<AgentEnd> {
 public:
  // Agent thread: keeps the code; with a main loop running, asks it to quit and, should it not
  // have left within 5 s, flushes the log and ends the process with the code.
  void finished(int code);

  // Main thread: false when the agent has ended already (no loop to run); else `quit` is called
  // (from the agent's thread) once the agent ends.
  bool enter_loop(std::function<void()> quit);
  void left_loop();
  std::optional<int> code();
  int wait();
  std::optional<int> wait_for(std::chrono::milliseconds limit);

  // Agent thread, before finished(): the first run was left before registering and what it made
  // was taken away. WebKit's processes write the pages' storage as they end, so the shell takes
  // the web views' data away again once they have.
  std::atomic<bool> setup_abandoned{false};

  // Agent thread, before finished(): what went wrong at the very end (a first run's hand-over),
  // in the lines standard error was given. A person who started the program from a file manager
  // sees no terminal: the shell shows them in a window, and the process ends once it is closed.
  void keep_last_words(std::string lines);
  std::optional<std::string> last_words();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> code_;
  std::optional<std::string> last_words_;
  std::function<void()> quit_;
  bool loop_running_ = false;
  bool loop_left_ = false;
};

// What the host hands the shell.
struct ShellStart {
  Ui* ui = nullptr;
  const UiStart* start = nullptr;
  std::shared_ptr<AgentEnd> end;
  bool needs_setup = false;
};

// `tessaryn_shell_run`'s answer when no display could be opened: the host runs the agent windowless.
inline constexpr int kShellNoDisplay = -1;
inline constexpr const char* kShellEntryName = "tessaryn_shell_run";
using ShellEntry = int (*)(ShellStart*);

// Whether this environment names a display (a non-empty DISPLAY or WAYLAND_DISPLAY).
bool display_named(const char* x11, const char* wayland);

// Loads a module from `bytes` (an in-memory file named `name`, loaded by its /proc/self/fd path)
// and finds its symbol `entry`; the reason when it fails. The module stays loaded for the life of
// the process, and so does its in-memory file, whose descriptor no later module can be given.
// `global` lets modules loaded later take its symbols.
vurn_core::Result<void*, vurn_core::CoreError> load_module(std::string_view bytes, const char* name,
                                                           const char* entry, bool global);
// The shell's module: its symbols are the web part's (app/src/ui/web_part.hpp), loaded later.
vurn_core::Result<ShellEntry, vurn_core::CoreError> load_shell_module(std::string_view bytes);

// The modules' bytes as this executable carries them; empty in a program built without them (the
// tests' programs). The web part is WebKit's half of the shell, which the shell loads at its first
// window.
std::string_view built_in_shell_module();
std::string_view built_in_web_module();

}  // namespace tessaryn::ui
