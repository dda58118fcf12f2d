#include "app/src/ui/desktop_app.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/src/ui/shell_module.hpp"
#include "core/daemon/run_daemon.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/platform/command_path.hpp"
#include "core/platform/programs.hpp"
#include "core/platform/service.hpp"
#include "core/state/session.hpp"

namespace tessaryn::ui {

namespace fs = std::filesystem;
namespace daemon = vc::daemon;
namespace rt = vc::runtime;

namespace {

constexpr const char* kTarget = "tessaryn::ui";
constexpr auto kLoopEndLimit = std::chrono::seconds(5);

}  // namespace

boost::asio::awaitable<vc::Result<void, vc::CoreError>> request_agent(daemon::RequestSender requests,
                                                                      daemon::AgentRequest request) {
  const bool sent = co_await requests.send(std::move(request));
  if (!sent) co_return vc::fail(vc::CoreError::other("channel closed"));
  co_return vc::Result<void, vc::CoreError>{};
}

void try_send_agent_request(Ui& ui, daemon::AgentRequest request) {
  (void)ui.requests.try_send(std::move(request));
}

vc::status::StatusSnapshot get_ui_status(const Ui& ui) { return ui.status.borrow(); }

rt::Runtime& ShellRuntime::get() {
  std::lock_guard lock(mu_);
  if (!runtime_ && !stopped_) runtime_ = std::make_unique<rt::Runtime>();
  if (!runtime_) throw std::logic_error("the shell's runtime has stopped");
  return *runtime_;
}

void ShellRuntime::stop() {
  std::unique_ptr<rt::Runtime> runtime;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    runtime = std::move(runtime_);
  }
}

void AgentEnd::finished(int code) {
  std::function<void()> quit;
  {
    std::lock_guard lock(mu_);
    code_ = code;
    if (loop_running_) quit = quit_;
  }
  cv_.notify_all();
  if (!quit) return;
  quit();
  // Should the main loop hang, the process still ends, with the agent's code.
  std::thread([self = shared_from_this(), code] {
    std::unique_lock lock(self->mu_);
    if (!self->cv_.wait_for(lock, kLoopEndLimit, [&] { return self->loop_left_; })) {
      vc::log::flush();
      ::_exit(code);
    }
  }).detach();
}

bool AgentEnd::enter_loop(std::function<void()> quit) {
  std::lock_guard lock(mu_);
  if (code_) return false;
  quit_ = std::move(quit);
  loop_running_ = true;
  return true;
}

void AgentEnd::left_loop() {
  {
    std::lock_guard lock(mu_);
    loop_left_ = true;
  }
  cv_.notify_all();
}

void AgentEnd::keep_last_words(std::string lines) {
  std::lock_guard lock(mu_);
  last_words_ = std::move(lines);
}

std::optional<std::string> AgentEnd::last_words() {
  std::lock_guard lock(mu_);
  return last_words_;
}

std::optional<int> AgentEnd::code() {
  std::lock_guard lock(mu_);
  return code_;
}

int AgentEnd::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return code_.has_value(); });
  return *code_;
}

std::optional<int> AgentEnd::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return code_.has_value(); });
  return code_;
}

