// The preferences window as a person meets it on a running agent: the program's own built page in
// the real preferences window, the real page commands over the real bridge, the in-memory agent
// reporting a device connected to Brennix and a model being served (the pages' "serving" status
// fixture), and the connect engine over the stand-in apps. Each tab shows what the status says,
// OpenCode is connected from the Connected apps tab, serving is stopped and started again from the
// Models tab, and the page meets no policy violation or error on the way. Screenshots of each tab
// go to <build>/ui/screenshots/.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/src/ui/commands/apps.hpp"
#include "app/src/ui/theme.hpp"
#include "core/state/desired.hpp"
#include "core/state/session.hpp"
#include "core/status/json.hpp"
#include "tests/desktop/real_pages.hpp"
#include "tests/support/built.hpp"
#include "tests/support/fake_apps.hpp"
#include "tests/support/fake_programs.hpp"
#include "tests/support/gguf_writer.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/virtual_display.hpp"

namespace vurn_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = vurn_core::json;

constexpr const char* kLabel = "preferences";

// The status the pages' own tests use for a serving device: Gemma 4 XS served, Qwen3 8B
// downloading, a failed download, a route from the local model to a cloud one, health warnings.
vurn_core::status::StatusSnapshot serving_status() {
  std::ifstream in(std::string(vurn_test::built::test_source_dir()) +
                   "/../app/web/tests/fixtures/status/serving.json");
  std::stringstream text;
  text << in.rdbuf();
  auto snap = vurn_core::status::read_status_snapshot(text.str());
  EXPECT_TRUE(snap) << "the serving fixture doesn't read";
  return snap ? *snap : vurn_core::status::StatusSnapshot{};
}

class PreferencesTabs : public RealPages {
 protected:
  void SetUp() override {
    open_built_pages_display();
    if (IsSkipped() || HasFatalFailure()) return;
    apps_.all_installed();

    auto snap = serving_status();
    ASSERT_FALSE(snap.models.empty());
    snap.serve_port = 8177;
    vc::state::desired::DesiredState desired;
    desired.pipelines = {installed(language_model("p-gemma", snap.models[0].model_name, "gemma-4-xs"))};
    ASSERT_TRUE(vc::state::desired::save_desired_state(desired, root_.path()));
    // The served model's file, whose header gives its context length to the serving settings.
    GgufWriter gguf;
    gguf.str("general.architecture", "gemma").u32("gemma.context_length", 131072).u32("gemma.block_count", 33);
    gguf.u32("gemma.attention.head_count", 8).u32("gemma.attention.key_length", 128);
    gguf.write(root_.path() / "models" / snap.models[0].model_name);
    // Signed in; the library holds the served model and one more to download.
    vc::state::session::Session session;
    session.identity.device_id = snap.device->device_id;
    session.identity.api_key = "key-desk";
    session.identity.api_url = brennix_.base();
    ASSERT_TRUE(vc::state::session::write_session(session, root_.path()));
    brennix_.answer("GET", "/agent/" + snap.device->device_id + "/available-models",
                    {200, R"({"models":[)"
                          R"({"model_id":"p-gemma","display_name":"Gemma 4 XS","model_type":"language_models",)"
                          R"("size_bytes":2400000000,"filename_on_server":"gemma-4-xs-Q4_K_M.gguf"},)"
                          R"({"model_id":"p-phi","display_name":"Phi 5 Mini","model_type":"language_models",)"
                          R"("size_bytes":3100000000,"filename_on_server":"phi-5-mini-Q8_0.gguf"}]})"});

    start_pages(root_.path(), ui::CommandServices{&programs_,
                                                  apps_.dirs(),
                                                  &clock_,
                                                  {},
                                                  ui::commands::connect_engine(root_.path(), apps_.dirs(),
                                                                               rt::Clock::system(), {})});
    agent_.publish(snap);
  }

  std::string text() { return page_call(*shell_, kLabel, "return document.body.innerText;"); }

  bool click(const std::string& text) { return RealPages::click(kLabel, text); }

  // Opens the tab through the tab bar: its heading, and the tab marked current.
  void open_tab(const std::string& name, const std::string& heading) {
    ASSERT_TRUE(page_call(*shell_, kLabel,
                          "const b = [...document.querySelectorAll('nav.tabbar button')]"
                          ".find((e) => e.textContent === name); if (!b) return false; b.click(); return true;",
                          {{"name", name}}) == "true")
        << name;
    ASSERT_TRUE(
        wait_for_page(*shell_, kLabel, "document.querySelector('main h1')?.textContent === '" + heading + "'"))
        << text();
    EXPECT_EQ(page_call(*shell_, kLabel, "return document.querySelector('nav [aria-current=page]')?.textContent;"),
              json_text(name));
  }

