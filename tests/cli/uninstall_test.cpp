// `service`, `update`, `reset` and `uninstall` through the command runner: the service manager
// and the desktop tools answered by the programs stand-in, the user's folders in a temporary
// home, the agent scripted on the control socket, and Brennix the fake one behind the session.

#include "app/src/uninstall.hpp"
#include "core/foundation/root.hpp"
#include "core/platform/data_folder.hpp"
#include "core/platform/service.hpp"
#include "core/state/desired.hpp"
#include "tests/cli/harness.hpp"
#include "tests/support/fake_programs.hpp"

namespace {

using namespace vurn_test;
using namespace tessaryn;
namespace fs = std::filesystem;
namespace svc = vc::platform::service;
using Answer = FakePrograms::Answer;

const Request kShutdown{Request::Shutdown{}};
const Request kStatus{Request::Status{}};

// A harness with a home of its own (beside the data root, never holding it) and the programs
// stand-in, systemctl answering 0.
struct Installed {
  CliHarness h;
  TempDir home_dir;
  fs::path home = home_dir.path() / "home";
  FakePrograms programs;

  Installed() {
    fs::create_directories(home);
    h.ctx.dirs.home = home;
    h.ctx.dirs.xdg_config_home = home / ".config";
    h.ctx.dirs.xdg_data_home = home / ".local" / "share";
    h.ctx.dirs.search_path = "/usr/bin:/bin";
    h.ctx.dirs.shell = "/bin/bash";
    h.ctx.dirs.host_root = home_dir.path() / "host";
    fs::create_directories(h.ctx.dirs.host_root / "usr" / "local" / "bin");
    h.ctx.programs = &programs;
    programs.answer("systemctl", Answer::exits(0));
    fs::create_directories(h.root() / "state");
    put(h.root() / "tessaryn", "#!/bin/sh\n");
    // As an install leaves it: the program recorded as the installed one.
    EXPECT_TRUE(vc::platform::data_folder::record_installed_program(h.root()));
  }
  CommandResult run(CliCommand c) { return h.run(std::move(c)); }
  CommandResult service(ServiceCommand c) { return run(CliCommand{CliCommand::Service{c}}); }
  // The stop of a running agent asks for its status every 150 ms on the manual clock.
  CommandResult driven(CliCommand c) { return h.run_driven(std::move(c), std::chrono::milliseconds(150)); }
  CommandResult reset(bool hard, bool artifacts) { return driven(CliCommand{CliCommand::Reset{hard, artifacts}}); }
  CommandResult uninstall(bool keep) { return driven(CliCommand{CliCommand::Uninstall{keep}}); }
  // An agent that goes away when asked to shut down.
  ScriptedAgent& agent() {
    auto& a = h.start_agent();
    a.after_shutdown(kStatus, ScriptedAgent::leave());
    return a;
  }
};

TEST(ServiceCommand, InstallThenThePathNoteOnce) {
  Installed t;
  auto first = t.service(ServiceCommand::Install);
  ASSERT_TRUE(first) << CliHarness::error_of(first);
  // The second install finds the command on the PATH already: no note.
  ASSERT_TRUE(t.service(ServiceCommand::Install));
  EXPECT_EQ(t.programs.lines(), (std::vector<std::string>{"systemctl --user show-environment",
                                                          "systemctl --user daemon-reload",
                                                          "systemctl --user enable --quiet tessaryn.service",
                                                          "systemctl --user restart tessaryn.service",
                                                          "systemctl --user show-environment",
                                                          "systemctl --user daemon-reload",
                                                          "systemctl --user enable --quiet tessaryn.service",
                                                          "systemctl --user restart tessaryn.service"}));
  const std::string note = "added ~/.local/bin to your PATH in ~/.bashrc; new terminals can run `tessaryn`\n";
  EXPECT_EQ(t.h.out.str(), note) << "the note only when the PATH line was added";
  EXPECT_TRUE(svc::user_unit_installed(t.h.ctx.dirs));
  EXPECT_TRUE(svc::app_menu_entry_installed(t.h.ctx.dirs));
  EXPECT_TRUE(fs::exists(svc::autostart_entry_path(t.h.ctx.dirs)));
  EXPECT_TRUE(fs::is_symlink(t.home / ".local" / "bin" / "tessaryn"));
}

TEST(ServiceCommand, AFailedInstallSkipsThePath) {
  Installed t;
  t.programs.answer("systemctl", Answer::exits(1));
  t.programs.answer_line("systemctl --user show-environment", Answer::exits(0));
  auto r = t.service(ServiceCommand::Install);
  EXPECT_EQ(CliHarness::error_of(r), "\"systemctl\" \"--user\" \"daemon-reload\" exited with exit status: 1");
  EXPECT_FALSE(fs::exists(t.home / ".local" / "bin" / "tessaryn", *std::make_unique<std::error_code>()));
  EXPECT_EQ(t.h.out.str(), "");
}

TEST(ServiceCommand, StartStopAndUninstall) {
  Installed t;
  ASSERT_TRUE(t.service(ServiceCommand::Start));
  ASSERT_TRUE(t.service(ServiceCommand::Stop));
  EXPECT_EQ(t.programs.lines(), (std::vector<std::string>{"systemctl --user start tessaryn.service",
                                                          "systemctl --user stop tessaryn.service"}));
  t.programs.answer("systemctl", Answer::exits(5));
  // With Vurn's unit in place, systemctl's own failure; without it, that it isn't installed.
  put(svc::user_unit_path(t.h.ctx.dirs), "[Unit]\n");
  EXPECT_EQ(CliHarness::error_of(t.service(ServiceCommand::Start)),
            "\"systemctl\" \"--user\" \"start\" \"tessaryn.service\" exited with exit status: 5");
  fs::remove(svc::user_unit_path(t.h.ctx.dirs));
  EXPECT_EQ(CliHarness::error_of(t.service(ServiceCommand::Start)),
            "the Tessaryn Vurn service isn't installed; install it with `tessaryn service install`");
  EXPECT_EQ(CliHarness::error_of(t.service(ServiceCommand::Stop)), "the Tessaryn Vurn service isn't installed");
  // Without a unit: what a cut uninstall left (an autostart entry that starts no service) goes;
  // with nothing left, the command says so and succeeds.
  t.programs.answer("systemctl", Answer::exits(0));
  put(svc::autostart_entry_path(t.h.ctx.dirs), "[Desktop Entry]\n");
  EXPECT_TRUE(t.service(ServiceCommand::Uninstall));
  EXPECT_FALSE(fs::exists(svc::autostart_entry_path(t.h.ctx.dirs)));
  t.h.out.str("");
  EXPECT_TRUE(t.service(ServiceCommand::Uninstall));
  EXPECT_EQ(t.h.out.str(), "the Tessaryn Vurn service isn't installed; nothing to remove\n");
}

// Without a user manager (systemctl missing, or no manager answering it) nothing is written: the
// command says so and points at the foreground agent.
TEST(ServiceCommand, NoUserManagerLeavesNoUnit) {
  Answer missing;
  missing.start_error = ENOENT;
  for (const Answer& answer : {missing, Answer::exits(1)}) {
    Installed t;
    t.programs.answer_line("systemctl --user show-environment", answer);
    auto r = t.service(ServiceCommand::Install);
    EXPECT_EQ(CliHarness::error_of(r),
              "no systemd user manager answers here, so Tessaryn Vurn can't run as a service; start it with "
              "`tessaryn run` instead");
    EXPECT_EQ(t.programs.lines(), std::vector<std::string>{"systemctl --user show-environment"});
    EXPECT_FALSE(svc::user_unit_installed(t.h.ctx.dirs));
    EXPECT_FALSE(fs::exists(svc::app_menu_entry_path(t.h.ctx.dirs)));
    EXPECT_FALSE(fs::exists(svc::autostart_entry_path(t.h.ctx.dirs)));
    EXPECT_FALSE(fs::exists(t.home / ".local" / "bin", *std::make_unique<std::error_code>()));
    EXPECT_EQ(t.h.out.str(), "");
  }
}

TEST(UpdateCommand, AsksTheAgent) {
  Installed t;
  // Without an agent both forms say what the other commands say.
  for (const bool check : {true, false}) {
    EXPECT_EQ(CliHarness::error_of(t.run(CliCommand{CliCommand::Update{check}})),
              "Tessaryn Vurn isn't running; start it with `tessaryn run`")
        << (check ? "--check" : "apply");
  }
  auto& agent = t.h.start_agent();
  ASSERT_TRUE(t.run(CliCommand{CliCommand::Update{true}}));
  ASSERT_TRUE(t.run(CliCommand{CliCommand::Update{false}}));
  EXPECT_EQ(t.h.out.str(),
            "update check triggered; see tessaryn status\n"
            "update apply triggered; the daemon restarts itself if one is available\n");
  EXPECT_EQ(agent.count(Request{Request::UpdateNow{}}), 1u);
  EXPECT_EQ(agent.count(Request{Request::UpdateApply{}}), 1u);
  agent.on(Request{Request::UpdateApply{}}, ScriptedAgent::err("an update is being staged"));
  EXPECT_EQ(CliHarness::error_of(t.run(CliCommand{CliCommand::Update{false}})), "an update is being staged");
}

// An agent that ends while it holds the request (an update restarts it, or it was stopped) is
// said to have stopped, whether it read the request or not.
TEST(UpdateCommand, AnAgentThatEndsOnTheRequestIsSaidToHaveStopped) {
  for (const auto& step : {ScriptedAgent::leave(), ScriptedAgent::reset()}) {
    Installed t;
    auto& agent = t.h.start_agent();
    agent.on(Request{Request::UpdateApply{}}, step);
    EXPECT_EQ(CliHarness::error_of(t.run(CliCommand{CliCommand::Update{false}})),
              "agent not reachable: the agent stopped");
    EXPECT_EQ(t.h.out.str(), "");
  }
}

// The agent answers an update once it knows what became of it: its status with the version found
// or staged as the update offered, or the failure. Each outcome is one line.
TEST(UpdateCommand, PrintsWhatBecameOfTheUpdate) {
  struct Case {
    bool check;
    std::optional<std::string> offered;  // none with `error`: the agent's failure
    const char* error;
    const char* out;
  };
  const Case cases[] = {
      {false, "2.6.0", nullptr, "updated to 2.6.0; restarting\n"},
      {false, std::nullopt, nullptr, "no update available\n"},
      {false, std::nullopt, "update to 2.6.0 failed: checksum mismatch", ""},
      {true, "2.6.0", nullptr, "update available: 2.6.0; `tessaryn update` applies it\n"},
      {true, std::nullopt, nullptr, "no update available\n"},
      {true, std::nullopt, "couldn't check for an update: try again later\ndetails: http: connection refused", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.check ? "--check " : "") + (c.error ? c.error : c.out));
    Installed t;
    auto& agent = t.h.start_agent();
    const Request asked = c.check ? Request{Request::UpdateNow{}} : Request{Request::UpdateApply{}};
    if (c.error) {
      agent.on(asked, ScriptedAgent::err(c.error));
    } else {
      vurn_core::status::StatusSnapshot s;
      s.update_available = c.offered;
      agent.on(asked, ScriptedAgent::answer(vurn_core::status::ipc::Reply{s}));
    }
    auto r = t.run(CliCommand{CliCommand::Update{c.check}});
    if (c.error) {
      EXPECT_EQ(CliHarness::error_of(r), c.error);
    } else {
      EXPECT_TRUE(r);
    }
    EXPECT_EQ(t.h.out.str(), c.out);
  }
}