namespace {

// What the person who started the agent is told when it could not start. The start fails for its
// data folder (which can't be made) and its desired state (which can't be read or saved), so a
// failure of the system's is the data folder's; the exact error follows on a line of its own.
std::string start_failure_lines(const vc::CoreError& error, const std::filesystem::path& root) {
  const std::string exact = error.text();
  if (!error.is(vc::ErrorKind::Io)) return "error: " + exact + "\n";
  const std::error_code code = error.io_code();
  const std::string folder = vc::display_path(root);
  std::string words;
  if (error.is_disk_full()) {
    words = "the disk that holds Vurn's data folder " + folder + " is full; free some space, then start it again";
  } else if (error.is_not_allowed()) {
    words = "Vurn may not write its data folder " + folder +
            "; start it with --root (or TESSARYN_ROOT) set to a folder this account can write";
  } else {
    std::string why = code ? code.message() : error.detail();
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    words = "Vurn can't use its data folder " + folder + ": " + why;
  }
  return "error: " + words + "\ndetails: " + exact + "\n";
}

// `icon_written`: whether this run wrote the application icon, `before`: what of the desktop's
// folders was missing before it (an abandoned first run removes them again).
boost::asio::awaitable<void> run_agent_in_ui(daemon::DaemonContext context, std::shared_ptr<AgentEnd> end,
                                             UiStart start, bool icon_written, DesktopFilesBefore before) {
  daemon::DaemonDeps deps;
  deps.update_boot_guard = !start.update_guard_done;
  rt::Clock& clock = *deps.clock;  // the agent's, which the hand-over waits on too
  auto result = co_await daemon::run_daemon(std::move(context), std::move(deps));
  int code = 0;
  if (!result) {
    LOG_ERROR(kTarget, "daemon failed", {"error", result.error()});
    // The log may be a file nobody is looking at: the person who started it sees why too.
    std::cerr << start_failure_lines(result.error(), start.root);
    std::cerr.flush();
    code = 1;
  }
  if (start.first_run) {
    // A start that failed stays a failure (1, its reason said above); so does a hand-over that
    // couldn't install the signed-in device: what happened and what to do are said too.
    auto hand_over = [&start, icon_written, &before, &clock, end] {
      auto& programs = vc::platform::system_programs();
      vc::platform::first_run::PlatformHooks hooks(start.dirs, programs);
      return hand_over_after_setup(*start.first_run, start.root, start.dirs, programs, hooks, icon_written, clock,
                                   before);
    };
    try {
      const HandOver outcome = co_await rt::spawn_blocking(std::move(hand_over));
      if (outcome.abandoned) end->setup_abandoned = true;
      if (outcome.failure) {
        std::cerr << *outcome.failure;
        std::cerr.flush();
        end->keep_last_words(*outcome.failure);
        code = 1;
      }
    } catch (const std::exception& e) {
      LOG_ERROR(kTarget, "finishing the setup run failed", {"error", std::string(e.what())});
      const std::string lines = std::string("error: the setup run couldn't be finished: ") + e.what() + '\n';
      std::cerr << lines;
      end->keep_last_words(lines);
      code = 1;
    }
  }
  end->finished(code);
}

// Without windows, requests for one from other processes are still heard, and only logged.
boost::asio::awaitable<void> log_window_requests(rt::WatchReceiver<std::uint64_t> rx,
                                                 daemon::StatusReceiver status) {
  while (co_await rx.changed()) {
    const bool setup = status.borrow().phase == vc::status::Phase::NeedsSetup;
    LOG_INFO(kTarget, "no display; window not shown", {"page", std::string(setup ? "setup" : "preferences")});
  }
}

// The shell's module, when a window can be shown: its entry, or nothing (the reason logged).
std::optional<ShellEntry> shell_for_this_display() {
  if (!display_named(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"))) {
    // A computer without a desktop, or a service started outside the session: as intended.
    LOG_INFO(kTarget, "no display; running the agent without windows");
    return std::nullopt;
  }
  auto loaded = load_shell_module(built_in_shell_module());
  if (!loaded) {
    LOG_WARN(kTarget, "the desktop shell can't be loaded; running the agent without windows",
             {"error", loaded.error()});
    return std::nullopt;
  }
  LOG_DEBUG("tessaryn::ui::windows", "desktop shell loaded");
  return *loaded;
}

}  // namespace

namespace {

void set_env_default(const char* name, const char* value) {
  if (!std::getenv(name)) ::setenv(name, value, 0);
}

}  // namespace

DesktopEnvironment prepare_desktop_environment() {
  DesktopEnvironment out;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  set_env_default("GDK_BACKEND", wayland && *wayland ? "wayland,x11" : "x11");
  set_env_default("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  if (!display_named(std::getenv("DISPLAY"), wayland)) return out;
  // GDK opens the GL driver at its start to choose the screen's visuals, which on a software
  // renderer maps tens of megabytes into a program that may stay in the tray for days; GTK itself
  // draws nothing with GL here, and WebKit draws the pages in processes of its own. A value of the
  // person's own is kept.
  out.gl_ours = std::getenv("GDK_GL") == nullptr;
  if (out.gl_ours) ::setenv("GDK_GL", "disable", 0);
  // GDK would take it out of the environment itself as it opens the display, beside our threads.
  if (const char* id = std::getenv("DESKTOP_STARTUP_ID")) {
    if (*id) out.startup_id = std::string(id);
    ::unsetenv("DESKTOP_STARTUP_ID");
  }
  return out;
}

int run_ui(const UiStart& start) {
  auto& programs = vc::platform::system_programs();
  // Before the icon is written and any web view opens its storage.
  vc::platform::service::move_former_application_files(start.dirs, programs);
  const bool installed_copy = vc::is_installed_copy(start.root);
  bool icon_written = false;
  DesktopFilesBefore before;
  if (installed_copy) {
    icon_written = ensure_app_icon(start.dirs, programs);
  } else if (start.first_run) {
    before = desktop_files_before(start.dirs);
    // Noted before any of it is made, with what a killed earlier run noted and left.
    if (!note_desktop_files(start.root, start.dirs, before)) {
      LOG_DEBUG(kTarget, "what the first run makes in the data folder wasn't noted");
    }
    // An icon an earlier first run left (in its data folder, or in a folder it made), with no
    // service of any install about, is that run's.
    const auto icon = app_icon_path(start.dirs);
    const bool icon_folder_made = icon && std::find(before.missing_folders.begin(), before.missing_folders.end(),
                                                    icon->parent_path()) != before.missing_folders.end();
    icon_written =
        ensure_app_icon(start.dirs, programs) || ((start.first_run->left_over || icon_folder_made) &&
                                                  !vc::platform::service::user_unit_installed(start.dirs));
    (void)vc::platform::service::add_app_menu_entry(start.dirs, programs, start.first_run->image);
  }
  if (installed_copy) {
    std::thread([dirs = start.dirs, root = start.root] {
      (void)vc::platform::command_path::install_command_on_path(dirs, root);
    }).detach();
  }

  auto session = vc::state::session::load_session(start.root);
  const bool needs_setup = session && !session->has_value();
  if (needs_setup && installed_copy) turn_off_start_at_login(start.dirs, programs);

  auto channels = daemon::new_daemon_channels(start.root, false, start.dirs, start.settings);
  channels.context.log_forwarder = start.log_forwarder;
  channels.context.hand_over = start.hand_over;
  auto ui = std::make_unique<Ui>();
  ui->root = start.root;
  ui->status = channels.status_rx;
  ui->requests = channels.ui_request_tx;
  ui->window_requests = channels.show_window_rx;
  ui->setup_only = start.first_run.has_value();
  ui->settings = channels.context.settings;

  auto agent_runtime = std::make_unique<rt::Runtime>();
  auto end = std::make_shared<AgentEnd>();
  rt::spawn_detached(*agent_runtime,
                     run_agent_in_ui(std::move(channels.context), end, start, icon_written, std::move(before)));

  if (const auto shell = shell_for_this_display()) {
    ShellStart shell_start{ui.get(), &start, end, needs_setup};
    const int code = (*shell)(&shell_start);
    if (code != kShellNoDisplay) return code;
    // A display was named but couldn't be opened.
    LOG_WARN(kTarget, "the display can't be opened; running the agent without windows");
  }

  ShellRuntime shell_runtime;
  rt::spawn_detached(shell_runtime.get(), log_window_requests(ui->window_requests, ui->status));
  const int code = end->wait();
  shell_runtime.stop();
  vc::log::flush();
  return code;
}

}  // namespace tessaryn::ui
