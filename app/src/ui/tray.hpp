#pragma once

// The tray item: an indicator (libayatana-appindicator3, or the older libappindicator3) loaded at
// run time, so a desktop without one still runs the application: the first library of the list
// that opens and has every function is used; with none, INFO "the tray isn't available" once and
// no tray. An indicator has no tooltip of its own (the tooltip is its title) and reports no icon
// rectangle; its icon is a file written once to an owner-only folder; its menu is a GtkMenu,
// replaced only when its shape changes and otherwise edited text by text. Main thread only.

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
