// The connect prompt on a real display: a stand-in coding app starts, the watcher's pass invites
// it, the bubble opens with the program's own page, which asks the real dispatcher for the
// prompt's view; the screen is saved (<build>/ui/screenshots/connect-prompt-invite.png).

#include <gtest/gtest.h>

#include "app/src/ui/commands.hpp"
#include "app/src/ui/prompt.hpp"
#include "app/src/ui/shell.hpp"
#include "app/src/ui/windows.hpp"
#include "tests/support/proc_fixture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/virtual_display.hpp"
#include "tests/ui/prompt_apps.hpp"

namespace vurn_test {
namespace {

using namespace std::chrono_literals;
namespace pr = tessaryn::ui::prompt;

TEST(PromptBubble, OpensWhenACodingAppStarts) {
  if (!virtual_display()) GTEST_SKIP() << "Xvfb isn't installed";
  ASSERT_TRUE(ui::open_display());
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  ScopedEnv port("TESSARYN_SERVE_PORT", std::nullopt);
  CommandHarness h;
  serve_one_model_for_prompt(h);
  TempDir home;
  ProcFixture procs(home.path() / "host");
  auto opencode = std::make_shared<PromptApp>(cn::opencode_descriptor(), home.path() / "opencode.json");
  auto claude = std::make_shared<PromptApp>(cn::claude_descriptor(), home.path() / "claude.json");
  auto codex = std::make_shared<PromptApp>(cn::codex_descriptor(), home.path() / "codex.json");
  cn::ProcessInspector inspector(home.path() / "host", h.clock);
  auto set = std::make_shared<pr::AppSet>();
  set->registry = cn::Registry({opencode, claude, codex});
  set->inspector = &inspector;

  auto context = ui::build_app_context(ui::AssetProvider::built_in(), "2.5.3");
  auto windows = std::make_shared<ui::Windows>(nullptr, ui::main_loop_poster(), [] { return ui::ThemeChoice::Light; });
  auto prompt = ui::shell_prompt(h.state, windows, [set](const std::string&) { return set; }, ui::main_loop_poster(),
                                 h.clock);
  ui::CommandServices services;
  services.clock = &h.clock;
  services.dirs = vc::UserDirs{};
  services.prompt = prompt;
  ui::UiCommands commands(h.state, h.shell, windows, services);
  ui::Shell shell({&context, h.root() / "web-data", h.root() / "web-cache", &commands});
  windows->set_shell(&shell);

  prompt->watch_pass();
  procs.add(4100, "claude", 77, {"claude"});
  claude->set_pids({4100});
  prompt->watch_pass();
  ASSERT_TRUE(prompt->state());
  EXPECT_EQ(prompt->state()->app, "claude");
  ASSERT_TRUE(ui::run_main_loop_until([&] { return shell.is_visible("connect-prompt"); }, 10s));
  EXPECT_TRUE(prompt->window_open());
  ui::run_main_loop_until([] { return false; }, 1500ms);  // the page's view drawn
  const auto g = shell.geometry("connect-prompt");
  ASSERT_TRUE(g);
  std::filesystem::create_directories(VURN_SCREENSHOT_DIR);
  const auto file = std::filesystem::path(VURN_SCREENSHOT_DIR) / "connect-prompt-invite.png";
  auto varied = ui::save_screen_png(file, g->first.first, g->first.second, g->second.first, g->second.second);
  ASSERT_TRUE(varied) << varied.error();
#ifdef VURN_PAGES_BUILT
  EXPECT_GT(*varied, 0.02) << "the bubble looks blank (" << file << ")";
#endif

  // Closed by the page: the bubble goes and so does the prompt.
  commands.dispatch(h.invocation("prompt_close", R"({"dontAsk":false})", "connect-prompt"),
                    ui::Reply([](ui::Reply::Answer) {}));
  ASSERT_TRUE(ui::run_main_loop_until([&] { return !shell.has_window("connect-prompt") && !prompt->state(); }, 10s));
  EXPECT_FALSE(prompt->window_open());
  windows->drop_shell();
}

}  // namespace
}  // namespace vurn_test
