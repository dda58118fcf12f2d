#pragma once

// An X window manager on the test's display, chosen by the test: openbox, which composites
// nothing, as on many desktops (openbox, i3, xfwm with compositing off); xfwm4, Xfce's; fluxbox,
// which focuses every new window. One runs at a time: asking for another ends the one that ran
// (and the windows it managed go back to the bare screen). Ended at the test program's exit; tests
// skip when the one they ask for isn't installed.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vurn_core::runtime {
class Child;
}

namespace vurn_test {

enum class WindowManager { Openbox, Xfwm4, Fluxbox };
inline constexpr std::array<WindowManager, 3> kWindowManagers = {WindowManager::Openbox, WindowManager::Xfwm4,
                                                                 WindowManager::Fluxbox};
// Its program's name ("openbox", "xfwm4", "fluxbox").
std::string_view window_manager_name(WindowManager wm);

// Runs `wm` on the virtual display, in place of the one that ran there, and waits until it manages
// the screen; false when it isn't installed or didn't come up. Asked for the one that runs, it
// leaves it be.
bool run_window_manager(WindowManager wm);

// openbox, as run_window_manager gives it.
bool plain_window_manager();

// The windows the window manager lists (_NET_CLIENT_LIST) whose title is `title`.
std::vector<unsigned long> managed_windows_titled(const std::string& title);

// Asks a window to close as its title bar's close button does (WM_DELETE_WINDOW).
void ask_to_close(unsigned long window);

// The window's ICCCM state: 1 normal, 3 iconic (minimised), 0 withdrawn (hidden) or unknown.
int window_state(unsigned long window);

// The first picture's width and height in a realized GTK window's _NET_WM_ICON, which taskbars
// read; nothing when it has none.
std::optional<std::pair<unsigned long, unsigned long>> icon_size_on_screen(void* gtk_widget);

// Whether a realized GTK window shows on the screen: it and every window it lies in (a window
// manager's frame) mapped, as the X server tells it. GTK takes a window for mapped as soon as it
// asks, while a window manager first reparents the window into a frame at the screen's corner,
// places that frame and only then maps it: the window's position is where it shows only from then.
bool on_screen(void* gtk_widget);

// A person's pointer and keyboard, through the X server (XTest): the pointer moved to (x, y) on
// the screen, as a mouse moves it (crossing events on the way); a key, an X keysym name such as
// "Tab" or "Escape", pressed and let go, which goes to the window holding the focus.
void move_pointer_to(int x, int y);
void press_key(const char* keysym);

// Paints the root window one colour (0xRRGGBB), so that what a window leaves undrawn shows.
void paint_root_window(std::uint32_t rgb);

// Alt+Tab as a person presses it: Alt held, Tab pressed and let go, and Alt let go only once the
// window manager has taken the Tab: it shows its window switcher (openbox's and xfwm4's popups),
// which holds the keyboard until Alt comes up, or (fluxbox, which shows none) it has given another
// window the focus; false when neither came.
bool alt_tab();

// The window the window manager says has the focus (_NET_ACTIVE_WINDOW); 0 when none.
unsigned long active_window();

// The X window of a realized GTK window; 0 when it has none.
unsigned long x_window_of(void* gtk_widget);

// A window's top-left corner on the screen, and its size, as the X server has them now.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<ScreenRect> screen_rect(unsigned long window);

// The work area the window manager publishes for the current desktop (_NET_WORKAREA).
std::optional<ScreenRect> work_area();

// Takes the work area off the root window, as a window manager that publishes none (only the
// panels' struts tell where they are) leaves it.
void drop_work_area();

// A panel along the screen's bottom edge that reserves its height (a dock window with
// _NET_WM_STRUT_PARTIAL), as a desktop's taskbar does, on a connection of its own; gone with the
// object.
class BottomPanel {
 public:
  explicit BottomPanel(int height);
  ~BottomPanel();
  BottomPanel(const BottomPanel&) = delete;
  BottomPanel& operator=(const BottomPanel&) = delete;
  // Waits until the window manager's work area leaves the panel out.
  bool reserved() const;

 private:
  void* dpy_ = nullptr;
  unsigned long window_ = 0;
  int height_ = 0;
};

// A window of another program (a connection of its own, so no window group of ours), mapped as a
// person's terminal is, which the window manager gives the focus to; gone with the object.
class ForeignWindow {
 public:
  ForeignWindow();
  ~ForeignWindow();
  ForeignWindow(const ForeignWindow&) = delete;
  ForeignWindow& operator=(const ForeignWindow&) = delete;
  unsigned long window() const { return window_; }
  // The keys it was sent, as keysym names, in order.
  std::vector<std::string> keys_received();

 private:
  void* dpy_ = nullptr;
  unsigned long window_ = 0;
  std::vector<std::string> keys_;
};

// A panel's tray that embeds icons (XEmbed), with no StatusNotifier watcher: trayer, on the
// screen's bottom edge, started with the object and ended with it.
class EmbeddingTray {
 public:
  EmbeddingTray();
  ~EmbeddingTray();
  EmbeddingTray(const EmbeddingTray&) = delete;
  EmbeddingTray& operator=(const EmbeddingTray&) = delete;
  // Waits until it owns the screen's system tray selection (_NET_SYSTEM_TRAY_S<n>); false when
  // trayer isn't installed or didn't take it.
  bool up() const;
  // Ends it as a panel that crashes ends (SIGKILL) and returns once it is gone.
  void crash();

 private:
  std::unique_ptr<vurn_core::runtime::Child> child_;
};

}  // namespace vurn_test
