#pragma once

// The web-view shell on GTK 3: the windows, each holding a web view of the web part (web_part.hpp:
// one web context for every window, its website data under the user's data folder, so local
// storage is shared and kept), and the main-thread rule: every GTK and WebKit call runs on the
// main thread, which other threads reach through `post_to_main_thread`. The web part is made with
// the first window and, given a grace, let go once no window has been on the screen for it, so
// that a desktop in the tray runs no web process. GTK headers stay in the sources (shell.cpp: the
// windows; main_loop.cpp: the main loop and the display; screen.cpp: monitors and the screen).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/src/ui/bridge.hpp"
#include "app/src/ui/bubble.hpp"
#include "app/src/ui/context.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace tessaryn::ui {

class WebGrace;

// True only while an operation posted by `post_to_main_thread` runs.
bool on_main_thread();

// Whether a process that WebKit started for this one is still there: a child whose name begins
// with "WebKit", or the sandbox that holds one.
bool web_process_running();

// Carries operations to the GTK main thread.
class MainThreadPoster {
 public:
  virtual ~MainThreadPoster() = default;
  // Returns at once; the operation runs on a later turn of the main loop, with `on_main_thread`
  // true while it runs.
  virtual void post(std::function<void()> op) = 0;
};

// The GLib main loop's poster (g_idle_add, so even a call made on the main thread only requests
// the operation).
MainThreadPoster& main_loop_poster();
inline void post_to_main_thread(std::function<void()> op) { main_loop_poster().post(std::move(op)); }

// The GLib program name (the application identifier) and application name (the product's).
void set_glib_names(std::string_view program, std::string_view application);

// Opens the display once per process (gtk_init_check); false when there is none.
bool open_display();
// Hands GDK the launcher's startup notification id (DESKTOP_STARTUP_ID, which the start took out
// of the environment), as GDK's display opening does with the variable: the first window shown
// tells the launcher that the start has finished. An id that isn't UTF-8 is left out, as GDK does.
void set_startup_id(const std::string& id);
// Tells the launcher that the start has finished without a window (the application starts in the
// tray); nothing without an id.
void notify_startup_complete();

// Runs the GTK main loop on this thread until it is quit.
void run_main_loop();
// Leaves the main loop (main thread).
void quit_main_loop();
// Turns the main loop until `done` is true or `limit` has passed; whether `done` came true. For
// tests and for a bounded wait on the main thread.
bool run_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

struct WindowOptions {
  std::string label;
  std::string title;
  std::string page;  // the page's path below the app origin, with its query ("app.html?theme=dark")
  int width = 860;
  int height = 720;
  std::optional<std::pair<int, int>> min_size;
  bool resizable = true;
  bool hide_on_close = false;  // a close request hides the window instead
  bool minimised = false;      // shown minimised (iconified), not raised or focused
  // Shown on its page's first finished load, or after `show_after` all the same; a window with
  // neither is shown by its owner.
  bool show_on_load = true;
  std::optional<std::chrono::milliseconds> show_after = std::chrono::milliseconds(2000);
  std::function<void()> on_destroyed;  // the window has gone
  // A bubble: transparent (RGBA visual, app-paintable, a transparent page background), without
  // decorations, above other windows, on every workspace, without a taskbar entry, not taking
  // the focus when shown unless asked to (it takes it once the pointer first comes onto its
  // card), reachable from the keyboard as the window manager's task switcher goes, at `position`
  // when given.
  bool bubble = false;
  std::optional<std::pair<int, int>> position;
};

// The monitor a window is placed on, in logical pixels: its rectangle and its work area.
struct MonitorRects {
  double x = 0, y = 0, width = 0, height = 0;
  double work_x = 0, work_y = 0, work_width = 0, work_height = 0;
};
// The primary monitor, else the first one (main thread).
std::optional<MonitorRects> placement_monitor();

// Saves the whole screen (the root window) as a PNG file; the share of the pixels inside the given
// rectangle that differ from its top-left pixel, which tells a drawn window from a blank one.
vurn_core::Result<double, vurn_core::CoreError> save_screen_png(const std::filesystem::path& file, int x, int y, int width,
                                                       int height);

