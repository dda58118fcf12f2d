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

bool status_notifier_host_registered() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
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
  int menus = 0;

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tray-id"));
    if (id && self->on_click) self->on_click(id);
  }

  GtkWidget* add_item(GtkWidget* parent, const std::string& id, const std::string& text, bool enabled,
                      std::vector<GtkWidget*>& handles) {
    GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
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
        GtkWidget* item = gtk_menu_item_new_with_label(m->label.c_str());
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
  impl->api.set_title(impl->indicator, tray_tooltip(snapshot).c_str());
  impl->attach(build_tray_items(snapshot, false));
  impl->api.set_status(impl->indicator, 1);  // active
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

void Tray::update(const StatusSnapshot& snapshot, bool setup_in_progress) {
  impl_->api.set_title(impl_->indicator, tray_tooltip(snapshot).c_str());
  const auto entries = build_tray_items(snapshot, setup_in_progress);
  if (tray_menu_shape(entries) != impl_->shape) {
    impl_->attach(entries);
    return;
  }
  const auto texts = tray_item_texts(entries);
  for (std::size_t i = 0; i < texts.size() && i < impl_->items.size(); ++i) {
    GtkMenuItem* item = GTK_MENU_ITEM(impl_->items[i]);
    const char* now = gtk_menu_item_get_label(item);
    if (!now || texts[i] != now) gtk_menu_item_set_label(item, texts[i].c_str());
  }
}

const std::vector<std::string>& Tray::shape() const { return impl_->shape; }

std::vector<std::string> Tray::texts() const {
  std::vector<std::string> out;
  for (GtkWidget* item : impl_->items) {
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    out.push_back(label ? label : "");
  }
  return out;
}

int Tray::menus_made() const { return impl_->menus; }

bool Tray::activate(std::string_view text) {
  for (GtkWidget* item : impl_->items) {
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    if (!label || text != label || !gtk_widget_get_sensitive(item)) continue;
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return true;
  }
  return false;
}

}  // namespace tessaryn::ui
