// The tray as a desktop's panel sees it: the indicator library on a session bus of the test's own,
// registered with our own StatusNotifierWatcher, its menu read over com.canonical.dbusmenu and
// clicked through its Event method.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <optional>

#include "app/src/ui/shell.hpp"
#include "app/src/ui/tray.hpp"
#include "tests/desktop/tray_watcher.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/virtual_display.hpp"

namespace tessaryn::ui {
namespace {

namespace st = vurn_core::status;
using namespace std::chrono_literals;

StatusSnapshot needs_setup() {
  StatusSnapshot s;
  s.phase = st::Phase::NeedsSetup;
  return s;
}

StatusSnapshot full(bool serving) {
  StatusSnapshot s;
  s.phase = st::Phase::Idle;
  s.device = st::DeviceView{"dev-1", std::string("studio")};
  s.transport_connected = true;
  s.update_available = "2.6.0";
  ModelView a;
  a.pipeline_id = "p1";
  a.model_name = "a.gguf";
  a.installed = true;
  a.serving = serving;
  s.models.push_back(a);
  ModelView b;
  b.pipeline_id = "p2";
  b.model_name = "b.gguf";
  s.models.push_back(b);
  return s;
}

// A session bus and a display of the test's own, the indicator library and our watcher on that bus;
// skipped without any of them.
class TrayOverDbus : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bus = vurn_test::session_bus();
    if (!bus) GTEST_SKIP() << "dbus-daemon isn't installed";
    if (!vurn_test::virtual_display()) GTEST_SKIP() << "Xvfb isn't installed";
    void* library = ::dlopen(std::string(kIndicatorLibraries[0]).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) GTEST_SKIP() << kIndicatorLibraries[0] << " isn't installed";
    ASSERT_TRUE(open_display());
    watcher_.emplace(*bus);
    ASSERT_TRUE(watcher_->ok());
  }
  std::optional<vurn_test::TrayWatcher> watcher_;
};

TEST_F(TrayOverDbus, MenusClicksAndTextOnlyChanges) {
  auto& watcher = *watcher_;
  vurn_test::TempDir dir;
  std::vector<std::string> clicks;
  auto tray = Tray::build(kIndicatorLibraries, needs_setup(), [&](const std::string& id) { clicks.push_back(id); },
                          dir.path() / "icons");
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(watcher.wait_for_item(10s));
  EXPECT_EQ(watcher.item_property("Id"), "vurn");
  EXPECT_EQ(watcher.item_property("Status"), "Active");
  EXPECT_EQ(watcher.item_property("Title"), "Tessaryn Vurn\nNeeds setup");

  // Each menu as the panel reads it.
  auto lines_now = [&] {
    std::vector<std::string> lines;
    watcher.turn_until([&] { return !(lines = vurn_test::layout_lines(watcher.layout())).empty(); }, 5s);
    return lines;
  };
  EXPECT_EQ(lines_now(), (std::vector<std::string>{"Set Up Vurn…", "Quit"}));
  tray->update(needs_setup(), true);
  std::vector<std::string> lines;
  EXPECT_TRUE(watcher.turn_until(
      [&] { return (lines = vurn_test::layout_lines(watcher.layout())) ==
                   std::vector<std::string>{"Setup in progress…", "Quit"}; },
      5s))
      << testing::PrintToString(lines);
  tray->update(full(false), false);
  const std::vector<std::string> full_menu = {
      "studio — online (off)",
      "---",
      "Models",
      "  ○ a.gguf · ready, click to serve",
      "  b.gguf · not downloaded (off)",
      "Update to v2.6.0",
      "---",
      "Open Vurn",
      "Open Brennix",
      "Open a Workspace",
      "---",
      "Quit",
  };
  EXPECT_TRUE(watcher.turn_until([&] { return (lines = vurn_test::layout_lines(watcher.layout())) == full_menu; }, 5s))
      << testing::PrintToString(lines);
  EXPECT_EQ(watcher.item_property("Title"), "Tessaryn Vurn\nNo model serving");

  // A text-only change edits the label in place: the layout's revision stays, no LayoutUpdated.
  unsigned before = 0, after = 0;
  (void)watcher.layout(&before);
  watcher.turn_until([] { return false; }, 300ms);  // the full menu's own signals arrive first
  const int layouts = watcher.layouts_updated();
  const int properties = watcher.properties_updated();
  tray->update(full(true), false);
  EXPECT_EQ(tray->menus_made(), 2);  // needs_setup and setup open share a shape
  EXPECT_TRUE(watcher.turn_until([&] { return watcher.properties_updated() > properties; }, 5s));
  const auto edited = watcher.layout(&after);
  EXPECT_EQ(vurn_test::layout_lines(edited)[3], "  ● a.gguf · serving");
  EXPECT_EQ(after, before);
  watcher.turn_until([] { return false; }, 300ms);
  EXPECT_EQ(watcher.layouts_updated(), layouts);

  // Clicks through Event reach the tray's handler by item id.
  const int preferences = vurn_test::find_entry(edited, "Open Vurn");
  ASSERT_NE(preferences, 0);
  ASSERT_TRUE(watcher.click(preferences));
  EXPECT_TRUE(watcher.turn_until([&] { return !clicks.empty(); }, 5s));
  const int serve = vurn_test::find_entry(edited, "● a.gguf · serving");
  ASSERT_NE(serve, 0);
  ASSERT_TRUE(watcher.click(serve));
  EXPECT_TRUE(watcher.turn_until([&] { return clicks.size() == 2; }, 5s));
  EXPECT_EQ(clicks, (std::vector<std::string>{"preferences", "serve:p1"}));
  // A status line is no button.
  EXPECT_EQ(vurn_test::find_entry(edited, "studio — online"), 0);
  tray.reset();
}

