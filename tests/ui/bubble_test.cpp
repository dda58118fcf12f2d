// Bubble placement as a function of the tray icon's rectangle or the panel's edge, the panel
// detection (work area, KDE Plasma, COSMIC), the page's query, the card's input region and
// pinning over a stand-in table of gtk-layer-shell's functions.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/src/ui/bubble.hpp"
#include "core/foundation/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace tessaryn::ui {
namespace {

namespace fs = std::filesystem;

TEST(BubblePlacementAtTheTray, Cases) {
  struct Case {
    const char* name;
    Rect icon;
    Rect work;
    // In order: the arrow's offset from the window's left side, the window's x and y, and whether
    // the arrow points up.
    BubblePlacement expected;
  } cases[] = {
      {"panel at the bottom", {1800, 1048, 24, 24}, {0, 0, 1920, 1040}, {270, 1542, 422, false}},
      {"panel at the top", {1800, 4, 24, 24}, {0, 32, 1920, 1048}, {270, 1542, 30, true}},
      {"icon near the left edge", {10, 1048, 24, 24}, {0, 0, 1920, 1040}, {40, -14, 422, false}},
      {"centred in the middle", {900, 1048, 24, 24}, {0, 0, 1920, 1040}, {196, 716, 422, false}},
      {"work area narrower than the card", {100, 1048, 24, 24}, {0, 0, 300, 1040}, {126, -14, 422, false}},
  };
  // The window is 392 wide: a 360 card with 16 on each side. An icon at 1800 has its centre at
  // 1812, and 1542 + 270 gives that again. The window may reach 14 past the work area, which
  // leaves the card 2 inside: 1542 + 16 + 360 = 1918. Near the left edge the centre is 22, which
  // would need an offset of 36, but the arrow stays at 40 to remain on the card.
  for (const auto& c : cases) EXPECT_EQ(place_at_tray_icon(c.icon, c.work), c.expected) << c.name;
  EXPECT_EQ(bubble_page("connect-prompt.html", place_at_tray_icon({1800, 1048, 24, 24}, {0, 0, 1920, 1040})),
            "connect-prompt.html?arrow=down&at=270");
}

TEST(BubblePlacementAtTheEdge, Cases) {
  // No icon is known here, so there is no arrow offset. The window is 624 high, the tallest card
  // of 600 plus 24, and keeps 8 from the panel's edge: 1080 - 624 - 8 = 448. Its x is 1920 - 392 =
  // 1528.
  EXPECT_EQ(place_at_panel_edge({0, 0, 1920, 1080}, {false, false}), (BubblePlacement{std::nullopt, 1528, 448, false}));
  // With the panel at the top, y is the work area's 32 plus the gap of 8.
  EXPECT_EQ(place_at_panel_edge({0, 32, 1920, 1048}, {true, false}), (BubblePlacement{std::nullopt, 1528, 40, true}));
  // With the panel on the left, x is the work area's own left side, 48.
  EXPECT_EQ(place_at_panel_edge({48, 0, 1872, 1080}, {false, true}), (BubblePlacement{std::nullopt, 48, 448, false}));
}

// The work area a window manager that publishes none leaves the bubble: the monitor less what
// the panels' struts reserve on it; a work area that leaves them out already stays as it is.
TEST(BubbleWorkArea, TheMonitorLessThePanelsStruts) {
  const Rect monitor{0, 0, 1280, 1024};
  const auto strut = [](std::vector<long> v) { return *strut_from(v, 1280, 1024); };
  // The long form has twelve numbers: the widths reserved at the left, right, top and bottom, then
  // a start and end along each of those sides. This one reserves 28 at the bottom over x 0 to
  // 1279, which leaves 1024 - 28 = 996.
  const Strut bottom_28 = strut({0, 0, 0, 28, 0, 0, 0, 0, 0, 0, 0, 1279});
  struct Case {
    const char* name;
    Rect work;
    std::vector<Strut> struts;
    Rect expected;
  } cases[] = {
      {"no panel", monitor, {}, monitor},
      {"a bottom panel", monitor, {bottom_28}, {0, 0, 1280, 996}},
      {"already left out", {0, 0, 1280, 996}, {bottom_28}, {0, 0, 1280, 996}},
      {"top and left", monitor, {strut({40, 0, 24, 0, 0, 1023, 0, 0, 0, 1279, 0, 0})}, {40, 24, 1240, 1000}},
      {"the plain form, over the whole edge", monitor, {strut({0, 30, 0, 0})}, {0, 0, 1250, 1024}},
      {"a panel over another monitor's span only",
       monitor,
       {strut({0, 0, 0, 28, 0, 0, 0, 0, 0, 0, 1280, 2559})},
       monitor},
      {"a strut past the other side", monitor, {strut({0, 0, 0, 2000, 0, 0, 0, 0, 0, 0, 0, 1279})}, monitor},
  };
  for (const auto& c : cases) {
    // A strut counts only where its span meets the monitor, so one over x 1280 to 2559 changes
    // nothing here. One of 2000 is deeper than the 1024 high screen and is ignored, since
    // subtracting it would leave a negative height.
    const Rect got = work_area_beside_struts(monitor, c.work, 1280, 1024, c.struts);
    EXPECT_EQ(std::vector<double>({got.x, got.y, got.width, got.height}),
              std::vector<double>({c.expected.x, c.expected.y, c.expected.width, c.expected.height}))
        << c.name;
  }
  // Only the lists of four and of twelve numbers are understood; three give an empty result.
  EXPECT_FALSE(strut_from({0, 0, 28}, 1280, 1024)) << "neither form";
}

TEST(BubblePage, Query) {
  const BubblePlacement up{std::nullopt, 0, 0, true};
  // A page that already has a query gets its further parameters with &, otherwise they start with
  // ?. Without an offset, at is left out, and without a placement the page stays as it is.
  EXPECT_EQ(bubble_page("connect-prompt.html?theme=dark", up), "connect-prompt.html?theme=dark&arrow=up");
  EXPECT_EQ(bubble_page("connect-prompt.html", std::nullopt), "connect-prompt.html");
  struct Case {
    double at;
    const char* text;
  } cases[] = {{196, "196"}, {40.5, "40"}, {41.5, "42"}, {100.49, "100"}, {351.5, "352"}};
  // Halves round to the even neighbour: 40.5 gives 40, while 41.5 gives 42 and 351.5 gives 352.
  for (const auto& c : cases) {
    EXPECT_EQ(bubble_page("p.html", BubblePlacement{c.at, 0, 0, false}), std::string("p.html?arrow=down&at=") + c.text);
  }
}

TEST(BubbleCard, HeightsAndRegions) {
  // Heights are held between 40 and 600, whatever the page reports.
  EXPECT_EQ(card_height(10), 40);
  EXPECT_EQ(card_height(5000), 600);
  EXPECT_EQ(card_height(203), 203);
  EXPECT_EQ(card_region(card_height(203) + 24, true), (CardRegion{16, 8, 360, 203}));
  // With the arrow below, the card sits at the bottom of the 624 high window with 8 left under it:
  // 624 - 8 - 203 = 413. With the arrow above, it starts at 8.
  EXPECT_EQ(card_region(card_height(203) + 24, false), (CardRegion{16, 413, 360, 203}));
  // A page may report a fraction of a pixel, but the region is in whole pixels.
  EXPECT_EQ(card_region(card_height(203.4) + 24, false), (CardRegion{16, 413, 360, 203}));
}

// The rounded card's rectangles cover exactly the pixels whose centres lie within the outline,
// each once, for the card's own radius, none, and radii the card is too small for.
TEST(BubbleCard, RoundedCornersAsRectangles) {
  struct Case {
    CardRegion card;
    int radius;
  };
  const Case cases[] = {
      {{16, 8, 360, 203}, kCardRadius}, {{16, 413, 360, 40}, kCardRadius}, {{0, 0, 30, 20}, 0},
      {{3, 4, 30, 9}, kCardRadius},  // a radius over half the height is cut to it
      {{0, 0, 1, 1}, kCardRadius},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.card.width << "x" << c.card.height << " radius " << c.radius);
    // The halves are integer divisions, so the card 9 high gets a radius of 4 and the single pixel
    // one of 0. This also keeps the lower bound of the clamps below from passing the upper.
    const double r = std::min({c.radius, c.card.width / 2, c.card.height / 2});
    const auto inside = [&](int px, int py) {
      const double cx = px + 0.5, cy = py + 0.5;
      // The nearest point of the card shrunk by the radius on all sides. Along the straight parts
      // the pixel is at most the radius away in one direction alone; just at the corners do both
      // distances count, which gives the quarter circle.
      const double nx = std::clamp(cx, c.card.x + r, c.card.x + c.card.width - r);
      const double ny = std::clamp(cy, c.card.y + r, c.card.y + c.card.height - r);
      return (cx - nx) * (cx - nx) + (cy - ny) * (cy - ny) <= r * r;
    };
    const auto shape = rounded_card(c.card, c.radius);
    // Both loops run one pixel past the card on every side, so rectangles that spill over the
    // outline are caught too.
    for (int py = c.card.y - 1; py <= c.card.y + c.card.height; ++py) {
      for (int px = c.card.x - 1; px <= c.card.x + c.card.width; ++px) {
        const auto covers = std::count_if(shape.begin(), shape.end(), [&](const CardRegion& s) {
          return px >= s.x && px < s.x + s.width && py >= s.y && py < s.y + s.height;
        });
        // Comparing the count with exactly 1 catches overlapping rectangles as well as gaps.
        ASSERT_EQ(covers, inside(px, py) ? 1 : 0) << "pixel " << px << "," << py;
      }
    }
  }
  // The card's own corner: its first row starts 9 pixels in; rows alike share a rectangle, so the
  // straight middle is one.
  const auto shape = rounded_card({16, 8, 360, 203}, kCardRadius);
  // Nine pixels are missing on each side: 16 + 9 = 25 and 360 - 18 = 342.
  EXPECT_EQ(shape.front(), (CardRegion{25, 8, 342, 1}));
  // The corners take up as many rows as the radius at the top and again at the bottom. The
  // innermost row of each already has the full width and joins the middle, so at most radius - 1
  // rectangles lie above it and as many below: 2 * radius - 1 with the middle.
  EXPECT_LE(shape.size(), 2u * kCardRadius - 1);
  EXPECT_TRUE(std::any_of(shape.begin(), shape.end(), [](const CardRegion& s) {
    return s.x == 16 && s.width == 360 && s.y <= 8 + kCardRadius && s.y + s.height >= 8 + 203 - kCardRadius;
  }));
  EXPECT_EQ(rounded_card({0, 0, 30, 20}, 0).size(), 1u);
  // A card without width gives no rectangles, not empty ones.
  EXPECT_TRUE(rounded_card({0, 0, 0, 10}, kCardRadius).empty());
}

