// What the screen holds: the monitor a window is placed on, with the work area the panels leave,
// and the screen's pixels.

#include <gtk/gtk.h>

#include <algorithm>

#include "app/src/ui/shell.hpp"
#include "app/src/ui/x11_struts.hpp"

namespace tessaryn::ui {

std::optional<MonitorRects> placement_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  // GDK gives both rectangles in logical pixels already.
  GdkRectangle area;
  GdkRectangle work;
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const Rect whole{static_cast<double>(area.x), static_cast<double>(area.y), static_cast<double>(area.width),
                   static_cast<double>(area.height)};
  Rect left{static_cast<double>(work.x), static_cast<double>(work.y), static_cast<double>(work.width),
            static_cast<double>(work.height)};
  // The panels' own struts, where the window manager's work area doesn't take them in: the
  // screen's pixels, in logical ones.
  if (auto screen = screen_struts()) {
    const double scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    for (Strut& s : screen->struts) {
      for (double* v : {&s.left, &s.right, &s.top, &s.bottom, &s.left_start_y, &s.left_end_y, &s.right_start_y,
                        &s.right_end_y, &s.top_start_x, &s.top_end_x, &s.bottom_start_x, &s.bottom_end_x}) {
        *v /= scale;
      }
    }
    left = work_area_beside_struts(whole, left, screen->width / scale, screen->height / scale, screen->struts);
  }
  return MonitorRects{whole.x, whole.y, whole.width, whole.height, left.x, left.y, left.width, left.height};
}

vurn_core::Result<double, vurn_core::CoreError> save_screen_png(const std::filesystem::path& file, int x, int y,
                                                                int width, int height) {
  GdkWindow* root = gdk_get_default_root_window();
  if (!root) return vurn_core::fail(vurn_core::CoreError::other("no root window"));
  const int root_width = gdk_window_get_width(root);
  const int root_height = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, root_width, root_height);
  if (!shot) return vurn_core::fail(vurn_core::CoreError::other("the screen could not be read"));
  GError* error = nullptr;
  if (!gdk_pixbuf_save(shot, file.c_str(), "png", &error, nullptr)) {
    std::string text = error ? error->message : "not saved";
    if (error) g_error_free(error);
    g_object_unref(shot);
    return vurn_core::fail(vurn_core::CoreError::other(std::move(text)));
  }
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* px = gdk_pixbuf_read_pixels(shot);
  const int x0 = std::clamp(x, 0, root_width - 1), y0 = std::clamp(y, 0, root_height - 1);
  const int x1 = std::clamp(x + width, x0 + 1, root_width), y1 = std::clamp(y + height, y0 + 1, root_height);
  const guchar* first = px + y0 * stride + x0 * channels;
  std::size_t differing = 0;
  for (int row = y0; row < y1; ++row) {
    for (int col = x0; col < x1; ++col) {
      const guchar* p = px + row * stride + col * channels;
      if (p[0] != first[0] || p[1] != first[1] || p[2] != first[2]) ++differing;
    }
  }
  g_object_unref(shot);
  return static_cast<double>(differing) / (static_cast<double>(x1 - x0) * (y1 - y0));
}

}  // namespace tessaryn::ui
