#include "app/src/ui/notice.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <string>

#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"

namespace tessaryn::ui {

namespace {

constexpr const char* kTarget = "tessaryn::ui";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kDetailsAction = "details";

// One notification on the screen: what its "Details" opens, until the service says it closed.
struct Shown {
  commands::Notice notice;
  GDBusConnection* bus = nullptr;
  guint32 id = 0;
  guint subscription = 0;

  ~Shown() {
    if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_object_unref(bus);
  }
};

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
               GVariant* parameters, gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (id == shown->id && g_strcmp0(action, kDetailsAction) == 0) show_notice_window(shown->notice);
    return;
  }
  if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    // The subscription goes with the record, after this call returns.
    if (id == shown->id)
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE, [](gpointer) { return G_SOURCE_REMOVE; }, shown,
          [](gpointer d) { delete static_cast<Shown*>(d); });
  }
}

void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    // No notification service here: the window says it instead.
    LOG_DEBUG(kTarget, "no desktop notification; a window says it", {"error", error ? error->message : ""});
    if (error) g_error_free(error);
    show_notice_window(shown->notice);
    delete shown;
    return;
  }
  g_variant_get(reply, "(u)", &shown->id);
  g_variant_unref(reply);
  if (shown->notice.details.empty()) delete shown;  // nothing to open later
}

}  // namespace

commands::Notice notice_from_error_lines(std::string title, std::string_view lines) {
  commands::Notice out{std::move(title), {}, {}};
  constexpr std::string_view kError = "error: ", kDetails = "details: ";
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    if (line.starts_with(kDetails)) {
      out.details = std::string(line.substr(kDetails.size()));
      continue;
    }
    if (line.starts_with(kError)) line.remove_prefix(kError.size());
    if (line.empty()) continue;
    std::string sentence(line);
    sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
    if (!sentence.ends_with('.')) sentence += '.';
    if (!out.sentence.empty()) out.sentence += ' ';
    out.sentence += sentence;
  }
  return out;
}

void show_notice_window(const commands::Notice& notice, std::function<void()> closed) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_CLOSE, "%s", notice.sentence.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), notice.title.c_str());
  // It belongs to no window of ours: in the middle of the screen, where a person looks.
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  if (!notice.details.empty()) {
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GtkWidget* expander = gtk_expander_new("Details");
    GtkWidget* exact = gtk_label_new(notice.details.c_str());
    gtk_label_set_selectable(GTK_LABEL(exact), TRUE);
    gtk_label_set_line_wrap(GTK_LABEL(exact), TRUE);
    gtk_label_set_xalign(GTK_LABEL(exact), 0);
    gtk_container_add(GTK_CONTAINER(expander), exact);
    gtk_box_pack_end(GTK_BOX(area), expander, FALSE, FALSE, 0);
    gtk_widget_show_all(expander);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  if (closed) {
    g_signal_connect_data(
        dialog, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
        new std::function<void()>(std::move(closed)),
        [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
        static_cast<GConnectFlags>(0));
  }
  gtk_window_present(GTK_WINDOW(dialog));
}

void show_notice(const commands::Notice& notice) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    show_notice_window(notice);
    return;
  }
  auto* shown = new Shown{notice, bus};
  if (!notice.details.empty()) {
    shown->subscription = g_dbus_connection_signal_subscribe(bus, kService, kService, nullptr, kPath, nullptr,
                                                             G_DBUS_SIGNAL_FLAGS_NONE, &on_signal, shown, nullptr);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (!notice.details.empty()) {
    g_variant_builder_add(&actions, "s", kDetailsAction);
    g_variant_builder_add(&actions, "s", "Details");
  }
  // The body may be read as markup.
  gchar* body = g_markup_escape_text(notice.sentence.c_str(), -1);
  const std::string app(vurn_core::kProductName);
  const std::string icon(vurn_core::kApplicationId);
  g_dbus_connection_call(bus, kService, kPath, kService, "Notify",
                         g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, icon.c_str(), notice.title.c_str(),
                                       body, &actions, nullptr, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &on_notified, shown);
  g_free(body);
}

}  // namespace tessaryn::ui