TEST(PanelEdge, FromTheWorkArea) {
  const DesktopFacts none{"", std::nullopt, {}};
  const Rect m{0, 0, 1920, 1080};
  // The edge is read from where the work area differs from the monitor. The first flag means top
  // and the second left; space reserved at the bottom or the right leaves both false.
  EXPECT_EQ(detect_panel_edge(m, {0, 32, 1920, 1048}, none), (PanelEdge{true, false}));
  EXPECT_EQ(detect_panel_edge(m, {0, 0, 1920, 1040}, none), (PanelEdge{false, false}));
  EXPECT_EQ(detect_panel_edge(m, {48, 0, 1872, 1080}, none), (PanelEdge{false, true}));
  EXPECT_EQ(detect_panel_edge(m, {0, 0, 1872, 1080}, none), (PanelEdge{false, false}));
  // No reserved space and a desktop without its own reader: the bottom right.
  EXPECT_EQ(detect_panel_edge(m, m, DesktopFacts{"ubuntu:GNOME", "/nonexistent", {}}), (PanelEdge{false, false}));
}

TEST(PanelEdge, KdePlasma) {
  vurn_test::TempDir dir;
  const Rect m{0, 0, 1920, 1080};
  // The applet's group leads to its containment: the tray is applet 40 of containment 12, so that
  // containment's location counts and not the one of containment 1. The plugin line in the nested
  // Configuration group belongs to another group and must not hide the tray.
  vurn_test::put(dir.path() / "plasma-org.kde.plasma.desktop-appletsrc",
                 "[Containments][1]\nlocation=0\nplugin=org.kde.desktopcontainment\n\n"
                 "[Containments][12]\nformfactor=2\nlocation=5\n\n"
                 "[Containments][12][Applets][40]\nimmutability=1\nplugin=org.kde.plasma.systemtray\n\n"
                 "[Containments][12][Applets][40][Configuration]\nplugin=other\n");
  // The work area equals the monitor, so it shows no panel and the desktop's own file decides.
  EXPECT_EQ(detect_panel_edge(m, m, DesktopFacts{"KDE", dir.path(), {}}), (PanelEdge{false, true}));

  struct Case {
    const char* text;
    std::optional<PanelEdge> edge;
  } cases[] = {
      {"[Containments][3]\nlocation=3\n[Containments][3][Applets][9]\nplugin=org.kde.plasma.systemtray\n",
       PanelEdge{true, false}},
      {"[Containments][3]\nlocation=4\n[Containments][3][Applets][9]\nplugin=org.kde.plasma.systemtray\n",
       PanelEdge{false, false}},
      {"[Containments][3]\nlocation=6\n[Containments][3][Applets][9]\nplugin=org.kde.plasma.systemtray\n",
       PanelEdge{false, false}},
      // The first tray containment counts; its first location; a value of two characters is none.
      {"[Containments][3]\nlocation=35\n[Containments][3][Applets][9]\nplugin=org.kde.plasma.systemtray\n", std::nullopt},
      {"  [[Containments][7]]  \n  location=3\n[Containments][7][Applets][1]\nplugin=org.kde.plasma.systemtray\n"
       "[Containments][8][Applets][1]\nplugin=org.kde.plasma.systemtray\n[Containments][8]\nlocation=5\n",
       PanelEdge{true, false}},
      {"[Containments][3]\nlocation=3\n", std::nullopt},
      {"[Containments][3]\n location =3\n[Containments][3][Applets][9]\nplugin=org.kde.plasma.systemtray\n",
       std::nullopt},
      {"", std::nullopt},
  };
  // Spaces around a line and doubled brackets are tolerated, but a space before the equals sign
  // makes it another key. Location 3 reads as top; 4 and 6 both end at the bottom right. A file
  // without a tray or without a usable location gives no edge.
  for (const auto& c : cases) EXPECT_EQ(kde_tray_edge(c.text), c.edge) << c.text;
}