// An update replaces the installed program; without one it is refused before the agent is asked,
// and the refusal names the missing program and the command that installs it.
TEST(UpdateCommand, WithoutAnInstalledProgramTheUpdateIsRefusedFirst) {
  Installed t;
  fs::remove(t.h.root() / "tessaryn");
  auto& agent = t.h.start_agent();
  const std::string error = CliHarness::error_of(t.run(CliCommand{CliCommand::Update{false}}));
  EXPECT_EQ(error.rfind("there is no installed program at ", 0), 0u) << error;
  EXPECT_NE(error.find("install this copy with `tessaryn service install` first"), std::string::npos) << error;
  EXPECT_EQ(agent.count(Request{Request::UpdateApply{}}), 0u);
  ASSERT_TRUE(t.run(CliCommand{CliCommand::Update{true}})) << "a check replaces nothing";
}

TEST(ResetCommand, SoftClearsTheDeployedState) {
  {
    Installed t;  // agent stopped, files there
    put(t.h.root() / "state" / "desired.json", "{}");
    put(t.h.root() / "state" / "status.json", "{}");
    put(t.h.root() / "session.json", "{}");
    ASSERT_TRUE(t.reset(false, false));
    EXPECT_EQ(t.h.out.str(), "reset: deployed state cleared, session kept; restart the agent to continue\n");
    EXPECT_EQ(t.h.err.str(), "");
    EXPECT_FALSE(fs::exists(t.h.root() / "state" / "desired.json"));
    EXPECT_FALSE(fs::exists(t.h.root() / "state" / "status.json"));
    EXPECT_TRUE(fs::exists(t.h.root() / "session.json"));
  }
  {
    Installed t;  // a running agent is stopped; missing files give no warning
    auto& agent = t.agent();
    ASSERT_TRUE(t.reset(false, false));
    EXPECT_EQ(agent.count(kShutdown), 1u);
    EXPECT_EQ(t.h.err.str(), "");
  }
}

