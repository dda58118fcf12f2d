// The preferences window on a plain desktop (openbox, no compositor, no tray) as a person reads
// it when things go wrong: the program's built page in the real window, the real page commands
// over the real bridge, the in-memory agent publishing the status the real agent makes. A model
// the store can't be reached for reads one sentence in the Models tab and the same in the Apps
// tab, which names that model; a 256-token model shows its own figures; an offer the staging found
// nothing for goes from the banner; and "Start at login", asked of a systemctl that has no unit
// for the program ("not-found", exit status 1), reads Off with no failure anywhere. Screenshots go
// to <build>/ui/screenshots/.

#include <gtest/gtest.h>

#include "app/src/ui/commands/apps.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/platform/programs.hpp"
#include "core/state/desired.hpp"
#include "core/status/app_serving.hpp"
#include "core/status/problem_words.hpp"
#include "tests/desktop/real_pages.hpp"
#include "tests/support/built.hpp"
#include "tests/support/fake_apps.hpp"
#include "tests/support/gguf_writer.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/virtual_display.hpp"

namespace vurn_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = vurn_core::json;
namespace st = vurn_core::status;

constexpr const char* kLabel = "preferences";
constexpr const char* kStoreDown = "Can't reach the model store; Vurn tries again in a minute.";
// The engine's failure as the agent keeps it when the store refused the connection.
constexpr const char* kStoreFailure =
    "artifact store: http: error sending request for url "
    "(http://127.0.0.1:9/index/manifest.v1.json?cb=1766023200): "
    "tcp connect error: Connection refused (os error 111)";

st::ModelView served_model(std::string id, std::string file, std::string name, std::string alias) {
  st::ModelView m;
  m.pipeline_id = std::move(id);
  m.model_name = std::move(file);
  m.display_name = std::move(name);
  m.alias = std::move(alias);
  m.installed = true;
  m.serving = true;
  m.port = 8101;
  m.context_source = "auto";
  m.settings = st::ModelSettings{};
  return m;
}

class OneState : public RealPages {
 protected:
  void SetUp() override {
    open_plain_desktop();
    if (IsSkipped() || HasFatalFailure()) return;
    apps_.all_installed();
    const fs::path root = root_.path();
    vurn_core::state::desired::DesiredState desired;
    desired.pipelines = {installed(language_model("p-gemma", "gemma-4-xs-Q4_K_M.gguf", "gemma-4-xs")),
                         installed(language_model("p-tiny", "tiny-256.gguf", "tiny"))};
    ASSERT_TRUE(vurn_core::state::desired::save_desired_state(desired, root));
    fs::create_directories(root / "models");
    GgufWriter gguf;
    gguf.str("general.architecture", "llama").u32("llama.context_length", 256).u32("llama.block_count", 4);
    gguf.u32("llama.attention.head_count", 4).u32("llama.attention.key_length", 64);
    gguf.write(root / "models" / "tiny-256.gguf");
    // This data root's own program, as an installed copy runs it: "Start at login" is its to ask.
    put(vurn_core::root_binary_path(root), "the program");
    // systemctl with no unit for the program, as it answers on a desktop where the service was
    // never installed.
    put(bin_.path() / "systemctl",
        "#!/bin/sh\ncase \"$*\" in *is-enabled*)\n  echo not-found\n"
        "  echo 'Failed to get unit file state for tessaryn.service: No such file or directory' >&2\n;;\nesac\n"
        "exit 1\n");
    fs::permissions(bin_.path() / "systemctl", static_cast<fs::perms>(0755));
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", bin_.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    appimage_.emplace("APPIMAGE", vurn_core::root_binary_path(root).string());

    start_pages(root,
                ui::CommandServices{&vurn_core::platform::system_programs(),
                                    apps_.dirs(),
                                    &clock_,
                                    {},
                                    ui::commands::connect_engine(root, apps_.dirs(), rt::Clock::system(), {})});
    snap_ = agent_.current();
    snap_.phase = st::Phase::Serving;
    snap_.device = st::DeviceView{"a1b2c3d4", std::string("Studio")};
    snap_.transport_connected = true;
    snap_.serve_port = 8177;
    auto gemma = served_model("p-gemma", "gemma-4-xs-Q4_K_M.gguf", "Gemma 4 XS", "gemma-4-xs");
    gemma.state = st::ModelState::Failed;
    gemma.load_error = kStoreFailure;
    gemma.load_cause = vurn_core::engines::FailureCause::ModelStore;
    snap_.models = {gemma};
    publish();
  }

  // The agent's status, to the status watch and to every window as the shell sends it.
  void publish() {
    snap_.serves_apps = st::apps_can_be_served(snap_);
    agent_.publish(snap_);
    windows_->emit("status", json::write_compact(st::status_json_for_windows(snap_)));
  }

  std::string text() { return page_call(*shell_, kLabel, "return document.body.innerText;"); }
  static std::string json_text(const std::string& t) { return json::write_compact(json::Value(t)); }
  bool shown(const std::string& t) {
    return wait_for_page(*shell_, kLabel, "document.body.innerText.includes(" + json_text(t) + ")", 10s);
  }
  int times_shown(const std::string& t) {
    const auto n = page_call(*shell_, kLabel, "return document.body.innerText.split(t).length - 1;", {{"t", t}});
    return std::stoi(n);
  }
  void open_tab(const std::string& name, const std::string& heading) {
    ASSERT_EQ(page_call(*shell_, kLabel,
                        "const b = [...document.querySelectorAll('nav.tabbar button')]"
                        ".find((e) => e.textContent === name); if (!b) return false; b.click(); return true;",
                        {{"name", name}}),
              "true");
    ASSERT_TRUE(
        wait_for_page(*shell_, kLabel, "document.querySelector('main h1')?.textContent === " + json_text(heading)))
        << text();
  }
  void open_window() {
    windows_->present_preferences_window();
    ASSERT_TRUE(ui::run_main_loop_until([&] { return shell_->is_visible(kLabel); }, 15s));
    ASSERT_TRUE(wait_for_page(*shell_, kLabel, "document.querySelector('main h1')?.textContent === 'Your models'"))
        << text();
  }

