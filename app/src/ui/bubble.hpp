#pragma once

// Bubbles: a transparent, undecorated, always-on-top window of 392 x 624 with a card 360 wide
// inside it that the page draws and that alone takes input, placed next to the tray icon when its
// rectangle is known, else at the work area's edge where the desktop's panel sits (from the work
// area, else from KDE Plasma's or COSMIC's panel settings), and pinned there with gtk-layer-shell
// where the compositor offers it. This header holds the arithmetic and the desktop readers; the
// windows themselves are the shell's.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::ui {

inline constexpr double kBubbleWidth = 392;
inline constexpr double kBubbleHeight = 624;
inline constexpr double kCardLeft = 16;
inline constexpr double kCardWidth = 360;
// The card's corner radius, as the prompt page's style draws it.
inline constexpr int kCardRadius = 12;

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct PanelEdge {
  bool top = false;
  bool left = false;
  friend bool operator==(const PanelEdge&, const PanelEdge&) = default;
};

struct BubblePlacement {
  std::optional<double> at;  // the arrow's offset inside the window
  double x = 0;
  double y = 0;
  bool arrow_up = false;
  friend bool operator==(const BubblePlacement&, const BubblePlacement&) = default;
};

// Next to the tray icon (logical pixels), within the work area.
BubblePlacement place_at_tray_icon(const Rect& icon, const Rect& work);
// At the panel's edge of the work area, without an arrow offset.
BubblePlacement place_at_panel_edge(const Rect& work, PanelEdge edge);

// The space a panel asks the window manager to keep free along the screen's edges
// (_NET_WM_STRUT_PARTIAL): how far in from the left, right, top and bottom edge of the screen,
// each over a span along its edge (both ends included).
struct Strut {
  double left = 0, right = 0, top = 0, bottom = 0;
  double left_start_y = 0, left_end_y = 0, right_start_y = 0, right_end_y = 0;
  double top_start_x = 0, top_end_x = 0, bottom_start_x = 0, bottom_end_x = 0;
};

// A window's strut from its _NET_WM_STRUT_PARTIAL (12 values) or, failing that, its
// _NET_WM_STRUT (4 values, each over its whole edge); none for any other count.
std::optional<Strut> strut_from(const std::vector<long>& values, double screen_width, double screen_height);

// The monitor's work area with what the panels reserve on it left out. The window manager's own
// work area says the same where it publishes one; where it publishes none, or hasn't yet taken a
// panel in, it is the whole monitor, and the card would lie over the panel. An edge a strut would
// move past the other side of the area is left where it is.
Rect work_area_beside_struts(const Rect& monitor, const Rect& work, double screen_width, double screen_height,
                             const std::vector<Strut>& struts);

// What the panel detection reads of the desktop.
struct DesktopFacts {
  std::string current_desktop;                     // XDG_CURRENT_DESKTOP
  std::optional<std::filesystem::path> config_home;  // XDG_CONFIG_HOME when absolute, else ~/.config
  std::vector<std::filesystem::path> data_dirs;     // XDG_DATA_DIRS' absolute entries, or the default pair
};
DesktopFacts desktop_facts_from_environment();

// The panel's edge from the space it reserves, else from the desktop's own settings, else the
// bottom right.
PanelEdge detect_panel_edge(const Rect& monitor, const Rect& work, const DesktopFacts& desktop);
// The system tray's panel location in KDE Plasma's applets file.
std::optional<PanelEdge> kde_tray_edge(std::string_view appletsrc);
// COSMIC's panel anchor file ("Top", "Bottom", "Left", "Right").
std::optional<PanelEdge> cosmic_panel_edge(std::string_view anchor);

// The card's height for a page's content height: 40 to 600.
double card_height(double content_height);
// The bubble's page with "arrow=" (and "&at=", rounded half to even) when placed.
std::string bubble_page(std::string page, const std::optional<BubblePlacement>& placement);

struct CardRegion {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const CardRegion&, const CardRegion&) = default;
};
// The input region for a bubble of total height `total` (card + 8 + 16), opening downward (`top`)
// or upward.
CardRegion card_region(double total, bool top);
// The card with corners rounded at `radius`, as rectangles whose union it is (top to bottom): a
// pixel belongs to it when its centre lies inside the rounded outline.
std::vector<CardRegion> rounded_card(const CardRegion& card, int radius);

// gtk-layer-shell's functions, loaded at run time.
struct LayerShellApi {
  int (*is_supported)() = nullptr;
  unsigned (*get_protocol_version)() = nullptr;
  void (*init_for_window)(void* window) = nullptr;
  void (*set_namespace)(void* window, const char* name) = nullptr;
  void (*set_layer)(void* window, int layer) = nullptr;
  void (*set_anchor)(void* window, int edge, int anchor) = nullptr;
  void (*set_margin)(void* window, int edge, int margin) = nullptr;
  void (*set_keyboard_mode)(void* window, int mode) = nullptr;
};
inline constexpr std::string_view kLayerShellLibrary = "libgtk-layer-shell.so.0";
// The library's functions, or the loader's error text.
std::optional<LayerShellApi> load_layer_shell(std::string_view library, std::string* error);

// Pins a window not yet realized at its panel edge (margins 0 and 8 for bubbles); false when it
// cannot be (already drawn: WARN; an unsupported compositor or a protocol before 4: silent).
bool pin_bubble(const LayerShellApi& api, void* window, bool realized, PanelEdge edge, int horizontal_margin,
                int vertical_margin);

}  // namespace tessaryn::ui
