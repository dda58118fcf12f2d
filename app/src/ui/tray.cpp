#include "app/src/ui/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cmath>

#include "app/src/ui/first_run.hpp"
#include "app/src/ui/x11_tray.hpp"
#include "core/foundation/atomic.hpp"
#include "core/foundation/log.hpp"

namespace tessaryn::ui {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tessaryn::ui";
constexpr int kMarkSize = 48;
constexpr const char* kIconName = "io.tessaryn.Vurn-tray";

// The functions of the indicator library this tray uses.
struct IndicatorApi {
  void* library = nullptr;
  void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
  void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;
  void (*set_icon_full)(void* indicator, const char* name, const char* description) = nullptr;
};

template <class F>
bool resolve(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(library, name));
  return out != nullptr;
}

std::optional<IndicatorApi> load_indicator(std::span<const std::string_view> names) {
  for (auto name : names) {
    void* library = ::dlopen(std::string(name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) continue;
    IndicatorApi api;
    api.library = library;
    if (resolve(library, "app_indicator_new", api.create) && resolve(library, "app_indicator_set_status", api.set_status) &&
        resolve(library, "app_indicator_set_menu", api.set_menu) &&
        resolve(library, "app_indicator_set_title", api.set_title) &&
        resolve(library, "app_indicator_set_icon_theme_path", api.set_icon_theme_path) &&
        resolve(library, "app_indicator_set_icon_full", api.set_icon_full)) {
      return api;
    }
    ::dlclose(library);
  }
  return std::nullopt;
}

// Writes the mark once into an owner-only folder; whether it is there.
bool write_icon(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (::chmod(folder.c_str(), 0700) != 0) return false;
  const fs::path file = folder / (std::string(kIconName) + ".png");
  auto pixels = tray_mark_pixels();
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kMarkSize, kMarkSize,
                                               kMarkSize * 4, nullptr, nullptr);
  gchar* png = nullptr;
  gsize size = 0;
  const bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr) != FALSE;
  g_object_unref(pixbuf);
  if (!encoded) return fs::exists(file, ec);
  // Written each start, whole or not at all: a panel may read it at any moment, and an icon left
  // by an earlier version would otherwise stay.
  const bool written = vurn_core::write_file_atomic(file, std::string_view(png, size), false).has_value();
  g_free(png);
  return written || fs::exists(file, ec);
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// How long a question to the watcher may take on the main thread.
constexpr int kWatcherAnswerMs = 500;
// Once the watcher's name has an owner: how often, and how many times, the tray looks whether the
// library registered its item, registering it itself when the library lost its registration.
constexpr guint kRegisterLookMs = 500;
constexpr int kRegisterLooks = 120;

bool status_notifier_host_registered() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherAnswerMs, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

// The path of the library's item: its menu's path is the item's with "/Menu" after it. Nothing
// for a library without a menu server, or whose menu is elsewhere.
std::optional<std::string> item_path(void* indicator) {
  GObject* object = G_OBJECT(indicator);
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(object), "dbus-menu-server")) return std::nullopt;
  GObject* server = nullptr;
  g_object_get(object, "dbus-menu-server", &server, nullptr);
  if (!server) return std::nullopt;
  gchar* menu = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(server), "dbus-object")) {
    g_object_get(server, "dbus-object", &menu, nullptr);
  }
  g_object_unref(server);
  std::optional<std::string> out;
  constexpr std::string_view kMenu = "/Menu";
  if (menu) {
    const std::string_view path(menu);
    if (path.size() > kMenu.size() && path.ends_with(kMenu))
      out = std::string(path.substr(0, path.size() - kMenu.size()));
  }
  g_free(menu);
  return out;
}

// Whether the library has put its item on `bus` at `path`: the library exports it once its own
// fetch of the bus has come back, and a second object of the item's interface can't be exported
// there then. The probe's own object, there otherwise, goes again before anything is dispatched.
bool item_exported(GDBusConnection* bus, const std::string& path) {
  // Static, as GIO may hold an exported interface's description a moment after it went.
  static GDBusInterfaceInfo probe = {-1, const_cast<gchar*>(kItemInterface), nullptr, nullptr, nullptr, nullptr};
  static const GDBusInterfaceVTable kRefuses = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         GDBusMethodInvocation* invocation, gpointer) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject",
                                                   "not yet");
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError** error,
         gpointer) -> GVariant* {
        g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "not yet");
        return nullptr;
      },
      nullptr,
      {nullptr}};
  GError* error = nullptr;
  const guint id =
      g_dbus_connection_register_object(bus, path.c_str(), &probe, &kRefuses, nullptr, nullptr, &error);
  if (id != 0) {
    g_dbus_connection_unregister_object(bus, id);
    return false;
  }
  const bool exists = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_EXISTS);
  g_error_free(error);
  return exists;
}

