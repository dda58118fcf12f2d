// The setup window's sign-in against the fake Brennix on the manual clock: the first poll after
// the grant's interval, 5 s more after each slow-down for that wait only, the 600 s of each wait,
// replaced and closed attempts ending within a second, failures that keep what was stored, a
// resumed wait that skips what it has, the new session and the replaced device; then the page's
// notes to the agent, the end of setup and which approval pages open.

#include <sys/stat.h>

#include "app/src/ui/commands/device.hpp"
#include "app/src/ui/commands/setup.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/json/parse.hpp"
#include "core/platform/service.hpp"
#include "core/state/session.hpp"
#include "tests/support/fake_programs.hpp"
#include "tests/support/files.hpp"
#include "tests/ui/commands_harness.hpp"

namespace vurn_test {
namespace {

namespace fs = std::filesystem;

// A sign-in failure as the page gets it: a sentence for a person, which names none of the error's
// internals, and the exact text for its Details, which this gives.
std::string sign_in_exact(const ui::commands::Answer& a) {
  std::string text = CommandHarness::error_of(a);
  auto parsed = vc::json::parse(text);
  if (!parsed || !parsed->is_object() || !parsed->find("said") || !parsed->find("detail")) {
    ADD_FAILURE() << "not a sentence with its exact text: " << text;
    return text;
  }
  const std::string said(parsed->find("said")->as_string());
  std::string exact(parsed->find("detail")->as_string());
  EXPECT_FALSE(said.empty());
  for (const char* internal : {"control api", "onboarding:", "os error", "http:", "{"}) {
    EXPECT_EQ(said.find(internal), std::string::npos) << said;
  }
  return exact;
}

constexpr const char* kBlob =
    R"({"schema_version":3,"transport":{"kind":"zenoh","endpoints":["tcp/127.0.0.1:7447"],)"
    R"("username":"${identity.device_id}","password":"p"}})";
const std::string kPending = R"({"detail":{"error":"authorization_pending"}})";

std::string grant(const std::string& code, std::optional<int> interval, bool complete = true) {
  std::string g = R"({"device_code":")" + code + R"(","user_code":"WXYZ-1234","verification_uri":"https://b.test/device")";
  if (complete) g += R"(,"verification_uri_complete":"https://b.test/device?c=WXYZ-1234")";
  if (interval) g += R"(,"interval":)" + std::to_string(*interval);
  return g + "}";
}

struct SetupHarness : CommandHarness {
  rt::Runtime net{rt::RuntimeOptions{1, 0}};
  FakeBrennix brennix{net.executor()};
  ScopedEnv no_image{"APPIMAGE", std::nullopt};