  TempDir root_, bin_;
  FakeApps apps_;
  ScopedEnv port_{"TESSARYN_SERVE_PORT", std::nullopt};
  std::optional<ScopedEnv> path_, appimage_;
  rt::ManualClock clock_;
  st::StatusSnapshot snap_;
};

TEST_F(OneState, EachViewSaysTheOneStateOnce) {
  vurn_core::log::Capture cap;
  open_window();

  // Models: the model's one sentence, its exact text behind Details.
  ASSERT_TRUE(shown(kStoreDown)) << text();
  EXPECT_TRUE(shown("Ready to serve · Couldn't load")) << text();
  EXPECT_EQ(times_shown(kStoreDown), 1) << text();
  shoot_window(*shell_, kLabel, "one-state-models-store-unreachable");
  // Its Details opened: the exact text, broken between words, and room before what follows.
  page_call(*shell_, kLabel, "document.querySelector('.problem-details').open = true; return true;");
  ASSERT_TRUE(shown("tcp connect error: Connection refused")) << text();
  EXPECT_EQ(
      page_call(*shell_, kLabel, "return getComputedStyle(document.querySelector('.problem-detail')).wordBreak;"),
      R"("normal")");
  shoot_window(*shell_, kLabel, "one-state-models-details-open");
  page_call(*shell_, kLabel, "document.querySelector('.problem-details').open = false; return true;");

  // Connected apps: the same model and the same sentence, not "Start a model first".
  open_tab("Connected apps", "Connected apps");
  ASSERT_TRUE(shown("Gemma 4 XS couldn't load")) << text();
  EXPECT_TRUE(shown(kStoreDown)) << text();
  EXPECT_EQ(text().find("Start a model first"), std::string::npos) << text();
  shoot_window(*shell_, kLabel, "one-state-apps-names-the-model");

  // A 256-token model serving: its length and its memory as they are.
  auto tiny = served_model("p-tiny", "tiny-256.gguf", "Tiny", "tiny");
  tiny.context = 256;
  tiny.state = st::ModelState::Loaded;
  snap_.models.push_back(tiny);
  publish();
  open_tab("Models", "Your models");
  ASSERT_TRUE(shown("Tiny")) << text();
  page_call(*shell_, kLabel,
            "document.querySelectorAll('.model')[1].querySelectorAll('details').forEach((d) => d.open = true);"
            " return true;");
  EXPECT_TRUE(shown("256 tokens")) << text();
  EXPECT_TRUE(shown("Auto · 256 tokens")) << text();
  const std::string opened = text();
  EXPECT_EQ(opened.find("0K tokens"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("Context 0 MB"), std::string::npos) << opened;
  page_call(*shell_, kLabel, "document.querySelectorAll('.model')[1].scrollIntoView(); return true;");
  shoot_window(*shell_, kLabel, "one-state-256-token-context");

  // Settings: "Start at login" is off, as systemctl's "not-found" says; nothing failed.
  open_tab("Settings", "Settings");
  // Read, and off: the box can be ticked (a failed read leaves it disabled, with the failure beside it).
  const std::string login = "document.querySelector('.settings-row input[type=checkbox]')";
  ASSERT_TRUE(
      wait_for_page(*shell_, kLabel, login + "?.disabled === false && " + login + ".checked === false", 10s))
      << text();
  EXPECT_EQ(page_call(*shell_, kLabel, "return document.querySelectorAll('.row-error').length;"), "0") << text();
  EXPECT_EQ(text().find("Program failed"), std::string::npos) << text();
  EXPECT_EQ(text().find("not-found"), std::string::npos) << text();
  EXPECT_EQ(cap.count(vurn_core::log::Level::Warn, "program failed"), 0u);
  shoot_window(*shell_, kLabel, "one-state-settings-not-installed");
  expect_page_clean(*shell_, kLabel);
}

// The agent withdraws an update the staging found nothing newer for; the banner follows: no
// "is available" and no "Update now" beside "No update is available".
TEST_F(OneState, AWithdrawnOfferLeavesTheBanner) {
  snap_.update_available = "2.6.0";
  publish();
  MemoryAgent::Script script;
  script.update_outcome = daemon::UpdateOutcome(std::optional<std::string>());
  agent_.set_script(script);
  open_window();
  ASSERT_TRUE(shown("Tessaryn Vurn 2.6.0 is available")) << text();
  ASSERT_TRUE(RealPages::click(kLabel, "Update now")) << text();
  ASSERT_TRUE(shown("No update is available; this is the latest version.")) << text();
  snap_.update_available.reset();
  publish();
  ASSERT_TRUE(wait_for_page(*shell_, kLabel, "!document.body.innerText.includes('2.6.0 is available')", 10s))
      << text();
  EXPECT_EQ(
      page_call(*shell_, kLabel,
                "return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Update now');"),
      "false");
  EXPECT_TRUE(shown("No update is available; this is the latest version.")) << text();
  shoot_window(*shell_, kLabel, "one-state-update-offer-withdrawn");
  expect_page_clean(*shell_, kLabel);
}

}  // namespace
}  // namespace vurn_test
