#pragma once

// What the tray shows, worked out from the agent's status snapshot: the tooltip's status line, the
// menu's items and their shape (a menu whose shape is unchanged is edited in place rather than
// replaced), and the fingerprint the status watch compares to decide whether the tray needs an
// update at all. No GTK here.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/status/records.hpp"

namespace tessaryn::ui {

using vurn_core::status::ModelView;
using vurn_core::status::StatusSnapshot;

struct TrayAction {
  struct Setup {};
  struct Preferences {};
  struct Update {};
  struct OpenBrennix {};
  struct Workspace {};
  struct Serve {
    std::string pipeline_id;
  };
  struct Quit {};
  std::variant<Setup, Preferences, Update, OpenBrennix, Workspace, Serve, Quit> value;
};

struct TrayItem {
  struct Status {
    std::string text;
  };
  struct Action {
    std::string label;
    TrayAction action;
  };
  struct Submenu {
    std::string label;
    std::vector<TrayItem> items;
  };
  struct Separator {};
  std::variant<Status, Action, Submenu, Separator> value;
};

// "setup", "preferences", "update", "control", "workspace", "serve:{pipeline}", "quit".
std::string tray_menu_id(const TrayAction& action);
// "{device} — online|offline", the device's name cut to 32 characters.
std::string tray_header_line(const StatusSnapshot& s);
std::string tray_status_line(const StatusSnapshot& s);
TrayItem model_tray_item(const ModelView& m);
std::vector<TrayItem> build_tray_items(const StatusSnapshot& s, bool setup_in_progress);
std::vector<std::string> tray_menu_shape(const std::vector<TrayItem>& items);
// The texts of the Status and Action entries in menu order, submenus descended into.
std::vector<std::string> tray_item_texts(const std::vector<TrayItem>& items);
std::string tray_fingerprint(const StatusSnapshot& s);
// "Tessaryn Vurn\n{status line}".
std::string tray_tooltip(const StatusSnapshot& s);

// A click on "serve:{pipeline}": the pipeline and whether to serve it (the opposite of what the
// snapshot shows); nothing for another id or a pipeline no longer in the snapshot.
std::optional<std::pair<std::string, bool>> serve_toggle_for(const StatusSnapshot& s, std::string_view id);

// The first `max` Unicode scalar values of UTF-8 text, and whether it had more.
std::string first_scalars(const std::string& text, std::size_t max, bool* cut = nullptr);
std::size_t scalar_count(const std::string& text);

}  // namespace tessaryn::ui
