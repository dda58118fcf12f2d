/*
 * Plays the panel's side of a tray on a D-Bus session bus: it owns the watcher name, takes an
 * item's registration, then reads and clicks that item's menu. Two threads share the object.
 * Incoming watcher calls are answered on thread_, which turns context_, while outgoing calls and
 * menu signals are served by the default context that the test's thread turns. mu_ guards what
 * both touch: the item's name and path and the held registrations. An item must have registered
 * before its properties, layout or clicks can be asked for, and menu signals are counted only
 * after the first layout().
 */
#include "tests/desktop/tray_watcher.hpp"

#include <gio/gio.h>

#include "tests/desktop/bus_peer.hpp"

namespace vurn_test {

namespace {

constexpr const char* kWatcherXml =
    "<node>"
    " <interface name='org.kde.StatusNotifierWatcher'>"
    "  <method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    "  <method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
    "  <property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "  <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "  <property name='ProtocolVersion' type='i' access='read'/>"
    "  <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "  <signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "  <signal name='StatusNotifierHostRegistered'/>"
    " </interface>"
    "</node>";

// Runs on thread_. The service string is borrowed from the parameters, so on_register copies it
// before holding the call back. A host's registration just gets an empty reply.
void handle_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<TrayWatcher*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    self->on_register(sender, service, invocation);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* handle_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer data) {
  auto* self = static_cast<TrayWatcher*>(data);
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  // Until an item registers the list is empty; afterwards it holds one string, bus name and path
  // run together, such as ":1.7/StatusNotifierItem".
  if (const std::string name = self->item_name(); !name.empty()) {
    const std::string entry = name + self->item_path();
    g_variant_builder_add(&items, "s", entry.c_str());
  }
  return g_variant_builder_end(&items);
}

const GDBusInterfaceVTable kVtable = {handle_method, handle_property, nullptr, {nullptr}};

void read_entry(GVariant* node, MenuEntry& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The "@" formats hand back new references to the properties and children, released at the end.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  out.id = id;
  const gchar* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text)) {
    out.sent = text;
    // Undoes the mnemonic escaping: "__" gives one underscore and a lone "_" is dropped, so
    // "my__box" reads "my_box" and "_Quit" reads "Quit". The text as received stays in sent.
    for (const gchar* p = text; *p; ++p) {
      if (*p == '_' && p[1] == '_') {
        out.label += '_';
        ++p;
      } else if (*p != '_') {
        out.label += *p;
      }
    }
  }
  if (g_variant_lookup(props, "type", "&s", &text)) out.type = text;
  if (out.type == "standard") out.type.clear();
  gboolean flag = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &flag)) out.enabled = flag != FALSE;
  if (g_variant_lookup(props, "visible", "b", &flag)) out.visible = flag != FALSE;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  // Each child comes boxed in a variant of its own, so both the box and its content are released
  // after the recursive read.
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    GVariant* inner = g_variant_get_variant(child);
    MenuEntry entry;
    read_entry(inner, entry);
    out.children.push_back(std::move(entry));
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

// A hidden entry takes its whole submenu out with it. Children are indented two spaces deeper than
// their parent, and a disabled entry ends in " (off)".
void lines_of(const std::vector<MenuEntry>& entries, const std::string& indent, std::vector<std::string>& out) {
  for (const auto& e : entries) {
    if (!e.visible) continue;
    if (e.type == "separator") {
      out.push_back(indent + "---");
      continue;
    }
    out.push_back(indent + e.label + (e.enabled ? "" : " (off)"));
    lines_of(e.children, indent + "  ", out);
  }
}

}  // namespace

TrayWatcher::TrayWatcher(const std::string& address) {
  bus_ = connect_to_bus(address);
  if (!bus_) return;
  // The watcher's object and name answer on its own context: made with it as this thread's
  // default for the moment, then turned by a thread of its own.
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &kVtable, this,
                                              nullptr, nullptr);
  g_dbus_node_info_unref(info);
  owner_ = g_bus_own_name_on_connection(
      bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) { static_cast<TrayWatcher*>(data)->on_owned(true); },
      [](GDBusConnection*, const gchar*, gpointer data) { static_cast<TrayWatcher*>(data)->on_owned(false); }, this,
      nullptr);
  g_main_context_pop_thread_default(context_);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    while (!stop_) g_main_context_iteration(context_, TRUE);
    g_main_context_pop_thread_default(context_);
  });
  // The name is requested asynchronously, so the result arrives on thread_. Either answer ends the
  // wait: GLib also reports the name as lost when it could not be had in the first place.
  eventually([&] { return owned_ || lost_; }, std::chrono::seconds(5));
}

