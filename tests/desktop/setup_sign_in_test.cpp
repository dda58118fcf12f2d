// The setup window as a person meets it: the program's own built setup page in the real setup
// window, its clicks driven from the test, the real page commands over the real bridge, the fake
// Brennix behind them and the in-memory agent at the other end of the UI state's channels. The
// device is signed in once the page has reached the path choice with session.json written and the
// agent told to reload; setup then ends with preferences in its place, or, in a run only for setup,
// with the hand-over to the installed copy; a window closed during the wait registers nothing.
// Screenshots of the start, the wait for approval and the signed-in step go to
// <build>/ui/screenshots/.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/foundation/root.hpp"
#include "core/state/session.hpp"
#include "core/status/json.hpp"
#include "tests/desktop/real_pages.hpp"
#include "tests/support/fake_brennix.hpp"
#include "tests/support/fake_programs.hpp"
#include "tests/support/virtual_display.hpp"

namespace vurn_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = vurn_core::json;

constexpr const char* kConfig =
    R"({"schema_version":3,"transport":{"kind":"zenoh","endpoints":["tcp/127.0.0.1:7447"],)"
    R"("username":"${identity.device_id}","password":"p"}})";
const std::string kApproval = "https://app.brennix.com/device?code=QRTS-2048";

// The page's first level-one heading.
const std::string kHeading = "document.querySelector('h1')?.textContent";

class SetupSignIn : public RealPages {
 protected:
  void SetUp() override {
    open_built_pages_display();
    if (IsSkipped() || HasFatalFailure()) return;
    brennix_.answer("POST", "/auth/device/code",
                    {200, R"({"device_code":"dc-desk","user_code":"QRTS-2048",)"
                          R"("verification_uri":"https://app.brennix.com/device",)"
                          R"("verification_uri_complete":")" +
                              kApproval + R"("})"});
    brennix_.answer("POST", "/auth/device/token", {400, R"({"detail":{"error":"authorization_pending"}})"});
    brennix_.answer("POST", "/devices/registration-keys", {200, R"({"registration_key":"reg-desk"})"});
    brennix_.answer(
        "POST", "/devices/register-with-key",
        {200, R"({"api_key":"key-desk","device_id":"dev-desk-7","config":)" + std::string(kConfig) + "}"});
    programs_.answer("xdg-open", FakePrograms::Answer::exits(0));