TEST(ResetCommand, HardDeregistersBeforeItStopsTheAgent) {
  Installed t;
  auto& brennix = t.h.start_brennix();
  brennix.answer("DELETE", "/agent/dev", {204, ""});
  put(vc::analytics_file_path(t.h.root()), "{}");
  put(vc::setup_attempt_path(t.h.root()), "{}");
  auto& agent = t.agent();
  ASSERT_TRUE(t.reset(true, false));
  EXPECT_EQ(t.h.out.str(), "reset (hard): deregistered and session removed\n");
  EXPECT_EQ(t.h.err.str(), "");
  const auto seen = brennix.seen_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target + " " + seen[0].authorization, "DELETE /agent/dev Bearer key");
  const auto received = agent.received();
  const auto at = agent.received_at();
  std::size_t shutdown = 0;
  while (shutdown < received.size() && !std::holds_alternative<Request::Shutdown>(received[shutdown].value)) ++shutdown;
  ASSERT_LT(shutdown, received.size());
  EXPECT_LT(seen[0].at, at[shutdown]) << "deregistered first, then the agent stopped";
  EXPECT_FALSE(fs::exists(vc::state::session::session_path(t.h.root())));
  EXPECT_FALSE(fs::exists(vc::analytics_file_path(t.h.root())));
  EXPECT_FALSE(fs::exists(vc::setup_attempt_path(t.h.root())));
}

