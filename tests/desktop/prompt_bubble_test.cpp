// The connect prompt on a real display: a stand-in coding app starts, the watcher's pass invites
// it, the bubble opens with the program's own page, which asks the real dispatcher for the
// prompt's view; the screen is saved (<build>/ui/screenshots/connect-prompt-invite.png). Then, with
// the program's built page, a person's clicks: "Always connect" points the app at the agent and
// the card turns to connected once the app's first request is seen; "Not now" for the next app
// leaves it alone and counts the refusal.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "app/src/ui/commands.hpp"
#include "app/src/ui/prompt.hpp"
#include "app/src/ui/shell.hpp"
#include "app/src/ui/windows.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/stores.hpp"
#include "core/connect/used.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "tests/desktop/page_calls.hpp"
#include "tests/desktop/window_manager.hpp"
#include "tests/support/built.hpp"
#include "tests/support/files.hpp"
#include "tests/support/proc_fixture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/virtual_display.hpp"
#include "tests/ui/prompt_apps.hpp"

namespace vurn_test {
namespace {

using namespace std::chrono_literals;
namespace pr = tessaryn::ui::prompt;

// The agent serving one model for the prompt, a process table and the stand-in coding apps, with
// the desktop's name and the serving port left to the program.
struct PromptStage {
  PromptStage() { serve_one_model_for_prompt(h); }
  ScopedEnv desktop{"XDG_CURRENT_DESKTOP", std::nullopt};
  ScopedEnv port{"TESSARYN_SERVE_PORT", std::nullopt};
  CommandHarness h;
  TempDir home;
  ProcFixture procs{home.path() / "host"};
  PromptApps stand_ins{home.path(), h.clock};
};

// The windows, the connect prompt and the commands over the harness's agent, as the program makes
// them, with the program's own pages; `start_script` watches them.
struct PromptDesktop {
  PromptDesktop(CommandHarness& h, pr::AppSetFactory apps, std::string start_script = {})
      : prompt(ui::shell_prompt(h.state, windows, std::move(apps), ui::main_loop_poster(), h.clock)),
        services{nullptr, vc::UserDirs{}, &h.clock, {}, nullptr, prompt},
        commands(h.state, h.shell, windows, services),
        shell({&context, h.root() / "web-data", h.root() / "web-cache", &commands, std::move(start_script)}) {
    windows->set_shell(&shell);
  }
  ~PromptDesktop() { windows->drop_shell(); }

