#include "app/src/ui/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "app/src/ui/first_run.hpp"
#include "core/foundation/log.hpp"
#include "core/json/write.hpp"

namespace tessaryn::ui {

namespace {

constexpr const char* kTarget = "tessaryn::ui::windows";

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

std::string page_address(std::string_view page) {
  std::string uri(kPageOrigin);
  uri += '/';
  uri += page;
  return uri;
}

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
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && !timed_out && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  if (!timed_out) g_source_remove(timer);
  return done();
}

struct Window {
  Shell::Impl* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool shown = false;
  bool hide_on_close = false;
  bool show_on_load = true;
  bool bubble = false;
  guint show_timer = 0;
  std::function<void()> on_destroyed;
};

struct Shell::Impl {
  const AppContext* context = nullptr;
  CommandDispatcher* dispatcher = nullptr;
  std::string start_script;
  WebKitWebContext* web = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::function<bool()> keep_last_window;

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

  static void show_once(Window* w) {
    if (w->shown) return;
    w->shown = true;
    gtk_widget_show(w->window);
    gtk_window_present(GTK_WINDOW(w->window));
    LOG_DEBUG(kTarget, "window shown", {"page", w->label});
  }

  // ---- the pages' scheme ------------------------------------------------------------------------
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    PageAnswer answer = answer_page_request(self->context->assets, webkit_uri_scheme_request_get_uri(request));
    const gsize size = answer.body.size();
    GBytes* bytes = g_bytes_new(answer.body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, answer.media_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // ---- navigation ---------------------------------------------------------------------------------
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && app_origin_path(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      LOG_INFO(kTarget, "navigation away from the app refused", {"uri", uri ? uri : ""});
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // ---- the bridge -----------------------------------------------------------------------------------
  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
  };

  static void answer_on_main(const PendingReply& p, const Reply::Answer& answer) {
    if (!answer) {
      webkit_script_message_reply_return_error_message(p.reply, answer.error().text().c_str());
      return;
    }
    const std::string text = vurn_core::json::write_compact(*answer);
    JSCValue* value = jsc_value_new_string(p.js, text.c_str());
    webkit_script_message_reply_return_value(p.reply, value);
    g_object_unref(value);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<Window*>(data);
    gchar* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
    auto read = read_bridge_message(text ? text : "");
    g_free(text);
    if (!read) {
      webkit_script_message_reply_return_error_message(reply, read.error().text().c_str());
      return TRUE;
    }
    // The label is the window's, and the page must be the app's own: a window navigated away
    // (which the policy refuses anyway) holds no command.
    const char* uri = webkit_web_view_get_uri(w->view);
    const bool app_page = uri && app_origin_path(uri);
    if (!w->shell->context->access.allows(read->cmd, w->label, app_page)) {
      LOG_DEBUG("tessaryn::ui::commands", "command refused", {"command", read->cmd}, {"window", w->label});
      webkit_script_message_reply_return_error_message(reply, acl_refusal(read->cmd).c_str());
      return TRUE;
    }
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    // The WebKit objects are released on the main thread: the answer moves the only other
    // reference there.
    Reply slot([pending = std::move(pending)](Reply::Answer answer) mutable {
      main_loop_poster().post([p = std::move(pending), a = std::move(answer)] { answer_on_main(*p, a); });
    });
    w->shell->dispatcher->dispatch(Invocation{w->label, std::move(read->cmd), std::move(read->args)}, std::move(slot));
    return TRUE;
  }

  // ---- window events ----------------------------------------------------------------------------
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_FINISHED && w->show_on_load) show_once(w);
  }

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
    gtk_widget_hide(widget);
    return TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->show_timer) g_source_remove(w->show_timer);
    w->show_timer = 0;
    auto done = std::move(w->on_destroyed);
    Impl* self = w->shell;
    // The view and its content manager may outlive the window for a while: nothing of theirs
    // reaches this record any more.
    g_signal_handlers_disconnect_by_data(w->view, w);
    if (w->content) {
      g_signal_handlers_disconnect_by_data(w->content, w);
      webkit_user_content_manager_unregister_script_message_handler(w->content,
                                                                    std::string(kBridgeHandlerName).c_str());
      g_object_unref(w->content);
    }
    w->content = nullptr;
    self->windows.erase(w->label);  // w is gone from here on
    if (done) done();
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
  impl_->context = options.context;
  impl_->dispatcher = options.dispatcher;
  impl_->start_script = std::move(options.start_script);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", options.data_dir.c_str(), "base-cache-directory", options.cache_dir.c_str(), nullptr);
  impl_->web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(impl_->web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(impl_->web, scheme.c_str(), &Impl::on_scheme_request, impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  impl_->context->assets.on_start();
}

Shell::~Shell() {
  std::vector<GtkWidget*> widgets;
  for (auto& [label, w] : impl_->windows) {
    w->on_destroyed = nullptr;
    widgets.push_back(w->window);
  }
  for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
  impl_->windows.clear();
  g_object_unref(impl_->web);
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
  w->bubble = o.bubble;
  w->on_destroyed = std::move(o.on_destroyed);

  w->content = webkit_user_content_manager_new();
  const std::string allow = std::string(kPageOrigin) + "/*";
  const gchar* const allow_list[] = {allow.c_str(), nullptr};
  for (const std::string& script : {std::string(bridge_script()), impl_->start_script}) {
    if (script.empty()) continue;
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(w->content, user_script);
    webkit_user_script_unref(user_script);
  }
  const std::string handler(kBridgeHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, handler.c_str(), nullptr);
  g_signal_connect(w->content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&Impl::on_message), w.get());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web, "user-content-manager",
                                         w->content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), w.get());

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
    // See-through only where a compositor blends it over what lies below; elsewhere the
    // transparent pixels would be black, so the window is opaque and cut to the card instead
    // (set_card_region).
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    GdkVisual* rgba = gdk_screen_is_composited(screen) ? gdk_screen_get_rgba_visual(screen) : nullptr;
    if (rgba) {
      gtk_widget_set_app_paintable(w->window, TRUE);
      gtk_widget_set_visual(w->window, rgba);
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    }
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_keep_below(window, FALSE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_stick(window);
  }
  if (o.position) gtk_window_move(window, o.position->first, o.position->second);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(&Impl::on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(&Impl::on_destroy), w.get());
  if (o.show_after) {
    w->show_timer = g_timeout_add(static_cast<guint>(o.show_after->count()), &Impl::on_show_timer, w.get());
  }

  Window* raw = w.get();
  impl_->windows.emplace(o.label, std::move(w));
  webkit_web_view_load_uri(raw->view, page_address(o.page).c_str());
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