TEST(ResetCommand, HardEdgeCases) {
  {
    Installed t;  // never registered: no warning
    ASSERT_TRUE(t.reset(true, false));
    EXPECT_EQ(t.h.out.str(), "reset (hard): deregistered and session removed\n");
    EXPECT_EQ(t.h.err.str(), "");
  }
  {
    Installed t;  // Brennix refuses: a warning, the session goes all the same
    t.h.start_brennix().answer("DELETE", "/agent/dev", {500, "down"});
    ASSERT_TRUE(t.reset(true, false));
    EXPECT_EQ(t.h.err.str(), "warning: deregister failed (control api: 500 down); removing local session anyway\n");
    EXPECT_EQ(t.h.out.str(), std::string(kResetHardUnderegistered) + "\n") << "never \"deregistered\" alone";
    EXPECT_FALSE(fs::exists(vc::state::session::session_path(t.h.root())));
  }
  {
    Installed t;  // an unreadable session that can be deleted
    put(vc::state::session::session_path(t.h.root()), "{oops");
    ASSERT_TRUE(t.reset(true, false));
    EXPECT_EQ(t.h.err.str().rfind("warning: session unreadable (json: ", 0), 0u) << t.h.err.str();
    EXPECT_NE(t.h.err.str().find("); resetting anyway\n"), std::string::npos);
    EXPECT_EQ(t.h.out.str(), std::string(kResetHardUnderegistered) + "\n");
    EXPECT_FALSE(fs::exists(vc::state::session::session_path(t.h.root())));
  }
  {
    Installed t;  // one that cannot be: the command's error, nothing after it
    put(vc::state::session::session_path(t.h.root()) / "x", "");
    put(t.h.root() / "state" / "desired.json", "{}");
    auto r = t.reset(true, false);
    EXPECT_EQ(CliHarness::error_of(r).rfind("io: ", 0), 0u) << CliHarness::error_of(r);
    EXPECT_EQ(t.h.err.str().rfind("warning: session unreadable (", 0), 0u);
    EXPECT_TRUE(fs::exists(t.h.root() / "state" / "desired.json"));
    EXPECT_EQ(t.h.out.str(), "");
  }
}

