#pragma once

// The desktop application: `run_ui` hosts the agent on its own runtime and runs the shell's GTK
// main loop on the main thread; the shell's page commands and watch tasks run on a second runtime
// of the shell's own, made on first use. The two meet only through the agent's channels, whose
// user-interface ends live in `Ui`. The shell (everything on GTK and WebKit) is a module the
// executable loads only when a display is named (shell_module.hpp); without one, or when the
// module can't be loaded, the agent runs windowless.
//
// The process ends when the agent's loop ends: its exit code is kept and the main loop asked to
// quit; the main thread then drops the windows, stops the shell's runtime and returns the code.
// Should the main loop not end within 5 s, the agent's thread flushes the log and ends the process
// with that code.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/src/ui/first_run.hpp"
#include "core/daemon/channels.hpp"
#include "core/facts/facts.hpp"
#include "core/facts/settings.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/runtime/runtime.hpp"
#include "core/status/records.hpp"
#include "core/telemetry/log_forward.hpp"

namespace vurn_core::http {
class ListenerHandOver;
}  // namespace vurn_core::http

namespace tessaryn::ui {

namespace vc = vurn_core;

// The device-code sign-in under way, named by its device code; kept only in memory.
struct PendingSignIn {
  std::string device_code;
  std::optional<std::string> access_token;
  std::optional<std::string> registration_key;
  std::uint64_t interval = 5;  // seconds between token polls
};

// The user interface's one piece of state.
struct Ui {
  std::filesystem::path root;
  vc::daemon::StatusReceiver status;
  vc::daemon::RequestSender requests;
  vc::runtime::WatchReceiver<std::uint64_t> window_requests;
  std::mutex setup_mu;  // guards the sign-in under way
  std::optional<PendingSignIn> setup_attempt;
  bool setup_only = false;
  // The settings as the program's start read them.
  vc::facts::Settings settings;
};

// Queues one request for the agent, waiting for room; "channel closed" (Other) once its loop has
// ended.
boost::asio::awaitable<vc::Result<void, vc::CoreError>> request_agent(vc::daemon::RequestSender requests,
                                                                      vc::daemon::AgentRequest request);
// Queues it only when there is room and the agent still listens; else drops it.
void try_send_agent_request(Ui& ui, vc::daemon::AgentRequest request);
vc::status::StatusSnapshot get_ui_status(const Ui& ui);

// The shell's runtime: default options, made on first use.
class ShellRuntime {
 public:
  vc::runtime::Runtime& get();
  // Stops it (its tasks are dropped); it is not made again.
  void stop();

 private:
  std::mutex mu_;
  std::unique_ptr<vc::runtime::Runtime> runtime_;
  bool stopped_ = false;
};

// What the desktop start wrote into the process's environment for GDK and WebKit, and took out of
// it, before any thread of the process ran: glibc's setenv and unsetenv may move the array of
// variables that a getenv on another thread is walking, so nothing writes it once a thread runs
// (the log's, the clock's, the agent's), nor GDK itself as it opens the display.
struct DesktopEnvironment {
  // GDK_GL was unset and is "disable" now, for the shell's GDK only: the apps the shell opens
  // don't get it.
  bool gl_ours = false;
  // The launcher's startup notification id (DESKTOP_STARTUP_ID), taken out of the environment:
  // the shell hands it to GDK once the display is open.
  std::optional<std::string> startup_id;
};

// Writes that environment; the program's entry calls it for the desktop start and `run`, before
// their logging (whose thread is the first). GDK_BACKEND ("x11", or "wayland,x11" with a Wayland
// display named) and WEBKIT_DISABLE_DMABUF_RENDERER ("1") each only when unset; when a display is
// named (so the shell may load), GDK_GL and the startup id too.
DesktopEnvironment prepare_desktop_environment();

struct UiStart {
  std::filesystem::path root;
  vc::UserDirs dirs;
  // A first run from a portable image: it only sets the device up, then hands over.
  std::optional<FirstRunImage> first_run;
  // The process's log forwarding, which the agent is handed.
  std::shared_ptr<vc::telemetry::log_forward::LogForwarder> log_forwarder;
  // The program's entry counted this start for a pending update already: the agent's start-up
  // doesn't again.
  bool update_guard_done = false;
  // The settings as the program's start read them; none: read when the agent starts.
  std::optional<vc::facts::Settings> settings;
  // What the program's entry wrote into the environment for the shell.
  DesktopEnvironment environment;
  // The listening sockets the program's last copy handed over, which the agent adopts; none:
  // nothing was handed over.
  std::shared_ptr<vc::http::ListenerHandOver> hand_over;
  // This data folder runs without the service another one has: the lines ("note: ", what
  // happened, what to do) told once the desktop shows windows, as "Tessaryn Vurn runs without a
  // service".
  std::optional<std::string> notice;
};

// The desktop application (or, without a display, the agent without windows); the process's exit
// status: 0, 1 after "daemon failed" (a first run ends with 0 after its hand-over), 101 when the
// application context could not be built.
int run_ui(const UiStart& start);

}  // namespace tessaryn::ui