void Shell::present(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return;
  w->shown = true;
  gtk_window_deiconify(GTK_WINDOW(w->window));
  gtk_widget_show(w->window);
  gtk_window_present(GTK_WINDOW(w->window));
}

void Shell::hide(std::string_view label) {
  if (Window* w = impl_->find(label)) gtk_widget_hide(w->window);
}

void Shell::close(std::string_view label) {
  if (Window* w = impl_->find(label)) gtk_widget_destroy(w->window);
}

void Shell::show(std::string_view label, bool focus) {
  Window* w = impl_->find(label);
  if (!w) return;
  w->shown = true;
  gtk_widget_show(w->window);
  if (focus) gtk_window_present(GTK_WINDOW(w->window));
  LOG_DEBUG(kTarget, "window shown", {"page", w->label});
}

void Shell::move(std::string_view label, int x, int y) {
  if (Window* w = impl_->find(label)) gtk_window_move(GTK_WINDOW(w->window), x, y);
}

void Shell::set_card_region(std::string_view label, int x, int y, int width, int height) {
  Window* w = impl_->find(label);
  if (!w) return;
  const cairo_rectangle_int_t rect{x, y, width, height};
  cairo_region_t* region = cairo_region_create_rectangle(&rect);
  gtk_widget_input_shape_combine_region(w->window, region);
  // Without a compositor the window itself is cut to the card, so neither its clear pixels nor
  // what a taller card left behind show; with one, the page's transparency does that and the
  // window keeps its whole shape (the compositor may have come since an earlier cut).
  const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(w->window)) != FALSE;
  gtk_widget_shape_combine_region(w->window, composited ? nullptr : region);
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
  const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
  return uri ? uri : "";
}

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
  return MonitorRects{static_cast<double>(area.x),     static_cast<double>(area.y),
                      static_cast<double>(area.width), static_cast<double>(area.height),
                      static_cast<double>(work.x),     static_cast<double>(work.y),
                      static_cast<double>(work.width), static_cast<double>(work.height)};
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

namespace {

GVariant* string_arguments(const std::vector<std::pair<std::string, std::string>>& args) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : args) {
    g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
  }
  return g_variant_builder_end(&builder);
}

}  // namespace

void Shell::emit(std::string_view event, std::string_view payload_json, std::optional<std::string_view> label) {
  const std::string body(event_delivery_body());
  const std::vector<std::pair<std::string, std::string>> args = {{"event", std::string(event)},
                                                                  {"payload", std::string(payload_json)}};
  for (auto& [name, w] : impl_->windows) {
    if (label && name != *label) continue;
    webkit_web_view_call_async_javascript_function(w->view, body.c_str(), -1, string_arguments(args), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }
}

void Shell::call(std::string_view label, std::string_view body,
                 const std::vector<std::pair<std::string, std::string>>& args, CallDone done) {
  Window* w = impl_->find(label);
  if (!w) {
    done(vurn_core::fail(vurn_core::CoreError::other("no window labelled " + std::string(label))));
    return;
  }
  auto* boxed = new CallDone(std::move(done));
  const std::string text(body);
  webkit_web_view_call_async_javascript_function(
      w->view, text.c_str(), -1, string_arguments(args), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<CallDone> done(static_cast<CallDone*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string message = error ? error->message : "the call failed";
          if (error) g_error_free(error);
          (*done)(vurn_core::fail(vurn_core::CoreError::other(std::move(message))));
          return;
        }
        gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::string out = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*done)(std::move(out));
      },
      boxed);
}

}  // namespace tessaryn::ui
