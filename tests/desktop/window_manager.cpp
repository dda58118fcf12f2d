#include "tests/desktop/window_manager.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "core/runtime/child.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/virtual_display.hpp"

// Last: X11's headers define common words as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "tests/desktop/x_window.hpp"

namespace vurn_test {

namespace {

// While it lives, an X error (a window that went between the list and the look at it) is no
// failure of the test program, whose default handler would end it.
class WindowsMayGo {
 public:
  WindowsMayGo() : before_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
  ~WindowsMayGo() { XSetErrorHandler(before_); }
  WindowsMayGo(const WindowsMayGo&) = delete;
  WindowsMayGo& operator=(const WindowsMayGo&) = delete;

 private:
  XErrorHandler before_;
};

// The window that the root's _NET_SUPPORTING_WM_CHECK names, when it names itself too: a window
// manager that has announced itself and runs. One that ended leaves the root's property behind,
// naming a window that went with it.
Window supporting_window(Display* dpy) {
  const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  const auto read = [&](Window w) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    Window named = None;
    if (XGetWindowProperty(dpy, w, check, 0, 1, False, XA_WINDOW, &type, &format, &items, &after, &data) ==
            Success &&
        data && type == XA_WINDOW && format == 32 && items == 1) {
      named = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return named;
  };
  const WindowsMayGo may_go;
  const Window named = read(DefaultRootWindow(dpy));
  const bool alive = named != None && read(named) == named;
  XSync(dpy, False);
  return alive ? named : None;
}

std::vector<std::string> window_manager_command(WindowManager wm) {
  switch (wm) {
    case WindowManager::Openbox: return {"openbox", "--sm-disable"};
    case WindowManager::Xfwm4: return {"xfwm4", "--sm-client-disable"};
    case WindowManager::Fluxbox: return {"fluxbox"};
  }
  return {};
}

// What a window manager leaves on the root window, which the next one sets anew: read before it
// does, it would tell of windows and areas of the one before.
constexpr const char* kLeftOnTheRoot[] = {"_NET_SUPPORTING_WM_CHECK",  "_NET_SUPPORTED",
                                          "_NET_ACTIVE_WINDOW",        "_NET_CLIENT_LIST",
                                          "_NET_CLIENT_LIST_STACKING", "_NET_WORKAREA"};

// fluxbox's style paints the screen's background with fbsetbg, which without a program of the
// desktop's to set it puts up a window of its own that says so (xmessage), at a moment of its
// choosing: fluxbox is given an fbsetbg that leaves the background as it is, first on its PATH, in
// a folder of the test program's own home. The folder, or nothing when there is no home.
std::optional<std::filesystem::path> fluxbox_programs() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  const std::filesystem::path folder = std::filesystem::path(home) / ".fluxbox-programs";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::ofstream(folder / "fbsetbg") << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(folder / "fbsetbg", std::filesystem::perms::owner_all, ec);
  return folder;
}

struct Running {
  std::unique_ptr<vurn_core::runtime::Child> child;
  std::optional<WindowManager> wm;
  bool up = false;

  // Ends the one that runs (SIGKILL, as a crash does) and waits until the server has let go of
  // its windows.
  void end(Display* dpy) {
    if (!child) return;
    const Window check = supporting_window(dpy);
    child.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (check != None && supporting_window(dpy) == check && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const char* name : kLeftOnTheRoot)
      XDeleteProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, name, False));
    XSync(dpy, False);
  }

  bool start(Display* dpy, WindowManager next) {
    end(dpy);
    wm = next;
    up = false;
    const auto command = window_manager_command(next);
    vurn_core::runtime::ChildCommand c;
    c.program = command.front();
    c.args.assign(command.begin() + 1, command.end());
    c.stdout_target = vurn_core::runtime::Stdio::null();
    c.stderr_target = vurn_core::runtime::Stdio::null();
    c.kill_on_drop = true;
    if (next == WindowManager::Fluxbox) {
      const char* path = std::getenv("PATH");
      if (const auto programs = fluxbox_programs())
        c.env = {{"PATH", programs->string() + ":" + (path ? path : "")}};
    }
    auto started = vurn_core::runtime::spawn_child(c);
    if (!started) return false;
    child = std::make_unique<vurn_core::runtime::Child>(std::move(*started));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(up = supporting_window(dpy) != None) && std::chrono::steady_clock::now() < deadline) {
      const auto ended = child->try_wait();
      if (!ended || *ended) break;  // not installed, or it didn't take the screen
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return up;
  }
};

}  // namespace

std::string_view window_manager_name(WindowManager wm) {
  switch (wm) {
    case WindowManager::Openbox: return "openbox";
    case WindowManager::Xfwm4: return "xfwm4";
    case WindowManager::Fluxbox: return "fluxbox";
  }
  return "";
}

bool run_window_manager(WindowManager wm) {
  static Running running;  // ended at the program's exit
  if (!virtual_display()) return false;
  // xfwm4 reads its settings from Xfconf, a service of the session bus, and without them ends.
  if (wm == WindowManager::Xfwm4 && !session_bus()) return false;
  if (running.wm == wm && running.child) return running.up;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  const bool up = running.start(dpy, wm);
  XCloseDisplay(dpy);
  return up;
}