GVariant* register_parameters(const std::string& path) { return g_variant_new("(s)", path.c_str()); }

// An item's text as a mnemonic label, each "_" doubled so that none marks a letter to underline.
// The indicator library's menu server sends a label in that form over D-Bus: it escapes a plain
// label's text when the item is made, but sends a plain label's new text as it is when the text
// changes, where a panel would take "Q4_K_M" for "Q4K_M" with the K underlined. A mnemonic label
// holds its text escaped already, and is sent the same way both times.
std::string as_mnemonic(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// What a mnemonic label of ours shows.
std::string shown_text(const char* mnemonic) {
  std::string out;
  if (!mnemonic) return out;
  for (const char* p = mnemonic; *p; ++p) {
    if (*p == '_' && p[1] == '_') ++p;
    out += *p;
  }
  return out;
}

}  // namespace

bool session_bus_reachable() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    g_object_unref(bus);
    return true;
  }
  LOG_INFO(kTarget, "this session has no message bus, so Vurn shows no tray icon",
           {"error", error ? error->message : "unknown"});
  if (error) g_error_free(error);
  return false;
}

bool tray_host_present() { return status_notifier_host_registered() || embedding_tray_present(); }

std::vector<unsigned char> tray_mark_pixels() {
  // The product's two rings, in white, as panels draw status icons.
  std::vector<unsigned char> px(kMarkSize * kMarkSize * 4, 0);
  for (int y = 0; y < kMarkSize; ++y) {
    for (int x = 0; x < kMarkSize; ++x) {
      unsigned char* p = &px[(y * kMarkSize + x) * 4];
      p[0] = p[1] = p[2] = 255;
      p[3] = static_cast<unsigned char>(std::lround(product_mark_coverage(kMarkSize, x, y) * 255));
    }
  }
  return px;
}

struct Tray::Impl {
  IndicatorApi api;
  void* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::string> shape;
  std::vector<GtkWidget*> items;
  ClickHandler on_click;
  std::function<void()> host_lost;
  int menus = 0;
  // Whether the watcher has taken the item: by the library's word or by the answer to the tray's
  // own registration.
  bool registered = false;
  bool registered_here = false;  // said once in the log
  // The watcher there now took the item once (the library's word of its going may come first).
  bool taken_by_watcher = false;
  gulong connection_handler = 0;
  // The update's registration in flight (cancelled as the tray goes); null when none is.
  GCancellable* pending = nullptr;
  // The watch of the watcher's name, whether it has an owner now, and the looks that follow its
  // coming (the source while they run, and how many were taken).
  guint name_watch = 0;
  bool watcher_present = false;
  guint look_source = 0;
  int looks = 0;
  // The X11 system tray's selection, watched for its owner's changes (GTK asks the server to tell
  // of them), and whether it had an owner at the last one.
  GtkClipboard* embedding_selection = nullptr;
  gulong embedding_handler = 0;
  bool embedding_present = false;