  // Every one of `texts` shows on the page (in what it draws, so not inside a closed disclosure).
  void expect_shown(const std::string& tab, const std::vector<std::string>& texts) {
    for (const auto& t : texts) {
      EXPECT_TRUE(wait_for_page(*shell_, kLabel, "document.body.innerText.includes(" + json_text(t) + ")", 10s))
          << tab << ": no \"" << t << "\" in\n"
          << text();
    }
  }
  // The exact text is kept one click away: inside a disclosure, not drawn until it is opened.
  void expect_behind_details(const std::string& tab, const std::string& exact) {
    EXPECT_EQ(page_call(*shell_, kLabel,
                        "return [...document.querySelectorAll('details')].some((d) => d.textContent.includes(t));",
                        {{"t", exact}}),
              "true")
        << tab << ": no Details holding \"" << exact << "\"";
  }
  static std::string json_text(const std::string& t) { return json::write_compact(json::Value(t)); }

  TempDir root_;
  rt::Runtime net_{rt::RuntimeOptions{1, 0}};
  FakeBrennix brennix_{net_.executor()};
  FakeApps apps_;
  ScopedEnv port_{"TESSARYN_SERVE_PORT", std::nullopt};
  ScopedEnv control_{"TESSARYN_CONTROL_URL", std::nullopt};
  FakePrograms programs_;
  rt::ManualClock clock_;
};