bool plain_window_manager() { return run_window_manager(WindowManager::Openbox); }

namespace {

// A property of 32-bit items, as Xlib hands them (in longs).
std::vector<unsigned long> long_property(Display* dpy, Window w, const char* name, Atom type) {
  Atom got_type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1024, False, type, &got_type, &format, &items,
                         &after, &data) == Success &&
      data && format == 32) {
    const auto* values = reinterpret_cast<unsigned long*>(data);
    out.assign(values, values + items);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

std::vector<unsigned long> managed_windows_titled(const std::string& title) {
  std::vector<unsigned long> out;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return out;
  {
    const WindowsMayGo may_go;
    for (unsigned long w : long_property(dpy, DefaultRootWindow(dpy), "_NET_CLIENT_LIST", XA_WINDOW)) {
      if (utf8_title(dpy, w) == title) out.push_back(w);
    }
    XSync(dpy, False);
  }
  XCloseDisplay(dpy);
  return out;
}

void ask_to_close(unsigned long window) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  send_close_request(dpy, window);
  XCloseDisplay(dpy);
}

int window_state(unsigned long window) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 0;
  const Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
  std::vector<unsigned long> values;
  {
    const WindowsMayGo may_go;
    values = long_property(dpy, window, "WM_STATE", wm_state);
    XSync(dpy, False);
  }
  XCloseDisplay(dpy);
  return values.empty() ? 0 : static_cast<int>(values[0]);
}

std::optional<std::pair<unsigned long, unsigned long>> icon_size_on_screen(void* gtk_widget) {
  GdkWindow* window = gtk_widget_get_window(static_cast<GtkWidget*>(gtk_widget));
  if (!window || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
  Display* dpy = gdk_x11_display_get_xdisplay(gdk_window_get_display(window));
  const auto values = long_property(dpy, gdk_x11_window_get_xid(window), "_NET_WM_ICON", XA_CARDINAL);
  if (values.size() < 2) return std::nullopt;
  return std::pair{values[0], values[1]};
}

bool on_screen(void* gtk_widget) {
  GdkWindow* window = gtk_widget_get_window(static_cast<GtkWidget*>(gtk_widget));
  if (!window || !GDK_IS_X11_WINDOW(window)) return false;
  // GTK's own connection, so that what GTK has asked of the server is in before the answer.
  Display* dpy = gdk_x11_display_get_xdisplay(gdk_window_get_display(window));
  XWindowAttributes attributes{};
  return XGetWindowAttributes(dpy, gdk_x11_window_get_xid(window), &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

void move_pointer_to(int x, int y) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

void press_key(const char* keysym) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  const KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(keysym));
  XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

void paint_root_window(std::uint32_t rgb) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  // A 24-bit TrueColor screen takes the colour as its pixel value.
  XSetWindowBackground(dpy, DefaultRootWindow(dpy), rgb);
  XClearWindow(dpy, DefaultRootWindow(dpy));
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

namespace {

// Whether a window manager's window switcher is on the screen: openbox's popup, or xfwm4's.
bool switcher_shown(Display* dpy) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  bool shown = false;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n) == 0) return false;
  const WindowsMayGo may_go;
  for (unsigned int i = 0; i < n && !shown; ++i) {
    XClassHint hint{};
    if (XGetClassHint(dpy, children[i], &hint) == 0) continue;
    const std::string name = hint.res_name ? hint.res_name : "";
    const std::string kind = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    const bool popup = name == "OPENBOX_FOCUS_CYCLE_POPUP" || kind == "Xfwm4";
    XWindowAttributes attributes{};
    shown = popup && XGetWindowAttributes(dpy, children[i], &attributes) != 0 &&
            attributes.map_state == IsViewable && attributes.override_redirect;
  }
  if (children) XFree(children);
  XSync(dpy, False);
  return shown;
}

Window active_window_on(Display* dpy) {
  const auto values = long_property(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return values.empty() ? None : values[0];
}

}  // namespace

bool alt_tab() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  const Window before = active_window_on(dpy);
  const KeyCode alt = XKeysymToKeycode(dpy, XK_Alt_L);
  const KeyCode tab = XKeysymToKeycode(dpy, XK_Tab);
  XTestFakeKeyEvent(dpy, alt, True, CurrentTime);
  XTestFakeKeyEvent(dpy, tab, True, CurrentTime);
  XTestFakeKeyEvent(dpy, tab, False, CurrentTime);
  XSync(dpy, False);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool taken = false;
  while (!(taken = switcher_shown(dpy) || active_window_on(dpy) != before) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XTestFakeKeyEvent(dpy, alt, False, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return taken;
}

unsigned long active_window() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 0;
  const Window active = active_window_on(dpy);
  XCloseDisplay(dpy);
  return active;
}

unsigned long x_window_of(void* gtk_widget) {
  GdkWindow* window = gtk_widget_get_window(static_cast<GtkWidget*>(gtk_widget));
  return window && GDK_IS_X11_WINDOW(window) ? gdk_x11_window_get_xid(window) : 0;
}

