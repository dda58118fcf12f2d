// The connect prompt's bubble on a desktop without a compositor (openbox over a coloured root
// window): only its card is drawn, nothing black or stale around it, before and after the card
// changes its height. The screen is saved as connect-prompt-no-compositor.png.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <set>

#include "app/src/ui/bubble.hpp"
#include "app/src/ui/shell.hpp"
#include "app/src/ui/windows.hpp"
#include "tests/desktop/page_calls.hpp"
#include "tests/desktop/page_dispatcher.hpp"
#include "tests/desktop/window_manager.hpp"
#include "tests/support/built.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/virtual_display.hpp"

namespace tessaryn::ui {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRoot = 0x2e8b57;
constexpr const char* kLabel = "connect-prompt";

struct PixelRect {
  int x, y, width, height;
  bool holds(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

// Over the window's rectangle on the screen: pixels outside `card` that are not the root's colour,
// and pixels inside it that are.
std::pair<std::size_t, std::size_t> stray_and_missing(const PixelRect& window, const PixelRect& card) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, window.x, window.y, window.width, window.height);
  if (!shot) return {SIZE_MAX, SIZE_MAX};
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* px = gdk_pixbuf_read_pixels(shot);
  std::size_t stray = 0, missing = 0;
  for (int row = 0; row < window.height; ++row) {
    for (int col = 0; col < window.width; ++col) {
      const guchar* p = px + row * stride + col * channels;
      const std::uint32_t rgb = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
      const bool inside = card.holds(col, row);
      if (!inside && rgb != kRoot) ++stray;
      if (inside && rgb == kRoot) ++missing;
    }
  }
  g_object_unref(shot);
  return {stray, missing};
}

// How many colours the card shows (up to `enough`): one while its page hasn't drawn yet.
std::size_t card_colours(const PixelRect& on_screen, std::size_t enough) {
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), on_screen.x, on_screen.y,
                                               on_screen.width, on_screen.height);
  if (!shot) return 0;
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* px = gdk_pixbuf_read_pixels(shot);
  std::set<std::uint32_t> seen;
  for (int row = 0; row < on_screen.height && seen.size() < enough; row += 2) {
    for (int col = 0; col < on_screen.width && seen.size() < enough; col += 2) {
      const guchar* p = px + row * stride + col * channels;
      seen.insert((std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]);
    }
  }
  g_object_unref(shot);
  return seen.size();
}

TEST(BubbleShape, OnlyTheCardShowsWithoutACompositor) {
  if (!vurn_test::virtual_display()) GTEST_SKIP() << "Xvfb isn't installed";
  if (!vurn_test::plain_window_manager()) GTEST_SKIP() << "openbox isn't installed";
  vurn_test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  ASSERT_TRUE(open_display());
  vurn_test::paint_root_window(kRoot);
  vurn_test::TempDir dir;
  auto context = build_app_context(AssetProvider::built_in(), "2.5.3");
  vurn_test::PageDispatcher dispatcher(vurn_core::status::Phase::Idle);
  Shell shell({&context, dir.path() / "data", dir.path() / "cache", &dispatcher});
  ASSERT_FALSE(shell.is_composited()) << "openbox composites nothing";
  auto windows = std::make_shared<Windows>(&shell, main_loop_poster(), [] { return ThemeChoice::Light; });

  const auto monitor = placement_monitor();
  ASSERT_TRUE(monitor);
  const PixelRect area{0, 0, static_cast<int>(monitor->width), static_cast<int>(monitor->height)};
  const bool top = detect_panel_edge({monitor->x, monitor->y, monitor->width, monitor->height},
                                     {monitor->work_x, monitor->work_y, monitor->work_width, monitor->work_height},
                                     desktop_facts_from_environment())
                       .top;
  windows->open_connect_prompt_window();
  // A tall card first, then a short one: the strip the tall one covered must not stay.
  for (double content : {520.0, 203.0}) {
    windows->fit_bubble(kLabel, content);
    ASSERT_TRUE(run_main_loop_until([&] { return shell.is_mapped(kLabel); }, 10s));
    const CardRegion card = card_region(card_height(content) + 8 + 16, top);
    auto* widget = static_cast<GtkWidget*>(shell.native_window(kLabel));
    std::pair<std::size_t, std::size_t> seen{SIZE_MAX, SIZE_MAX};
    PixelRect window{};
    // A first paint can take a while on a loaded machine: looked at again until it settles.
    vurn_test::eventually(
        [&] {
          int x = 0, y = 0;
          gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
          window = PixelRect{x, y, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
          seen = stray_and_missing(window, PixelRect{card.x, card.y, card.width, card.height});
          return seen.first == 0 && seen.second == 0;
        },
        10s, vurn_test::turn_main_loop);
    EXPECT_TRUE(area.holds(window.x, window.y)) << window.x << "," << window.y;
    EXPECT_EQ(seen.first, 0u) << content << ": pixels drawn outside the card (black or stale)";
    EXPECT_EQ(seen.second, 0u) << content << ": the card is not drawn where it should be";
  }
  // Over another window, as a person meets it: the preferences window below the card.
  windows->present_preferences_window();
  ASSERT_TRUE(run_main_loop_until([&] { return shell.is_mapped("preferences"); }, 15s));
  shell.move("preferences", 1280 - 860 - 120, 1024 - 720 - 60);
  vurn_test::eventually(
      [&] {
        auto* widget = static_cast<GtkWidget*>(shell.native_window("preferences"));
        int x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
        return card_colours(PixelRect{x, y, 600, 300}, 4) >= 4;
      },
      15s, vurn_test::turn_main_loop);
  // Its page drawn (text on the card, not a blank card) before the screen is saved. The plain
  // pages a build without Node.js carries draw too little to tell, and make no screenshot worth
  // keeping.
#ifdef VURN_PAGES_BUILT
  {
    const CardRegion card = card_region(card_height(203) + 8 + 16, top);
    auto* widget = static_cast<GtkWidget*>(shell.native_window(kLabel));
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
    const PixelRect on_screen{x + card.x, y + card.y, card.width, card.height};
    EXPECT_TRUE(
        vurn_test::eventually([&] { return card_colours(on_screen, 4) >= 4; }, 15s, vurn_test::turn_main_loop))
        << "the card stays blank";
  }
  const auto file = std::filesystem::path(vurn_test::built::screenshot_dir()) / "connect-prompt-no-compositor.png";
  std::filesystem::create_directories(file.parent_path());
  ASSERT_TRUE(save_screen_png(file, 0, 0, 10, 10));
#endif
  windows->drop_shell();
}

}  // namespace
}  // namespace tessaryn::ui