  SetupHarness() {
    // The settings name the stand-in as Brennix's API.
    state.settings.api_base = brennix.base();
    brennix.answer("POST", "/auth/device/code", {200, grant("dc-1", 1)});
    brennix.answer("POST", "/auth/device/token", {200, R"({"access_token":"person-token-5a"})"});
    brennix.answer("POST", "/devices/registration-keys", {200, R"({"registration_key":"reg-key-6b"})"});
    brennix.answer("POST", "/devices/register-with-key", {200, registered("dev-9")});
  }
  static std::string registered(const std::string& device) {
    return R"({"api_key":"device-key-7c","device_id":")" + device + R"(","config":)" + std::string(kBlob) + "}";
  }
  std::size_t seen(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& s : brennix.seen_requests()) n += s.target == target ? 1 : 0;
    return n;
  }
  std::optional<ui::PendingSignIn> attempt() {
    std::lock_guard lk(state.setup_mu);
    return state.setup_attempt;
  }
};

// Ends the attempt as the setup window's end does.
void clear_setup_attempt_now(CommandHarness& h) { ui::commands::clear_setup_attempt(h.state); }

TEST(SetupFlow, WaitWithoutBegin) {
  SetupHarness h;
  EXPECT_EQ(CommandHarness::error_of(h.call("setup_wait")), "no setup in progress");
  EXPECT_EQ(h.brennix.requests(), 0);
}

TEST(SetupFlow, SignsInRegistersAndSaves) {
  SetupHarness h;
  h.brennix.answer("POST", "/auth/device/code", {200, grant("dc-1", std::nullopt, false)});
  auto begun = h.call("setup_begin");
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_EQ(vc::json::write_compact(*begun),
            R"({"user_code":"WXYZ-1234","verification_uri":"https://b.test/device","verification_uri_complete":null})");
  EXPECT_NE(h.brennix.seen_requests().at(0).body.find(R"("client":"desktop")"), std::string::npos);
  ASSERT_TRUE(h.attempt());
  EXPECT_EQ(h.attempt()->interval, 5u);

  auto r = h.call("setup_wait");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(vc::json::write_compact(*r), R"("dev-9")");
  EXPECT_EQ(h.seen("/auth/device/token"), 1u);
  const auto requests = h.brennix.seen_requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].target, "/devices/registration-keys");
  EXPECT_EQ(requests[2].authorization, "Bearer person-token-5a");
  EXPECT_EQ(requests[2].body, R"({"ttl_hours":1,"registration_source":"onboarding_wizard"})");
  EXPECT_EQ(requests[3].authorization, "Bearer person-token-5a");
  EXPECT_NE(requests[3].body.find(R"("registration_key":"reg-key-6b")"), std::string::npos);
  // The session, owner-only; the attempt gone; the agent told to reload.
  auto session = vc::state::session::load_session(h.root());
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->identity.device_id, "dev-9");
  struct stat st {};
  ASSERT_EQ(::stat(vc::session_file_path(h.root()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(h.attempt());
  EXPECT_TRUE(eventually([&] { return h.agent.count<AgentRequest::Reload>() == 1; }));
  // Not the installed copy: start at login untouched, no deregistration.
  EXPECT_EQ(h.seen("/agent/dev-9"), 0u);
}

TEST(SetupFlow, FirstPollAfterTheGrantsInterval) {
  for (int interval : {5, 7}) {
    SetupHarness h;
    h.brennix.answer("POST", "/auth/device/code", {200, grant("dc-1", interval == 5 ? std::nullopt : std::optional(interval))});
    h.brennix.answer("POST", "/auth/device/token", {400, kPending});
    ASSERT_TRUE(h.call("setup_begin"));
    auto p = h.start("setup_wait");
    for (int s = 1; s < interval; ++s) {
      ASSERT_TRUE(h.clock.wait_for_sleepers(2));
      h.clock.advance(std::chrono::seconds(1));
      ASSERT_TRUE(h.clock.wait_for_sleepers(2)) << "the wait sleeps again";
      EXPECT_EQ(h.seen("/auth/device/token"), 0u) << interval << " at " << s;
    }
    ASSERT_TRUE(h.clock.wait_for_sleepers(2));
    h.clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(eventually([&] { return h.seen("/auth/device/token") == 1; })) << interval;
    clear_setup_attempt_now(h);
    EXPECT_EQ(CommandHarness::error_of(h.drive(p)), "setup closed before the sign-in finished");
  }
}

// Moves the clock one second at a time while `wait` has not answered (at most `limit` seconds),
// and gives the seconds from the start at which token polls came. Each step waits until the poll
// and the one-second check sleep again, so a poll that is due has been answered before time moves.
std::vector<int> poll_seconds(SetupHarness& h, const CommandHarness::Pending& wait, int limit) {
  std::vector<int> at;
  std::size_t polls = h.seen("/auth/device/token");
  for (int s = 0; s <= limit; ++s) {
    const bool sleeping = eventually([&] { return wait.answered() || h.clock.sleepers() >= 2; });
    if (const std::size_t n = h.seen("/auth/device/token"); n != polls) {
      at.insert(at.end(), n - polls, s);
      polls = n;
    }
    if (wait.answered()) break;
    if (!sleeping) {
      ADD_FAILURE() << "the wait is not sleeping at " << s << " s";
      break;
    }
    if (s < limit) h.clock.advance(std::chrono::seconds(1));
  }
  return at;
}

TEST(SetupFlow, SlowDownAddsFiveSecondsForThisWaitOnly) {
  struct Case {
    std::optional<int> interval;
    std::vector<int> polls;
  } cases[] = {
      // slow_down, pending, a 429, pending, then a refusal: +5 s after each of the two slow-downs.
      {std::nullopt, {5, 15, 25, 40, 55}},
      {7, {7, 19, 31, 48, 65}},
  };
  for (const auto& c : cases) {
    const int interval = c.interval.value_or(5);
    SetupHarness h;
    h.brennix.answer("POST", "/auth/device/code", {200, grant("dc-1", c.interval)});
    h.brennix.answer("POST", "/auth/device/token", {400, R"({"detail":{"error":"slow_down"}})"});
    h.brennix.script("POST", "/auth/device/token", {400, kPending});
    h.brennix.script("POST", "/auth/device/token", {429, ""});
    h.brennix.script("POST", "/auth/device/token", {400, kPending});
    h.brennix.script("POST", "/auth/device/token", {500, "busy"});
    ASSERT_TRUE(h.call("setup_begin"));
    auto first = h.start("setup_wait");
    EXPECT_EQ(poll_seconds(h, first, 100), c.polls) << interval;
    EXPECT_EQ(sign_in_exact(h.drive(first)), "control api: 500 busy");

    // The next wait on the same record starts from the grant's interval again: the increases
    // were the first wait's own.
    ASSERT_TRUE(h.attempt());
    EXPECT_EQ(h.attempt()->interval, static_cast<std::uint64_t>(interval));
    auto second = h.start("setup_wait");
    EXPECT_EQ(poll_seconds(h, second, 100), (std::vector<int>{interval}));
    EXPECT_EQ(sign_in_exact(h.drive(second)), "control api: 500 busy");
  }
}

TEST(SetupFlow, ASecondBeginEndsTheFirstWait) {
  SetupHarness h;
  h.brennix.answer("POST", "/auth/device/token", {400, kPending});
  ASSERT_TRUE(h.call("setup_begin"));
  auto first = h.start("setup_wait");
  ASSERT_TRUE(h.clock.wait_for_sleepers(2));
  h.brennix.answer("POST", "/auth/device/code", {200, grant("dc-2", 1)});
  ASSERT_TRUE(h.call("setup_begin"));
  EXPECT_EQ(CommandHarness::error_of(h.answer_after(first, std::chrono::seconds(1))),
            "setup closed before the sign-in finished");
  // The second code polls normally and finishes.
  h.brennix.answer("POST", "/auth/device/token", {200, R"({"access_token":"at-2"})"});
  auto second = h.call("setup_wait");
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(h.brennix.seen_requests().back().body.find("reg-key-6b"), std::string::npos);
  bool polled_second = false;
  for (const auto& s : h.brennix.seen_requests()) polled_second |= s.body.find("\"dc-2\"") != std::string::npos;
  EXPECT_TRUE(polled_second);
}

TEST(SetupFlow, TheWindowsEndEndsTheWait) {
  SetupHarness h;
  h.state.setup_only = true;
  h.brennix.answer("POST", "/auth/device/token", {400, kPending});
  ASSERT_TRUE(h.call("setup_begin"));
  auto p = h.start("setup_wait");
  ASSERT_TRUE(h.clock.wait_for_sleepers(2));
  ui::commands::handle_setup_window_destroyed(h.commands->env());
  EXPECT_EQ(CommandHarness::error_of(h.answer_after(p, std::chrono::seconds(1))),
            "setup closed before the sign-in finished");
  EXPECT_EQ(h.seen("/devices/register-with-key"), 0u);
  // A setup-only run: one Shutdown for the agent.
  EXPECT_TRUE(eventually([&] { return h.agent.count<AgentRequest::Shutdown>() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(h.agent.count<AgentRequest::Shutdown>(), 1u);
}

TEST(SetupFlow, AResumedWaitSkipsWhatItHas) {
  SetupHarness h;
  // Approved, but no key: the next wait mints one without polling again.
  h.brennix.answer("POST", "/devices/registration-keys", {503, "busy"});
  ASSERT_TRUE(h.call("setup_begin"));
  EXPECT_EQ(sign_in_exact(h.call("setup_wait")), "control api: 503 busy");
  h.brennix.answer("POST", "/devices/registration-keys", {200, R"({"registration_key":"reg-key-6b"})"});
  h.brennix.answer("POST", "/devices/register-with-key", {500, "try later"});
  EXPECT_EQ(sign_in_exact(h.call("setup_wait")), "control api: 500 try later");
  EXPECT_EQ(h.seen("/auth/device/token"), 1u);
  EXPECT_EQ(h.seen("/devices/registration-keys"), 2u);
  // Keyed: the waits after that only register.
  ASSERT_TRUE(h.attempt());
  EXPECT_EQ(h.attempt()->access_token, std::optional<std::string>("person-token-5a"));
  EXPECT_EQ(h.attempt()->registration_key, std::optional<std::string>("reg-key-6b"));
  EXPECT_FALSE(fs::exists(vc::session_file_path(h.root())));
  // Without configuration: the onboarding error.
  h.brennix.answer("POST", "/devices/register-with-key", {200, R"({"api_key":"k","device_id":"dev-9"})"});
  EXPECT_EQ(sign_in_exact(h.call("setup_wait")),
            "onboarding: Brennix returned no config blob on registration; cannot derive zenoh credentials");
  h.brennix.answer("POST", "/devices/register-with-key", {200, SetupHarness::registered("dev-9")});
  auto r = h.call("setup_wait");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(h.seen("/auth/device/token"), 1u);
  EXPECT_EQ(h.seen("/devices/registration-keys"), 2u);
  EXPECT_EQ(h.seen("/devices/register-with-key"), 3u);
  EXPECT_FALSE(h.attempt());
}

TEST(SetupFlow, EachWaitHasItsOwnTenMinutes) {
  SetupHarness h;
  h.brennix.answer("POST", "/auth/device/token", {400, kPending});
  ASSERT_TRUE(h.call("setup_begin"));
  const auto at = h.clock.now();
  EXPECT_EQ(sign_in_exact(h.call("setup_wait", "{}", std::chrono::seconds(1))),
            "onboarding: authorization timed out");
  EXPECT_GE(h.clock.now() - at, std::chrono::seconds(600));
  const std::size_t polls = h.seen("/auth/device/token");
  EXPECT_GE(polls, 1u);
  // Another wait on the same record: a new window of 600 s.
  h.brennix.answer("POST", "/auth/device/token", {200, R"({"access_token":"late"})"});
  auto r = h.call("setup_wait");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(h.seen("/auth/device/token"), polls + 1);
}

TEST(SetupFlow, FailuresKeepTheAttempt) {
  struct Case {
    std::string name;
    std::string target;
    FakeBrennix::Reply reply;
    std::string error;
    bool approved;  // the token is kept
  } cases[] = {
      {"denied", "/auth/device/token", {400, R"({"detail":{"error":"access_denied"}})"}, "onboarding: authorization denied", false},
      {"expired", "/auth/device/token", {400, R"({"detail":{"error":"expired_token"}})"}, "onboarding: device code expired", false},
      {"poll refused", "/auth/device/token", {500, "busy"}, "control api: 500 busy", false},
      {"key refused", "/devices/registration-keys", {403, "no"}, "control api: 403 no", true},
  };
  for (const auto& c : cases) {
    SetupHarness h;
    h.brennix.answer("POST", c.target, c.reply);
    ASSERT_TRUE(h.call("setup_begin"));
    EXPECT_EQ(sign_in_exact(h.call("setup_wait")), c.error) << c.name;
    ASSERT_TRUE(h.attempt()) << c.name;
    EXPECT_EQ(h.attempt()->device_code, "dc-1");
    EXPECT_EQ(h.attempt()->access_token.has_value(), c.approved) << c.name;
    EXPECT_FALSE(h.attempt()->registration_key) << c.name;
    EXPECT_FALSE(fs::exists(vc::session_file_path(h.root()))) << c.name;
    EXPECT_EQ(h.seen("/devices/register-with-key"), 0u) << c.name;
  }
  SetupHarness h;
  h.brennix.answer("POST", "/auth/device/code", {400, R"({"detail":"nope"})"});
  EXPECT_EQ(sign_in_exact(h.call("setup_begin")), R"(control api: 400 {"detail":"nope"})");
  EXPECT_FALSE(h.attempt());
}

TEST(SetupFlow, AnUnsavedSessionKeepsTheKeyedAttempt) {
  SetupHarness h;
  // session.json can't be replaced: a folder with something in it stands in its place.
  put(vc::session_file_path(h.root()) / "in-the-way", "");
  ASSERT_TRUE(h.call("setup_begin"));
  EXPECT_NE(CommandHarness::error_of(h.call("setup_wait")), "");
  ASSERT_TRUE(h.attempt());
  EXPECT_EQ(h.attempt()->registration_key, std::optional<std::string>("reg-key-6b"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(h.agent.count<AgentRequest::Reload>(), 0u);
  // Once the way is clear, the next wait only registers again and saves.
  fs::remove_all(vc::session_file_path(h.root()));
  auto r = h.call("setup_wait");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(h.seen("/auth/device/token"), 1u);
  EXPECT_EQ(h.seen("/devices/registration-keys"), 1u);
  EXPECT_EQ(h.seen("/devices/register-with-key"), 2u);
  EXPECT_TRUE(eventually([&] { return h.agent.count<AgentRequest::Reload>() == 1; }));
}

TEST(SetupFlow, TheReplacedDeviceIsDeregistered) {
  for (const char* old_id : {"dev-old", "dev-9"}) {
    SetupHarness h;
    vc::state::session::Session old;
    old.identity.device_id = old_id;
    old.identity.api_key = "old-key";
    old.identity.api_url = h.brennix.base();
    ASSERT_TRUE(vc::state::session::write_session(old, h.root()));
    h.brennix.answer("DELETE", "/agent/dev-old", {404, ""});
    ASSERT_TRUE(h.call("setup_begin"));
    auto r = h.call("setup_wait");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(vc::json::write_compact(*r), R"("dev-9")");
    if (std::string(old_id) == "dev-old") {
      EXPECT_TRUE(eventually([&] { return h.seen("/agent/dev-old") == 1; }));
      EXPECT_EQ(h.brennix.seen_requests().back().authorization, "Bearer old-key");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(h.brennix.seen_requests().size(), 4u) << "the same device is not deregistered";
    }
    EXPECT_EQ((*vc::state::session::load_session(h.root()))->identity.api_key, "device-key-7c");
  }
}

TEST(SetupFlow, TheInstalledCopyStartsAtLogin) {
  TempDir home;
  FakePrograms programs;
  programs.answer("systemctl", FakePrograms::Answer::exits(0));
  vc::UserDirs dirs;
  dirs.home = home.path();
  dirs.xdg_config_home = home.path() / ".config";
  dirs.xdg_data_home = home.path() / ".local/share";
  SetupHarness h;
  h.commands = std::make_unique<ui::UiCommands>(
      h.state, h.shell, h.windows,
      ui::CommandServices{&programs, dirs, &h.clock,
                          vurn_test::real_time_brennix_client(h.state.settings.api_base), nullptr});
  put(h.root() / "tessaryn", "#!/bin/sh\n");
  put(vc::platform::service::app_menu_entry_path(dirs), "[Desktop Entry]\n");
  ScopedEnv image{"APPIMAGE", (h.root() / "tessaryn").string()};
  ASSERT_TRUE(h.call("setup_begin"));
  ASSERT_TRUE(h.call("setup_wait"));
  EXPECT_EQ(programs.lines(), (std::vector<std::string>{"systemctl --user enable --quiet tessaryn.service"}));
  EXPECT_TRUE(fs::exists(vc::platform::service::autostart_entry_path(dirs)));
}

TEST(SetupFlow, NoSecretReachesTheLog) {
  TempDir logs;
  ASSERT_TRUE(vc::log::use_file(logs / "agent.log").has_value());
  vc::log::set_level(vc::log::Level::Debug);
  {
    SetupHarness h;
    h.brennix.answer("POST", "/auth/device/code", {200, grant("device-code-8d", 1)});
    h.brennix.answer("POST", "/devices/register-with-key", {500, "try later"});
    ASSERT_TRUE(h.call("setup_begin"));
    EXPECT_FALSE(h.call("setup_wait"));
  }
  vc::log::flush();
  const std::string text = slurp(logs / "agent.log");
  EXPECT_NE(text.find("sign-in failed"), std::string::npos);
  for (const char* secret : {"person-token-5a", "reg-key-6b", "device-code-8d"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST(SetupPage, NotesForTheAgent) {
  CommandHarness h;
  EXPECT_EQ(CommandHarness::json_of(h.call("setup_opened")), "null");
  EXPECT_EQ(CommandHarness::json_of(h.call("setup_path_selected", R"({"path":"later"})")), "null");
  EXPECT_EQ(CommandHarness::json_of(h.call("setup_left", R"({"deferred":true})")), "null");
  EXPECT_TRUE(eventually([&] { return h.agent.total() == 3; }));
  EXPECT_EQ(h.agent.taken<AgentRequest::SetupPathSelected>().at(0).path, "later");
  EXPECT_TRUE(h.agent.taken<AgentRequest::SetupLeft>().at(0).deferred);
  h.agent.stop();
  for (const char* cmd : {"setup_opened", "setup_left"}) {
    EXPECT_EQ(CommandHarness::error_of(h.call(cmd, R"({"deferred":false})")), "channel closed") << cmd;
  }
}

TEST(SetupPage, FinishSetup) {
  {
    CommandHarness h;
    EXPECT_EQ(CommandHarness::json_of(h.call("finish_setup")), "null");
    EXPECT_EQ(h.windows->calls(), (std::vector<std::string>{"finish setup"}));
    EXPECT_FALSE(fs::exists(vc::open_preferences_marker_path(h.root())));
  }
  CommandHarness h;
  h.state.setup_only = true;
  EXPECT_EQ(CommandHarness::json_of(h.call("finish_setup")), "null");
  EXPECT_EQ(h.windows->calls(), (std::vector<std::string>{"finish setup (setup only)"}));
  EXPECT_TRUE(fs::exists(vc::open_preferences_marker_path(h.root())));
}

TEST(SetupPage, WhichApprovalPagesOpen) {
  struct Case {
    std::optional<std::string> control;
    std::string url;
    std::string error;  // empty: opened
  } cases[] = {
      {std::nullopt, "https://APP.BRENNIX.COM/device?c=1", ""},
      {std::nullopt, "http://app.brennix.com/device", "Vurn didn't open the approval page: it's on app.brennix.com, not on Brennix's address (app.brennix.com)."},
      {std::nullopt, "https://evil@app.brennix.com/device", "Vurn didn't open the approval page: it's on evil@app.brennix.com, not on Brennix's address (app.brennix.com)."},
      {std::nullopt, "app.brennix.com/device", "Vurn didn't open the approval page: it's on app.brennix.com/device, not on Brennix's address (app.brennix.com)."},
      {std::nullopt, "https://app.brennix.com.evil.test/", "Vurn didn't open the approval page: it's on app.brennix.com.evil.test, not on Brennix's address (app.brennix.com)."},
      {"https://b.test", "https://b.test/device", ""},
      {"https://b.test", "https://app.brennix.com/device", ""},
      {"https://b.test", "https://c.test/device", "Vurn didn't open the approval page: it's on c.test, not on Brennix's address (b.test)."},
      {"https://https://b.test", "https://x.test/", "Vurn didn't open the approval page: it's on x.test, not on Brennix's address (b.test)."},
  };
  for (const auto& c : cases) {
    FakePrograms programs;
    CommandHarness h(&programs);
    if (c.control) h.state.settings.control_url = *c.control;
    auto r = h.call("open_verification", R"({"url":")" + c.url + R"("})");
    EXPECT_EQ(CommandHarness::error_of(r), c.error) << c.url;
    if (c.error.empty()) {
      EXPECT_EQ(programs.lines(), (std::vector<std::string>{"xdg-open " + c.url})) << c.url;
    } else {
      EXPECT_TRUE(programs.lines().empty()) << c.url;
    }
  }
}

}  // namespace
}  // namespace vurn_test