std::optional<ScreenRect> screen_rect(unsigned long window) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::nullopt;
  std::optional<ScreenRect> out;
  XWindowAttributes attributes{};
  Window child = 0;
  int x = 0, y = 0;
  if (XGetWindowAttributes(dpy, window, &attributes) != 0 &&
      XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &x, &y, &child)) {
    out = ScreenRect{x, y, attributes.width, attributes.height};
  }
  XCloseDisplay(dpy);
  return out;
}

std::optional<ScreenRect> work_area() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::nullopt;
  const auto desktop = long_property(dpy, DefaultRootWindow(dpy), "_NET_CURRENT_DESKTOP", XA_CARDINAL);
  const auto areas = long_property(dpy, DefaultRootWindow(dpy), "_NET_WORKAREA", XA_CARDINAL);
  XCloseDisplay(dpy);
  const std::size_t at = 4 * (desktop.empty() ? 0 : desktop[0]);
  if (areas.size() < at + 4) return std::nullopt;
  return ScreenRect{static_cast<int>(areas[at]), static_cast<int>(areas[at + 1]), static_cast<int>(areas[at + 2]),
                    static_cast<int>(areas[at + 3])};
}

BottomPanel::BottomPanel(int height) : height_(height) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  dpy_ = dpy;
  const int screen_width = DisplayWidth(dpy, DefaultScreen(dpy));
  const int screen_height = DisplayHeight(dpy, DefaultScreen(dpy));
  const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, screen_height - height, screen_width,
                                       height, 0, 0, 0x303030);
  window_ = w;
  const Atom dock = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&dock), 1);
  // left, right, top, bottom, then the start and end of each along its edge.
  const long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, screen_width - 1};
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(strut), 12);
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(strut), 4);
  XMapWindow(dpy, w);
  XSync(dpy, False);
}

BottomPanel::~BottomPanel() {
  if (!dpy_) return;
  auto* dpy = static_cast<Display*>(dpy_);
  XDestroyWindow(dpy, window_);
  XCloseDisplay(dpy);
}

bool BottomPanel::reserved() const {
  if (!dpy_) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto* dpy = static_cast<Display*>(dpy_);
  const int screen_height = DisplayHeight(dpy, DefaultScreen(dpy));
  for (int round = 1;; ++round) {
    const auto area = work_area();
    if (area && area->y + area->height <= screen_height - height_) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A window manager still starting may drop the request to show it: asked again.
    XWindowAttributes attributes{};
    if (round % 10 == 0 && XGetWindowAttributes(dpy, window_, &attributes) != 0 &&
        attributes.map_state == IsUnmapped) {
      XMapWindow(dpy, window_);
      XSync(dpy, False);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void drop_work_area() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  XDeleteProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_WORKAREA", False));
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

ForeignWindow::ForeignWindow() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  dpy_ = dpy;
  const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 40, 40, 400, 300, 0, 0, 0xe0e0e0);
  window_ = w;
  XStoreName(dpy, w, "a terminal");
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(dpy, w, &hints);
  XSelectInput(dpy, w, KeyPressMask);
  XMapWindow(dpy, w);
  XSync(dpy, False);
}

ForeignWindow::~ForeignWindow() {
  if (!dpy_) return;
  auto* dpy = static_cast<Display*>(dpy_);
  XDestroyWindow(dpy, window_);
  XCloseDisplay(dpy);
}

std::vector<std::string> ForeignWindow::keys_received() {
  if (!dpy_) return keys_;
  auto* dpy = static_cast<Display*>(dpy_);
  XSync(dpy, False);
  while (XPending(dpy) > 0) {
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type != KeyPress) continue;
    const KeySym sym = XLookupKeysym(&e.xkey, 0);
    const char* name = XKeysymToString(sym);
    keys_.emplace_back(name ? name : "?");
  }
  return keys_;
}

EmbeddingTray::EmbeddingTray() {
  if (!virtual_display()) return;
  vurn_core::runtime::ChildCommand c;
  c.program = "trayer";
  c.args = {"--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "24"};
  c.stdout_target = vurn_core::runtime::Stdio::null();
  c.stderr_target = vurn_core::runtime::Stdio::null();
  c.kill_on_drop = true;
  if (auto started = vurn_core::runtime::spawn_child(c)) {
    child_ = std::make_unique<vurn_core::runtime::Child>(std::move(*started));
  }
}

EmbeddingTray::~EmbeddingTray() = default;

bool EmbeddingTray::up() const {
  if (!child_) return false;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
  const Atom selection = XInternAtom(dpy, name.c_str(), False);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool owned = false;
  while (!(owned = XGetSelectionOwner(dpy, selection) != None) && std::chrono::steady_clock::now() < deadline) {
    const auto ended = child_->try_wait();
    if (!ended || *ended) break;  // not installed, or it gave up
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  XCloseDisplay(dpy);
  return owned;
}

void EmbeddingTray::crash() { child_.reset(); }

}  // namespace vurn_test
