// The desktop shell's module: its one entry runs the shell's part of `run_ui` (see
// shell_module.hpp), from the display to the main loop's end.

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/src/ui/commands.hpp"
#include "app/src/ui/commands/device.hpp"
#include "app/src/ui/context.hpp"
#include "app/src/ui/desktop_app.hpp"
#include "app/src/ui/notice.hpp"
#include "app/src/ui/opener.hpp"
#include "app/src/ui/prompt.hpp"
#include "app/src/ui/shell.hpp"
#include "app/src/ui/shell_module.hpp"
#include "app/src/ui/theme.hpp"
#include "app/src/ui/tray.hpp"
#include "app/src/ui/tray_menu.hpp"
#include "app/src/ui/web_grace.hpp"
#include "app/src/ui/windows.hpp"
#include "core/facts/facts.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/platform/programs.hpp"
#include "core/platform/session_end.hpp"
#include "core/state/desired.hpp"
#include "core/status/json.hpp"
#include "core/status/problem_words.hpp"

namespace tessaryn::ui {

namespace fs = std::filesystem;
namespace daemon = vc::daemon;
namespace rt = vc::runtime;
namespace json = vc::json;

namespace {

constexpr int kContextFailedExit = 101;
constexpr auto kAgentStopLimit = std::chrono::seconds(3);

// Builds the context on a thread with an 8 MiB stack; nothing when the builder failed.
std::optional<AppContext> build_context_on_thread() {
  struct Job {
    std::optional<AppContext> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        try {
          j->context.emplace(build_app_context(AssetProvider::built_in(), VURN_VERSION));
        } catch (...) {
          j->context.reset();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    std::cerr << "unable to create thread with 8MiB stack\n";
    std::abort();
  }
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

// The web views' data and cache folders, named by the application identifier.
std::pair<fs::path, fs::path> web_data_folders(const vc::UserDirs& dirs) {
  const fs::path data = dirs.data_dir().value_or(fs::temp_directory_path()) / vc::kApplicationId;
  return {data, data / "cache"};
}

// A first run left before registering took its web views' data away, but WebKit's processes
// write the pages' storage as they end: once they have (within 5 s), the folder goes again.
void remove_web_data_after_web_ends(const fs::path& data_dir) {
  for (int check = 0; check < 50 && web_process_running(); ++check) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::error_code ec;
  fs::remove_all(data_dir, ec);
  if (ec) LOG_DEBUG("tessaryn::ui::windows", "web views' data not removed", {"error", ec});
}

// Keeps the windows and the tray in step with the agent's status.
boost::asio::awaitable<void> watch_status_for_ui(std::weak_ptr<Windows> windows, daemon::StatusReceiver rx,
                                                 bool needs_setup) {
  bool was_needs_setup = needs_setup;
  std::string tray_summary;
  while (co_await rx.changed()) {
    const auto snapshot = rx.borrow_and_update();
    auto w = windows.lock();
    if (!w) co_return;
    w->emit("status", json::write_compact(vc::status::status_json_for_windows(snapshot)));
    const bool now_needs_setup = snapshot.phase == vc::status::Phase::NeedsSetup;
    if (now_needs_setup && !was_needs_setup) w->show_setup_window();
    was_needs_setup = now_needs_setup;
    // The tray only when something it shows changed.
    if (std::string summary = tray_fingerprint(snapshot); summary != tray_summary) {
      tray_summary = std::move(summary);
      w->request_tray_update();
    }
  }
}

// A click in the tray's menu (main thread).
void handle_tray_menu(Ui& ui, Windows& windows, commands::CommandEnv& env, const std::string& id) {
  const auto snapshot = get_ui_status(ui);
  if (id == "quit") {
    commands::request_quit(env);
  } else if (id == "setup") {
    windows.show_setup_window();
  } else if (id == "preferences") {
    windows.show_preferences_window();
  } else if (id == "control") {
    open_url_in_browser(vc::platform::system_programs(), ui.settings.control_url);
  } else if (id == "workspace") {
    open_url_in_browser(vc::platform::system_programs(), vc::state::desired::kWorkspaceWebAddress);
  } else if (id == "update") {
    commands::apply_update_in_background(env);
  } else if (auto serve = serve_toggle_for(snapshot, id)) {
    try_send_agent_request(ui, daemon::AgentRequest{daemon::AgentRequest::SetServing{serve->first, serve->second}});
  }
}

// The tray icon's folder: owner-only, under the session's runtime folder.
std::optional<fs::path> tray_icon_folder() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime_dir || !*runtime_dir) return std::nullopt;
  return fs::path(runtime_dir) / (std::string(vc::kApplicationId) + "-tray");
}

boost::asio::awaitable<void> watch_window_requests(std::weak_ptr<Windows> windows, rt::WatchReceiver<std::uint64_t> rx,
                                                   daemon::StatusReceiver status) {
  while (co_await rx.changed()) {
    auto w = windows.lock();
    if (!w) co_return;
    w->show_main_window(status.borrow().phase == vc::status::Phase::NeedsSetup);
  }
}

// What went wrong at the end, in a window of its own, until the person closes it: the program
// started from a file manager has no terminal to say it on.
void tell_before_ending(const std::string& lines) {
  bool closed = false;
  show_notice_window(notice_from_error_lines(std::string(vc::kProductName) + " wasn't installed", lines),
                     [&closed] {
                       closed = true;
                       quit_main_loop();
                     });
  LOG_INFO("tessaryn::ui", "the setup's end is told in a window; the program ends once it is closed");
  vc::log::flush();
  if (!closed) run_main_loop();
}

int run_shell(ShellStart& s) {
  const UiStart& start = *s.start;
  Ui* ui = s.ui;
  auto& end = s.end;
  const bool needs_setup = s.needs_setup;
  // The desktop process's start: the one clock its own waits read.
  rt::Clock& clock = rt::Clock::system();
  // The environment GDK and WebKit read was written before the agent's threads started.
  set_glib_names(vc::kApplicationId, vc::kProductName);
  if (start.environment.gl_ours) keep_from_opened_apps("GDK_GL");
  if (!open_display()) return kShellNoDisplay;
  if (start.environment.startup_id) set_startup_id(*start.environment.startup_id);
  LOG_DEBUG("tessaryn::ui::windows", "display opened");

  auto context = build_context_on_thread();
  LOG_DEBUG("tessaryn::ui::windows", "application context built");
  if (!context) {
    std::cerr << "error: the generated application context failed while it was being created\n";
    vc::platform::session_end::stop_agent_on_exit(kAgentStopLimit, clock);
    vc::log::flush();
    return kContextFailedExit;
  }

  ShellRuntime shell_runtime;
  // The dispatcher reaches the windows through this slot, filled once the shell exists.
  auto windows_slot = std::make_shared<Windows>(
      nullptr, main_loop_poster(),
      [root = ui->root, forced = ui->settings.theme] { return resolve_theme(root, forced); });
  UiCommands commands(*ui, shell_runtime, windows_slot, CommandServices{nullptr, start.dirs, &clock, {}, nullptr});
  const auto [data_dir, cache_dir] = web_data_folders(start.dirs);
  // WebKit and its processes only while a window is open, and for a grace after the last one.
  auto grace = std::make_shared<WebGrace>(clock, shell_runtime.get().executor(), main_loop_poster());
  auto shell = std::make_unique<Shell>(Shell::Options{&*context, data_dir, cache_dir, &commands, {}, grace});
  windows_slot->set_shell(shell.get());
  auto& windows = windows_slot;
  // A window comes at once (setup, or preferences asked for by the start before): WebKit loads,
  // its processes start and the window's page loads now, while the agent starts, rather than on
  // the loop's first turn.
  std::error_code marker_ec;
  const bool preferences_at_start =
      !needs_setup && fs::exists(vc::open_preferences_marker_path(ui->root), marker_ec);
  if (needs_setup || preferences_at_start) {
    const std::string_view label = needs_setup ? kSetupLabel : kPreferencesLabel;
    shell->warm_web_view(std::string(label), page_for_window(label, resolve_theme(ui->root, ui->settings.theme)));
  }

  // The setup hook's work, as a posted operation on the loop's first turn.
  std::unique_ptr<Tray> tray;
  const auto icon_folder = tray_icon_folder();
  bool taken_down = false;  // a first turn left waiting by an agent that ended first does nothing
  main_loop_poster().post([&, needs_setup] {
    if (taken_down) return;
    (void)read_window_sizes();
    // The saved theme, or the desktop's colour scheme, before the first window; the first window
    // before the tray and the watchers, so that its page loads while they start.
    (void)apply_start_theme(ui->root, ui->settings.theme);
    // Preferences only when the marker went: one that can't be removed would open them at every
    // start.
    std::error_code ec;
    const bool marker = fs::remove(vc::open_preferences_marker_path(ui->root), ec);
    if (needs_setup) {
      windows->show_setup_window();
    } else if (marker) {
      windows->present_preferences_window();
    } else {
      notify_startup_complete();  // in the tray: the launcher waits for no window
    }
    shell->let_go_of_warm_view();
    // What the start had to tell (this data folder runs without the service another one has).
    if (start.notice) {
      std::string_view lines = *start.notice;
      if (lines.starts_with("note: ")) lines.remove_prefix(6);
      show_notice(notice_from_error_lines(std::string(vc::kProductName) + " runs without a service", lines));
    }
    if (session_bus_reachable()) {
      tray = Tray::build(
          kIndicatorLibraries, get_ui_status(*ui),
          [&](const std::string& id) { handle_tray_menu(*ui, *windows, commands.env(), id); }, icon_folder);
      if (tray) tray->set_host_lost_hook([&] { windows->bring_back_from_tray(); });
    }
    // Without a tray on the panel, a hidden window could not be found again. A first run's setup
    // window is its only one: closing it leaves the setup, and the program ends and takes away
    // what the run made, as with a tray.
    const bool setup_only = ui->setup_only;
    if (!setup_only && (!tray || !tray_host_present())) {
      LOG_INFO("tessaryn::ui", "no tray is shown on this desktop; closing Vurn's window minimises it");
    }
    // Decided at each close from the item's own registration: a tray whose item no panel took
    // would hide a window that could not be found again.
    shell->set_keep_last_window([&, setup_only] { return !setup_only && (!tray || !tray->shown()); });
    windows->set_tray_hook([&](bool setup_open) {
      if (tray) tray->update(get_ui_status(*ui), setup_open);
    });
    rt::spawn_detached(shell_runtime.get(), watch_status_for_ui(windows, ui->status, needs_setup));
    rt::spawn_detached(shell_runtime.get(), watch_window_requests(windows, ui->window_requests, ui->status));
    // The connect prompt's watcher, for the life of the process.
    commands.env().prompt->spawn_prompt_watcher();
  });

  if (end->enter_loop([] { main_loop_poster().post([] { quit_main_loop(); }); })) run_main_loop();
  end->left_loop();

  taken_down = true;
  windows->set_tray_hook(nullptr);
  tray.reset();
  windows->drop_shell();
  shell.reset();
  if (const auto words = end->last_words()) tell_before_ending(*words);
  shell_runtime.stop();
  if (end->setup_abandoned && start.dirs.data_dir()) remove_web_data_after_web_ends(data_dir);
  std::optional<int> code = end->code();
  if (!code) {
    // The loop ended on its own: the agent stops as at the end of a session.
    vc::platform::session_end::stop_agent_on_exit(kAgentStopLimit, clock);
    code = end->wait_for(std::chrono::milliseconds(kAgentStopLimit)).value_or(0);
  }
  vc::log::flush();
  return *code;
}

}  // namespace

}  // namespace tessaryn::ui

extern "C" __attribute__((visibility("default"))) int tessaryn_shell_run(tessaryn::ui::ShellStart* start) {
  return tessaryn::ui::run_shell(*start);
}