TEST(PanelEdge, Cosmic) {
  vurn_test::TempDir dir;
  const Rect m{0, 0, 1920, 1080};
  const fs::path anchor = fs::path("cosmic") / "com.system76.CosmicPanel.Panel" / "v1" / "anchor";
  // No user file: the data folders in order.
  vurn_test::put(dir.path() / "opt" / anchor, " Top\n");
  vurn_test::put(dir.path() / "usr" / anchor, "Left");
  // The folder opt stands before usr, so its Top wins over Left. The config folder has no file
  // yet.
  DesktopFacts facts{"pop:COSMIC", dir.path() / "config", {dir.path() / "opt", dir.path() / "usr"}};
  EXPECT_EQ(detect_panel_edge(m, m, facts), (PanelEdge{true, false}));
  vurn_test::put(dir.path() / "config" / anchor, "Left");
  // Once the user's own file exists, it goes before the data folders.
  EXPECT_EQ(detect_panel_edge(m, m, facts), (PanelEdge{false, true}));
  EXPECT_EQ(cosmic_panel_edge("Bottom"), (PanelEdge{false, false}));
  EXPECT_EQ(cosmic_panel_edge("Right"), (PanelEdge{false, false}));
  // The names are case-sensitive, and an unknown one gives no edge instead of a default.
  EXPECT_EQ(cosmic_panel_edge("top"), std::nullopt);

  // Relative and empty entries of XDG_DATA_DIRS are skipped.
  vurn_test::ScopedEnv dirs("XDG_DATA_DIRS", "relative:/opt/share::/usr/share");
  vurn_test::ScopedEnv config("XDG_CONFIG_HOME", "relative/config");
  vurn_test::ScopedEnv home("HOME", "/home/someone");
  const auto env = desktop_facts_from_environment();
  EXPECT_EQ(env.data_dirs, (std::vector<fs::path>{"/opt/share", "/usr/share"}));
  // A relative XDG_CONFIG_HOME is ignored as if it were unset, and .config under HOME takes its
  // place.
  EXPECT_EQ(env.config_home, fs::path("/home/someone/.config"));
}

