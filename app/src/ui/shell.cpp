#include "app/src/ui/shell.hpp"

#include <gtk/gtk.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>

#include "app/src/ui/first_run.hpp"
#include "app/src/ui/mapped_memory.hpp"
#include "app/src/ui/shell_module.hpp"
#include "app/src/ui/web_grace.hpp"
#include "app/src/ui/web_part.hpp"
#include "app/src/ui/x11_focus.hpp"
#include "core/connect/procs.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/child.hpp"

// The web part's entry when it is linked into this program (its module's own otherwise).
extern "C" tessaryn::ui::WebPart* tessaryn_web_part_make(const tessaryn::ui::WebPartOptions*)
    __attribute__((weak));

namespace tessaryn::ui {

namespace {

constexpr const char* kTarget = "tessaryn::ui::windows";

}  // namespace

bool web_process_running() {
  const auto table = vurn_core::runtime::process_table();
  if (!table) return false;
  const pid_t self = ::getpid();
  for (const auto& entry : *table) {
    if (entry.ppid != self) continue;
    std::ifstream in("/proc/" + std::to_string(entry.pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto stat = vurn_core::connect::parse_proc_stat(line);
    if (stat && (stat->comm.starts_with("WebKit") || stat->comm == "bwrap")) return true;
  }
  return false;
}

// A view made ahead of its window: its page's first load, until the window takes it.
struct WarmView {
  std::string label;
  std::string page;
  std::unique_ptr<WebView> view;
  bool loaded = false;              // the page finished loading before a window took the view
  std::function<void()> on_loaded;  // the window's, once it took the view
};

struct Window {
  Shell::Impl* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  std::unique_ptr<WarmView> warm;  // what a view made ahead calls back through; outlives `view`
  std::unique_ptr<WebView> view;
  bool shown = false;
  bool hide_on_close = false;
  bool show_on_load = true;
  bool minimised = false;
  bool bubble = false;
  bool focus_taken = false;      // a bubble's, once the pointer came onto its card
  bool focus_on_screen = false;  // a bubble's shown with the focus, until it is on the screen
  guint show_timer = 0;
  std::function<void()> on_destroyed;
};

struct Shell::Impl {
  WebPartOptions web_options;
  std::shared_ptr<WebGrace> grace;
  std::unique_ptr<WebPart> web;  // made with the first window, let go after the grace
  std::unique_ptr<WarmView> warm;  // a view made ahead of its window, not taken yet
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::function<bool()> keep_last_window;
  bool dropping = false;
  bool hidden_to_tray = false;  // see Shell::hidden_to_tray
  // What the process had mapped before the web part first came (the tray's own).
  std::optional<std::set<std::string>> files_before_web;
  // Set while the web part is let go and no window has asked for it again.
  std::shared_ptr<bool> web_let_go = std::make_shared<bool>(false);

  // Whether a window other than `w` is on the screen, bubbles aside.
  bool another_window_shown(const Window* w) const {
    for (const auto& [label, other] : windows) {
      if (other.get() != w && !other->bubble && gtk_widget_get_visible(other->window)) return true;
    }
    return false;
  }

  Window* find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  vurn_core::Result<WebPart*, vurn_core::CoreError> web_part() {
    if (!web) {
      if (!files_before_web) files_before_web = mapped_files();
      *web_let_go = false;
      auto opened = open_web_part(web_options);
      if (!opened) return vurn_core::fail(opened.error());
      web = std::move(*opened);
      LOG_DEBUG(kTarget, "web views made ready");
    }
    return web.get();
  }

  // No window of the web part is on the screen or on its way there: the grace starts. One being
  // made (not shown yet) keeps the part, as does one hidden but never shown.
  void note_windows_changed() {
    if (!grace || !web || dropping) return;
    if (warm) {
      grace->busy();
      return;
    }
    for (const auto& [label, w] : windows) {
      if (!w->shown || gtk_widget_get_visible(w->window)) {
        grace->busy();
        return;
      }
    }
    grace->idle();
  }

  // The grace has passed: the hidden windows and the web part go, and with them WebKit's
  // processes; a window asked for later is made anew.
  void drop_web() {
    for (const auto& [label, w] : windows) {
      if (!w->shown || gtk_widget_get_visible(w->window)) return;
    }
    dropping = true;
    std::vector<GtkWidget*> widgets;
    widgets.reserve(windows.size());
    for (auto& [label, w] : windows) widgets.push_back(w->window);
    for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
    warm.reset();
    web.reset();
    dropping = false;
    // What the pages' objects held goes back to the system, not only to the allocator, and so
    // does what of the web views' libraries is in memory, once WebKit's processes (which map them
    // too) have ended.
    ::malloc_trim(0);
    LOG_INFO(kTarget, "no window open for a while; web views let go");
    *web_let_go = true;
    if (files_before_web) hand_back_web_libraries(web_let_go, *files_before_web, kWebProcessEndChecks);
  }

  static constexpr int kWebProcessEndChecks = 40;  // every 250 ms: 10 s

  static void hand_back_web_libraries(std::shared_ptr<bool> let_go, std::set<std::string> before,
                                      int checks_left) {
    if (!*let_go) return;  // a window came again
    if (checks_left > 0 && web_process_running()) {
      run_after(std::chrono::milliseconds(250),
                [let_go = std::move(let_go), before = std::move(before), checks_left] {
                  hand_back_web_libraries(let_go, before, checks_left - 1);
                });
      return;
    }
    const std::uintptr_t asked = hand_back_files_mapped_since(before);
    LOG_DEBUG(kTarget, "the web views' libraries handed back", {"mapped_mib", std::to_string(asked >> 20)});
  }

  static void show_once(Window* w) {
    if (w->shown) return;
    w->shown = true;
    if (!w->bubble) w->shell->hidden_to_tray = false;
    if (w->minimised) {
      gtk_window_iconify(GTK_WINDOW(w->window));
      gtk_widget_show(w->window);
    } else {
      gtk_widget_show(w->window);
      gtk_window_present(GTK_WINDOW(w->window));
    }
    LOG_DEBUG(kTarget, "window shown", {"page", w->label});
  }

  // ---- window events ----------------------------------------------------------------------------
  static gboolean on_show_timer(gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->show_timer = 0;
    show_once(w);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    Impl* self = w->shell;
    if (!w->bubble && self->keep_last_window && !self->another_window_shown(w) && self->keep_last_window()) {
      gtk_window_iconify(GTK_WINDOW(widget));
      return TRUE;
    }
    if (!w->hide_on_close) return FALSE;
    w->shown = true;  // a hidden window is not shown again by its timer
    self->hidden_to_tray = true;
    gtk_widget_hide(widget);
    self->note_windows_changed();
    return TRUE;
  }

  // A bubble comes without the focus, so that it takes no typing away; once the person moves
  // the pointer onto its card it takes the focus, once, and its page is then reached from the
  // keyboard (Tab, Escape). The card is the window's only input region.
  static gboolean on_bubble_enter(GtkWidget*, GdkEventCrossing* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->focus_taken || !gtk_widget_get_visible(w->window)) return FALSE;
    w->focus_taken = true;
    gtk_window_present_with_time(GTK_WINDOW(w->window), event->time);
    gtk_widget_grab_focus(static_cast<GtkWidget*>(w->view->widget()));
    LOG_DEBUG(kTarget, "bubble took the focus", {"window", w->label});
    return FALSE;
  }

  // A bubble is mapped not taking the focus (the ICCCM input hint false, and no WM_TAKE_FOCUS among
  // its protocols), so that a window manager that focuses every new window (fluxbox, which reads no
  // _NET_WM_USER_TIME of 0) leaves the keys where the person types. Once on the screen it takes the
  // focus when it is given it (Alt+Tab, the pointer). One shown with the focus asks for it again
  // then, with the server's time now: a window manager that judged the first request (its time,
  // the last input this program saw) older than the focused window's last input, or had not
  // managed the window yet, takes this one.
  static void on_bubble_realized(GtkWidget* widget, gpointer) {
    if (!gtk_window_get_accept_focus(GTK_WINDOW(widget))) offer_take_focus(widget, false);
  }

  static gboolean on_bubble_mapped(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!gtk_window_get_accept_focus(GTK_WINDOW(widget))) {
      gtk_window_set_accept_focus(GTK_WINDOW(widget), TRUE);
      offer_take_focus(widget, true);
    }
    if (!w->focus_on_screen) return FALSE;
    w->focus_on_screen = false;
    gtk_window_present_with_time(GTK_WINDOW(widget), server_time_now(widget));
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->show_timer) g_source_remove(w->show_timer);
    w->show_timer = 0;
    if (w->bubble) g_signal_handlers_disconnect_by_data(w->view->widget(), w);
    auto done = std::move(w->on_destroyed);
    Impl* self = w->shell;
    self->windows.erase(w->label);  // w (and its hold on the view) is gone from here on
    if (done) done();
    self->note_windows_changed();
  }
};

