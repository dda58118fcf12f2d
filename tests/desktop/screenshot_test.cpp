// The program's own pages in real windows, saved as screenshots (<build>/ui/screenshots/) for a
// look by eye: setup, preferences and the connect prompt's bubble, each checked not to be blank.

#include <gtest/gtest.h>

#include "app/src/ui/shell.hpp"
#include "app/src/ui/windows.hpp"
#include "core/json/parse.hpp"
#include "core/status/json.hpp"
#include "core/status/records.hpp"
#include "tests/desktop/page_calls.hpp"
#include "tests/desktop/page_dispatcher.hpp"
#include "tests/support/built.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/virtual_display.hpp"

namespace tessaryn::ui {
namespace {

using namespace std::chrono_literals;
namespace st = vurn_core::status;

using vurn_test::PageDispatcher;

class Screenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vurn_test::virtual_display()) GTEST_SKIP() << "Xvfb isn't installed";
    ASSERT_TRUE(open_display());
    std::filesystem::create_directories(vurn_test::built::screenshot_dir());
  }

  // Opens the window with `open`, waits until it shows and its page has drawn, then saves the screen.
  void shoot(Shell& shell, const std::string& label, const std::function<void()>& open, const std::string& name) {
    open();
    ASSERT_TRUE(run_main_loop_until([&] { return shell.is_visible(label); }, 10s)) << label;
    const auto file = std::filesystem::path(vurn_test::built::screenshot_dir()) / (name + ".png");
#ifdef VURN_PAGES_BUILT
    auto varied = vurn_test::save_drawn_window(shell, label, file, 1500ms);  // fonts and the first status drawn
    ASSERT_TRUE(varied) << varied.error();
    EXPECT_GT(*varied, 0.02) << name << ": the window looks blank (" << file << ")";
#else
    run_main_loop_until([] { return false; }, 1500ms);
    const auto g = shell.geometry(label);
    ASSERT_TRUE(g);
    auto varied = save_screen_png(file, g->first.first, g->first.second, g->second.first, g->second.second);
    ASSERT_TRUE(varied) << varied.error();
#endif
  }

  vurn_test::TempDir dir_;
};

TEST_F(Screenshots, SetupPreferencesAndTheConnectPrompt) {
  vurn_test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  auto context = build_app_context(AssetProvider::built_in(), "2.5.3");
  PageDispatcher needs_setup(st::Phase::NeedsSetup);
  {
    Shell shell({&context, dir_.path() / "setup-data", dir_.path() / "setup-cache", &needs_setup});
    auto windows = std::make_shared<Windows>(&shell, main_loop_poster(), [] { return ThemeChoice::System; });
    shoot(shell, "setup", [&] { windows->show_setup_window(); }, "setup");
  }
  PageDispatcher idle(st::Phase::Idle);
  Shell shell({&context, dir_.path() / "data", dir_.path() / "cache", &idle});
  auto windows = std::make_shared<Windows>(&shell, main_loop_poster(), [] { return ThemeChoice::Dark; });
  shoot(shell, "preferences", [&] { windows->present_preferences_window(); }, "preferences");
  shell.hide("preferences");
  shoot(shell, "connect-prompt", [&] {
    windows->open_connect_prompt_window();
    run_after(500ms, [&] { windows->fit_bubble("connect-prompt", 203); });
  }, "connect-prompt");
}

}  // namespace
}  // namespace tessaryn::ui