// Runs `op` on the main loop after `delay`.
void run_after(std::chrono::milliseconds delay, std::function<void()> op);

class Shell {
 public:
  struct Options {
    const AppContext* context = nullptr;
    std::filesystem::path data_dir;   // the web views' website data
    std::filesystem::path cache_dir;  // their caches
    CommandDispatcher* dispatcher = nullptr;
    // Run at document start in every window, after the bridge and before the page's own code;
    // tests watch the pages with it. Empty in the program.
    std::string start_script = {};
    // Lets the web part go once no window has been on the screen for its time; none keeps it.
    std::shared_ptr<WebGrace> grace = nullptr;
  };

  // Main thread, with the display open.
  explicit Shell(Options options);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  // Destroys every window.
  ~Shell();

  // Everything below runs on the main thread.

  // Builds a hidden window showing its page; it is shown on the first finished load of its page,
  // or after `show_after`. An error text when it could not be built (a label already open).
  vurn_core::Result<void, vurn_core::CoreError> open_window(WindowOptions options);
  bool has_window(std::string_view label) const;
  bool is_visible(std::string_view label) const;
  // Whether the window is on the screen (mapped), not only asked to be.
  bool is_mapped(std::string_view label) const;
  std::vector<std::string> labels() const;
  // Unminimises, shows and focuses an open window.
  void present(std::string_view label);
  // Whether the person closed a window into the tray (a close that hid it) and no ordinary
  // window has been shown since; the window itself may have gone with the web views since.
  bool hidden_to_tray() const;
  // Shows an open window minimised; false when there is no window `label`.
  bool show_minimised(std::string_view label);
  void hide(std::string_view label);
  // Destroys the window.
  void close(std::string_view label);

  // Shows the window; `focus` also gives it the keyboard (a bubble is otherwise shown without).
  void show(std::string_view label, bool focus);
  // Whether one of this program's windows other than the bubbles has the keyboard focus now.
  bool window_of_ours_focused() const;
  void move(std::string_view label, int x, int y);
  // Only the union of these rectangles takes pointer input and, where no compositor blends the
  // window's clear pixels, only it is drawn.
  void set_card_region(std::string_view label, const std::vector<CardRegion>& shape);
  // Whether a compositor draws the screen (so a window may be see-through).
  bool is_composited() const;
  // The native GtkWindow (for gtk-layer-shell), and whether it has been realized.
  void* native_window(std::string_view label) const;
  bool is_realized(std::string_view label) const;
  // The window's position and size as GTK has them.
  std::optional<std::pair<std::pair<int, int>, std::pair<int, int>>> geometry(std::string_view label) const;
  // The address the window's page was loaded from.
  std::string page_uri(std::string_view label) const;

  // Asked when a person closes the only window on the screen (bubbles aside): true has it
  // minimised instead of hidden or closed, so that it stays in the taskbar.
  void set_keep_last_window(std::function<bool()> keep);

  // Whether the web part is there (a window made it and no grace has let it go since).
  bool has_web_views() const;
  // Ahead of a window known to come (the start's own): WebKit loads, its processes start and a
  // view begins loading `page` now, while the agent starts. The window labelled `label` asked
  // for with that page takes the view, loaded or on its way; asked for with another page, or
  // never, the view goes (the grace then runs as after a window).
  void warm_web_view(std::string label, std::string page);
  // The view made ahead goes if no window took it.
  void let_go_of_warm_view();
  // Whether a view made ahead, not taken yet, has its page loaded.
  bool warm_view_loaded() const;

  // Hands an event to the pages' listeners: every window, or only `label`.
  void emit(std::string_view event, std::string_view payload_json, std::optional<std::string_view> label = {});

  // Calls a fixed function body in a window's page with string arguments; `done` gets the JSON
  // text of its (awaited) result, or the error's text.
  using CallDone = std::function<void(vurn_core::Result<std::string, vurn_core::CoreError>)>;
  void call(std::string_view label, std::string_view body, const std::vector<std::pair<std::string, std::string>>& args,
            CallDone done);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaryn::ui