namespace {

// Every window's icon: the picture the start installs into the icon theme, for the task switcher
// and the taskbar, which may not look the theme up.
void set_default_window_icon() {
  static const bool set = [] {
    auto* pixels = new std::vector<unsigned char>(app_icon_pixels());
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(
        pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, kAppIconSize, kAppIconSize, kAppIconSize * 4,
        [](guchar*, gpointer data) { delete static_cast<std::vector<unsigned char>*>(data); }, pixels);
    // Smaller copies first: an X server takes a property of one request only, which a 512 px
    // picture alone may pass, and GTK stops at the first that no longer fits.
    GList* icons = nullptr;
    for (int size : {16, 32, 48, 64, 128, 256}) {
      icons = g_list_append(icons, gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_BILINEAR));
    }
    icons = g_list_append(icons, icon);
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
    return true;
  }();
  (void)set;
}

}  // namespace

Shell::Shell(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->web_options =
      WebPartOptions{options.context,    std::move(options.data_dir),     std::move(options.cache_dir),
                     options.dispatcher, std::move(options.start_script), &main_loop_poster()};
  impl_->grace = std::move(options.grace);
  if (impl_->grace) impl_->grace->set_drop([impl = impl_.get()] { impl->drop_web(); });
}

Shell::~Shell() {
  *impl_->web_let_go = false;
  if (impl_->grace) impl_->grace->set_drop(nullptr);
  impl_->dropping = true;
  std::vector<GtkWidget*> widgets;
  for (auto& [label, w] : impl_->windows) {
    w->on_destroyed = nullptr;
    widgets.push_back(w->window);
  }
  for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
  impl_->windows.clear();
  impl_->warm.reset();
  impl_->web.reset();
}