  ui::AppContext context = ui::build_app_context(ui::AssetProvider::built_in(), "2.5.3");
  std::shared_ptr<ui::Windows> windows =
      std::make_shared<ui::Windows>(nullptr, ui::main_loop_poster(), [] { return ui::ThemeChoice::Light; });
  std::shared_ptr<pr::Prompt> prompt;
  ui::CommandServices services;
  ui::UiCommands commands;
  ui::Shell shell;
};

TEST(PromptBubble, OpensWhenACodingAppStarts) {
  if (!virtual_display()) GTEST_SKIP() << "Xvfb isn't installed";
  ASSERT_TRUE(ui::open_display());
  PromptStage stage;
  auto& h = stage.h;
  auto& procs = stage.procs;
  auto& stand_ins = stage.stand_ins;
  auto& claude = stand_ins.claude;
  auto set = stand_ins.set;

  PromptDesktop d(h, [set](const std::string&) { return set; });
  auto& shell = d.shell;
  auto& prompt = d.prompt;
  auto& commands = d.commands;

  prompt->watch_pass();
  procs.add(4100, "claude", 77, {"claude"});
  claude->set_pids({4100});
  prompt->watch_pass();
  ASSERT_TRUE(prompt->state());
  EXPECT_EQ(prompt->state()->app, "claude");
  ASSERT_TRUE(ui::run_main_loop_until([&] { return shell.is_visible("connect-prompt"); }, 10s));
  EXPECT_TRUE(shell.has_window("connect-prompt"));
  const auto file = std::filesystem::path(vurn_test::built::screenshot_dir()) / "connect-prompt-invite.png";
#ifdef VURN_PAGES_BUILT
  auto varied = vurn_test::save_drawn_window(shell, "connect-prompt", file, 1500ms);  // the page's view drawn
  ASSERT_TRUE(varied) << varied.error();
  EXPECT_GT(*varied, 0.02) << "the bubble looks blank (" << file << ")";
#else
  ui::run_main_loop_until([] { return false; }, 1500ms);
  const auto g = shell.geometry("connect-prompt");
  ASSERT_TRUE(g);
  std::filesystem::create_directories(vurn_test::built::screenshot_dir());
  ASSERT_TRUE(ui::save_screen_png(file, g->first.first, g->first.second, g->second.first, g->second.second));
#endif

  // Closed by the page: the bubble goes and so does the prompt.
  commands.dispatch(h.invocation("prompt_close", R"({"dontAsk":false})", "connect-prompt"),
                    ui::Reply([](ui::Reply::Answer) {}));
  ASSERT_TRUE(
      ui::run_main_loop_until([&] { return !shell.has_window("connect-prompt") && !prompt->state(); }, 10s));
}

constexpr const char* kLabel = "connect-prompt";

bool heading_is(ui::Shell& shell, const std::string& heading) {
  return wait_for_page(shell, kLabel,
                       "document.querySelector('h1')?.textContent === " +
                           vurn_core::json::write_compact(vurn_core::json::Value(heading)));
}

TEST(PromptBubble, AlwaysConnectPointsTheAppAtTheAgentAndNotNowCountsARefusal) {
  open_built_pages_display();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  PromptStage stage;
  auto& h = stage.h;
  auto& procs = stage.procs;
  auto& stand_ins = stage.stand_ins;
  auto snap = h.agent.current();
  snap.serve_port = 8177;
  h.agent.publish(snap);
  ASSERT_TRUE(eventually([&] { return ui::get_ui_status(h.state).serve_port == 8177; }));
  auto& opencode = stand_ins.opencode;
  auto& claude = stand_ins.claude;
  auto set = stand_ins.set;
  // The apps are made for the address they are pointed at, as the program's own are.
  auto apps = [set, opencode, claude](const std::string& api_base) {
    opencode->set_base_url(api_base);
    claude->set_base_url(api_base);
    return std::shared_ptr<const pr::AppSet>(set);
  };

  PromptDesktop d(h, apps, kPageWatch);
  auto& shell = d.shell;
  auto& prompt = d.prompt;
  const auto dir = prompt->connect_dir();
  const std::uint64_t now = vurn_core::runtime::unix_seconds(h.clock.wall_now());

  // Claude starts and is invited; the showing is on its record.
  prompt->watch_pass();
  procs.add(4100, "claude", 77, {"claude"});
  claude->set_pids({4100});
  prompt->watch_pass();
  ASSERT_TRUE(ui::run_main_loop_until([&] { return shell.is_visible(kLabel); }, 10s));
  ASSERT_TRUE(heading_is(shell, "Connect Claude to Tessaryn?"));
  shoot_window(shell, kLabel, "connect-prompt-real-invite");
  cn::Invitation shown;
  shown.shown = 1;
  shown.last_shown = now;
  EXPECT_EQ(cn::read_invitation(dir, "claude"), shown);

  // "Always connect": the app's file points at the agent's address and the model it serves; the
  // card waits for the app's first request, then says it is connected.
  ASSERT_TRUE(press_button(shell, kLabel, "Always connect"));
  ASSERT_TRUE(heading_is(shell, "Settings saved")) << page_call(shell, kLabel, "return document.body.innerText;");
  const std::string written = slurp(claude->config());
  auto doc = vurn_core::json::parse(written);
  ASSERT_TRUE(doc) << written;
  EXPECT_EQ(doc->find("baseURL")->as_string(), "http://127.0.0.1:8177");
  EXPECT_EQ(doc->find("model")->as_string(), "qwen");
  EXPECT_EQ(doc->find("provider")->as_string(), "tessaryn");
  auto connected = cn::list_connected_apps(dir);
  ASSERT_TRUE(connected);
  ASSERT_EQ(connected->size(), 1u);
  EXPECT_EQ(connected->front().tool, "claude");
  EXPECT_TRUE(eventually([&] { return h.agent.count<AgentRequest::ConnectChanged>() == 1; }));
  ASSERT_TRUE(cn::UsedAppsMemo().record_use({}, dir, "claude", now + 1));  // the agent notes its first request
  ASSERT_TRUE(ui::run_main_loop_until(
      [&] {
        if (h.clock.wait_for_sleepers(1, 5ms)) h.clock.advance(2s);
        return prompt->state() && prompt->state()->step == pr::Step::Connected;
      },
      10s));
  ASSERT_TRUE(heading_is(shell, "Claude is connected"));
  shoot_window(shell, kLabel, "connect-prompt-real-connected");
  EXPECT_EQ(cn::read_invitation(dir, "claude"), shown);  // a connect is no refusal
  expect_page_clean(shell, kLabel);
  // The connected card stays until the person is done with it.
  ASSERT_TRUE(shell.has_window(kLabel) && prompt->state()) << "the bubble closed by itself";
  ASSERT_TRUE(press_button(shell, kLabel, "Done")) << page_call(shell, kLabel, "return document.body.innerText;");
  ASSERT_TRUE(ui::run_main_loop_until([&] { return !shell.has_window(kLabel) && !prompt->state(); }, 10s));

  // OpenCode starts next; "Not now" closes the bubble, writes nothing and counts on its record.
  procs.add(4200, "opencode", 90, {"opencode"});
  opencode->set_pids({4200});
  const std::uint64_t later = vurn_core::runtime::unix_seconds(h.clock.wall_now());
  prompt->watch_pass();
  ASSERT_TRUE(ui::run_main_loop_until([&] { return shell.is_visible(kLabel); }, 10s));
  ASSERT_TRUE(heading_is(shell, "Connect OpenCode to Tessaryn?"));
  ASSERT_TRUE(press_button(shell, kLabel, "Not now")) << page_call(shell, kLabel, "return document.body.innerText;");
  ASSERT_TRUE(ui::run_main_loop_until([&] { return !shell.has_window(kLabel) && !prompt->state(); }, 10s));
  cn::Invitation declined = shown;
  declined.last_shown = later;
  declined.refusals = 1;
  EXPECT_EQ(cn::read_invitation(dir, "opencode"), declined);
  EXPECT_FALSE(std::filesystem::exists(opencode->config()));
  EXPECT_EQ(cn::list_connected_apps(dir)->size(), 1u);
}

// One run of the test below under the window manager that runs.
void pointer_gives_the_card_the_keyboard(WindowManager wm) {
  PromptStage stage;
  auto& h = stage.h;
  auto& procs = stage.procs;
  auto& stand_ins = stage.stand_ins;
  auto set = stand_ins.set;
  PromptDesktop d(
      h, [set](const std::string&) { return set; }, kPageWatch);
  auto& shell = d.shell;
  auto& prompt = d.prompt;

  move_pointer_to(0, 0);
  prompt->watch_pass();
  procs.add(4100, "claude", 77, {"claude"});
  stand_ins.claude->set_pids({4100});
  prompt->watch_pass();
  ASSERT_TRUE(ui::run_main_loop_until([&] { return shell.is_visible(kLabel); }, 10s));
  ASSERT_TRUE(heading_is(shell, "Connect Claude to Tessaryn?"));
  const auto focused_text = [&] {
    return page_call(shell, kLabel, "return document.activeElement?.textContent.trim() ?? '';");
  };

  // Shown, it takes no key away from where the person types.
  press_key("Escape");
  ui::run_main_loop_until([] { return false; }, 500ms);
  EXPECT_TRUE(shell.has_window(kLabel) && prompt->state()) << "a key reached the bubble before the pointer did";
  EXPECT_EQ(page_call(shell, kLabel, "return document.hasFocus();"), "false");

  // The pointer onto the middle of the card, where the window manager placed it.
  ASSERT_TRUE(ui::run_main_loop_until([&] { return on_screen(shell.native_window(kLabel)); }, 10s));
  const auto g = screen_rect(x_window_of(shell.native_window(kLabel)));
  ASSERT_TRUE(g);
  const std::string card = page_call(shell, kLabel,
                                     "const r = document.querySelector('.bubble').getBoundingClientRect();"
                                     " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
  auto middle = vurn_core::json::parse(card);
  ASSERT_TRUE(middle && middle->is_array() && middle->size() == 2) << card;
  move_pointer_to(g->x + static_cast<int>((*middle)[0].as_double()),
                  g->y + static_cast<int>((*middle)[1].as_double()));
  ASSERT_TRUE(wait_for_page(shell, kLabel, "document.hasFocus()", 10s)) << "the card never took the focus";

  // Tab reaches "Always connect" (past "Don't ask again" and "Not now"), with its focus ring.
  std::vector<std::string> walked;
  for (int i = 0; i < 6 && (walked.empty() || walked.back() != "\"Always connect\""); ++i) {
    press_key("Tab");
    ui::run_main_loop_until([] { return false; }, 150ms);
    walked.push_back(focused_text());
  }
  ASSERT_FALSE(walked.empty());
  EXPECT_EQ(walked.back(), "\"Always connect\"") << testing::PrintToString(walked);
  EXPECT_EQ(page_call(shell, kLabel, "return document.activeElement.matches(':focus-visible');"), "true");
  if (wm == WindowManager::Openbox) shoot_window(shell, kLabel, "connect-prompt-keyboard-focus");

  // Escape closes it, and the prompt with it; nothing was connected.
  press_key("Escape");
  ASSERT_TRUE(ui::run_main_loop_until([&] { return !shell.has_window(kLabel) && !prompt->state(); }, 10s))
      << "Escape didn't close the bubble";
  EXPECT_EQ(cn::list_connected_apps(prompt->connect_dir())->size(), 0u);
}

// The bubble comes without the focus, so keys go elsewhere; once the person moves the pointer
// onto its card it takes the focus, Tab walks to "Always connect" and Escape closes it, as a
// person does, under each window manager.
TEST(PromptBubble, ThePointerOnTheCardGivesItTheKeyboard) {
  open_built_pages_display();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  for (const WindowManager wm : kWindowManagers) {
    SCOPED_TRACE(window_manager_name(wm));
    if (!run_window_manager(wm)) {
      ADD_FAILURE() << window_manager_name(wm) << " isn't installed or didn't start (scripts/deps installs it)";
      continue;
    }
    pointer_gives_the_card_the_keyboard(wm);
    if (HasFatalFailure()) return;
  }
}

// Opens the connect prompt for Claude, started now, and waits until its card is on the screen with
// its page's view.
void open_claude_prompt(PromptStage& stage, PromptDesktop& d) {
  d.prompt->watch_pass();
  stage.procs.add(4100, "claude", 77, {"claude"});
  stage.stand_ins.claude->set_pids({4100});
  d.prompt->watch_pass();
  ASSERT_TRUE(ui::run_main_loop_until([&] { return d.shell.is_visible(kLabel); }, 10s));
  ASSERT_TRUE(ui::run_main_loop_until([&] { return on_screen(d.shell.native_window(kLabel)); }, 10s));
  ASSERT_TRUE(heading_is(d.shell, "Connect Claude to Tessaryn?"));
}

// One run of the test below under the window manager that runs: the card shown while preferences
// (`ours`) or another program has the focus, then reached and closed from the keyboard; with the
// preferences window on the screen (always when `ours`) or not.
void keyboard_reaches_the_card(bool ours, bool with_preferences) {
  PromptStage stage;
  auto set = stage.stand_ins.set;
  PromptDesktop d(
      stage.h, [set](const std::string&) { return set; }, kPageWatch);
  auto& shell = d.shell;
  move_pointer_to(0, 0);
  unsigned long preferences = 0;
  if (with_preferences) {
    d.windows->present_preferences_window();
    ASSERT_TRUE(ui::run_main_loop_until([&] { return on_screen(shell.native_window("preferences")); }, 15s));
    preferences = x_window_of(shell.native_window("preferences"));
    ASSERT_TRUE(ui::run_main_loop_until([&] { return active_window() == preferences; }, 10s));
  }
  std::optional<ForeignWindow> elsewhere;
  if (!ours) {
    elsewhere.emplace();
    ASSERT_TRUE(ui::run_main_loop_until([&] { return active_window() == elsewhere->window(); }, 10s));
  }

  open_claude_prompt(stage, d);
  if (::testing::Test::HasFatalFailure()) return;
  const unsigned long card = x_window_of(shell.native_window(kLabel));
  EXPECT_TRUE(ui::run_main_loop_until(
      [&] {
        const auto titled = managed_windows_titled("Connect Claude?");
        return std::find(titled.begin(), titled.end(), card) != titled.end();
      },
      10s))
      << "the card has no title of its own";
  if (ours) {
    EXPECT_TRUE(ui::run_main_loop_until([&] { return active_window() == card; }, 10s))
        << "the card didn't take the focus from preferences";
  } else {
    ui::run_main_loop_until([] { return false; }, 500ms);
    EXPECT_EQ(active_window(), elsewhere->window()) << "the card took the focus from another program";
    press_key("Escape");
    ASSERT_TRUE(ui::run_main_loop_until(
        [&] {
          const auto keys = elsewhere->keys_received();
          return std::find(keys.begin(), keys.end(), "Escape") != keys.end();
        },
        10s))
        << "Escape didn't reach the program that has the focus";
    EXPECT_TRUE(shell.has_window(kLabel) && d.prompt->state()) << "a key for another program closed the card";
    ASSERT_TRUE(alt_tab()) << "the window manager didn't take Alt+Tab";
    EXPECT_TRUE(ui::run_main_loop_until([&] { return active_window() == card; }, 10s))
        << "Alt+Tab never landed on the card (active: " << active_window() << ", card: " << card << ")";
  }
  ASSERT_TRUE(wait_for_page(shell, kLabel, "document.hasFocus()", 10s)) << "the card's page has no keyboard";
  press_key("Escape");
  ASSERT_TRUE(ui::run_main_loop_until([&] { return !shell.has_window(kLabel) && !d.prompt->state(); }, 10s))
      << "Escape didn't close the card";
  EXPECT_EQ(cn::list_connected_apps(d.prompt->connect_dir())->size(), 0u);
}

// The card from the keyboard alone, the pointer away from it, under each window manager. Shown
// while a window of ours has the focus (the person is in Vurn's preferences), it takes the focus,
// and Escape closes it. Shown while another program has it (the person types elsewhere), it takes
// none, also where the window manager focuses every new window (fluxbox), and Escape goes where
// the person types; one Alt+Tab lands on the card (the window manager says it is the active
// window), and Escape then closes it. In the task switcher it has a title of its own, not the
// preferences window's. fluxbox's Alt+Tab goes by the focus's history, where a window never
// focused comes last: there one Alt+Tab reaches the card from another program when preferences
// isn't on the screen as well.
TEST(PromptBubble, TheKeyboardReachesTheCardWithoutThePointer) {
  open_built_pages_display();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  for (const WindowManager wm : kWindowManagers) {
    SCOPED_TRACE(window_manager_name(wm));
    if (!run_window_manager(wm)) {
      ADD_FAILURE() << window_manager_name(wm) << " isn't installed or didn't start (scripts/deps installs it)";
      continue;
    }
    for (const bool ours : {true, false}) {
      SCOPED_TRACE(ours ? "preferences has the focus" : "another program has the focus");
      keyboard_reaches_the_card(ours, ours || wm != WindowManager::Fluxbox);
      if (HasFatalFailure()) return;
    }
  }
}

// Where a panel reserves the screen's bottom edge (its struts, which the window manager takes out
// of the work area it publishes), the card stays inside the work area that is left, 16 px from its
// bottom and right as at a panel's edge; also where the window manager publishes no work area.
TEST(PromptBubble, TheCardStaysInsideTheWorkAreaAPanelLeaves) {
  open_built_pages_display();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  if (!plain_window_manager()) GTEST_SKIP() << "openbox isn't installed";
  BottomPanel panel(28);
  ASSERT_TRUE(panel.reserved()) << "the window manager kept the panel's space in the work area";
  const auto work = work_area();
  ASSERT_TRUE(work);
  for (const bool published : {true, false}) {
    SCOPED_TRACE(published ? "the work area published" : "no work area published, only the panel's struts");
    if (!published) drop_work_area();
    PromptStage stage;
    auto set = stage.stand_ins.set;
    PromptDesktop d(
        stage.h, [set](const std::string&) { return set; }, kPageWatch);
    move_pointer_to(0, 0);
    open_claude_prompt(stage, d);
    if (HasFatalFailure()) return;
    const auto window = screen_rect(x_window_of(d.shell.native_window(kLabel)));
    ASSERT_TRUE(window);
    auto inside = vurn_core::json::parse(
        page_call(d.shell, kLabel,
                  "const r = document.querySelector('.bubble').getBoundingClientRect();"
                  " return [Math.round(r.left), Math.round(r.top), Math.round(r.right), Math.round(r.bottom)];"));
    ASSERT_TRUE(inside && inside->is_array() && inside->size() == 4);
    const int left = window->x + static_cast<int>((*inside)[0].as_double());
    const int top = window->y + static_cast<int>((*inside)[1].as_double());
    const int right = window->x + static_cast<int>((*inside)[2].as_double());
    const int bottom = window->y + static_cast<int>((*inside)[3].as_double());
    const std::string seen = "card " + std::to_string(left) + "," + std::to_string(top) + " to " +
                             std::to_string(right) + "," + std::to_string(bottom) + "; work area " +
                             std::to_string(work->x) + "," + std::to_string(work->y) + " " +
                             std::to_string(work->width) + "x" + std::to_string(work->height);
    EXPECT_GE(top, work->y) << seen;
    EXPECT_GE(left, work->x) << seen;
    EXPECT_EQ(work->y + work->height - bottom, 16) << seen;
    EXPECT_EQ(work->x + work->width - right, 16) << seen;
  }
}

}  // namespace
}  // namespace vurn_test
