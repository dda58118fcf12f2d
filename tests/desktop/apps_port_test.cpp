// The Connected apps tab on a plain desktop (openbox, no compositor, no tray) while a model serves
// but another program holds a port the apps are given: the program's built page in the real
// window gives the agent's one reason, in the agent's own words (the status the real agent makes
// of its models and ports), where it would otherwise ask for a model. Screenshots go to
// <build>/ui/screenshots/.

#include <gtest/gtest.h>

#include "app/src/ui/commands/apps.hpp"
#include "core/platform/programs.hpp"
#include "core/status/app_serving.hpp"
#include "core/status/problem_words.hpp"
#include "tests/desktop/real_pages.hpp"
#include "tests/support/built.hpp"
#include "tests/support/fake_apps.hpp"
#include "tests/support/virtual_display.hpp"

namespace vurn_test {
namespace {

using namespace std::chrono_literals;
namespace json = vurn_core::json;
namespace st = vurn_core::status;

constexpr const char* kLabel = "preferences";

class AppsPort : public RealPages {
 protected:
  void SetUp() override {
    open_plain_desktop();
    if (IsSkipped() || HasFatalFailure()) return;
    apps_.all_installed();
    start_pages(root_.path(), ui::CommandServices{&vurn_core::platform::system_programs(),
                                                  apps_.dirs(),
                                                  &clock_,
                                                  {},
                                                  ui::commands::connect_engine(root_.path(), apps_.dirs(),
                                                                               rt::Clock::system(), {})});
    snap_ = agent_.current();
    snap_.phase = st::Phase::Serving;
    snap_.device = st::DeviceView{"a1b2c3d4", std::string("Studio")};
    snap_.transport_connected = true;
    snap_.serve_port = 8177;
    st::ModelView m;
    m.pipeline_id = "p-coder";
    m.model_name = "qwen3-coder.gguf";
    m.display_name = "Qwen3 Coder";
    m.alias = "qwen3-coder";
    m.installed = m.serving = true;
    m.port = 8101;
    m.context = 32768;
    m.settings = st::ModelSettings{};
    m.state = st::ModelState::Loaded;
    snap_.models = {m};
  }

  // The agent's status as the real agent words it, to the status watch and to every window.
  void publish() {
    st::set_apps_serving(snap_);
    agent_.publish(snap_);
    windows_->emit("status", json::write_compact(st::status_json_for_windows(snap_)));
  }

  std::string text() { return page_call(*shell_, kLabel, "return document.body.innerText;"); }
  bool shown(const std::string& t) {
    return wait_for_page(*shell_, kLabel,
                         "document.body.innerText.includes(" + json::write_compact(json::Value(t)) + ")", 10s);
  }
  int times_shown(const std::string& t) {
    return std::stoi(
        page_call(*shell_, kLabel, "return document.body.innerText.split(t).length - 1;", {{"t", t}}));
  }
  // The hover title of the button whose text is `label`.
  std::string title_of(const std::string& label) {
    return page_call(*shell_, kLabel,
                     "const b = [...document.querySelectorAll('button')].find((e) => e.textContent === t);"
                     " return b ? (b.disabled ? 'disabled: ' : '') + b.title : 'none';",
                     {{"t", label}});
  }
  void open_apps_tab() {
    windows_->present_preferences_window();
    ASSERT_TRUE(ui::run_main_loop_until([&] { return shell_->is_visible(kLabel); }, 15s));
    ASSERT_TRUE(wait_for_page(*shell_, kLabel, "document.querySelector('main h1')?.textContent === 'Your models'"))
        << text();
    ASSERT_EQ(page_call(*shell_, kLabel,
                        "const b = [...document.querySelectorAll('nav.tabbar button')]"
                        ".find((e) => e.textContent === 'Connected apps'); b?.click(); return !!b;"),
              "true");
    ASSERT_TRUE(wait_for_page(*shell_, kLabel,
                              "document.querySelector('main h1')?.textContent === 'Connected apps' &&"
                              " document.querySelectorAll('section.app-row').length > 0"))
        << text();
  }

  static std::string sentence(std::string clause) {
    clause[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(clause[0])));
    return clause;
  }

  TempDir root_;
  FakeApps apps_;
  rt::ManualClock clock_;
  st::StatusSnapshot snap_;
};

TEST_F(AppsPort, AHeldPortIsTheOneReasonTheTabGives) {
  // The serve port: every app's reason, said once above the list, and on each Connect button.
  snap_.serve_problem = "port 8177 is in use";
  publish();
  ASSERT_TRUE(snap_.apps_port_problem);
  open_apps_tab();
  const std::string reason = sentence(*snap_.apps_port_problem);
  ASSERT_TRUE(shown("Apps can't reach Vurn")) << text();
  EXPECT_EQ(times_shown(reason + "."), 1) << text();
  EXPECT_EQ(text().find("Start a model first"), std::string::npos) << text();
  EXPECT_EQ(text().find("Waiting for a model to serve"), std::string::npos) << text();
  EXPECT_EQ(title_of("Connect OpenCode"), "\"disabled: " + reason + "\"") << text();
  shoot_window(*shell_, kLabel, "apps-serve-port-held");

  // Only the Claude gateway's port: Claude's row says why; the other apps connect.
  snap_.serve_problem.reset();
  snap_.claude_gateway_taken = 8120;
  publish();
  ASSERT_TRUE(snap_.claude_port_problem);
  const std::string gateway = sentence(*snap_.claude_port_problem);
  ASSERT_TRUE(shown(gateway + ".")) << text();
  EXPECT_EQ(text().find("Apps can't reach Vurn"), std::string::npos) << text();
  EXPECT_EQ(title_of("Connect Claude"), "\"disabled: " + gateway + "\"") << text();
  EXPECT_EQ(title_of("Connect OpenCode"), "\"\"") << text();
  shoot_window(*shell_, kLabel, "apps-gateway-port-held");
  expect_page_clean(*shell_, kLabel);
}

}  // namespace
}  // namespace vurn_test