vurn_core::Result<void, vurn_core::CoreError> Shell::open_window(WindowOptions o) {
  if (impl_->find(o.label)) {
    return vurn_core::fail(vurn_core::CoreError::other("a window labelled " + o.label + " is open already"));
  }
  set_default_window_icon();
  auto w = std::make_unique<Window>();
  w->shell = impl_.get();
  w->label = o.label;
  w->hide_on_close = o.hide_on_close;
  w->show_on_load = o.show_on_load;
  w->minimised = o.minimised;
  w->bubble = o.bubble;
  w->on_destroyed = std::move(o.on_destroyed);

  auto part = impl_->web_part();
  if (!part) return vurn_core::fail(part.error());
  // Without a compositor the see-through pixels would be black: such a bubble is opaque and cut
  // to its card instead (set_card_region).
  GdkScreen* screen = gdk_screen_get_default();
  const bool see_through =
      o.bubble && screen && gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen) != nullptr;
  Window* record = w.get();
  auto show_when_loaded = [record] {
    if (record->show_on_load) Impl::show_once(record);
  };
  // The view made ahead for this window and page is taken as it is; any other goes.
  std::unique_ptr<WarmView> warm = std::move(impl_->warm);
  bool taken_loaded = false;
  if (warm && !o.bubble && warm->label == o.label && warm->page == o.page) {
    warm->on_loaded = show_when_loaded;
    taken_loaded = warm->loaded;
    w->view = std::move(warm->view);
    w->warm = std::move(warm);
  } else {
    w->view = (*part)->make_view(o.label, see_through, show_when_loaded);
  }

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_title(window, o.title.c_str());
  gtk_window_set_default_size(window, o.width, o.height);
  gtk_window_set_resizable(window, o.resizable ? TRUE : FALSE);
  if (o.resizable && o.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = o.min_size->first;
    geometry.min_height = o.min_size->second;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (o.bubble) {
    gtk_window_set_decorated(window, FALSE);
    // See-through only where a compositor blends it over what lies below.
    if (see_through) {
      gtk_widget_set_app_paintable(w->window, TRUE);
      gtk_widget_set_visual(w->window, gdk_screen_get_rgba_visual(screen));
    }
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_keep_below(window, FALSE);
    // An ordinary window in the task switcher, so that a person who types elsewhere reaches the card
    // with Alt+Tab: window managers leave out of it the windows that skip the taskbar (and xfwm4
    // those that skip the pager), and those of a helper's type while another window of the program
    // is shown.
    gtk_window_set_skip_taskbar_hint(window, FALSE);
    gtk_window_set_skip_pager_hint(window, FALSE);
    gtk_window_set_accept_focus(window, FALSE);  // until it is on the screen: on_bubble_mapped
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NORMAL);
    gtk_window_stick(window);
  }
  if (o.position) gtk_window_move(window, o.position->first, o.position->second);
  auto* view = static_cast<GtkWidget*>(w->view->widget());
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  if (o.bubble) {
    // The window's own crossing and the view's, whichever the pointer's way over the card gives.
    g_signal_connect(w->window, "enter-notify-event", G_CALLBACK(&Impl::on_bubble_enter), w.get());
    g_signal_connect(view, "enter-notify-event", G_CALLBACK(&Impl::on_bubble_enter), w.get());
    g_signal_connect_after(w->window, "realize", G_CALLBACK(&Impl::on_bubble_realized), w.get());
    g_signal_connect(w->window, "map-event", G_CALLBACK(&Impl::on_bubble_mapped), w.get());
    // However the bubble gets the focus (the pointer, the task switcher, a window of ours), its
    // page has the keys.
    gtk_window_set_focus(window, view);
  }
  g_signal_connect(w->window, "delete-event", G_CALLBACK(&Impl::on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(&Impl::on_destroy), w.get());
  if (o.show_after) {
    w->show_timer = g_timeout_add(static_cast<guint>(o.show_after->count()), &Impl::on_show_timer, w.get());
  }

  impl_->windows.emplace(o.label, std::move(w));
  if (impl_->grace) impl_->grace->busy();
  if (!record->warm) {
    record->view->load(o.page);
  } else if (taken_loaded) {
    show_when_loaded();
  }
  return {};
}

