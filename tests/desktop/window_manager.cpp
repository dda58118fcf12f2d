#include "tests/desktop/window_manager.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include "core/runtime/child.hpp"
#include "tests/support/virtual_display.hpp"

// Last: X11's headers define common words as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "tests/desktop/x_window.hpp"

namespace vurn_test {

namespace {

// Whether a window manager has announced itself on the root window.
bool managed(Display* dpy) {
  const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const int got = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format,
                                     &items, &after, &data);
  if (data) XFree(data);
  return got == Success && type == XA_WINDOW && items == 1;
}

struct Openbox {
  std::unique_ptr<vurn_core::runtime::Child> child;
  bool up = false;

  Openbox() {
    if (!virtual_display()) return;
    vurn_core::runtime::ChildCommand c;
    c.program = "openbox";
    c.args = {"--sm-disable"};
    c.stdout_target = vurn_core::runtime::Stdio::null();
    c.stderr_target = vurn_core::runtime::Stdio::null();
    c.kill_on_drop = true;
    auto started = vurn_core::runtime::spawn_child(c);
    if (!started) return;
    child = std::make_unique<vurn_core::runtime::Child>(std::move(*started));
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(up = managed(dpy)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XCloseDisplay(dpy);
  }
};

}  // namespace

bool plain_window_manager() {
  static Openbox openbox;
  return openbox.up;
}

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

}  // namespace vurn_test