  // The watcher came: the library registers with it, unless it lost its registration (as when its
  // look for the watcher ended before its fetch of the bus); the looks that follow register the
  // item then, without a window closed or the menu changed first.
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->watcher_present = true;
    self->looks = 0;
    if (self->look_source != 0) return;
    self->look_source = g_timeout_add(kRegisterLookMs, &Impl::on_look, self);
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const bool was_taken = self->taken_by_watcher;
    self->watcher_present = false;
    self->registered = false;  // a watcher that comes again takes the item anew
    self->taken_by_watcher = false;
    if (was_taken && self->host_lost && !embedding_tray_present()) self->host_lost();
  }

  // The X11 system tray's selection has another owner, or none: a tray that went (its panel ended,
  // crashed or lost its tray applet) while no watcher shows the item leaves the item on no panel.
  // Told by the X server as the tray's connection closes, as the watcher's going is by the bus.
  static void on_embedding_tray_changed(GtkClipboard*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const bool was_present = self->embedding_present;
    self->embedding_present = embedding_tray_present();
    if (!was_present || self->embedding_present || (self->taken_by_watcher && self->watcher_present)) return;
    LOG_DEBUG(kTarget, "the system tray that embeds icons went");
    if (self->host_lost) self->host_lost();
  }

  void watch_embedding_tray() {
    const std::string selection = embedding_tray_selection();
    if (selection.empty()) return;
    embedding_selection = gtk_clipboard_get(gdk_atom_intern(selection.c_str(), FALSE));
    if (!embedding_selection) return;
    embedding_present = embedding_tray_present();
    embedding_handler =
        g_signal_connect(embedding_selection, "owner-change", G_CALLBACK(&Impl::on_embedding_tray_changed), this);
  }

  static gboolean on_look(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->register_later();
    if (self->registered || !self->watcher_present || ++self->looks >= kRegisterLooks) {
      self->look_source = 0;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  static void on_connection_changed(GObject*, gboolean connected, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->registered != (connected != FALSE)) {
      LOG_DEBUG(kTarget,
                connected ? "the tray's item was taken by the panel's watcher" : "the panel's watcher went");
    }
    self->registered = connected != FALSE;
    if (self->registered) self->taken_by_watcher = true;
  }

  void taken_here() {
    registered = true;
    taken_by_watcher = true;
    if (registered_here) return;
    registered_here = true;
    LOG_INFO(kTarget,
             "the tray's item was registered by Vurn itself, as the indicator library had not done so yet");
  }

  // The item's path once the library has put it on the session bus; nothing before.
  std::optional<std::string> exported_item(GDBusConnection* bus) const {
    auto path = item_path(indicator);
    if (!path || !item_exported(bus, *path)) return std::nullopt;
    return path;
  }

  // Registers the item with the watcher and waits for its answer; whether the watcher took it.
  bool register_now() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    bool taken = false;
    if (const auto path = exported_item(bus)) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem", register_parameters(*path),
          nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherAnswerMs, nullptr, nullptr);
      if (reply) {
        g_variant_unref(reply);
        taken = true;
      }
    }
    g_object_unref(bus);
    if (taken) taken_here();
    return taken;
  }

  // Registers the item without waiting, when a watcher is there but the library holds none to
  // register with: its own registration may be lost. Nothing is asked of a bus with no watcher.
  void register_later() {
    if (registered || pending || !watcher_present || !library_lost_watcher()) return;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    if (const auto path = exported_item(bus)) {
      pending = g_cancellable_new();
      struct Call {
        Impl* self;
        GCancellable* cancel;
      };
      g_dbus_connection_call(
          bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem", register_parameters(*path),
          nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, pending,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            const bool cancelled = g_cancellable_is_cancelled(call->cancel);
            g_object_unref(call->cancel);
            if (cancelled) {  // the tray is gone
              if (reply) g_variant_unref(reply);
              return;
            }
            g_clear_object(&call->self->pending);
            if (!reply) return;
            g_variant_unref(reply);
            call->self->taken_here();
          },
          new Call{this, G_CANCELLABLE(g_object_ref(pending))});
    }
    g_object_unref(bus);
  }

  // Whether the library holds no proxy for a watcher (its "connected"): it then registers only
  // when a watcher's name comes anew.
  bool library_lost_watcher() const {
    GObject* object = G_OBJECT(indicator);
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(object), "connected")) return false;
    gboolean connected = FALSE;
    g_object_get(object, "connected", &connected, nullptr);
    return connected == FALSE;
  }

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tray-id"));
    if (id && self->on_click) self->on_click(id);
  }

  GtkWidget* add_item(GtkWidget* parent, const std::string& id, const std::string& text, bool enabled,
                      std::vector<GtkWidget*>& handles) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(as_mnemonic(text).c_str());
    gtk_widget_set_sensitive(item, enabled ? TRUE : FALSE);
    g_object_set_data_full(G_OBJECT(item), "tray-id", g_strdup(id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(&Impl::on_activate), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(parent), item);
    handles.push_back(item);
    return item;
  }

  void fill(GtkWidget* parent, const std::vector<TrayItem>& entries, std::vector<GtkWidget*>& handles) {
    for (const auto& entry : entries) {
      if (const auto* s = std::get_if<TrayItem::Status>(&entry.value)) {
        add_item(parent, "status", s->text, false, handles);
      } else if (const auto* a = std::get_if<TrayItem::Action>(&entry.value)) {
        add_item(parent, tray_menu_id(a->action), a->label, true, handles);
      } else if (const auto* m = std::get_if<TrayItem::Submenu>(&entry.value)) {
        GtkWidget* item = gtk_menu_item_new_with_mnemonic(as_mnemonic(m->label).c_str());
        GtkWidget* sub = gtk_menu_new();
        fill(sub, m->items, handles);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
        gtk_menu_shell_append(GTK_MENU_SHELL(parent), item);
      } else {
        gtk_menu_shell_append(GTK_MENU_SHELL(parent), gtk_separator_menu_item_new());
      }
    }
  }

  void attach(const std::vector<TrayItem>& entries) {
    std::vector<GtkWidget*> handles;
    GtkWidget* fresh = gtk_menu_new();
    g_object_ref_sink(fresh);
    fill(fresh, entries, handles);
    gtk_widget_show_all(fresh);
    api.set_menu(indicator, GTK_MENU(fresh));
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    menu = fresh;
    items = std::move(handles);
    shape = tray_menu_shape(entries);
    ++menus;
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  if (impl_->pending) {
    g_cancellable_cancel(impl_->pending);
    g_clear_object(&impl_->pending);
  }
  if (impl_->name_watch != 0) g_bus_unwatch_name(impl_->name_watch);
  if (impl_->embedding_handler != 0)
    g_signal_handler_disconnect(impl_->embedding_selection, impl_->embedding_handler);
  if (impl_->look_source != 0) g_source_remove(impl_->look_source);
  if (impl_->connection_handler) g_signal_handler_disconnect(impl_->indicator, impl_->connection_handler);
  if (impl_->menu) {
    gtk_widget_destroy(impl_->menu);
    g_object_unref(impl_->menu);
  }
  if (impl_->indicator) g_object_unref(impl_->indicator);
  // The library stays loaded: GLib keeps its types registered for the process's life.
}

