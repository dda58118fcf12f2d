// The ordinary windows' pages and sizes.

#include <gtest/gtest.h>

#include "app/src/ui/windows.hpp"
#include "core/foundation/log.hpp"

namespace tessaryn::ui {
namespace {

// System adds no query to the page. Only the exact label "preferences" maps to app.html; with a
// capital it is used as it stands, like other labels.
TEST(WindowPages, ByLabelAndTheme) {
  EXPECT_EQ(page_for_window("preferences", ThemeChoice::System), "app.html");
  EXPECT_EQ(page_for_window("setup", ThemeChoice::Dark), "setup.html?theme=dark");
  EXPECT_EQ(page_for_window("connect-prompt", ThemeChoice::Light), "connect-prompt.html?theme=light");
  EXPECT_EQ(page_for_window("Preferences", ThemeChoice::System), "Preferences.html");
}

// Sizes start from 860 by the content height, times the scale, and are held to the room less 96 in
// height: 768 gives 672. Where that leaves under half the room, half is used: 150 gives 54, so 75.
// At scale 1.5, 1290 x 1080 becomes 1280 x 928 in a room of 1280 x 1024. A room with a zero side
// is ignored. The minimum, 600 x 560 scaled, never exceeds the opening size, and fixed windows
// have none.
TEST(WindowSizing, FromTheDesktop) {
  using P = std::pair<double, double>;
  struct Case {
    const char* name;
    WindowSizes sizes;
    double content_height;
    bool resizable;
    OpeningSize expected;
  } cases[] = {
      {"nothing read", {}, 720, true, {860, 720, P{600, 560}}},
      {"nothing read, fixed", {}, 600, false, {860, 600, std::nullopt}},
      {"worked example", {true, P{1366, 768}, 1.0}, 720, true, {860, 672, P{600, 560}}},
      {"setup on 800 x 600", {true, P{800, 600}, 1.0}, 600, false, {800, 504, std::nullopt}},
      {"short monitor: half its height", {true, P{1000, 150}, 1.0}, 720, true, {860, 75, P{600, 75}}},
      {"scaled, no room", {true, std::nullopt, 1.5}, 720, true, {1290, 1080, P{900, 840}}},
      {"room not above zero", {true, P{0, 900}, 2.0}, 600, false, {1720, 1200, std::nullopt}},
      {"scaled within room", {true, P{1280, 1024}, 1.5}, 720, true, {1280, 928, P{900, 840}}},
      {"minimum clamped to the opening size", {true, P{500, 500}, 1.0}, 720, true, {500, 404, P{500, 404}}},
  };
  for (const auto& c : cases) EXPECT_EQ(opening_size(c.sizes, c.content_height, c.resizable), c.expected) << c.name;
}

// The setting is in 1024ths of a dot per inch, and 96 is scale 1: 144 gives 1.5, while 480 would
// give 5 and is held at 3.0. An unread, zero or negative setting, or a zero last argument, falls
// back to 1.0.
TEST(WindowSizing, TextScale) {
  EXPECT_DOUBLE_EQ(text_scale_from(true, 144 * 1024, 1), 1.5);
  EXPECT_DOUBLE_EQ(text_scale_from(true, 144 * 1024, 2), 1.0);
  EXPECT_DOUBLE_EQ(text_scale_from(true, 480 * 1024, 1), 3.0);
  EXPECT_DOUBLE_EQ(text_scale_from(false, 144 * 1024, 1), 1.0);
  EXPECT_DOUBLE_EQ(text_scale_from(true, 0, 1), 1.0);
  EXPECT_DOUBLE_EQ(text_scale_from(true, -1, 1), 1.0);
  EXPECT_DOUBLE_EQ(text_scale_from(true, 144 * 1024, 0), 1.0);
}

}  // namespace
}  // namespace tessaryn::ui

namespace tessaryn::ui {
namespace {

// Holds the posted work instead of running it, so the test decides when it runs.
class RecordingPoster final : public MainThreadPoster {
 public:
  void post(std::function<void()> op) override { posted.push_back(std::move(op)); }
  std::vector<std::function<void()>> posted;
};

TEST(WindowsWithoutADisplay, ARequestIsOnlyLogged) {
  vurn_core::log::Capture capture;
  RecordingPoster poster;
  auto windows = std::make_shared<Windows>(nullptr, poster, [] { return ThemeChoice::Dark; });
  windows->show_main_window(true);
  windows->show_preferences_window();
  windows->present_setup_window();
  const auto lines = capture.at(vurn_core::log::Level::Info, "no display; window not shown");
  // Stops the test before the indexing below could go past the end. The lines come in call order,
  // so the first shows that passing true to show_main_window asks for the setup page.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(*lines[0].field("page"), "setup");
  EXPECT_EQ(*lines[1].field("page"), "preferences");
  // Nothing waits for a main loop that never runs but the tray's bring-up (a no-op without a tray).
  for (auto& op : poster.posted) op();
}

}  // namespace
}  // namespace tessaryn::ui