// The label as the panel's menu reads it: "_" marks the letter after it for underlining and "__"
// is one underscore. A name with underscores (a model's quantisation, a device's name) is sent
// escaped when the menu is made and again when its text alone changes.
TEST_F(TrayOverDbus, UnderscoresAreSentEscapedWhenMadeAndWhenEdited) {
  auto& watcher = *watcher_;
  vurn_test::TempDir dir;
  // One model, named with underscores as its quantisation, on a device named so too.
  const auto snapshot = [](bool serving) {
    StatusSnapshot s = full(serving);
    s.device->name = "my_box";
    s.transport_connected = !serving;
    s.update_available.reset();
    s.models.resize(1);
    s.models[0].display_name = "Q4_K_M";
    return s;
  };
  auto tray = Tray::build(
      kIndicatorLibraries, snapshot(false), [](const std::string&) {}, dir.path() / "icons");
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(watcher.wait_for_item(10s));
  // The header's and the model's labels as sent.
  const auto sent = [&] {
    std::vector<std::string> out;
    watcher.turn_until(
        [&] {
          const auto entries = watcher.layout();
          out.clear();
          if (entries.size() < 3 || entries[2].children.empty()) return false;
          out = {entries[0].sent, entries[2].children[0].sent};
          return true;
        },
        5s);
    return out;
  };
  EXPECT_EQ(sent(), (std::vector<std::string>{"my__box — online", "○ Q4__K__M · ready, click to serve"}));
  const int properties = watcher.properties_updated();
  tray->update(snapshot(true), false);
  EXPECT_EQ(tray->menus_made(), 1);  // the texts alone changed
  EXPECT_TRUE(watcher.turn_until([&] { return watcher.properties_updated() > properties; }, 5s));
  std::vector<std::string> now;
  EXPECT_TRUE(watcher.turn_until(
      [&] {
        return (now = sent()) == std::vector<std::string>{"my__box — offline", "● Q4__K__M · serving"};
      },
      5s))
      << testing::PrintToString(now);
  // What the menu shows is the name itself.
  EXPECT_EQ(tray->texts()[0], "my_box — offline");
  tray.reset();
}

}  // namespace
}  // namespace tessaryn::ui