std::unique_ptr<Tray> Tray::build(std::span<const std::string_view> libraries, const StatusSnapshot& snapshot,
                                  ClickHandler on_click, const std::optional<fs::path>& icon_folder) {
  auto api = load_indicator(libraries);
  if (!api) {
    LOG_INFO(kTarget, "the tray isn't available");
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->api = *api;
  impl->on_click = std::move(on_click);
  // 0: the application-status category.
  impl->indicator = impl->api.create(std::string(kTrayId).c_str(), kIconName, 0);
  if (!impl->indicator) {
    LOG_INFO(kTarget, "the tray isn't available");
    return nullptr;
  }
  if (icon_folder && write_icon(*icon_folder)) {
    impl->api.set_icon_theme_path(impl->indicator, icon_folder->c_str());
    impl->api.set_icon_full(impl->indicator, kIconName, "Tessaryn Vurn");
  }
  if (g_signal_lookup("connection-changed", G_OBJECT_TYPE(impl->indicator)) != 0) {
    impl->connection_handler = g_signal_connect(impl->indicator, "connection-changed",
                                                G_CALLBACK(&Impl::on_connection_changed), impl.get());
  }
  impl->api.set_title(impl->indicator, tray_tooltip(snapshot).c_str());
  impl->attach(build_tray_items(snapshot, false));
  impl->api.set_status(impl->indicator, 1);  // active
  impl->name_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                      &Impl::on_watcher_appeared, &Impl::on_watcher_vanished, impl.get(), nullptr);
  impl->watch_embedding_tray();
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

void Tray::update(const StatusSnapshot& snapshot, bool setup_in_progress) {
  impl_->register_later();
  impl_->api.set_title(impl_->indicator, tray_tooltip(snapshot).c_str());
  const auto entries = build_tray_items(snapshot, setup_in_progress);
  if (tray_menu_shape(entries) != impl_->shape) {
    impl_->attach(entries);
    return;
  }
  const auto texts = tray_item_texts(entries);
  for (std::size_t i = 0; i < texts.size() && i < impl_->items.size(); ++i) {
    GtkMenuItem* item = GTK_MENU_ITEM(impl_->items[i]);
    const std::string label = as_mnemonic(texts[i]);
    const char* now = gtk_menu_item_get_label(item);
    if (!now || label != now) gtk_menu_item_set_label(item, label.c_str());
  }
}

bool Tray::shown() {
  const bool taken = impl_->registered || impl_->register_now();
  return (taken && status_notifier_host_registered()) || embedding_tray_present();
}

const std::vector<std::string>& Tray::shape() const { return impl_->shape; }

std::vector<std::string> Tray::texts() const {
  std::vector<std::string> out;
  for (GtkWidget* item : impl_->items) out.push_back(shown_text(gtk_menu_item_get_label(GTK_MENU_ITEM(item))));
  return out;
}

void Tray::set_host_lost_hook(std::function<void()> hook) { impl_->host_lost = std::move(hook); }

int Tray::menus_made() const { return impl_->menus; }

bool Tray::activate(std::string_view text) {
  for (GtkWidget* item : impl_->items) {
    if (text != shown_text(gtk_menu_item_get_label(GTK_MENU_ITEM(item))) || !gtk_widget_get_sensitive(item))
      continue;
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return true;
  }
  return false;
}

}  // namespace tessaryn::ui
