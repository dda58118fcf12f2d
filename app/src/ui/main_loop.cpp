// The main-thread rule and the display: GTK's main loop, the poster that carries operations onto
// it, the display's opening and the launcher's startup notification.

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "app/src/ui/shell.hpp"

namespace tessaryn::ui {

namespace {

// Per thread: set while a posted job runs on GTK's main loop.
thread_local bool t_on_main_thread = false;

class MainLoopPoster final : public MainThreadPoster {
 public:
  void post(std::function<void()> op) override {
    auto* boxed = new std::function<void()>(std::move(op));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          auto& f = *static_cast<std::function<void()>*>(data);
          const bool previous = t_on_main_thread;
          t_on_main_thread = true;
          f();
          t_on_main_thread = previous;
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
};

}  // namespace

bool on_main_thread() { return t_on_main_thread; }

MainThreadPoster& main_loop_poster() {
  static MainLoopPoster poster;  // holds nothing: it posts to GTK's main loop, which is the process's
  return poster;
}

void set_glib_names(std::string_view program, std::string_view application) {
  g_set_prgname(std::string(program).c_str());
  g_set_application_name(std::string(application).c_str());
}

bool open_display() {
  static const bool opened = gtk_init_check(nullptr, nullptr) != FALSE;
  return opened;
}

void set_startup_id(const std::string& id) {
  if (!g_utf8_validate(id.c_str(), -1, nullptr)) return;
  GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_startup_notification_id(display, id.c_str());
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) gdk_wayland_display_set_startup_notification_id(display, id.c_str());
#endif
}

void notify_startup_complete() { gdk_notify_startup_complete(); }

void run_main_loop() { gtk_main(); }
void quit_main_loop() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

bool run_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  const guint timer = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  // A condition that another thread makes true wakes no main loop: it is looked at again every 10 ms.
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && !timed_out && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  if (!timed_out) g_source_remove(timer);
  return done();
}

void run_after(std::chrono::milliseconds delay, std::function<void()> op) {
  auto* boxed = new std::function<void()>(std::move(op));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        const bool previous = t_on_main_thread;
        t_on_main_thread = true;
        (*static_cast<std::function<void()>*>(data))();
        t_on_main_thread = previous;
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tessaryn::ui