TEST(ResetCommand, ArtifactsAndTheRootRefusal) {
  {
    Installed t;
    put(t.h.root() / "engines" / "llm" / "b1" / "llama-server", "x");
    put(t.h.root() / "engines" / "llm" / "b1" / ".artifact-sha256", "00");
    ASSERT_TRUE(t.reset(false, true));
    EXPECT_EQ(t.h.out.str(), "removed " + (t.h.root() / "engines").string() +
                                 "\nreset: deployed state cleared, session kept; restart the agent to continue\n");
    EXPECT_FALSE(fs::exists(t.h.root() / "engines"));
  }
  {
    Installed t;  // a root that is the home folder (or holds it) is refused, in every form
    put(t.home / "models" / "mine.gguf", "precious");
    put(t.home / "session.json", "{}");
    put(t.home / "state" / "desired.json", "{}");
    for (const fs::path& root : {t.home, t.home.parent_path()}) {
      t.h.ctx.root = root;
      for (const auto& [hard, artifacts] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        auto r = t.reset(hard, artifacts);
        EXPECT_EQ(CliHarness::error_of(r), "not removing " + root.string() + ": it isn't a Tessaryn Vurn data folder");
      }
    }
    EXPECT_EQ(t.h.out.str(), "");
    EXPECT_EQ(slurp(t.home / "models" / "mine.gguf"), "precious");
    EXPECT_TRUE(fs::exists(t.home / "session.json"));
    EXPECT_TRUE(fs::exists(t.home / "state" / "desired.json"));
  }
  {
    Installed t;  // a folder with `state` and `models` but none of our own files
    const fs::path other = t.home_dir.path() / "photos";
    put(other / "models" / "cat.jpg", "meow");
    put(other / "state" / "status.json", "{}");
    t.h.ctx.root = other;
    auto r = t.reset(false, true);
    EXPECT_EQ(CliHarness::error_of(r), "not removing " + other.string() + ": it isn't a Tessaryn Vurn data folder");
    EXPECT_TRUE(fs::exists(other / "models" / "cat.jpg"));
    EXPECT_TRUE(fs::exists(other / "state" / "status.json"));
  }
}

// Each of these alone makes a folder ours; a bare `state` folder (or one holding only the connect
// lock an earlier refused run may have left), or a file that only bears one of our names, does not.
TEST(DataRootCheck, OnlyOurOwnFilesCount) {
  TempDir dir;
  const vc::UserDirs dirs{};
  vc::state::session::Session written;
  written.identity.device_id = "dev";
  written.identity.api_key = "key";
  written.identity.api_url = "https://b.test";
  ASSERT_TRUE(vc::state::session::write_session(written, dir.path() / "written"));
  const std::string session = slurp(vc::session_file_path(dir.path() / "written"));
  const std::string desired = vc::state::desired::render_desired_state({});
  struct Case {
    std::string file;
    std::string text;
    bool ours;
  };
  const Case cases[] = {
      {"tessaryn", "x", false},
      {"bin/tessaryn", "x", false},
      {"state/command-on-path", "x", true},
      {"state/connect/codex-0a1b2c3d.json", "x", true},
      {"session.json", session, true},
      {"state/desired.json", desired, true},
      {"session.json", "x", false},
      {"session.json", "{}", false},
      {"state/desired.json", "x", false},
      {"state/desired.json", "{}", false},
      {"state/desired.json", R"({"pipelines":"many"})", false},
      {"state/update.json", "x", false},
      {"logs/agent.log", "x", false},
      {"state/connect/connect.lock", "x", false},
      {"state/status.json", "x", false},
      {"models/x.gguf", "x", false},
      {"tessaryn/inner", "x", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path root = dir.path() / std::to_string(n++);
    put(root / c.file, c.text);
    EXPECT_EQ(check_data_root(root, dirs).has_value(), c.ours) << c.file << ": " << c.text;
  }
  // A program at the root counts once an install recorded it there, and only while it is that one.
  const fs::path installed = dir.path() / "installed";
  put(installed / "tessaryn", "#!/bin/sh\n");
  ASSERT_TRUE(vc::platform::data_folder::record_installed_program(installed));
  EXPECT_TRUE(check_data_root(installed, dirs).has_value());
  put(installed / "tessaryn", "#!/bin/sh\necho another\n");
  EXPECT_FALSE(check_data_root(installed, dirs).has_value());
}

TEST(UninstallCommand, RemovesEverythingAndDeregistersLast) {
  Installed t;
  auto& brennix = t.h.start_brennix();
  brennix.answer("DELETE", "/agent/dev", {204, ""});
  t.programs.answer("update-desktop-database", Answer::exits(0));
  ASSERT_TRUE(t.service(ServiceCommand::Install));
  const auto data = *t.h.ctx.dirs.data_dir();
  put(data / "icons/hicolor/512x512/apps" / (std::string(vc::kApplicationId) + ".png"), "png");
  put(*t.h.ctx.dirs.config_dir() / "systemd/user/tessaryn.service.d/override.conf", "[Service]\n");
  put(data / vc::kApplicationId / "cache", "x");
  t.programs.clear();
  t.h.out.str("");
  ASSERT_TRUE(t.uninstall(false)) << t.h.err.str();
  EXPECT_EQ(t.h.out.str(), "tessaryn removed from this device.\nDeregistering from Brennix\xe2\x80\xa6\nDeregistered from Brennix.\n");
  EXPECT_EQ(t.h.err.str(), "");
  EXPECT_FALSE(fs::exists(t.h.root()));
  EXPECT_FALSE(svc::user_unit_installed(t.h.ctx.dirs));
  EXPECT_FALSE(fs::exists(svc::app_menu_entry_path(t.h.ctx.dirs)));
  EXPECT_FALSE(fs::exists(svc::autostart_entry_path(t.h.ctx.dirs)));
  EXPECT_FALSE(fs::exists(*t.h.ctx.dirs.config_dir() / "systemd/user/tessaryn.service.d"));
  EXPECT_FALSE(fs::exists(data / vc::kApplicationId));
  EXPECT_FALSE(fs::exists(t.home / ".local" / "bin" / "tessaryn", *std::make_unique<std::error_code>()));
  EXPECT_EQ(vurn_test::slurp(t.home / ".bashrc").find("tessaryn"), std::string::npos);
  const auto lines = t.programs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "update-desktop-database " + (data / "applications").string()),
            lines.end())
      << "the icon went, so the caches were refreshed";
  ASSERT_EQ(brennix.seen_requests().size(), 1u);
}

