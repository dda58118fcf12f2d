// The connect prompt's bubble on a desktop without a compositor (openbox over a coloured root
// window): only its card is drawn where the page draws it, nothing black, stale or of the page's
// background around it, and outside its rounded corners what lies below shows, before and after
// the card changes its height. The screen is saved as connect-prompt-no-compositor.png.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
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

// A rectangle with rounded corners: a pixel is inside when its centre lies within the outline.
struct RoundedRect {
  PixelRect box;
  double radius;
  bool holds(int px, int py) const {
    if (!box.holds(px, py)) return false;
    const double cx = px + 0.5, cy = py + 0.5;
    const double nx = std::clamp(cx, box.x + radius, box.x + box.width - radius);
    const double ny = std::clamp(cy, box.y + radius, box.y + box.height - radius);
    return (cx - nx) * (cx - nx) + (cy - ny) * (cy - ny) <= radius * radius;
  }
};

struct Seen {
  std::size_t stray = SIZE_MAX;    // outside the card's rectangle, not the root's colour
  std::size_t corners = SIZE_MAX;  // within the rectangle but outside its rounded corners, not the root's
  std::size_t missing = SIZE_MAX;  // on the card, the root's colour
  bool clean() const { return stray == 0 && corners == 0 && missing == 0; }
};

// Over the window's rectangle on the screen, what of it shows the root window where it shouldn't
// or should.
Seen look_at(const PixelRect& window, const RoundedRect& card) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, window.x, window.y, window.width, window.height);
  if (!shot) return {};
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* px = gdk_pixbuf_read_pixels(shot);
  Seen seen{0, 0, 0};
  for (int row = 0; row < window.height; ++row) {
    for (int col = 0; col < window.width; ++col) {
      const guchar* p = px + row * stride + col * channels;
      const bool root_shows = ((std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]) == kRoot;
      if (card.holds(col, row)) {
        seen.missing += root_shows ? 1 : 0;
      } else if (!root_shows) {
        ++(card.box.holds(col, row) ? seen.corners : seen.stray);
      }
    }
  }
  g_object_unref(shot);
  return seen;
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
#ifndef VURN_PAGES_BUILT
  // The card, its height and its report are the built prompt page's; the plain page a build
  // without Node.js carries has none of them.
  GTEST_SKIP() << "the pages aren't built";
#endif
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
  // The page reports its card's height itself, as in the running program: the window is cut to
  // what the page draws, not to a height told from outside.
  dispatcher.on_fit = [&](std::string label, double height) { windows->fit_bubble(std::move(label), height); };
  windows->open_connect_prompt_window();
  ASSERT_TRUE(run_main_loop_until([&] { return shell.is_mapped(kLabel); }, 15s));
  ASSERT_TRUE(vurn_test::wait_for_page(shell, kLabel, "document.querySelector('.bubble') !== null"));
  // A tall card first, then the short one again: the strip the tall one covered must not stay.
  for (const char* tall : {"480px", ""}) {
    SCOPED_TRACE(std::string("card content's least height: ") + (*tall ? tall : "none"));
    vurn_test::page_call(shell, kLabel,
                         "document.querySelector('.bubble-content').style.minHeight = tall; return null;",
                         {{"tall", tall}});
    auto* widget = static_cast<GtkWidget*>(shell.native_window(kLabel));
    Seen seen;
    PixelRect window{};
    RoundedRect card{};
    // The page's resize, its report and a first paint can take a while on a loaded machine:
    // looked at again until it settles.
    vurn_test::eventually(
        [&] {
          // Where the page draws its card, in the window's pixels, and how round its corners are.
          const auto rect = vurn_core::json::parse(vurn_test::page_call(
              shell, kLabel,
              "const b = document.querySelector('.bubble'); const r = b.getBoundingClientRect();"
              " return [r.left, r.top, r.right, r.bottom].map(Math.round)"
              ".concat(parseFloat(getComputedStyle(b).borderTopLeftRadius));"));
          if (!rect || !rect->is_array() || rect->size() != 5) return false;
          const auto r = rect->elements();
          card = RoundedRect{PixelRect{static_cast<int>(r[0].as_double()), static_cast<int>(r[1].as_double()),
                                       static_cast<int>(r[2].as_double() - r[0].as_double()),
                                       static_cast<int>(r[3].as_double() - r[1].as_double())},
                             r[4].as_double()};
          int x = 0, y = 0;
          gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
          window = PixelRect{x, y, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
          seen = look_at(window, card);
          return seen.clean();
        },
        10s, vurn_test::turn_main_loop);
    EXPECT_TRUE(area.holds(window.x, window.y)) << window.x << "," << window.y;
    EXPECT_GT(card.box.height, *tall ? 480 : 40);
    EXPECT_GT(card.radius, 4) << "the card's corners are rounded";
    const PixelRect& box = card.box;
    EXPECT_EQ(seen.stray, 0u) << "pixels drawn outside the card (black, stale or the page's background) around "
                              << box.x << "," << box.y << " " << box.width << "x" << box.height;
    EXPECT_EQ(seen.corners, 0u) << "the window's own pixels show outside the card's rounded corners (radius "
                                << card.radius << ")";
    EXPECT_EQ(seen.missing, 0u) << "the card is not drawn where the page draws it";
  }
  // Over another window, as a person meets it: the preferences window below the card.
  windows->present_preferences_window();
  ASSERT_TRUE(run_main_loop_until([&] { return shell.is_mapped("preferences"); }, 15s));
  shell.move("preferences", 1280 - 860 - 120, 1024 - 720 - 60);
  // Its first snapshot in, so that the window below shows what a person sees, not "Starting…".
  EXPECT_TRUE(vurn_test::wait_for_page(shell, "preferences", "document.querySelector('nav') !== null"));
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
    auto* widget = static_cast<GtkWidget*>(shell.native_window(kLabel));
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
    const auto top = vurn_core::json::parse(vurn_test::page_call(
        shell, kLabel, "return Math.round(document.querySelector('.bubble').getBoundingClientRect().top);"));
    const int card_top = top && top->is_number() ? static_cast<int>(top->as_double()) : 0;
    const PixelRect on_screen{x + static_cast<int>(kCardLeft), y + card_top, static_cast<int>(kCardWidth), 40};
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