void Shell::set_keep_last_window(std::function<bool()> keep) { impl_->keep_last_window = std::move(keep); }

bool Shell::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

bool Shell::is_visible(std::string_view label) const {
  const Window* w = impl_->find(label);
  return w && gtk_widget_get_visible(w->window);
}

bool Shell::is_mapped(std::string_view label) const {
  const Window* w = impl_->find(label);
  return w && gtk_widget_get_mapped(w->window);
}

std::vector<std::string> Shell::labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : impl_->windows) out.push_back(label);
  return out;
}

bool Shell::hidden_to_tray() const { return impl_->hidden_to_tray; }

bool Shell::show_minimised(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return false;
  w->shown = true;
  if (!w->bubble) impl_->hidden_to_tray = false;
  gtk_window_iconify(GTK_WINDOW(w->window));
  gtk_widget_show(w->window);
  LOG_DEBUG(kTarget, "window shown minimised", {"page", w->label});
  impl_->note_windows_changed();
  return true;
}

void Shell::present(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return;
  w->shown = true;
  if (!w->bubble) impl_->hidden_to_tray = false;
  gtk_window_deiconify(GTK_WINDOW(w->window));
  gtk_widget_show(w->window);
  gtk_window_present(GTK_WINDOW(w->window));
  impl_->note_windows_changed();
}

void Shell::hide(std::string_view label) {
  if (Window* w = impl_->find(label)) gtk_widget_hide(w->window);
  impl_->note_windows_changed();
}

void Shell::close(std::string_view label) {
  if (Window* w = impl_->find(label)) gtk_widget_destroy(w->window);
}

void Shell::show(std::string_view label, bool focus) {
  Window* w = impl_->find(label);
  if (!w) return;
  w->shown = true;
  if (!w->bubble) impl_->hidden_to_tray = false;
  // A bubble made not to take the focus as it maps is let take it when asked to.
  if (focus && w->bubble) {
    if (!gtk_window_get_accept_focus(GTK_WINDOW(w->window))) {
      gtk_window_set_accept_focus(GTK_WINDOW(w->window), TRUE);
      offer_take_focus(w->window, true);
    }
    gtk_window_set_focus_on_map(GTK_WINDOW(w->window), TRUE);
    w->focus_on_screen = !gtk_widget_get_mapped(w->window);
  }
  gtk_widget_show(w->window);
  if (focus) gtk_window_present(GTK_WINDOW(w->window));
  LOG_DEBUG(kTarget, "window shown", {"page", w->label});
  impl_->note_windows_changed();
}

bool Shell::window_of_ours_focused() const {
  for (const auto& [label, w] : impl_->windows) {
    if (!w->bubble && gtk_widget_get_visible(w->window) && gtk_window_is_active(GTK_WINDOW(w->window)))
      return true;
  }
  return false;
}

void Shell::move(std::string_view label, int x, int y) {
  if (Window* w = impl_->find(label)) gtk_window_move(GTK_WINDOW(w->window), x, y);
}

