// The page commands through the real bridge in WebKitGTK web views on a display of the test's
// own, with the in-memory agent behind the UI state: a page asks for the status, serves a model
// (its "status" event reaches both main windows), and a prompt command without its key is
// refused with the bridge's text.

#include <gtest/gtest.h>

#include "app/src/ui/commands.hpp"
#include "app/src/ui/shell.hpp"
#include "app/src/ui/windows.hpp"
#include "tests/desktop/page_calls.hpp"
#include "tests/support/virtual_display.hpp"
#include "tests/ui/commands_harness.hpp"

namespace tessaryn::ui::test_pages {
extern const std::span<const EmbeddedAsset> kAssets;
extern const std::span<const std::string_view> kScriptHashes;
extern const std::span<const PageHashes> kPageHashes;
}  // namespace tessaryn::ui::test_pages

namespace vurn_test {
namespace {

using namespace std::chrono_literals;
namespace json = vurn_core::json;

class DesktopCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!virtual_display()) GTEST_SKIP() << "Xvfb isn't installed";
    ASSERT_TRUE(ui::open_display());
    state_.root = dir_.path();
    state_.status = channels_.status_rx;
    state_.requests = channels_.ui_request_tx;
    state_.window_requests = channels_.show_window_rx;
    context_ = std::make_unique<ui::AppContext>(ui::build_app_context(
        ui::AssetProvider(ui::test_pages::kAssets, ui::test_pages::kScriptHashes, ui::test_pages::kPageHashes),
        "2.5.3"));
    windows_ = std::make_shared<ui::Windows>(nullptr, ui::main_loop_poster(), [] { return ui::ThemeChoice::System; });
    commands_ = std::make_unique<ui::UiCommands>(state_, runtime_, windows_);
    shell_ = std::make_unique<ui::Shell>(
        ui::Shell::Options{context_.get(), dir_.path() / "data", dir_.path() / "cache", commands_.get()});
    windows_->set_shell(shell_.get());
  }
  void TearDown() override {
    if (windows_) windows_->drop_shell();
    shell_.reset();
    ui::run_main_loop_until([] { return false; }, 50ms);
    runtime_.stop();
  }

  void open(const std::string& label) {
    ui::WindowOptions o;
    o.label = label;
    o.title = "Test";
    o.page = "test.html";
    o.width = 400;
    o.height = 300;
    ASSERT_TRUE(shell_->open_window(std::move(o)));
  }
  std::string call(const std::string& label, const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& args = {}) {
    return page_call(*shell_, label, body, args);
  }
  bool wait_for_page(const std::string& label, const std::string& condition) {
    return vurn_test::wait_for_page(*shell_, label, condition);
  }
  std::string invoke(const std::string& label, const std::string& cmd, const std::string& args = "{}") {
    return call(label,
                "try { return { ok: await window.tessarynBridge.invoke(cmd, JSON.parse(args)) }; }"
                " catch (e) { return { error: e }; }",
                {{"cmd", cmd}, {"args", args}});
  }

  TempDir dir_;
  daemon::DaemonChannels channels_ = daemon::new_daemon_channels(dir_.path(), true);
  ui::Ui state_;
  MemoryAgent agent_{channels_};
  ui::ShellRuntime runtime_;
  std::unique_ptr<ui::AppContext> context_;
  std::shared_ptr<ui::Windows> windows_;
  std::unique_ptr<ui::UiCommands> commands_;
  std::unique_ptr<ui::Shell> shell_;
};

TEST_F(DesktopCommands, StatusServingAndARefusedPromptCommand) {
  auto snap = agent_.current();
  snap.models = {model_view("p1", true)};
  agent_.publish(snap);
  open("preferences");
  open("setup");
  for (const char* label : {"preferences", "setup"}) {
    ASSERT_TRUE(wait_for_page(label, "window.loaded === true")) << label;
    EXPECT_EQ(call(label, "window.tessarynBridge.listen('status', (p) => window.received.push(p)); return true;"),
              "true");
  }
  const std::string status = invoke("preferences", "status");
  EXPECT_NE(status.find(R"("pipeline_id":"p1")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("serving":false)"), std::string::npos) << status;

  EXPECT_EQ(invoke("preferences", "set_serving", R"({"pipelineId":"p1","serve":true})"), R"({"ok":null})");
  for (const char* label : {"preferences", "setup"}) {
    ASSERT_TRUE(wait_for_page(label, "window.received.some((s) => s.models[0].serving === true)")) << label;
  }
  EXPECT_EQ(agent_.count<AgentRequest::SetServing>(), 1u);

  EXPECT_EQ(invoke("setup", "prompt_close"), R"({"error":"command prompt_close missing required key dontAsk"})");
  EXPECT_EQ(invoke("preferences", "set_serving", R"({"pipelineId":"p1","serve":"yes"})"),
            R"({"error":"invalid args `serve` for command `set_serving`: invalid type: string \"yes\", expected a boolean"})");
  EXPECT_EQ(agent_.count<AgentRequest::SetServing>(), 1u);
}

}  // namespace
}  // namespace vurn_test
