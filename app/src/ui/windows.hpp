#pragma once

// The ordinary windows, `preferences` and `setup`: their pages, their sizes from the desktop, and
// the operations that open, show, hide and close them. Every operation may be called from any
// thread: off a posted main-thread operation it posts itself and returns, so when it returns the
// operation has only been requested. Without a display (no shell) a window request only logs.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "app/src/ui/bubble.hpp"
#include "app/src/ui/commands/env.hpp"
#include "app/src/ui/shell.hpp"

namespace tessaryn::ui {

enum class ThemeChoice { System, Light, Dark };

// "app.html" for `preferences`, else the label and ".html"; "?theme=dark" or "?theme=light"
// unless the choice follows the system.
std::string page_for_window(std::string_view label, ThemeChoice theme);

// What the desktop offers the windows: nothing read, or the smallest monitor's size (when a
// monitor was found) and the text scale (1 to 3).
struct WindowSizes {
  bool read = false;
  std::optional<std::pair<double, double>> room;
  double text_scale = 1.0;
};

struct OpeningSize {
  double width = 0;
  double height = 0;
  std::optional<std::pair<double, double>> min_size;  // only for resizable windows
  friend bool operator==(const OpeningSize&, const OpeningSize&) = default;
};

// A window's size for its content height: 860 wide, scaled by the text scale and kept within the
// smallest monitor (its height less 96 px for panels, at least half of it); the minimum size
// 600 x 560 likewise, and never above the opening size.
OpeningSize opening_size(const WindowSizes& sizes, double content_height, bool resizable);

// The text scale from X11's "gtk-xft-dpi" (in 1/1024 dpi) and the first monitor's scale factor.
double text_scale_from(bool x11, int xft_dpi, int scale_factor);

// Reads the desktop (main thread; elsewhere, or without a display, the last reading).
WindowSizes read_window_sizes();

inline constexpr double kPreferencesHeight = 720;
inline constexpr double kSetupHeight = 600;
inline constexpr std::string_view kPreferencesTitle = "Tessaryn Vurn";
inline constexpr std::string_view kSetupTitle = "Tessaryn Vurn Setup";

class Windows : public std::enable_shared_from_this<Windows> {
 public:
  // `shell` may be null (no display): requests then log INFO "no display; window not shown".
  Windows(Shell* shell, MainThreadPoster& poster, std::function<ThemeChoice()> theme);

  void present_preferences_window();
  // Brings up setup instead while a setup window exists.
  void show_preferences_window();
  // Hides preferences, then opens or focuses setup.
  void present_setup_window();
  void show_setup_window();
  void close_setup_window();
  void finish_setup_windows(bool setup_only);
  // The setup window while the device needs setup, else preferences.
  void show_main_window(bool needs_setup);
  // The tray's item lost the panel that showed it: a window the person closed into the tray comes
  // back minimised, where a desktop without a tray keeps it, so that it can be found again.
  void bring_back_from_tray();
  // The connect prompt's bubble: opened (unless open already) without the focus, which it takes
  // as it shows only while a window of ours has it; or destroyed.
  void open_connect_prompt_window();
  void close_connect_prompt_window();
  // The same open on the main thread, inside the call, under a title of the prompt's own ("Connect
  // OpenCode?"): whether the bubble exists afterwards.
  bool open_connect_prompt_window_here(std::string_view title = kPreferencesTitle);
  // Called on the main thread when the connect prompt's bubble has been destroyed.
  void set_prompt_destroyed_hook(std::function<void()> hook) { prompt_destroyed_hook_ = std::move(hook); }
  // `bubble_fit` from window `label`: a bubble is re-placed, its card cut to the reported height
  // and shown when hidden; any other window is left as it is.
  void fit_bubble(std::string label, double content_height);

  // Hands an event to every window (or one).
  void emit(std::string event, std::string payload_json, std::optional<std::string> label = {});
  // Called on the main thread when the tray should be brought up to date (setup window open or not).
  void set_tray_hook(std::function<void(bool setup_open)> hook) { tray_hook_ = std::move(hook); }
  // Called on the main thread when the setup window has been destroyed.
  void set_setup_destroyed_hook(std::function<void()> hook) { setup_destroyed_hook_ = std::move(hook); }

  // The theme script in every window's page, then the native theme (`resolved`) or, for
  // `system`, the desktop's colour scheme; on the main thread.
  void apply_theme(ThemeChoice requested, ThemeChoice resolved);

  // Tells the person something outside the windows (a desktop notification, else a small window
  // of its own), on the main thread; without a display it is only logged.
  void tell(commands::Notice notice);

  // Has the tray brought up to date on a later turn of the main loop.
  void request_tray_update() { update_tray(); }

  // Main thread only: the shell is made after this object and goes before it.
  void set_shell(Shell* shell) { shell_ = shell; }
  void drop_shell() { shell_ = nullptr; }
  Shell* shell() const { return shell_; }

 private:
  bool runs_here() const;
  // Posts `op` unless it may run here (a posted main-thread turn, or no shell); true when posted.
  bool defer(void (Windows::*op)());
  void open_window(std::string_view label, std::string_view title, bool resizable, double content_height,
                   bool minimised = false);
  void update_tray();

  void open_bubble(std::string_view label, std::string_view title, double content_height, bool focus);
  void place_bubble(const std::string& label, double total_height);
  void show_bubble(const std::string& label);
  std::optional<BubblePlacement> compute_bubble_placement() const;
  void pin(const std::string& label, PanelEdge edge);

  // Main thread only, as everything of the bubbles.
  std::set<std::string> bubbles_;
  std::set<std::string> bubbles_to_focus_;
  std::map<std::string, PanelEdge> pinned_bubbles_;

  Shell* shell_;
  MainThreadPoster& poster_;
  std::function<ThemeChoice()> theme_;
  std::function<void(bool)> tray_hook_;
  std::function<void()> setup_destroyed_hook_;
  std::function<void()> prompt_destroyed_hook_;
};

}  // namespace tessaryn::ui
