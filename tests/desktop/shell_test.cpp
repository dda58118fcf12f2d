// The shell in a real WebKitGTK web view on a display of the test's own: the page bridge's round
// trips and refusals, events to their windows only, the navigation lock, the page policy, local
// storage shared across windows and the windows' show and hide rules.

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include <cstring>

#include "app/src/ui/first_run.hpp"
#include "app/src/ui/shell.hpp"
#include "app/src/ui/web_grace.hpp"
#include "app/src/ui/windows.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/desktop/page_calls.hpp"
#include "tests/desktop/web_processes.hpp"
#include "tests/desktop/window_manager.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/virtual_display.hpp"

namespace tessaryn::ui::test_pages {
extern const std::span<const EmbeddedAsset> kAssets;
extern const std::span<const std::string_view> kScriptHashes;
extern const std::span<const PageHashes> kPageHashes;
}  // namespace tessaryn::ui::test_pages

namespace tessaryn::ui {
namespace {

namespace json = vurn_core::json;
using namespace std::chrono_literals;
using vurn_test::wait_for_page;

// Records every invocation; answers `status` at once, `quit_app` with an error from another
// thread, `open_logs` by dropping its slot, and every other command with its own arguments.
class RecordingDispatcher final : public CommandDispatcher {
 public:
  void dispatch(Invocation invocation, Reply reply) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(invocation.window + ":" + invocation.cmd);
    }
    if (invocation.cmd == "status") {
      reply.resolve(json::Value::object({{"phase", "idle"}, {"window", invocation.window}}));
    } else if (invocation.cmd == "quit_app") {
      std::thread([reply] { reply.reject("Not now: the agent is busy"); }).detach();
    } else if (invocation.cmd == "open_logs") {
      // dropped unanswered
    } else {
      reply.resolve(invocation.args);
    }
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

class DesktopShell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vurn_test::virtual_display()) GTEST_SKIP() << "Xvfb isn't installed";
    ASSERT_TRUE(open_display());
    context_ = std::make_unique<AppContext>(build_app_context(
        AssetProvider(test_pages::kAssets, test_pages::kScriptHashes, test_pages::kPageHashes), "2.5.3"));
    shell_ = std::make_unique<Shell>(
        Shell::Options{context_.get(), dir_.path() / "data", dir_.path() / "cache", &dispatcher_});
  }
  void TearDown() override {
    shell_.reset();
    // Let the web processes' last messages through.
    run_main_loop_until([] { return false; }, 50ms);
  }

  void open(const std::string& label, const std::string& page = "test.html") {
    WindowOptions o;
    o.label = label;
    o.title = "Test";
    o.page = page;
    o.width = 400;
    o.height = 300;
    o.hide_on_close = label == "preferences";
    ASSERT_TRUE(shell_->open_window(std::move(o)));
  }

  // Runs `body` (an async function body with string arguments) in the window's page; the JSON
  // text of its result as the page writes it (objects keep their member order).
  std::string call(const std::string& label, const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& args = {}) {
    std::optional<vurn_core::Result<std::string, vurn_core::CoreError>> out;
    shell_->call(label, "return JSON.stringify(await (async () => { " + body + " })()) ?? 'null';", args,
                 [&](auto r) { out = std::move(r); });
    EXPECT_TRUE(run_main_loop_until([&] { return out.has_value(); }, 10s)) << body;
    if (!out) return "<no answer>";
    if (!*out) return "<error: " + out->error().text() + ">";
    auto text = json::parse(**out);
    if (!text || !text->is_string()) return "<not a text: " + **out + ">";
    return std::string(text->as_string());
  }

  void wait_loaded(const std::string& label) {
    ASSERT_TRUE(wait_for_page(*shell_, label, "window.loaded === true", 15s))
        << "the test page of " << label << " didn't load";
  }

  // invoke(cmd, args) from the page: {"ok": reply} or {"error": text, "type": typeof}.
  std::string invoke(const std::string& label, const std::string& cmd, const std::string& args = "{}") {
    return call(label,
                "try { return { ok: await window.tessarynBridge.invoke(cmd, JSON.parse(args)) }; }"
                " catch (e) { return { error: e, type: typeof e }; }",
                {{"cmd", cmd}, {"args", args}});
  }

  vurn_test::TempDir dir_;
  RecordingDispatcher dispatcher_;
  std::unique_ptr<AppContext> context_;
  std::unique_ptr<Shell> shell_;
};

