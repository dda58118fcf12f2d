#pragma once

// The tray's host on a test bus: our own org.kde.StatusNotifierWatcher, which records the items
// that register, and a reader of an item's menu over com.canonical.dbusmenu (GetLayout, Event, and
// the LayoutUpdated and ItemsPropertiesUpdated signals counted). The watcher answers on a thread
// of its own, turning its own main context, as a desktop's does whatever the test is at; the
// reader's calls and signals come on the calling thread's default main context, which the waits
// turn.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GMainContext GMainContext;
typedef struct _GVariant GVariant;

namespace vurn_test {

// One entry of a menu's layout.
struct MenuEntry {
  int id = 0;
  std::string type;   // "" or "separator"
  std::string label;  // as shown (mnemonic underscores removed)
  std::string sent;   // as sent ("_" marks a mnemonic, "__" is one underscore)
  bool enabled = true;
  bool visible = true;
  std::vector<MenuEntry> children;
};

class TrayWatcher {
 public:
  // On the bus at `address`; `ok()` tells whether the watcher's name is ours.
  explicit TrayWatcher(const std::string& address);
  ~TrayWatcher();
  TrayWatcher(const TrayWatcher&) = delete;
  TrayWatcher& operator=(const TrayWatcher&) = delete;

  bool ok() const { return owned_; }
  // Waits for an item to register; whether one did.
  bool wait_for_item(std::chrono::milliseconds limit);
  // The registered item's bus name and object path.
  std::string item_name() const;
  std::string item_path() const;

  // From now on registrations are kept unanswered, and the item they name unknown, as with a
  // watcher too busy to answer yet; `answer_registrations` answers those kept and every one
  // after.
  void keep_registrations();
  void answer_registrations();
  // One of the item's properties (org.kde.StatusNotifierItem), as text ("" when it has none).
  std::string item_property(const char* name);

  // The menu's layout from its root; its revision in `revision` when given.
  std::vector<MenuEntry> layout(unsigned* revision = nullptr);
  // A click on the entry `id`.
  bool click(int id);
  int layouts_updated() const { return layouts_updated_; }
  int properties_updated() const { return properties_updated_; }

  // Turns the main context until `done` or `limit`; whether `done` came true.
  template <class F>
  bool turn_until(F done, std::chrono::milliseconds limit) {
    return eventually(done, limit, turn_once);
  }

  // A call on the item's connection; the reply (owned by the caller, g_variant_unref) or null.
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* parameters);

 private:
  static void turn_once();
  void subscribe_menu(const std::string& menu_path);
  // Takes the item a registration names and answers it.
  void take(const std::string& sender, const std::string& service, GDBusMethodInvocation* invocation);

  GDBusConnection* bus_ = nullptr;
  GMainContext* context_ = nullptr;  // the watcher's own, turned by `thread_`
  std::thread thread_;
  std::atomic<bool> stop_{false};
  unsigned owner_ = 0;
  unsigned object_ = 0;
  std::vector<unsigned> subscriptions_;
  std::atomic<bool> owned_{false};
  std::atomic<bool> lost_{false};
  mutable std::mutex mu_;  // the item and the kept registrations, written on the watcher's thread
  std::string item_name_, item_path_;
  bool keeping_ = false;
  struct Kept {
    std::string sender, service;
    GDBusMethodInvocation* invocation;
  };
  std::vector<Kept> kept_;
  std::string subscribed_menu_;
  int layouts_updated_ = 0;
  int properties_updated_ = 0;

 public:
  // The watcher's handlers (C callbacks reach them).
  void on_register(const char* sender, const char* service, GDBusMethodInvocation* invocation);
  void on_owned(bool owned);
  void on_menu_signal(const char* signal);
};

// The layout as indented lines ("Open Vurn", "  Start serving", "---" for a separator), disabled
// entries marked with "(off)", hidden ones left out.
std::vector<std::string> layout_lines(const std::vector<MenuEntry>& entries);
// The first visible, enabled entry whose label is `label`; 0 when there is none.
int find_entry(const std::vector<MenuEntry>& entries, const std::string& label);

}  // namespace vurn_test
