// The connect prompt's built page in the real bubble window, against a scripted dispatcher that
// answers `prompt_view` from the step the test sets and records every command: the invitation,
// its menu, connecting for the session, connected, a failure whose reason carries markup, a retry,
// the save of a connection that waits for a restart and the close, the page's height reaching the
// window layer through `bubble_fit`, and no policy violation or page error on the way.
// Screenshots of the invitation and of the connected step go to <build>/ui/screenshots/.

#include <gtest/gtest.h>

#include <mutex>

#include "app/src/ui/shell.hpp"
#include "app/src/ui/windows.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "tests/desktop/page_calls.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/virtual_display.hpp"

namespace tessaryn::ui {
namespace {

using namespace std::chrono_literals;
namespace json = vurn_core::json;

constexpr const char* kLabel = "connect-prompt";
constexpr const char* kMarkup = "<img src=x onerror=\"window.__markupRan = true\">";

class PromptDispatcher final : public CommandDispatcher {
 public:
  void set_windows(Windows* windows) { windows_ = windows; }
  // The view `prompt_view` answers from now on: Claude, for always unless `lasts` says otherwise.
  void set_step(const std::string& step, const std::string& lasts = "always", const std::string& reason = "") {
    std::lock_guard lock(mu_);
    step_ = step;
    lasts_ = lasts;
    reason_ = reason;
  }
  void dispatch(Invocation invocation, Reply reply) override {
    if (invocation.cmd == "bubble_fit") {
      const double height = invocation.args.find("height")->as_double();
      heights_.push_back(height);
      if (windows_) windows_->fit_bubble(invocation.window, height);
      reply.resolve(json::Value());
      return;
    }
    std::lock_guard lock(mu_);
    if (invocation.cmd == "prompt_view") {
      json::Value v = json::Value::object();
      v.push_member("app", json::Value("claude"));
      v.push_member("name", json::Value("Claude"));
      v.push_member("monogram", json::Value("Cl"));
      v.push_member("step", json::Value(step_));
      v.push_member("lasts", json::Value(lasts_));
      v.push_member("dont_ask", json::Value(false));
      v.push_member("reason", reason_.empty() ? json::Value() : json::Value(reason_));
      v.push_member("restart", json::Value());
      v.push_member("host", json::Value());
      v.push_member("session", json::Value(true));
      reply.resolve(std::move(v));
      return;
    }
    seen_.push_back(invocation.cmd + " " + json::write_compact(invocation.args));
    reply.resolve(json::Value());
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  const std::vector<double>& heights() const { return heights_; }

 private:
  mutable std::mutex mu_;
  Windows* windows_ = nullptr;
  std::string step_ = "invite";
  std::string lasts_ = "always";
  std::string reason_;
  std::vector<std::string> seen_;
  std::vector<double> heights_;
};

class PromptPage : public ::testing::Test {
 protected:
  void SetUp() override {
    vurn_test::open_built_pages_display();
    if (IsSkipped() || HasFatalFailure()) return;
    shell_ = std::make_unique<Shell>(Shell::Options{&context_, dir_.path() / "data", dir_.path() / "cache",
                                                    &dispatcher_, vurn_test::kPageWatch});
    windows_ = std::make_shared<Windows>(shell_.get(), main_loop_poster(), [] { return ThemeChoice::Light; });
    dispatcher_.set_windows(windows_.get());
  }
  void TearDown() override {
    dispatcher_.set_windows(nullptr);
    if (windows_) windows_->drop_shell();
    shell_.reset();
    run_main_loop_until([] { return false; }, 50ms);
  }

