// The page commands through the real bridge in WebKitGTK web views on a display of the test's
// own, with the in-memory agent behind the UI state: a page asks for the status, serves a model
// (its "status" event reaches both main windows), and a prompt command without its key is
// refused with the bridge's text.

#include <gtest/gtest.h>

#include "tests/desktop/real_pages.hpp"
#include "tests/support/virtual_display.hpp"

namespace tessaryn::ui::test_pages {
extern const std::span<const EmbeddedAsset> kAssets;
extern const std::span<const std::string_view> kScriptHashes;
extern const std::span<const PageHashes> kPageHashes;
}  // namespace tessaryn::ui::test_pages

namespace vurn_test {
namespace {

using namespace std::chrono_literals;
namespace json = vurn_core::json;

class DesktopCommands : public RealPages {
 protected:
  void SetUp() override {
    if (!virtual_display()) GTEST_SKIP() << "Xvfb isn't installed";
    ASSERT_TRUE(ui::open_display());
    start_pages(
        dir_.path(), {},
        ui::AssetProvider(ui::test_pages::kAssets, ui::test_pages::kScriptHashes, ui::test_pages::kPageHashes),
        ui::ThemeChoice::System);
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
  std::string invoke(const std::string& label, const std::string& cmd, const std::string& args = "{}") {
    return call(label,
                "try { return { ok: await window.tessarynBridge.invoke(cmd, JSON.parse(args)) }; }"
                " catch (e) { return { error: e }; }",
                {{"cmd", cmd}, {"args", args}});
  }
};

TEST_F(DesktopCommands, StatusServingAndARefusedPromptCommand) {
  auto snap = agent_.current();
  snap.models = {model_view("p1", true)};
  agent_.publish(snap);
  open("preferences");
  open("setup");
  for (const char* label : {"preferences", "setup"}) {
    ASSERT_TRUE(wait_for_page(*shell_, label, "window.loaded === true")) << label;
    EXPECT_EQ(call(label, "window.tessarynBridge.listen('status', (p) => window.received.push(p)); return true;"),
              "true");
  }
  const std::string status = invoke("preferences", "status");
  EXPECT_NE(status.find(R"("pipeline_id":"p1")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("serving":false)"), std::string::npos) << status;

  EXPECT_EQ(invoke("preferences", "set_serving", R"({"pipelineId":"p1","serve":true})"), R"({"ok":null})");
  for (const char* label : {"preferences", "setup"}) {
    ASSERT_TRUE(wait_for_page(*shell_, label, "window.received.some((s) => s.models[0].serving === true)"))
        << label;
  }
  EXPECT_EQ(agent_.count<AgentRequest::SetServing>(), 1u);

  EXPECT_EQ(invoke("setup", "prompt_close"), R"({"error":"command prompt_close missing required key dontAsk"})");
  EXPECT_EQ(invoke("preferences", "set_serving", R"({"pipelineId":"p1","serve":"yes"})"),
            R"({"error":"invalid args `serve` for command `set_serving`: invalid type: string \"yes\", expected a boolean"})");
  EXPECT_EQ(agent_.count<AgentRequest::SetServing>(), 1u);
}

}  // namespace
}  // namespace vurn_test