TEST_F(PreferencesTabs, EachTabShowsTheRunningAgent) {
  windows_->present_preferences_window();
  ASSERT_TRUE(ui::run_main_loop_until([&] { return shell_->is_visible(kLabel); }, 15s));
  ASSERT_TRUE(wait_for_page(*shell_, kLabel, "document.querySelector('main h1')?.textContent === 'Your models'"))
      << text();

  // The frame: the device, its connection and the update on offer.
  expect_shown("header", {"Studio · This computer", "Connected to Brennix", "Tessaryn Vurn 2.6.0 is available"});
  expect_shown("Models", {"Gemma 4 XS", "Ready to serve · Loaded in memory", "Model ID gemma-4-xs",
                          "Stop serving Gemma 4 XS", "Qwen3 8B", "Downloading 42% · 12.5 MB/s · 3 min left",
                          "mistral-small", "Download failed",
                          "The download failed. Deploy it again from Brennix's Dashboard to retry the download."});
  expect_behind_details("Models", "the download stalled for 60 s");
  EXPECT_EQ(page_call(*shell_, kLabel, "return document.querySelector('.model .dot')?.className;"),
            R"("dot tone-good")");
  shoot_window(*shell_, kLabel, "preferences-models");

  // The served model's serving settings and details opened.
  page_call(*shell_, kLabel,
            "document.querySelectorAll('.model')[0].querySelectorAll('details').forEach((d) => d.open = true);"
            " return true;");
  expect_shown("Models",
               {"File", "gemma-4-xs-Q4_K_M.gguf", "Size", "2.4 GB", "Context", "32K tokens", "Context length",
                "4K8K16K32K64K128K", "Of the 7.0 GB the GPU can hold for models (RTX 4070).", "Keep loaded"});
  shoot_window(*shell_, kLabel, "preferences-models-open");

  // The context moved to 64K on the slider and applied: the agent takes the settings and reports
  // them back.
  page_call(*shell_, kLabel,
            "const r = document.querySelector('.model input[type=range]'); r.value = '4';"
            " r.dispatchEvent(new Event('input', { bubbles: true })); return true;");
  expect_shown("Models", {"64K tokens", "Changes not applied"});
  ASSERT_TRUE(click("Apply")) << text();
  expect_shown("Models", {"Applied. Vurn reloads the model with these settings on its next request."});
  const auto applied = agent_.taken<AgentRequest::SetModelSettings>();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].pipeline_id, "p-gemma");
  EXPECT_EQ(applied[0].settings.context, 65536u);

  // The library, read from Brennix: the model not on this device yet.
  ASSERT_TRUE(click("Add model"));
  ASSERT_TRUE(
      wait_for_page(*shell_, kLabel, "document.querySelector('main h1')?.textContent === 'Available to download'"))
      << text();
  expect_shown("Library", {"Phi 5 Mini", "3.1 GB", "Downloading Qwen3 8B"});
  EXPECT_FALSE(text().find("Couldn't read your Tessaryn Library") != std::string::npos) << text();
  shoot_window(*shell_, kLabel, "preferences-library");
  ASSERT_TRUE(click("Back to models"));

  open_tab("Routing", "Routing");
  expect_shown("Routing",
               {"Applied on this device", "Vurn tries these destinations in order for each new request.",
                "Primary", "Gemma 4 XS", "This computer", "In use now", "Backup 1", "claude-sonnet",
                "Anthropic · Cloud API", "Manage in Brennix"});
  EXPECT_EQ(page_call(*shell_, kLabel, "return document.querySelector('.route li.in-use h2')?.textContent;"),
            R"("Gemma 4 XS")");
  shoot_window(*shell_, kLabel, "preferences-routing");

  // Connected apps: OpenCode, found on this computer, connected through the page to the model
  // being served, its configuration pointed at this agent.
  open_tab("Connected apps", "Connected apps");
  ASSERT_TRUE(wait_for_page(*shell_, kLabel, "document.body.innerText.includes('OpenCode')")) << text();
  ASSERT_TRUE(click("Connect OpenCode")) << text();
  expect_shown("Connected apps",
               {"Disconnect OpenCode", "Settings saved · Gemma 4 XS", "http://localhost:8177/v1"});
  EXPECT_EQ(page_call(*shell_, kLabel,
                      "const row = [...document.querySelectorAll('.app-row')]"
                      ".find((r) => r.querySelector('h2')?.textContent === 'OpenCode');"
                      " return row?.querySelector('.app-status')?.className;"),
            R"("app-status good")");
  const std::string config = slurp(apps_.home() / ".config" / "opencode" / "opencode.json");
  EXPECT_NE(config.find("http://127.0.0.1:8177"), std::string::npos) << config;
  EXPECT_TRUE(ui::run_main_loop_until([&] { return agent_.count<AgentRequest::ConnectChanged>() == 1; }, 10s));
  shoot_window(*shell_, kLabel, "preferences-apps");

  open_tab("Settings", "Settings");
  page_call(*shell_, kLabel, "document.querySelector('details.settings-section summary').click(); return true;");
  expect_shown("Settings",
               {"Start at login", "Appearance", "Studio", "a1b2c3d4", "2.5.3 · Desktop", "Update to 2.6.0",
                "Connected", "http://localhost:8177/v1", "http://192.168.1.20:8100/v1", "RTX 4070, 8.6 GB free",
                "Warnings", "only 12 MB free on the disk Vurn uses", "The engine exited. (3 times)"});
  expect_behind_details("Settings", "the engine exited");
  shoot_window(*shell_, kLabel, "preferences-settings");
  page_call(*shell_, kLabel, "document.querySelector('.health-list')?.scrollIntoView(); return true;");
  shoot_window(*shell_, kLabel, "preferences-settings-details");

  // The dark theme chosen: saved, and every window's page told.
  ASSERT_TRUE(click("Dark"));
  EXPECT_TRUE(wait_for_page(*shell_, kLabel, "document.documentElement.dataset.theme === 'dark'"));
  EXPECT_TRUE(
      wait_for_page(*shell_, kLabel, "document.querySelector('[data-value=dark]').ariaChecked === 'true'"));
  EXPECT_EQ(ui::resolve_theme(root_.path(), std::nullopt), ui::ThemeChoice::Dark);
  shoot_window(*shell_, kLabel, "preferences-settings-dark");

  // Back on Models, serving stopped and started again: the agent told each time, the page
  // following the status it reports.
  open_tab("Models", "Your models");
  // Removing the model OpenCode uses asks to move OpenCode first; cancelled.
  ASSERT_TRUE(click("Remove download")) << text();
  ASSERT_TRUE(wait_for_page(*shell_, kLabel, "document.querySelector('dialog')?.open === true"));
  expect_shown("Models", {"Remove this model?",
                          "OpenCode uses Gemma 4 XS. Choose another model for it, or disconnect it, first."});
  EXPECT_EQ(page_call(*shell_, kLabel, "return document.activeElement?.textContent;"), R"("Cancel")");
  shoot_window(*shell_, kLabel, "preferences-models-remove");
  ASSERT_TRUE(click("Cancel"));
  ASSERT_TRUE(wait_for_page(*shell_, kLabel, "document.querySelector('dialog')?.open === false"));
  EXPECT_EQ(agent_.count<AgentRequest::RemoveModel>(), 0u);

  ASSERT_TRUE(click("Stop serving Gemma 4 XS")) << text();
  expect_shown("Models", {"Serving stopped.", "Downloaded · Not serving", "Start serving Gemma 4 XS"});
  ASSERT_TRUE(click("Start serving Gemma 4 XS")) << text();
  expect_shown("Models", {"Stop serving Gemma 4 XS"});
  const auto serving = agent_.taken<AgentRequest::SetServing>();
  ASSERT_EQ(serving.size(), 2u);
  EXPECT_FALSE(serving[0].serve);
  EXPECT_TRUE(serving[1].serve);
  EXPECT_EQ(serving[1].pipeline_id, "p-gemma");

  expect_page_clean(*shell_, kLabel);
}

}  // namespace
}  // namespace vurn_test