  std::string text() { return vurn_test::page_call(*shell_, kLabel, "return document.body.innerText;"); }
  bool heading_is(const std::string& heading) {
    return vurn_test::wait_for_page(
        *shell_, kLabel,
        "document.querySelector('h1')?.textContent === " + json::write_compact(json::Value(heading)));
  }
  // Clicks the button whose text or accessible label is `name`.
  bool click(const std::string& name) {
    return vurn_test::page_call(*shell_, kLabel,
                                "const b = [...document.querySelectorAll('button')].find((e) =>"
                                " e.textContent.trim() === name || e.getAttribute('aria-label') === name);"
                                " if (!b || b.disabled) return false; b.click(); return true;",
                                {{"name", name}}) == "true";
  }
  // The prompt moves to `step`, as the shell's prompt tells the page.
  void move_to(const std::string& step, const std::string& lasts = "always", const std::string& reason = "") {
    dispatcher_.set_step(step, lasts, reason);
    shell_->emit("prompt-changed", "null", kLabel);
  }
  bool seen(const std::string& call) {
    return run_main_loop_until(
        [&] {
          const auto all = dispatcher_.seen();
          return std::find(all.begin(), all.end(), call) != all.end();
        },
        10s);
  }

  vurn_test::TempDir dir_;
  vurn_test::ScopedEnv desktop_{"XDG_CURRENT_DESKTOP", std::nullopt};
  AppContext context_ = build_app_context(AssetProvider::built_in(), "2.5.3");
  PromptDispatcher dispatcher_;
  std::unique_ptr<Shell> shell_;
  std::shared_ptr<Windows> windows_;
};

TEST_F(PromptPage, GoesThroughItsStepsWithinThePolicy) {
  windows_->open_connect_prompt_window();
  ASSERT_TRUE(run_main_loop_until([&] { return shell_->is_visible(kLabel); }, 15s));
  ASSERT_TRUE(heading_is("Connect Claude to Tessaryn?")) << text();
  ASSERT_FALSE(dispatcher_.heights().empty());
  EXPECT_GT(dispatcher_.heights().front(), 0.0);

  // The menu's other way to connect: for this session only.
  ASSERT_TRUE(click("Other ways to connect"));
  ASSERT_TRUE(vurn_test::wait_for_page(*shell_, kLabel, "document.querySelector('[role=menu]') !== null"));
  vurn_test::shoot_window(*shell_, kLabel, "connect-prompt-invite-menu");
  ASSERT_TRUE(click("Connect for this sessionOnly for this Claude session"));
  EXPECT_TRUE(seen(R"(prompt_connect {"lasts":"session","dontAsk":false})"));

  move_to("connecting", "session");
  EXPECT_TRUE(heading_is("Connecting Claude…")) << text();
  move_to("connected", "session");
  EXPECT_TRUE(heading_is("Connected for this session")) << text();
  vurn_test::shoot_window(*shell_, kLabel, "connect-prompt-connected");

  // A failure's reason is text, never markup; Retry connects the same way again.
  move_to("failed", "session", kMarkup);
  ASSERT_TRUE(heading_is("Couldn't connect Claude")) << text();
  EXPECT_TRUE(vurn_test::wait_for_page(
      *shell_, kLabel,
      "document.body.innerText.includes(" + json::write_compact(json::Value(std::string(kMarkup))) + ")"))
      << text();
  EXPECT_EQ(vurn_test::page_call(*shell_, kLabel,
                                 "return [document.querySelectorAll('img').length, window.__markupRan ?? false];"),
            "[0,false]");
  ASSERT_TRUE(click("Retry"));
  ASSERT_TRUE(run_main_loop_until(
      [&] {
        const auto all = dispatcher_.seen();
        return std::count(all.begin(), all.end(), R"(prompt_connect {"lasts":"session","dontAsk":false})") == 2;
      },
      10s));

  move_to("restart_needed");
  ASSERT_TRUE(vurn_test::wait_for_page(*shell_, kLabel, "document.body.innerText.includes('Save connection')"))
      << text();
  ASSERT_TRUE(click("Save connection"));
  EXPECT_TRUE(seen("prompt_save {}"));

  move_to("connected");
  ASSERT_TRUE(heading_is("Claude is connected")) << text();
  vurn_test::expect_page_clean(*shell_, kLabel);
  ASSERT_TRUE(click("Done"));
  EXPECT_TRUE(seen(R"(prompt_close {"dontAsk":false})"));
  // Every height the page reported was the card's own.
  for (double h : dispatcher_.heights()) EXPECT_GT(h, 0.0);
}

}  // namespace
}  // namespace tessaryn::ui
