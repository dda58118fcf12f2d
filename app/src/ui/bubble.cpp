/*
 * Works out where a bubble window goes, what shape its card has and how it is pinned to a screen
 * corner. Placement starts either from a tray icon's rectangle or from a panel edge, which is
 * guessed from the gaps between monitor and work area and, when there are none, from the desktop's
 * settings files. The placement is passed to the page in its query string. The layer-shell
 * functions are loaded at run time, and pinning has to happen before the window is realized.
 */
#include "app/src/ui/bubble.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/user_file.hpp"

namespace tessaryn::ui {

namespace fs = std::filesystem;

BubblePlacement place_at_tray_icon(const Rect& icon, const Rect& work) {
  BubblePlacement p;
  const double cx = icon.x + icon.width * 0.5;
  // An icon whose centre lies above the middle of the work area gets the bubble below it with the
  // arrow up; otherwise the bubble sits above it. Either way 2 units separate them.
  p.arrow_up = work.y + work.height * 0.5 > icon.y + icon.height * 0.5;
  p.y = p.arrow_up ? icon.y + icon.height + 2 : icon.y - 2 - kBubbleHeight;
  double x = cx - kBubbleWidth / 2;
  // The limits apply to the visible card, so the bubble's margin beside it may hang over the edge.
  // The left limit comes second and therefore wins when the work area is too narrow for both.
  x = std::min(x, work.x + work.width - kBubbleWidth + kCardLeft - 2);
  x = std::max(x, work.x + 2 - kCardLeft);
  p.x = x;
  // The arrow's position is the icon's centre measured from the bubble's final left edge, so it
  // follows any shift made above. It is held within 40 to 352: an icon 10 units in still gives 40.
  p.at = std::max(std::min(cx - x, 352.0), 40.0);
  return p;
}

BubblePlacement place_at_panel_edge(const Rect& work, PanelEdge edge) {
  BubblePlacement p;
  p.arrow_up = edge.top;
  // No icon is known here, so `at` is not set and the page address carries only the arrow's
  // direction.
  p.y = edge.top ? work.y + 16 - 8 : work.y + work.height - 16 - kBubbleHeight + 8;
  p.x = edge.left ? work.x : work.x + work.width - kBubbleWidth;
  return p;
}

std::optional<Strut> strut_from(const std::vector<long>& values, double screen_width, double screen_height) {
  const auto at = [&](std::size_t i) { return static_cast<double>(values[i]); };
  // Twelve values carry the reserved widths and the span each covers; four carry the widths alone,
  // and each then spans its whole edge. On a 1920 by 1080 screen the side spans become 0 to 1079
  // and the others 0 to 1919. Any other length gives nothing.
  if (values.size() == 12) {
    return Strut{at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7), at(8), at(9), at(10), at(11)};
  }
  if (values.size() == 4) {
    const double last_x = screen_width - 1;
    const double last_y = screen_height - 1;
    return Strut{at(0), at(1), at(2), at(3), 0, last_y, 0, last_y, 0, last_x, 0, last_x};
  }
  return std::nullopt;
}

Rect work_area_beside_struts(const Rect& monitor, const Rect& work, double screen_width, double screen_height,
                             const std::vector<Strut>& struts) {
  double left = work.x, top = work.y, right = work.x + work.width, bottom = work.y + work.height;
  // Whether a span along an edge (both ends included) meets the monitor's span [from, to).
  const auto meets = [](double start, double end, double from, double to) { return start < to && end >= from; };
  const double mx = monitor.x, my = monitor.y;
  const double mr = monitor.x + monitor.width, mb = monitor.y + monitor.height;
  // Strut widths count from the edges of the whole screen, not the monitor's, so each is turned
  // into a screen coordinate before comparing. The area can only shrink, whatever the order of the
  // struts.
  for (const Strut& s : struts) {
    if (s.bottom > 0 && meets(s.bottom_start_x, s.bottom_end_x, mx, mr)) {
      const double edge = screen_height - s.bottom;
      // With a screen height of 1080, a strut of 40 moves the bottom from 1080 to 1040; one of 30
      // gives 1050 and changes nothing. An edge at or above `top` is ignored, since it would leave
      // no height.
      if (edge > top && edge < bottom) bottom = edge;
    }
    if (s.top > 0 && meets(s.top_start_x, s.top_end_x, mx, mr)) {
      if (s.top > top && s.top < bottom) top = s.top;
    }
    if (s.left > 0 && meets(s.left_start_y, s.left_end_y, my, mb)) {
      if (s.left > left && s.left < right) left = s.left;
    }
    if (s.right > 0 && meets(s.right_start_y, s.right_end_y, my, mb)) {
      const double edge = screen_width - s.right;
      if (edge > left && edge < right) right = edge;
    }
  }
  return Rect{left, top, right - left, bottom - top};
}

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) { return vurn_core::trim_unicode_space_view(s); }