// A condition that another thread makes true, with nothing else on the main loop: the wait ends
// soon after, not at its limit.
TEST(MainLoopWait, SeesAConditionAnotherThreadMakesTrue) {
  if (!vurn_test::virtual_display()) GTEST_SKIP() << "Xvfb isn't installed";
  ASSERT_TRUE(open_display());
  std::atomic<bool> flag{false};
  std::thread other([&] {
    std::this_thread::sleep_for(50ms);
    flag = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_main_loop_until([&] { return flag.load(); }, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  other.join();
}

TEST_F(DesktopShell, InvocationsRoundTripWithRepliesAndRejectionTexts) {
  open("preferences");
  wait_loaded("preferences");

  EXPECT_EQ(invoke("preferences", "status"), R"({"ok":{"phase":"idle","window":"preferences"}})");
  EXPECT_EQ(invoke("preferences", "set_serving", R"({"pipelineId":"p1","serve":true})"),
            R"({"ok":{"pipelineId":"p1","serve":true}})");
  // An answer from another thread, and a slot dropped unanswered: each rejects with its text, a string.
  EXPECT_EQ(invoke("preferences", "quit_app"), R"({"error":"Not now: the agent is busy","type":"string"})");
  EXPECT_EQ(invoke("preferences", "open_logs"),
            R"({"error":")" + std::string(kDroppedReply) + R"(","type":"string"})");
  // Names outside the table never reach the dispatcher.
  for (const char* cmd : {"guard_answer", "Status", "plugin:window|close", "emit"}) {
    EXPECT_EQ(invoke("preferences", cmd),
              R"({"error":")" + acl_refusal(cmd) + R"(","type":"string"})");
  }
  EXPECT_EQ(dispatcher_.calls(), (std::vector<std::string>{"preferences:status", "preferences:set_serving",
                                                           "preferences:quit_app", "preferences:open_logs"}));
}

TEST_F(DesktopShell, TheConnectPromptHoldsOnlyItsOwnCommands) {
  open("connect-prompt");
  wait_loaded("connect-prompt");
  EXPECT_EQ(invoke("connect-prompt", "status"),
            R"({"error":"Command status not allowed by ACL","type":"string"})");
  EXPECT_EQ(invoke("connect-prompt", "set_serving"),
            R"({"error":"Command set_serving not allowed by ACL","type":"string"})");
  EXPECT_EQ(invoke("connect-prompt", "prompt_view", R"({"a":1})"), R"({"ok":{"a":1}})");
  EXPECT_EQ(dispatcher_.calls(), (std::vector<std::string>{"connect-prompt:prompt_view"}));

  // A label the table doesn't know holds nothing.
  open("Preferences");
  wait_loaded("Preferences");
  EXPECT_EQ(invoke("Preferences", "status"), R"({"error":"Command status not allowed by ACL","type":"string"})");
}

TEST_F(DesktopShell, TheBridgeIsOneFrozenObjectAtDocumentStart) {
  open("setup");
  wait_loaded("setup");
  EXPECT_EQ(call("setup",
                 "const b = window.tessarynBridge;"
                 "try { window.tessarynBridge = null; } catch (e) {}"
                 "try { b.invoke = null; } catch (e) {}"
                 "return [Object.isFrozen(b), window.tessarynBridge === b, Object.keys(b).sort().join(),"
                 " typeof b.invoke];"),
            R"([true,true,"invoke,listen,unlisten","function"])");
}

// Every frame of a view has the script handler: only the page's own top frame, through its
// bridge, is heard. A frame the page makes (about:blank, its origin the page's), a post around the
// bridge and a guessed key are refused before the dispatcher, and no hook of the page's sees the key.
TEST_F(DesktopShell, OnlyThePagesOwnTopFrameSpeaksToTheBridge) {
  open("preferences");
  wait_loaded("preferences");
  // Each sender's answer: {"ok": reply} or {"error": text}.
  const std::string answer =
      "const answer = async (p) => { try { return { ok: JSON.parse(await p) }; }"
      " catch (e) { return { error: typeof e === 'string' ? e : e.message }; } };";
  const std::string sub_frame =
      "const f = document.createElement('iframe'); document.body.append(f);"
      "const handler = f.contentWindow.webkit.messageHandlers.tessaryn;";
  const std::string refused = R"({"error":")" + std::string(kOtherFrameRefusal) + R"("})";
  struct Case {
    const char* sender;
    std::string body;
    std::string expected;
  } cases[] = {
      {"the bridge, in the top frame",
       "try { return { ok: await window.tessarynBridge.invoke('status', {}) }; }"
       " catch (e) { return { error: e }; }",
       R"({"ok":{"phase":"idle","window":"preferences"}})"},
      {"the top frame around the bridge",
       answer + "return answer(window.webkit.messageHandlers.tessaryn.postMessage("
                "JSON.stringify({ cmd: 'status', args: {} })));",
       refused},
      {"an about:blank frame the page made",
       answer + sub_frame + "return answer(handler.postMessage(JSON.stringify({ cmd: 'status', args: {} })));",
       refused},
      {"that frame with a guessed key",
       answer + sub_frame +
           "return answer(handler.postMessage(JSON.stringify({ frame: '00000000-0000-4000-8000-000000000000',"
           " cmd: 'status', args: {} })));",
       refused},
  };
  for (const auto& c : cases) EXPECT_EQ(call("preferences", c.body), c.expected) << c.sender;
  EXPECT_EQ(dispatcher_.calls(), (std::vector<std::string>{"preferences:status"}));

  // Hooks the page sets after its start (a toJSON on every object, its own JSON.stringify) see
  // the arguments at most, never the message with its key.
  EXPECT_EQ(call("preferences",
                 "const seen = [];"
                 "Object.prototype.toJSON = function () { seen.push(Object.keys(this).join()); return this; };"
                 "const own = JSON.stringify; JSON.stringify = (v) => { seen.push('stringify'); return own(v); };"
                 "try { await window.tessarynBridge.invoke('set_serving', { pipelineId: 'p' }); }"
                 " finally { delete Object.prototype.toJSON; JSON.stringify = own; }"
                 "return seen;"),
            R"(["pipelineId"])");
}

TEST_F(DesktopShell, EventsReachOnlyTheirWindowsAndTheirListeners) {
  open("preferences");
  open("setup");
  wait_loaded("preferences");
  wait_loaded("setup");
  for (const char* label : {"preferences", "setup"}) {
    EXPECT_EQ(call(label,
                   "window.ids = [window.tessarynBridge.listen('status', (p) => window.received.push(p)),"
                   " window.tessarynBridge.listen('other', (p) => window.received.push({other: p}))];"
                   "return window.ids.every((id) => typeof id === 'number');"),
              "true");
  }
  // Payload texts that would break a script built from them arrive as they are.
  const std::string payload = json::write_compact(json::Value::object({{"phase", "serving"}, {"odd", "');\n</script>\""}}));
  shell_->emit("status", payload, std::string_view("setup"));
  ASSERT_TRUE(wait_for_page(*shell_, "setup", "window.received.length === 1"));
  EXPECT_EQ(call("setup", "return window.received;"), "[" + payload + "]");

  shell_->emit("status", R"({"n":2})");
  ASSERT_TRUE(wait_for_page(*shell_, "preferences", "window.received.length === 1"));
  ASSERT_TRUE(wait_for_page(*shell_, "setup", "window.received.length === 2"));
  EXPECT_EQ(call("preferences", "return window.received;"), R"([{"n":2}])");

  // After unlisten only the other listener is left.
  call("setup", "window.tessarynBridge.unlisten('status', window.ids[0]); return null;");
  shell_->emit("status", R"({"n":3})", std::string_view("setup"));
  shell_->emit("other", R"(4)", std::string_view("setup"));
  ASSERT_TRUE(wait_for_page(*shell_, "setup", "window.received.length === 3"));
  EXPECT_EQ(call("setup", "return window.received.slice(2);"), R"([{"other":4}])");
}

TEST_F(DesktopShell, NavigationStaysOnTheAppOrigin) {
  open("preferences");
  wait_loaded("preferences");
  call("preferences", "window.location.href = 'https://example.com/'; return null;");
  call("preferences", "window.open('tessaryn://app/test.html'); return null;");
  run_main_loop_until([] { return false; }, 500ms);
  EXPECT_EQ(call("preferences", "return window.location.href;"), R"("tessaryn://app/test.html")");
  EXPECT_EQ(shell_->labels(), std::vector<std::string>{"preferences"});
  // A navigation within the origin is let through (and the bridge comes with the new page).
  call("preferences", "window.location.href = 'tessaryn://app/test.html?again=1'; return null;");
  ASSERT_TRUE(wait_for_page(*shell_, "preferences", "window.location.search === '?again=1' && window.loaded"));
  EXPECT_EQ(invoke("preferences", "status"), R"({"ok":{"phase":"idle","window":"preferences"}})");
}

TEST_F(DesktopShell, ThePagePolicyBlocksInlineScripts) {
  open("preferences");
  wait_loaded("preferences");
  EXPECT_EQ(call("preferences", "return [window.inlineRan === undefined, window.violations];"),
            R"([true,["script-src-elem"]])");
}

TEST_F(DesktopShell, LocalStorageIsSharedAcrossWindows) {
  open("preferences");
  open("setup");
  wait_loaded("preferences");
  wait_loaded("setup");
  call("setup",
       "window.changes = []; window.addEventListener('storage', (e) => window.changes.push([e.key, e.newValue]));"
       "return null;");
  call("preferences", "localStorage.setItem('tessaryn.openTab', 'routing'); return null;");
  ASSERT_TRUE(wait_for_page(*shell_, "setup", "window.changes.length === 1"));
  EXPECT_EQ(call("setup", "return [localStorage.getItem('tessaryn.openTab'), window.changes];"),
            R"(["routing",[["tessaryn.openTab","routing"]]])");
}

// Every window carries the installed picture as its icon, which a taskbar reads from the window.
TEST_F(DesktopShell, WindowsCarryTheApplicationIcon) {
  open("preferences");
  ASSERT_TRUE(run_main_loop_until([&] { return shell_->is_mapped("preferences"); }, 10s));
  GList* icons = gtk_window_get_default_icon_list();
  ASSERT_NE(icons, nullptr);
  auto* icon = static_cast<GdkPixbuf*>(g_list_last(icons)->data);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), kAppIconSize);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), kAppIconSize);
  const auto pixels = app_icon_pixels();
  ASSERT_EQ(gdk_pixbuf_get_byte_length(icon), pixels.size());
  EXPECT_EQ(std::memcmp(gdk_pixbuf_read_pixels(icon), pixels.data(), pixels.size()), 0);
  g_list_free(icons);
  // On the screen: the window's _NET_WM_ICON carries the picture, square.
  const auto size = vurn_test::icon_size_on_screen(shell_->native_window("preferences"));
  ASSERT_TRUE(size) << "no _NET_WM_ICON";
  EXPECT_GT(size->first, 0u);
  EXPECT_EQ(size->first, size->second);
}

