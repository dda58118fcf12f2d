#include "app/src/ui/x11_focus.hpp"

#include <gtk/gtk.h>

#include <vector>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace tessaryn::ui {

void offer_take_focus(void* gtk_window, bool offer) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* native = gtk_widget_get_window(static_cast<GtkWidget*>(gtk_window));
  if (!native || !GDK_IS_X11_WINDOW(native)) return;
  GdkDisplay* display = gdk_window_get_display(native);
  Display* x = gdk_x11_display_get_xdisplay(display);
  const ::Window xid = gdk_x11_window_get_xid(native);
  const Atom take_focus = gdk_x11_get_xatom_by_name_for_display(display, "WM_TAKE_FOCUS");
  std::vector<Atom> kept;
  Atom* protocols = nullptr;
  int n = 0;
  gdk_x11_display_error_trap_push(display);
  if (XGetWMProtocols(x, xid, &protocols, &n) != 0) {
    for (int i = 0; i < n; ++i) {
      if (protocols[i] != take_focus) kept.push_back(protocols[i]);
    }
    XFree(protocols);
  }
  if (offer) kept.push_back(take_focus);
  XSetWMProtocols(x, xid, kept.data(), static_cast<int>(kept.size()));
  gdk_x11_display_error_trap_pop_ignored(display);
#else
  (void)gtk_window;
  (void)offer;
#endif
}

std::uint32_t server_time_now(void* gtk_window) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* native = gtk_widget_get_window(static_cast<GtkWidget*>(gtk_window));
  if (native && GDK_IS_X11_WINDOW(native)) return gdk_x11_get_server_time(native);
#else
  (void)gtk_window;
#endif
  return GDK_CURRENT_TIME;
}

}  // namespace tessaryn::ui