TEST(UninstallCommand, EdgeCases) {
  {
    Installed t;  // keeping the registration reads no session and says nothing of Brennix
    auto& brennix = t.h.start_brennix();
    ASSERT_TRUE(t.uninstall(true));
    EXPECT_EQ(t.h.out.str(), "tessaryn removed from this device.\n");
    EXPECT_EQ(brennix.requests(), 0);
  }
  {
    Installed t;  // Brennix unreachable: removed, the warning, exit 0
    t.h.store_session("http://127.0.0.1:9");
    auto r = t.uninstall(false);
    ASSERT_TRUE(r);
    EXPECT_EQ(t.h.out.str(), "tessaryn removed from this device.\nDeregistering from Brennix\xe2\x80\xa6\n");
    EXPECT_EQ(t.h.err.str().rfind("warning: could not deregister from Brennix (http: ", 0), 0u) << t.h.err.str();
    EXPECT_NE(t.h.err.str().find("); remove this device in Brennix\n"), std::string::npos);
  }
  {
    Installed t;  // the unit already gone: the menu entry (exactly ours) and the autostart entry go still
    put(svc::app_menu_entry_path(t.h.ctx.dirs), svc::render_desktop_entry(vc::root_binary_path(t.h.root())));
    put(svc::autostart_entry_path(t.h.ctx.dirs), svc::render_autostart_entry());
    auto& agent = t.agent();
    ASSERT_TRUE(t.uninstall(true));
    EXPECT_FALSE(fs::exists(svc::app_menu_entry_path(t.h.ctx.dirs)));
    EXPECT_FALSE(fs::exists(svc::autostart_entry_path(t.h.ctx.dirs)));
    EXPECT_EQ(agent.count(kShutdown), 1u);
  }
  {
    Installed t;  // a menu entry of another program stays
    put(svc::app_menu_entry_path(t.h.ctx.dirs), "[Desktop Entry]\nExec=/opt/other\n");
    ASSERT_TRUE(t.uninstall(true));
    EXPECT_TRUE(fs::exists(svc::app_menu_entry_path(t.h.ctx.dirs)));
  }
  {
    Installed t;  // a root that is the home folder is refused before anything is undone or removed
    put(t.home / "tessaryn", "#!/bin/sh\n");
    put(t.home / "notes.txt", "mine");
    put(svc::user_unit_path(t.h.ctx.dirs), "[Unit]\n");
    t.h.ctx.root = t.home;
    auto r = t.uninstall(true);
    EXPECT_EQ(CliHarness::error_of(r), "not removing " + t.home.string() + ": it isn't a Tessaryn Vurn data folder");
    EXPECT_EQ(t.h.out.str(), "");
    EXPECT_TRUE(fs::exists(t.home / "notes.txt"));
    EXPECT_TRUE(fs::exists(t.home / "tessaryn"));
    EXPECT_FALSE(fs::exists(t.home / "state")) << "the connect undo never ran";
    EXPECT_TRUE(svc::user_unit_installed(t.h.ctx.dirs));
    EXPECT_TRUE(t.programs.lines().empty()) << "the service manager was never asked";
  }
}

