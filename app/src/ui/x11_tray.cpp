#include "app/src/ui/x11_tray.hpp"

#include <gtk/gtk.h>

#include <string>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace tessaryn::ui {

std::string embedding_tray_selection() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return {};
  return "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(gdk_x11_display_get_xdisplay(display)));
#else
  return {};
#endif
}

bool embedding_tray_present() {
#ifdef GDK_WINDOWING_X11
  const std::string selection = embedding_tray_selection();
  if (selection.empty()) return false;
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
#else
  return false;
#endif
}

}  // namespace tessaryn::ui
