#include "app/src/ui/x11_struts.hpp"

#include <gtk/gtk.h>

#include <algorithm>

#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#endif

namespace tessaryn::ui {

#ifdef GDK_WINDOWING_X11
namespace {

// A property of 32-bit cardinals or windows, as Xlib hands them (in longs); empty when it is missing.
std::vector<long> long_values(Display* x, Window w, Atom name, Atom type) {
  Atom got = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(x, w, name, 0, 64, False, type, &got, &format, &items, &after, &data) == Success &&
      data && format == 32) {
    const auto* values = reinterpret_cast<const long*>(data);
    out.assign(values, values + items);
  }
  if (data) XFree(data);
  return out;
}

// The windows that may be panels: those the window manager lists, and the root's children (a
// panel it doesn't manage, or no list at all).
std::vector<Window> candidate_windows(Display* x, Window root) {
  std::vector<Window> out;
  for (long w : long_values(x, root, XInternAtom(x, "_NET_CLIENT_LIST", False), XA_WINDOW)) {
    out.push_back(static_cast<Window>(w));
  }
  Window root_back = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(x, root, &root_back, &parent, &children, &n) != 0) out.insert(out.end(), children, children + n);
  if (children) XFree(children);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace
#endif

std::optional<ScreenStruts> screen_struts() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const Window root = DefaultRootWindow(x);
  ScreenStruts out;
  out.width = DisplayWidth(x, DefaultScreen(x));
  out.height = DisplayHeight(x, DefaultScreen(x));
  const Atom partial = XInternAtom(x, "_NET_WM_STRUT_PARTIAL", False);
  const Atom whole = XInternAtom(x, "_NET_WM_STRUT", False);
  // A window gone between the list and the look is no error of the program's.
  gdk_x11_display_error_trap_push(display);
  for (Window w : candidate_windows(x, root)) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x, w, &attributes) == 0 || attributes.map_state != IsViewable) continue;
    std::vector<long> values = long_values(x, w, partial, XA_CARDINAL);
    if (values.empty()) values = long_values(x, w, whole, XA_CARDINAL);
    if (auto strut = strut_from(values, out.width, out.height)) out.struts.push_back(*strut);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return out;
#else
  return std::nullopt;
#endif
}

}  // namespace tessaryn::ui