TEST(UninstallCommand, KeepsWhatItDidNotPutInTheRoot) {
  Installed t;
  put(t.h.root() / "session.json", "{}");
  put(t.h.root() / "models" / "m.gguf", "weights");
  put(t.h.root() / "models" / "m.gguf.size", "7");
  put(t.h.root() / "logs" / "agent.log", "line\n");
  fs::permissions(t.h.root() / "logs", fs::perms::owner_all, fs::perm_options::replace);  // as the agent makes it
  put(t.h.root() / "tessaryn-staged", "new");
  put(t.h.root() / "My Notes.txt", "mine");
  ASSERT_TRUE(t.uninstall(true));
  EXPECT_EQ(t.h.err.str(), "warning: kept " + t.h.root().string() +
                               ": it also holds My Notes.txt, which Tessaryn Vurn didn't put there\n");
  EXPECT_EQ(t.h.out.str(), std::string(kRemovedButNotWhole) + "\n");
  EXPECT_EQ(slurp(t.h.root() / "My Notes.txt"), "mine");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(t.h.root())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"My Notes.txt"});
}

TEST(UninstallCommand, AnUnreadableSessionIsWarnedAbout) {
  Installed t;
  auto& brennix = t.h.start_brennix();
  put(vc::state::session::session_path(t.h.root()), "{oops");
  ASSERT_TRUE(t.uninstall(false));
  const std::string err = t.h.err.str();
  EXPECT_EQ(err.rfind("warning: " + (t.h.root() / "session.json").string() + " can't be read (", 0), 0u) << err;
  EXPECT_NE(err.find("); this device stays listed in Brennix: remove it there\n"), std::string::npos) << err;
  EXPECT_EQ(t.h.out.str(), "tessaryn removed from this device.\n");
  EXPECT_EQ(brennix.requests(), 0);
}

TEST(RemoveDir, TriesTwentyTimesThenWarnsOnce) {
  TempDir dir;
  int pauses = 0;
  const Sleeper count = [&](vc::runtime::Duration d) {
    EXPECT_EQ(d, kRemovePause);
    ++pauses;
  };
  std::ostringstream err;
  put(dir.path() / "a" / "b" / "c", "x");
  remove_dir_with_retries(dir.path() / "a", err, count);
  remove_dir_with_retries(dir.path() / "missing", err, count);
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(err.str(), "");
  // procfs refuses every removal, also to root.
  remove_dir_with_retries("/proc/self/fdinfo", err, count);
  EXPECT_EQ(pauses, 19);
  EXPECT_EQ(err.str().rfind("warning: could not remove /proc/self/fdinfo (", 0), 0u) << err.str();
  const std::string warned = err.str();
  EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1);
}

TEST(RemoveStateFiles, QuietWithoutAStateFolder) {
  TempDir dir;
  std::ostringstream err;
  remove_state_files(dir.path(), err);
  EXPECT_EQ(err.str(), "");
  // A state file that is a non-empty folder cannot be deleted: the warning, the other still tried.
  put(dir.path() / "state" / "desired.json" / "x", "");
  put(dir.path() / "state" / "status.json", "{}");
  remove_state_files(dir.path(), err);
  EXPECT_EQ(err.str().rfind("warning: could not remove " + (dir.path() / "state" / "desired.json").string() + ": ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "state" / "status.json"));
}

}  // namespace