TEST_F(DesktopShell, WindowsStayHiddenUntilTheirPageLoadsAndPreferencesHidesOnClose) {
  open("preferences");
  EXPECT_FALSE(shell_->is_visible("preferences"));
  wait_loaded("preferences");
  ASSERT_TRUE(run_main_loop_until([&] { return shell_->is_visible("preferences"); }, 5s));

  // A page that is never found still shows its window after the delay.
  WindowOptions o;
  o.label = "setup";
  o.page = "missing.html";
  o.show_after = 300ms;
  ASSERT_TRUE(shell_->open_window(std::move(o)));
  ASSERT_TRUE(run_main_loop_until([&] { return shell_->is_visible("setup"); }, 5s));

  shell_->close("preferences");  // destroys; a close request by the user hides instead
  EXPECT_FALSE(shell_->has_window("preferences"));
  EXPECT_FALSE(shell_->open_window(WindowOptions{.label = "setup"}));
}

}  // namespace
}  // namespace tessaryn::ui

namespace tessaryn::ui {
namespace {

TEST_F(DesktopShell, TheConnectPromptBubbleOpensHiddenAtThePanelEdgeAndFitsItsCard) {
  vurn_test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  auto windows = std::make_shared<Windows>(shell_.get(), main_loop_poster(), [] { return ThemeChoice::Dark; });
  const auto opened = std::chrono::steady_clock::now();
  windows->open_connect_prompt_window();
  ASSERT_TRUE(run_main_loop_until([&] { return shell_->has_window("connect-prompt"); }, 5s));
  wait_loaded("connect-prompt");
  // A loaded page alone doesn't show a bubble: its height does (or, 2 s on, the bubble's own
  // fallback for a page that never tells it, which a slow machine can reach before this look).
  if (std::chrono::steady_clock::now() - opened < 1500ms) EXPECT_FALSE(shell_->is_visible("connect-prompt"));
  // Xvfb's one monitor reserves no panel space, and no desktop is named: the bottom right.
  EXPECT_EQ(shell_->page_uri("connect-prompt"), "tessaryn://app/connect-prompt.html?theme=dark&arrow=down");

  windows->fit_bubble("connect-prompt", 203);
  ASSERT_TRUE(run_main_loop_until([&] { return shell_->is_visible("connect-prompt"); }, 5s));
  // Where it stands once the window manager has placed it and put it on the screen: before that,
  // its position can be that of the frame it was just put in, still unmapped at the corner.
  ASSERT_TRUE(
      run_main_loop_until([&] { return vurn_test::on_screen(shell_->native_window("connect-prompt")); }, 5s));
  const auto geometry = shell_->geometry("connect-prompt");
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->second, (std::pair{392, 624}));
  EXPECT_EQ(geometry->first, (std::pair{1280 - 392, 1024 - 16 - 624 + 8}));