void Shell::set_card_region(std::string_view label, const std::vector<CardRegion>& shape) {
  Window* w = impl_->find(label);
  if (!w) return;
  cairo_region_t* region = cairo_region_create();
  for (const CardRegion& r : shape) {
    const cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
    cairo_region_union_rectangle(region, &rect);
  }
  gtk_widget_input_shape_combine_region(w->window, region);
  // Without a compositor the window itself is cut to the card, so neither its clear pixels nor
  // what a taller card left behind show; with one, the page's transparency does that and the
  // window keeps its whole shape (the compositor may have come since an earlier cut).
  const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(w->window)) != FALSE;
  gtk_widget_shape_combine_region(w->window, composited ? nullptr : region);
  // GDK hands a new shape to the X server only as it next paints the window, and a card that
  // shrank asks for no paint: without one the taller card's strip stays on the screen.
  gtk_widget_queue_draw(w->window);
  cairo_region_destroy(region);
}

bool Shell::is_composited() const {
  GdkScreen* screen = gdk_screen_get_default();
  return screen && gdk_screen_is_composited(screen);
}

void* Shell::native_window(std::string_view label) const {
  const Window* w = impl_->find(label);
  return w ? w->window : nullptr;
}

bool Shell::is_realized(std::string_view label) const {
  const Window* w = impl_->find(label);
  return w && gtk_widget_get_realized(w->window);
}

std::optional<std::pair<std::pair<int, int>, std::pair<int, int>>> Shell::geometry(std::string_view label) const {
  const Window* w = impl_->find(label);
  if (!w) return std::nullopt;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  return std::pair{std::pair{x, y}, std::pair{width, height}};
}

std::string Shell::page_uri(std::string_view label) const {
  const Window* w = impl_->find(label);
  return w ? w->view->uri() : std::string();
}

void Shell::emit(std::string_view event, std::string_view payload_json, std::optional<std::string_view> label) {
  for (auto& [name, w] : impl_->windows) {
    if (label && name != *label) continue;
    w->view->emit(event, payload_json);
  }
}

void Shell::call(std::string_view label, std::string_view body,
                 const std::vector<std::pair<std::string, std::string>>& args, CallDone done) {
  Window* w = impl_->find(label);
  if (!w) {
    done(vurn_core::fail(vurn_core::CoreError::other("no window labelled " + std::string(label))));
    return;
  }
  w->view->call(body, args, std::move(done));
}

bool Shell::has_web_views() const { return impl_->web != nullptr; }

void Shell::warm_web_view(std::string label, std::string page) {
  auto part = impl_->web_part();
  if (!part) {
    LOG_DEBUG(kTarget, "web view not made ahead", {"error", part.error()});
    return;
  }
  auto warm = std::make_unique<WarmView>();
  warm->label = std::move(label);
  warm->page = std::move(page);
  WarmView* record = warm.get();
  warm->view = (*part)->make_view(warm->label, false, [record] {
    if (record->on_loaded) {
      record->on_loaded();
    } else {
      record->loaded = true;
    }
  });
  warm->view->load(warm->page);
  impl_->warm = std::move(warm);
  if (impl_->grace) impl_->grace->busy();
}

bool Shell::warm_view_loaded() const { return impl_->warm && impl_->warm->loaded; }

void Shell::let_go_of_warm_view() {
  if (!impl_->warm) return;
  impl_->warm.reset();
  impl_->note_windows_changed();
}

namespace {

// Linked in (the tests' programs), or loaded from the program's bytes, once.
const vurn_core::Result<WebPartMake, vurn_core::CoreError>& web_part_entry() {
  static const auto make = []() -> vurn_core::Result<WebPartMake, vurn_core::CoreError> {
    if (&tessaryn_web_part_make != nullptr) return &tessaryn_web_part_make;
    auto loaded = load_module(built_in_web_module(), "tessaryn-web", kWebPartEntryName, false);
    if (!loaded) return vurn_core::fail(loaded.error());
    LOG_DEBUG(kTarget, "web module loaded");
    return reinterpret_cast<WebPartMake>(*loaded);
  }();
  return make;
}

}  // namespace

vurn_core::Result<std::unique_ptr<WebPart>, vurn_core::CoreError> open_web_part(const WebPartOptions& options) {
  const auto& make = web_part_entry();
  if (!make) return vurn_core::fail(make.error());
  WebPart* part = (*make)(&options);
  if (!part) return vurn_core::fail(vurn_core::CoreError::other("the web views could not start"));
  return std::unique_ptr<WebPart>(part);
}

}  // namespace tessaryn::ui
