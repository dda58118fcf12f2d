/* Brings the tray indicator library its own session bus only after its look for the panel's
 * watcher: preloaded (LD_PRELOAD) into a program under test, it keeps the answer to the library's
 * g_bus_get until the library makes its proxy for the watcher (g_dbus_proxy_new), which the
 * library does once its watch of the watcher's name finds an owner. That is the order a busy
 * machine can give the two, and the library then makes the proxy on no connection. Everyone
 * else's calls pass through untouched. Main thread only, as the library's calls are. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>
#include <string.h>

struct kept {
  GAsyncReadyCallback callback;
  gpointer data;
  GObject* source;
  GAsyncResult* result;
};

static GSList* g_kept = NULL; /* answers waiting for the library's look */
static gboolean g_looked = FALSE;

static gboolean from_indicator(const void* caller) {
  Dl_info info;
  return dladdr(caller, &info) && info.dli_fname && strstr(info.dli_fname, "appindicator") != NULL;
}

static gboolean deliver(gpointer data) {
  struct kept* k = data;
  k->callback(k->source, k->result, k->data);
  g_object_unref(k->result);
  g_free(k);
  return G_SOURCE_REMOVE;
}

static void keep(GObject* source, GAsyncResult* result, gpointer data) {
  struct kept* k = data;
  k->source = source;
  k->result = g_object_ref(result);
  if (g_looked) {
    g_idle_add(deliver, k);
  } else {
    g_kept = g_slist_append(g_kept, k);
  }
}

void g_bus_get(GBusType bus_type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  void (*real)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer) = dlsym(RTLD_NEXT, "g_bus_get");
  if (!from_indicator(__builtin_return_address(0))) {
    real(bus_type, cancellable, callback, data);
    return;
  }
  struct kept* k = g_new0(struct kept, 1);
  k->callback = callback;
  k->data = data;
  real(bus_type, cancellable, keep, k);
}

void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info,
                      const gchar* name, const gchar* path, const gchar* interface, GCancellable* cancellable,
                      GAsyncReadyCallback callback, gpointer data) {
  void (*real)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*, const gchar*, const gchar*,
               GCancellable*, GAsyncReadyCallback, gpointer) = dlsym(RTLD_NEXT, "g_dbus_proxy_new");
  const gboolean looked = from_indicator(__builtin_return_address(0));
  real(connection, flags, info, name, path, interface, cancellable, callback, data);
  if (!looked || g_looked) return;
  g_looked = TRUE;
  for (GSList* k = g_kept; k; k = k->next) g_idle_add(deliver, k->data);
  g_slist_free(g_kept);
  g_kept = NULL;
}