  // A second request while it is open makes no second bubble; fitting an ordinary window does nothing.
  open("preferences");
  windows->open_connect_prompt_window();
  windows->fit_bubble("preferences", 100);
  run_main_loop_until([] { return false; }, 200ms);
  EXPECT_EQ(shell_->labels(), (std::vector<std::string>{"connect-prompt", "preferences"}));
  windows->close_connect_prompt_window();
  ASSERT_TRUE(run_main_loop_until([&] { return !shell_->has_window("connect-prompt"); }, 5s));
}

}  // namespace
}  // namespace tessaryn::ui

// WebKit's processes come with the first window and go a grace after the last one left the screen.
namespace tessaryn::ui {
namespace {

std::size_t web_processes() { return vurn_test::web_processes_of(::getpid()); }

TEST_F(DesktopShell, WebKitsProcessesGoAGraceAfterTheLastWindowLeftTheScreen) {
  shell_.reset();
  run_main_loop_until([] { return false; }, 50ms);
  vurn_core::runtime::ManualClock clock;
  vurn_core::runtime::Runtime runtime{vurn_core::runtime::RuntimeOptions{1, 0}};
  auto grace = std::make_shared<WebGrace>(clock, runtime.executor(), main_loop_poster());
  shell_ = std::make_unique<Shell>(
      Shell::Options{context_.get(), dir_.path() / "data", dir_.path() / "cache", &dispatcher_, {}, grace});
  const auto turn = [] { run_main_loop_until([] { return false; }, 20ms); };
  // Nothing of WebKit before a window is asked for.
  ASSERT_TRUE(vurn_test::eventually([] { return web_processes() == 0; }, 10s, turn));
  EXPECT_FALSE(shell_->has_web_views());

  open("preferences");
  wait_loaded("preferences");
  ASSERT_TRUE(run_main_loop_until([&] { return shell_->is_visible("preferences"); }, 5s));
  EXPECT_TRUE(shell_->has_web_views());
  EXPECT_GE(web_processes(), 1u);
  EXPECT_FALSE(grace->waiting());

  // Hidden (as its close button does): kept for the grace, and back within it as it was.
  shell_->hide("preferences");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kWebGrace - 1s);
  turn();
  EXPECT_TRUE(shell_->has_window("preferences"));
  call("preferences", "window.kept = 'yes'; return null;");
  shell_->present("preferences");
  clock.advance(10s);
  ASSERT_TRUE(vurn_test::eventually([&] { return clock.sleepers() == 0; }, 5s, turn));
  turn();
  EXPECT_EQ(call("preferences", "return window.kept;"), R"("yes")");