    fs::create_directories(dir_.path() / "root");
    vurn_core::UserDirs dirs;
    dirs.home = dir_.path() / "home";
    start_pages(
        dir_.path() / "root",
        ui::CommandServices{&programs_, dirs, &clock_, vurn_test::real_time_brennix_client(api_base_), nullptr});
    auto snap = agent_.current();
    snap.phase = vurn_core::status::Phase::NeedsSetup;
    snap.hostname = "workbench.lan";
    agent_.publish(snap);
  }

  // The agent's new status, as the status watch hands it to every window.
  void publish(const vurn_core::status::StatusSnapshot& snap) {
    agent_.publish(snap);
    windows_->emit("status", json::write_compact(vurn_core::status::to_json(snap)));
  }

  bool click(const std::string& text) { return RealPages::click("setup", text); }

  void shoot(const std::string& name) { shoot_window(*shell_, "setup", name); }

  std::size_t seen(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& s : brennix_.seen_requests()) n += s.target == target ? 1 : 0;
    return n;
  }

  // Signs the device in through the page, from its first view to the path choice, saving
  // screenshots of the three moments when `shots`.
  void sign_in(bool shots) {
    begin_sign_in(shots);
    if (::testing::Test::HasFatalFailure()) return;
    approve(shots);
  }

  // Opens the setup window and clicks "Sign in with Tessaryn": a code from Brennix, the approval
  // page opened, and setup_wait asleep before its first poll.
  void begin_sign_in(bool shots) {
    windows_->show_setup_window();
    ASSERT_TRUE(ui::run_main_loop_until([&] { return shell_->is_visible("setup"); }, 15s));
    ASSERT_TRUE(wait_for_page(*shell_, "setup", kHeading + " === 'Connect this computer'"))
        << page_call(*shell_, "setup", "return document.body.innerText;");
    ASSERT_TRUE(wait_for_page(*shell_, "setup", "document.body.innerText.includes('workbench')"));
    EXPECT_TRUE(ui::run_main_loop_until([&] { return agent_.count<AgentRequest::SetupOpened>() == 1; }, 10s));
    if (shots) shoot("setup-sign-in-start");

    // "Sign in with Tessaryn": a code from Brennix, the approval page opened, the wait for approval.
    ASSERT_TRUE(click("Sign in with Tessaryn"));
    ASSERT_TRUE(
        wait_for_page(*shell_, "setup", "document.querySelector('.user-code')?.textContent === 'QRTS-2048'"))
        << page_call(*shell_, "setup", "return document.body.innerText;");
    EXPECT_TRUE(wait_for_page(*shell_, "setup",
                              "document.body.innerText.includes('Waiting for approval in your browser')"));
    ASSERT_TRUE(ui::run_main_loop_until([&] { return !programs_.calls().empty(); }, 10s));
    EXPECT_EQ(programs_.calls().at(0).argv, (std::vector<std::string>{"xdg-open", kApproval}));
    // setup_wait sleeps before its first poll (and checks every second that setup is still on).
    ASSERT_TRUE(ui::run_main_loop_until([&] { return clock_.sleepers() >= 2; }, 10s));
    if (shots) shoot("setup-sign-in-waiting");
  }

  // One poll while the person hasn't approved yet, then the approval, the registration and the
  // agent's new status.
  void approve(bool shots) {
    clock_.advance(5s);
    ASSERT_TRUE(ui::run_main_loop_until([&] { return seen("/auth/device/token") == 1; }, 10s));
    ASSERT_TRUE(ui::run_main_loop_until([&] { return clock_.sleepers() >= 2; }, 10s));
    brennix_.answer("POST", "/auth/device/token", {200, R"({"access_token":"person-desk"})"});
    for (int i = 0; i < 5 && seen("/auth/device/token") < 2; ++i) {
      ASSERT_TRUE(ui::run_main_loop_until([&] { return clock_.sleepers() >= 2; }, 10s));
      clock_.advance(1s);
      ui::run_main_loop_until([] { return false; }, 20ms);
    }

    // Signed in: the session saved owner-only, the agent told to reload, the page on its next step.
    const fs::path session_file = vurn_core::session_file_path(state_.root);
    ASSERT_TRUE(ui::run_main_loop_until([&] { return agent_.count<AgentRequest::Reload>() == 1; }, 15s))
        << "the sign-in did not complete; Brennix saw " << brennix_.requests() << " requests";
    ASSERT_TRUE(fs::exists(session_file));
    auto session = vurn_core::state::session::load_session(state_.root);
    ASSERT_TRUE(session && *session);
    EXPECT_EQ((*session)->identity.device_id, "dev-desk-7");
    struct stat st {};
    ASSERT_EQ(::stat(session_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(seen("/devices/registration-keys"), 1u);
    EXPECT_EQ(seen("/devices/register-with-key"), 1u);

    // The agent, reloaded, reports the device and its connection.
    auto snap = agent_.current();
    snap.phase = vurn_core::status::Phase::Idle;
    snap.device = vurn_core::status::DeviceView{"dev-desk-7", std::nullopt};
    snap.transport_connected = true;
    publish(snap);
    ASSERT_TRUE(wait_for_page(*shell_, "setup", kHeading + " === 'Where would you like to run AI?'"))
        << page_call(*shell_, "setup", "return document.body.innerText;");
    EXPECT_TRUE(wait_for_page(*shell_, "setup", "document.body.innerText.includes('Connected to Brennix')"));
    EXPECT_EQ(page_call(*shell_, "setup",
                        "return document.querySelector('[aria-current=step] .step-name')?.textContent;"),
              R"("Set up")");
    if (shots) shoot("setup-sign-in-done");
  }

  // "Decide later", then "Open Vurn": setup ends and its window goes. The page met no policy
  // violation and no error on its way.
  void decide_later_and_finish() {
    ASSERT_TRUE(click("Decide later"));
    ASSERT_TRUE(wait_for_page(*shell_, "setup", kHeading + " === 'Your computer is connected'"))
        << page_call(*shell_, "setup", "return document.body.innerText;");
    expect_page_clean(*shell_, "setup");
    // The press closes the window, which can take a waited-for answer with it.
    ASSERT_TRUE(press_button(*shell_, "setup", "Open Vurn"));
    ASSERT_TRUE(ui::run_main_loop_until([&] { return !shell_->has_window("setup"); }, 15s));
    EXPECT_EQ(agent_.taken<AgentRequest::SetupLeft>().size(), 1u);
    EXPECT_TRUE(agent_.taken<AgentRequest::SetupLeft>().at(0).deferred);
  }

  rt::Runtime net_{rt::RuntimeOptions{1, 0}};
  FakeBrennix brennix_{net_.executor()};
  // Brennix's API as the settings name it: the stand-in.
  std::string api_base_ = brennix_.base();
  ScopedEnv control_{"TESSARYN_CONTROL_URL", std::nullopt};
  ScopedEnv image_{"APPIMAGE", std::nullopt};
  FakePrograms programs_;
  rt::ManualClock clock_;
};

TEST_F(SetupSignIn, TheSetupWindowSignsTheDeviceIn) {
  sign_in(true);
  if (HasFatalFailure()) return;
  decide_later_and_finish();
  if (HasFatalFailure()) return;
  // Preferences comes up in its place; the agent goes on, and no marker is left for another start.
  EXPECT_TRUE(ui::run_main_loop_until([&] { return shell_->is_visible("preferences"); }, 15s));
  EXPECT_EQ(agent_.count<AgentRequest::Shutdown>(), 0u);
  EXPECT_FALSE(fs::exists(vurn_core::open_preferences_marker_path(state_.root)));
}

// The person closes the setup window while the sign-in waits for approval: the wait ends at its
// next check, without another poll, and nothing is registered or saved.
TEST_F(SetupSignIn, ClosingTheWindowDuringTheWaitRegistersNothing) {
  begin_sign_in(false);
  if (HasFatalFailure()) return;
  windows_->close_setup_window();
  ASSERT_TRUE(ui::run_main_loop_until([&] { return !shell_->has_window("setup"); }, 15s));
  {
    std::lock_guard lock(state_.setup_mu);
    EXPECT_FALSE(state_.setup_attempt);
  }
  clock_.advance(1s);
  EXPECT_TRUE(ui::run_main_loop_until([&] { return clock_.sleepers() == 0; }, 10s)) << "the wait goes on";
  clock_.advance(10s);
  ui::run_main_loop_until([] { return false; }, 200ms);
  EXPECT_EQ(seen("/auth/device/token"), 0u);
  EXPECT_EQ(seen("/devices/register-with-key"), 0u);
  EXPECT_FALSE(fs::exists(vurn_core::session_file_path(state_.root)));
  EXPECT_EQ(agent_.count<AgentRequest::Reload>(), 0u);
  EXPECT_EQ(agent_.count<AgentRequest::Shutdown>(), 0u);
}

// A run only for setup: its end leaves the marker for the installed copy, opens no preferences and
// asks the agent once to shut down, for the hand-over.
TEST_F(SetupSignIn, ASetupOnlyRunHandsOverWhenSetupEnds) {
  state_.setup_only = true;
  sign_in(false);
  if (HasFatalFailure()) return;
  decide_later_and_finish();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(ui::run_main_loop_until([&] { return agent_.count<AgentRequest::Shutdown>() == 1; }, 10s));
  EXPECT_TRUE(fs::exists(vurn_core::open_preferences_marker_path(state_.root)));
  ui::run_main_loop_until([] { return false; }, 300ms);
  EXPECT_FALSE(shell_->has_window("preferences"));
  EXPECT_EQ(agent_.count<AgentRequest::Shutdown>(), 1u);
}

// A sign-in that fails says what happened in a sentence a person can act on; the HTTP client's
// exact text waits behind Details, where it can be selected and copied.
TEST_F(SetupSignIn, AFailedSignInSaysWhatHappenedWithTheExactTextBehindDetails) {
  struct Case {
    std::string name;
    bool unreachable;  // Brennix's address answers nothing
    std::string said;
    std::string exact_part;
  } cases[] = {
      {"unreachable", true, "Can't reach Brennix. Check this computer's connection.", "127.0.0.1:9"},
      {"refused", false, "Brennix didn't finish the sign-in. Details has its answer.", "control api: 500 busy"},
  };
  windows_->show_setup_window();
  ASSERT_TRUE(ui::run_main_loop_until([&] { return shell_->is_visible("setup"); }, 15s));
  ASSERT_TRUE(wait_for_page(*shell_, "setup", kHeading + " === 'Connect this computer'"));
  for (const auto& c : cases) {
    api_base_ = c.unreachable ? "http://127.0.0.1:9" : brennix_.base();
    brennix_.answer("POST", "/auth/device/code", {500, "busy"});
    ASSERT_TRUE(click("Sign in with Tessaryn")) << c.name;
    ASSERT_TRUE(wait_for_page(*shell_, "setup",
                              "document.body.innerText.includes(" + json::write_compact(json::Value(c.said)) + ")",
                              15s))
        << c.name << ": " << page_call(*shell_, "setup", "return document.body.innerText;");
    const std::string shown = page_call(*shell_, "setup", "return document.body.innerText;");
    for (const char* internal : {"os error", "control api", "tcp connect", "error sending request", "\"said\""}) {
      EXPECT_EQ(shown.find(internal), std::string::npos) << c.name << ": " << shown;
    }
    // Behind Details, whole.
    const std::string exact = page_call(
        *shell_, "setup", "return document.querySelector('.problem-details .problem-detail')?.textContent ?? '';");
    EXPECT_NE(exact.find(c.exact_part), std::string::npos) << c.name << ": " << exact;
    EXPECT_EQ(page_call(*shell_, "setup",
                        "const s = getComputedStyle(document.querySelector('.problem-details .problem-detail'));"
                        " return s.userSelect || s.webkitUserSelect;"),
              R"("text")")
        << c.name;
    if (c.unreachable) shoot("setup-sign-in-unreachable");
  }
}

}  // namespace
}  // namespace vurn_test
