#pragma once

// The session's notification service (org.freedesktop.Notifications) on the test's bus: records
// each Notify, answers it with an id, and lets the test click one of the last one's actions.
// Runs on the calling thread's default main context, which the test's waits turn.

#include <gio/gio.h>

#include <string>
#include <vector>

#include "tests/desktop/bus_peer.hpp"

namespace vurn_test {

// The session's notification service: records each Notify and answers it with an id.
class NotificationService {
 public:
  explicit NotificationService(const std::string& address) {
    bus_ = connect_to_bus(address);
    if (!bus_) return;
    static const char* kXml =
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
        "</method></interface></node>";
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&NotificationService::on_call, nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info_->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
    owned_ = own_bus_name(bus_, "org.freedesktop.Notifications");
  }
  ~NotificationService() {
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (info_) g_dbus_node_info_unref(info_);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }

  bool ok() const { return owned_; }

  struct Shown {
    std::string summary, body;
    std::vector<std::string> actions;
  };
  std::vector<Shown> shown;

  // The person clicks action `key` of the last notification.
  void click(const char* key) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", last_id_, key), nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationService*>(data);
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    Shown s{summary, body, {}};
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) s.actions.emplace_back(action);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    self->shown.push_back(std::move(s));
    self->last_id_ = 40 + static_cast<guint32>(self->shown.size());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", self->last_id_));
  }

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
  bool owned_ = false;
  guint32 last_id_ = 0;
};

}  // namespace vurn_test