  // Hidden again: a whole grace later the window and WebKit's processes are gone.
  shell_->hide("preferences");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kWebGrace);
  ASSERT_TRUE(vurn_test::eventually([&] { return !shell_->has_web_views(); }, 5s, turn));
  EXPECT_FALSE(shell_->has_window("preferences"));
  EXPECT_TRUE(vurn_test::eventually([] { return web_processes() == 0; }, 15s, turn)) << web_processes();

  // The next window brings them back, with its page.
  open("preferences");
  wait_loaded("preferences");
  EXPECT_TRUE(shell_->has_web_views());
  shell_.reset();
}

}  // namespace
}  // namespace tessaryn::ui

namespace tessaryn::ui {
namespace {

// The start's window made ahead: a window asked for with the view's page takes it, whether its
// page finished loading before (shown at once, no fallback needed) or after; asked for with
// another page it loads that one. Which document a window holds is told by when it began, for a
// page that was there before the window.
TEST_F(DesktopShell, AViewMadeAheadIsTheWindowsWhenItsPageMatches) {
  struct Case {
    const char* name;
    bool loaded_before_the_window;
    const char* window_page;
    bool taken;
  };
  const Case cases[] = {
      {"loaded before the window", true, "test.html", true},
      {"still loading when the window came", false, "test.html", true},
      {"another page asked for", true, "test.html?other=1", false},
  };
  const auto turn = [] { run_main_loop_until([] { return false; }, 20ms); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell_->warm_web_view("preferences", "test.html");
    if (c.loaded_before_the_window) {
      ASSERT_TRUE(run_main_loop_until([&] { return shell_->warm_view_loaded(); }, 15s));
    } else {
      EXPECT_FALSE(shell_->warm_view_loaded());
    }
    const double asked_ms =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    WindowOptions o;
    o.label = "preferences";
    o.title = "Test";
    o.page = c.window_page;
    o.show_after = std::nullopt;  // shown by its page's load alone
    ASSERT_TRUE(shell_->open_window(std::move(o)));
    shell_->let_go_of_warm_view();
    // A page already there shows its window at once.
    if (c.taken && c.loaded_before_the_window) EXPECT_TRUE(shell_->is_visible("preferences"));
    ASSERT_TRUE(run_main_loop_until([&] { return shell_->is_visible("preferences"); }, 15s));
    wait_loaded("preferences");
    EXPECT_TRUE(shell_->page_uri("preferences").ends_with(c.window_page)) << shell_->page_uri("preferences");
    const std::string began = call("preferences", "return String(performance.timeOrigin);");
    const double began_ms = std::stod(std::string(json::parse(began)->as_string()));
    // A document still on its way began after the window was asked for either way.
    if (c.loaded_before_the_window) {
      EXPECT_EQ(began_ms < asked_ms, c.taken) << "began " << began_ms << ", asked " << asked_ms;
    }
    shell_->close("preferences");
    turn();
  }
}

}  // namespace
}  // namespace tessaryn::ui
