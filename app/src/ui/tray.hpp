#pragma once

// The tray item: an indicator (libayatana-appindicator3, or the older libappindicator3) loaded at
// run time, so a desktop without one still runs the application: the first library of the list
// that opens and has every function is used; with none, INFO "the tray isn't available" once and
// no tray. An indicator has no tooltip of its own (the tooltip is its title) and reports no icon
// rectangle; its icon is a file written once to an owner-only folder; its menu is a GtkMenu,
// replaced only when its shape changes and otherwise edited text by text. Main thread only.
//
// The item is on a panel once the StatusNotifierWatcher has taken its registration. The library
// says so (its "connection-changed"), but it can lose that registration for good: it looks for the
// watcher's name and fetches the session bus at the same time, and when the name's owner comes
// back first it makes its proxy for the watcher on no connection and never registers. So while
// the watcher has not taken the item, the tray registers the library's item itself (its path is
// the one its menu's path sits under), at once when a window is closed, in the looks that follow the
// watcher's coming and with each update while a watcher is there; a watcher takes a second
// registration of the same item as the first.

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/ui/tray_menu.hpp"

namespace tessaryn::ui {

inline constexpr std::array<std::string_view, 2> kIndicatorLibraries = {"libayatana-appindicator3.so.1",
                                                                        "libappindicator3.so.1"};
inline constexpr std::string_view kTrayId = "vurn";

class Tray {
 public:
  using ClickHandler = std::function<void(const std::string& id)>;

  // Nothing when no library of `libraries` can be used (logged once).
  static std::unique_ptr<Tray> build(std::span<const std::string_view> libraries, const StatusSnapshot& snapshot,
                                     ClickHandler on_click, const std::optional<std::filesystem::path>& icon_folder);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The tooltip and the menu from this snapshot.
  void update(const StatusSnapshot& snapshot, bool setup_in_progress);

  // What the menu shows now: its shape and the texts of its items, in menu order.
  const std::vector<std::string>& shape() const;
  std::vector<std::string> texts() const;
  // Whether a panel shows the item: the watcher has taken it (registered here and now, waiting
  // for the watcher's answer, when neither the library nor an update had that answer yet) and a
  // host shows the watcher's items; or an X11 system tray embeds icons.
  bool shown();

  // Called (main thread) when the panel's watcher that had taken the item goes away and no X11
  // system tray embeds icons either, or when the X11 system tray goes away (its selection has no
  // owner) and no watcher has taken the item: the item is on no panel now.
  void set_host_lost_hook(std::function<void()> hook);

  // How many menus were made (the first one included).
  int menus_made() const;
  // Activates the enabled item showing `text`, as a click does; false when there is none.
  bool activate(std::string_view text);

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether this desktop shows tray items at all: a StatusNotifierWatcher with a host on the session
// bus, or (on X11) a system tray that embeds icons. Without either, an indicator is on no panel.
bool tray_host_present();

// Whether this session has a bus to reach: without one the indicator library has nothing to speak
// to (and reads freed memory as it gives up), so the shell makes no tray. Says so once when not.
bool session_bus_reachable();

// The tray's 48 x 48 mark (white on transparent) as RGBA pixels, row by row.
std::vector<unsigned char> tray_mark_pixels();

}  // namespace tessaryn::ui