TrayWatcher::~TrayWatcher() {
  if (!bus_) return;
  stop_ = true;
  // The loop blocks inside an iteration while nothing happens; without the wakeup it might not see
  // stop_ and the join would hang.
  g_main_context_wakeup(context_);
  thread_.join();
  for (unsigned id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
  if (owner_) g_bus_unown_name(owner_);
  if (object_) g_dbus_connection_unregister_object(bus_, object_);
  // Every held invocation needs an answer exactly once. Those never released through
  // answer_registrations get an error here, while the connection is still open.
  for (auto& k : kept_) {
    g_dbus_method_invocation_return_dbus_error(k.invocation, "org.freedesktop.DBus.Error.NoReply",
                                               "the watcher went");
  }
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  g_main_context_unref(context_);
}

void TrayWatcher::on_owned(bool owned) {
  owned_ = owned;
  lost_ = !owned;
}

std::string TrayWatcher::item_name() const {
  std::lock_guard lock(mu_);
  return item_name_;
}

std::string TrayWatcher::item_path() const {
  std::lock_guard lock(mu_);
  return item_path_;
}

void TrayWatcher::on_register(const char* sender, const char* service, GDBusMethodInvocation* invocation) {
  {
    std::lock_guard lock(mu_);
    if (keeping_) {
      // The caller stays without a reply until answer_registrations, which lets a test look at an
      // item whose registration is still pending.
      kept_.push_back({sender ? sender : "", service ? service : "", invocation});
      return;
    }
  }
  take(sender ? sender : "", service ? service : "", invocation);
}

// An argument starting with "/" is an object path on the sender's own connection; anything else is
// a bus name with the default path. From sender ":1.7", "/x/item" gives ":1.7" and "/x/item". A
// later registration replaces the earlier one.
void TrayWatcher::take(const std::string& sender, const std::string& service, GDBusMethodInvocation* invocation) {
  std::string entry;
  {
    std::lock_guard lock(mu_);
    if (service.starts_with("/")) {
      item_name_ = sender;
      item_path_ = service;
    } else {
      item_name_ = service;
      item_path_ = "/StatusNotifierItem";
    }
    entry = item_name_ + item_path_;
  }
  // The item is stored before the signal and the reply go out, so whoever reacts to either already
  // finds it.
  g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                "StatusNotifierItemRegistered", g_variant_new("(s)", entry.c_str()), nullptr);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void TrayWatcher::keep_registrations() {
  std::lock_guard lock(mu_);
  keeping_ = true;
}

void TrayWatcher::answer_registrations() {
  std::vector<Kept> kept;
  {
    std::lock_guard lock(mu_);
    keeping_ = false;
    // Moved out under the lock and answered after it, because take() locks mu_ itself.
    kept.swap(kept_);
  }
  for (auto& k : kept) take(k.sender, k.service, k.invocation);
}

void TrayWatcher::on_menu_signal(const char* signal) {
  if (g_strcmp0(signal, "LayoutUpdated") == 0) ++layouts_updated_;
  if (g_strcmp0(signal, "ItemsPropertiesUpdated") == 0) ++properties_updated_;
}

// Sleeps a millisecond only when no event was ready, so a waiting loop neither blocks nor spins.
void TrayWatcher::turn_once() { g_main_context_iteration(nullptr, FALSE) || (g_usleep(1000), true); }

bool TrayWatcher::wait_for_item(std::chrono::milliseconds limit) {
  return turn_until([&] { return !item_name().empty(); }, limit);
}

GVariant* TrayWatcher::call(const std::string& path, const char* interface, const char* method,
                            GVariant* parameters) {
  struct Reply {
    bool done = false;
    GVariant* value = nullptr;
  } reply;
  // Asynchronous because the item may live in this same process and thread: a blocking call would
  // stop the default context that has to produce the answer. The call's own 5 s limit is shorter
  // than the 10 s turn below, leaving time for the callback to fill reply, which is on this stack
  // frame. An error leaves value null.
  g_dbus_connection_call(
      bus_, item_name().c_str(), path.c_str(), interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Reply*>(data);
        r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        r->done = true;
      },
      &reply);
  turn_until([&] { return reply.done; }, std::chrono::seconds(10));
  return reply.value;
}

std::string TrayWatcher::item_property(const char* name) {
  GVariant* reply = call(item_path(), "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!reply) return "";
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string out;
  // Strings and object paths come back bare, so "Menu" can be used directly as a path; other types
  // are printed as GVariant text, a boolean as "true" or "false".
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  } else {
    gchar* text = g_variant_print(value, FALSE);
    out = text;
    g_free(text);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

void TrayWatcher::subscribe_menu(const std::string& menu_path) {
  // layout() comes here on every read; subscribing again to the same path would count each signal
  // twice.
  if (menu_path == subscribed_menu_) return;
  subscribed_menu_ = menu_path;
  for (const char* signal : {"LayoutUpdated", "ItemsPropertiesUpdated"}) {
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_, item_name().c_str(), "com.canonical.dbusmenu", signal, menu_path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*,
           gpointer data) { static_cast<TrayWatcher*>(data)->on_menu_signal(name); },
        this, nullptr));
  }
}

std::vector<MenuEntry> TrayWatcher::layout(unsigned* revision) {
  const std::string menu = item_property("Menu");
  if (menu.empty()) return {};
  subscribe_menu(menu);
  // Asks from the root (0), to full depth (-1), with an empty name list meaning all properties.
  // The root itself is dropped and its children returned. On failure the revision is left
  // untouched.
  GVariant* reply =
      call(menu, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!reply) return {};
  guint32 rev = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &rev, &root);
  if (revision) *revision = rev;
  MenuEntry top;
  read_entry(root, top);
  g_variant_unref(root);
  g_variant_unref(reply);
  return top.children;
}

// True means the item answered the Event call; the handler's effect may come later, so turn the
// context until it shows.
bool TrayWatcher::click(int id) {
  const std::string menu = item_property("Menu");
  GVariant* reply = call(menu, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

std::vector<std::string> layout_lines(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  lines_of(entries, "", out);
  return out;
}

// Depth first, matching the unescaped label of a visible, enabled entry without children. 0 stands
// for not found, which works because it is the root's id: a disabled "studio — online" gives 0.
int find_entry(const std::vector<MenuEntry>& entries, const std::string& label) {
  for (const auto& e : entries) {
    if (e.visible && e.enabled && e.label == label && e.children.empty()) return e.id;
    if (int id = find_entry(e.children, label)) return id;
  }
  return 0;
}

}  // namespace vurn_test