std::optional<std::string> read_text(const fs::path& path) {
  auto text = vurn_core::read_user_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Empty pieces are kept and there is always at least one: "a::b" gives three, and empty text gives
// one empty piece. The pieces are views into `s`.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + sep.size();
  }
}

}  // namespace

DesktopFacts desktop_facts_from_environment() {
  DesktopFacts d;
  if (const char* v = std::getenv("XDG_CURRENT_DESKTOP")) d.current_desktop = v;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative path counts as unset and falls back to HOME. With neither usable, `config_home`
  // stays empty, which turns off the settings lookup in `detect_panel_edge`.
  if (config && config[0] == '/') {
    d.config_home = fs::path(config);
  } else if (const char* home = std::getenv("HOME")) {
    d.config_home = fs::path(home) / ".config";
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  const std::string_view list = dirs && *dirs ? std::string_view(dirs) : std::string_view("/usr/local/share:/usr/share");
  for (auto entry : split(list, ":")) {
    if (!entry.empty() && entry.front() == '/') d.data_dirs.emplace_back(std::string(entry));
  }
  return d;
}

// Locations and the tray's owner are gathered in one pass and matched afterwards, because a
// containment's location may stand before or after the applet that names the tray.
std::optional<PanelEdge> kde_tray_edge(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> locations;
  std::optional<std::string> tray;
  std::vector<std::string_view> section;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    const std::string_view line = trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // Going one past the size ends the loop after a last line that has no newline.
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (line.starts_with("[")) {
      std::string_view inner = line;
      while (inner.starts_with("[")) inner.remove_prefix(1);
      while (inner.ends_with("]")) inner.remove_suffix(1);
      // Only the outer brackets were removed, so "[Containments][2][Applets][5]" splits into four
      // parts and "[Containments][2]" into two; the part counts below tell an applet from its
      // containment.
      section = split(inner, "][");
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (section.size() == 2 && section[0] == "Containments" && key == "location") {
      locations.emplace_back(std::string(section[1]), std::string(value));
    } else if (section.size() == 4 && section[0] == "Containments" && section[2] == "Applets" && key == "plugin" &&
               value == "org.kde.plasma.systemtray" && !tray) {
      tray = std::string(section[1]);
    }
  }
  if (!tray) return std::nullopt;
  for (const auto& [containment, value] : locations) {
    // The first location recorded for the tray's containment decides, and an unlisted value gives
    // nothing instead of trying a later one. Values 4 and 6 share a result because both lead to
    // the bottom right corner.
    if (containment != *tray) continue;
    if (value == "3") return PanelEdge{true, false};
    if (value == "4" || value == "6") return PanelEdge{false, false};
    if (value == "5") return PanelEdge{false, true};
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<PanelEdge> cosmic_panel_edge(std::string_view anchor) {
  const auto word = trim(anchor);
  if (word == "Top") return PanelEdge{true, false};
  if (word == "Bottom" || word == "Right") return PanelEdge{false, false};
  if (word == "Left") return PanelEdge{false, true};
  return std::nullopt;
}

PanelEdge detect_panel_edge(const Rect& monitor, const Rect& work, const DesktopFacts& desktop) {
  // Gaps are tried in the order top, bottom, sides. A monitor at y 0 with a work area at y 32
  // means a top panel, whatever the other edges show.
  if (work.y - monitor.y >= 1) return {true, false};
  if ((monitor.y + monitor.height) - (work.y + work.height) >= 1) return {false, false};
  const double left_gap = work.x - monitor.x;
  const double right_gap = (monitor.x + monitor.width) - (work.x + work.width);
  // With gaps on both sides the wider one wins, and equal gaps count as right.
  if (left_gap >= 1 || right_gap >= 1) return {false, right_gap < left_gap};
  if (!desktop.config_home) return {};
  bool kde = false;
  bool cosmic = false;
  for (auto name : split(desktop.current_desktop, ":")) {
    kde = kde || equals_ignoring_case(name, "kde");
    cosmic = cosmic || equals_ignoring_case(name, "cosmic");
  }
  if (kde) {
    if (auto text = read_text(*desktop.config_home / "plasma-org.kde.plasma.desktop-appletsrc")) {
      if (auto edge = kde_tray_edge(*text)) return *edge;
    }
    // A KDE session stops here even without an answer, so COSMIC files are not consulted when both
    // names are listed.
    return {};
  }
  if (cosmic) {
    const fs::path anchor = fs::path("cosmic") / "com.system76.CosmicPanel.Panel" / "v1" / "anchor";
    std::optional<std::string> text = read_text(*desktop.config_home / anchor);
    // The user's own file comes first, then the data directories in order. The first readable file
    // ends the search, even if its word is not recognised.
    for (std::size_t i = 0; !text && i < desktop.data_dirs.size(); ++i) text = read_text(desktop.data_dirs[i] / anchor);
    if (text) {
      if (auto edge = cosmic_panel_edge(*text)) return *edge;
    }
  }
  return {};
}

// Heights of 10 and 700 become 40 and 600. The argument order matters for NaN: `std::max` returns
// its first argument when the comparison is false, so NaN gives 40.
double card_height(double content_height) { return std::min(600.0, std::max(40.0, content_height)); }

std::string bubble_page(std::string page, const std::optional<BubblePlacement>& placement) {
  if (!placement) return page;
  // A page that already has a query is extended: "b.html?x=1" with the arrow up and `at` 120.5
  // becomes "b.html?x=1&arrow=up&at=120".
  page += page.find('?') == std::string::npos ? "?" : "&";
  page += placement->arrow_up ? "arrow=up" : "arrow=down";
  if (placement->at) {
    // No decimal places, halves to the even neighbour.
    const double rounded = std::nearbyint(*placement->at);
    page += "&at=" + std::to_string(static_cast<long long>(rounded));
  }
  return page;
}

namespace {

int clamp_to_int(double v) {
  // Converting NaN or an out-of-range double to int is undefined behaviour, so both are handled
  // before the cast.
  if (std::isnan(v)) return 0;
  v = std::round(v);
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace

CardRegion card_region(double total, bool top) {
  // The total includes 8 and 16 units around the card: a total of 624 leaves a card of 600. With
  // `top` false, `y` is chosen so that the card ends 8 units above the bubble's bottom.
  const double c = total - 8 - 16;
  return CardRegion{static_cast<int>(kCardLeft), top ? 8 : clamp_to_int(kBubbleHeight - 8 - c),
                    static_cast<int>(kCardWidth), clamp_to_int(c)};
}

std::vector<CardRegion> rounded_card(const CardRegion& card, int radius) {
  std::vector<CardRegion> rows;
  if (card.width <= 0 || card.height <= 0) return rows;
  // Half the shorter side is the largest radius at which opposite corners do not overlap; a
  // negative radius becomes 0 and gives one plain rectangle.
  const int r = std::clamp(radius, 0, std::min(card.width, card.height) / 2);
  // How far in from either side row `i` of a corner (counted from the card's edge) starts.
  const auto inset = [r](int i) {
    // The circle is measured at the middle of the row. Radius 4 gives insets 2, 1, 0, 0, so a 20
    // by 20 card becomes five rectangles of heights 1, 1, 16, 1, 1.
    const double dy = r - (i + 0.5);
    return static_cast<int>(std::ceil(r - std::sqrt(static_cast<double>(r) * r - dy * dy) - 0.5));
  };
  const auto add = [&](int y, int in) {
    // A row as wide as the one above widens that rectangle instead.
    if (!rows.empty() && rows.back().x == card.x + in && rows.back().y + rows.back().height == y) {
      ++rows.back().height;
      return;
    }
    rows.push_back(CardRegion{card.x + in, y, card.width - 2 * in, 1});
  };
  for (int i = 0; i < r; ++i) add(card.y + i, inset(i));
  for (int y = card.y + r; y < card.y + card.height - r; ++y) add(y, 0);
  // Counting down makes `y` rise, so rows arrive from top to bottom throughout, as merging with
  // the last rectangle requires.
  for (int i = r - 1; i >= 0; --i) add(card.y + card.height - 1 - i, inset(i));
  return rows;
}

template <class F>
static bool resolve_symbol(void* library, const char* name, F& out) {
  // Nothing checks the cast: each field's declared signature must match the library's function.
  out = reinterpret_cast<F>(::dlsym(library, name));
  return out != nullptr;
}

std::optional<LayerShellApi> load_layer_shell(std::string_view library, std::string* error) {
  void* handle = ::dlopen(std::string(library).c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    if (error) *error = ::dlerror();
    return std::nullopt;
  }
  LayerShellApi api;
  if (resolve_symbol(handle, "gtk_layer_is_supported", api.is_supported) &&
      resolve_symbol(handle, "gtk_layer_get_protocol_version", api.get_protocol_version) &&
      resolve_symbol(handle, "gtk_layer_init_for_window", api.init_for_window) &&
      resolve_symbol(handle, "gtk_layer_set_namespace", api.set_namespace) &&
      resolve_symbol(handle, "gtk_layer_set_layer", api.set_layer) &&
      resolve_symbol(handle, "gtk_layer_set_anchor", api.set_anchor) &&
      resolve_symbol(handle, "gtk_layer_set_margin", api.set_margin) &&
      resolve_symbol(handle, "gtk_layer_set_keyboard_mode", api.set_keyboard_mode)) {
    // The library is deliberately left open, because the pointers in `api` would dangle once it
    // was closed.
    return api;
  }
  if (error) *error = "a function of " + std::string(library) + " is missing";
  ::dlclose(handle);
  return std::nullopt;
}

bool pin_bubble(const LayerShellApi& api, void* window, bool realized, PanelEdge edge, int horizontal_margin,
                int vertical_margin) {
  if (realized) {
    LOG_WARN("tessaryn::ui::layer_shell", "a bubble was drawn before it could be pinned; the desktop places it");
    return false;
  }
  // On-demand keyboard focus, requested below, exists from version 4 of the layer-shell protocol.
  if (!api.is_supported() || api.get_protocol_version() < 4) return false;
  // These must equal the library's own enum values, since they are passed as plain integers.
  constexpr int kLeft = 0, kRight = 1, kTop = 2, kBottom = 3, kTopLayer = 2, kOnDemand = 2;
  const int horizontal = edge.left ? kLeft : kRight;
  const int vertical = edge.top ? kTop : kBottom;
  // This turns the window into a layer surface and has to precede the setters below.
  api.init_for_window(window);
  api.set_namespace(window, "tessaryn-vurn");
  api.set_layer(window, kTopLayer);
  // Anchoring one horizontal and one vertical edge pins the bubble to a corner without stretching
  // it; margins are set for those two edges only.
  api.set_anchor(window, horizontal, 1);
  api.set_anchor(window, vertical, 1);
  api.set_margin(window, horizontal, horizontal_margin);
  api.set_margin(window, vertical, vertical_margin);
  api.set_keyboard_mode(window, kOnDemand);
  return true;
}

}  // namespace tessaryn::ui
