#pragma once

// A stand-in's own connection to the test's session bus (not GIO's shared one, which the program
// under test uses), and a well-known name taken on it at once.

#include <gio/gio.h>

#include <string>

namespace vurn_test {

// A new connection to the bus at `address`; null when it can't be had.
inline GDBusConnection* connect_to_bus(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Whether `bus` became the primary owner of `name` (replacing none that is there).
inline bool own_bus_name(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
}

}  // namespace vurn_test