// gtk-layer-shell's stand-in: records every call.
std::vector<std::string> g_calls;
int g_supported = 1;
unsigned g_version = 4;

TEST(LayerShell, PinsOnlyWhereItCan) {
  LayerShellApi api;
  api.is_supported = [] { return g_supported; };
  api.get_protocol_version = [] { return g_version; };
  api.init_for_window = [](void*) { g_calls.push_back("init"); };
  api.set_namespace = [](void*, const char* n) { g_calls.push_back(std::string("namespace ") + n); };
  api.set_layer = [](void*, int l) { g_calls.push_back("layer " + std::to_string(l)); };
  api.set_anchor = [](void*, int e, int a) { g_calls.push_back("anchor " + std::to_string(e) + " " + std::to_string(a)); };
  api.set_margin = [](void*, int e, int m) { g_calls.push_back("margin " + std::to_string(e) + " " + std::to_string(m)); };
  api.set_keyboard_mode = [](void*, int m) { g_calls.push_back("keyboard " + std::to_string(m)); };
  int window = 0;

  EXPECT_TRUE(pin_bubble(api, &window, false, {false, true}, 0, 8));
  // In gtk-layer-shell's numbering, edges 0 to 3 are left, right, top and bottom, layer 2 is the
  // top layer and keyboard mode 2 is focus on demand. A panel on the left thus anchors the bubble
  // left and bottom, with margins 0 and 8. The init call must come first, since the other settings
  // apply to a layer surface.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"init", "namespace tessaryn-vurn", "layer 2", "anchor 0 1", "anchor 3 1",
                                               "margin 0 0", "margin 3 8", "keyboard 2"}));
  g_calls.clear();
  EXPECT_TRUE(pin_bubble(api, &window, false, {true, false}, 0, 8));
  // For a panel at the top the anchors change to the right and the top edge.
  EXPECT_EQ(g_calls[3], "anchor 1 1");
  EXPECT_EQ(g_calls[4], "anchor 2 1");

  g_calls.clear();
  // Protocol version 3 is too old, as focus on demand needs 4. The bubble is then not pinned, even
  // though the shell is supported.
  g_version = 3;
  EXPECT_FALSE(pin_bubble(api, &window, false, {}, 0, 8));
  g_version = 4;
  g_supported = 0;
  EXPECT_FALSE(pin_bubble(api, &window, false, {}, 0, 8));
  g_supported = 1;
  vurn_core::log::Capture capture;
  // The third argument says the window was already drawn. That is too late to make it a layer
  // surface, so the call fails and logs one warning.
  EXPECT_FALSE(pin_bubble(api, &window, true, {}, 0, 8));
  EXPECT_EQ(capture.count(vurn_core::log::Level::Warn,
                          "a bubble was drawn before it could be pinned; the desktop places it"),
            1u);
  // The list was last cleared before the three refusals, so this shows that none of them touched
  // the window, not even with init.
  EXPECT_TRUE(g_calls.empty());

  std::string error;
  // A library that can't be loaded gives an empty result and a text that says why, so the caller
  // can go on without pinning.
  EXPECT_FALSE(load_layer_shell("libvurn-no-layer-shell.so.0", &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace tessaryn::ui
