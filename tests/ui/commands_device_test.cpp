// The device and application commands with stand-ins for systemctl, systemd-run and xdg-open on
// a temporary PATH (each records its arguments, one per line, and exits as told): uninstalling
// through a transient unit or directly, start at login from the installed copy only, the update's
// marker, quitting, the pages opened, and the detached deregistration tasks.

#include <sys/stat.h>

#include "app/src/ui/commands/device.hpp"
#include "core/daemon/ipc/server.hpp"
#include "core/daemon/update_outcome.hpp"
#include "core/foundation/root.hpp"
#include "core/platform/service.hpp"
#include "core/state/session.hpp"
#include "tests/support/files.hpp"
#include "tests/ui/commands_harness.hpp"

namespace vurn_test {
namespace {

namespace fs = std::filesystem;

// A folder of recording programs, first on PATH.
struct FakeBin {
  // Declared before path, whose initialiser reads it. Destruction runs the other way round, so
  // PATH is put back before the folder is removed.
  TempDir dir;
  // PATH gets this folder as its whole value. The scripts manage with that because they name
  // /bin/sh in full and use no command but the shell's own printf.
  ScopedEnv path{"PATH", dir.path().string()};

  // `name` records its arguments (with a "--" line after each call) and exits with `code`,
  // printing `out` first. One printf writes a call's whole record, so that calls made at once do
  // not interleave their lines.
  void program(const std::string& name, int code = 0, const std::string& out = {}) {
    write_script(dir / name, code, out);
  }
  void write_script(const fs::path& at, int code, const std::string& out = {}) {
    const fs::path log = dir / "calls.log";
    // A call of "tessaryn uninstall" appends three lines: the script's full path, "uninstall" and
    // "--". The text in `out` is placed between single quotes, so it must not contain one; percent
    // signs and backslashes in it are printed as they are, because it is an argument to printf and
    // not the format.
    put(at, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" -- >> '" + log.string() + "'\nprintf '%s' '" + out +
                "'\nexit " + std::to_string(code) + "\n");
    ::chmod(at.c_str(), 0755);
  }
  // Every call: its argv with the program's file name first.
  std::vector<std::vector<std::string>> calls() const {
    // Starts with one open list, and each "--" closes it and opens the next. After the last call
    // an empty list is therefore left open and popped below: two records make three lists and
    // return two, and an empty log returns none. An argument that is itself "--" or holds a
    // newline would be split, so tests must not pass one.
    std::vector<std::vector<std::string>> out(1);
    std::istringstream in(slurp(dir / "calls.log"));
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        out.emplace_back();
      } else {
        // The first line of a record is $0, the full path in a temporary folder that differs from
        // run to run. Cutting it to the file name lets tests compare with fixed text.
        out.back().push_back(out.back().empty() ? fs::path(line).filename().string() : line);
      }
    }
    out.pop_back();
    return out;
  }
};

using Argv = std::vector<std::string>;

// Places the usual XDG folders under a home of the test's choosing, so that menu and autostart
// entries are written there and not in the home of whoever runs the tests.
vc::UserDirs dirs_in(const fs::path& home) {
  vc::UserDirs d;
  d.home = home;
  d.xdg_config_home = home / ".config";
  d.xdg_data_home = home / ".local/share";
  return d;
}

TEST(UninstallCommand, ThroughATransientUnit) {
  FakeBin bin;
  bin.program("systemd-run", 0);
  CommandHarness h;
  // A data root with a space and a quote stays one argument.
  const fs::path root = h.root() / "my \"data\" root";
  h.state.root = root;
  bin.write_script(root / "tessaryn", 0);
  EXPECT_EQ(CommandHarness::json_of(h.call("uninstall_device")), "null");
  // The variables go in as --setenv options because a transient unit is started by the user's
  // service manager and doesn't inherit the caller's environment. APPIMAGE_EXTRACT_AND_RUN makes
  // an AppImage unpack itself instead of mounting through FUSE.
  EXPECT_EQ(bin.calls(), (std::vector<Argv>{{"systemd-run", "--user", "--collect", "--quiet",
                                             "--setenv=TESSARYN_ROOT=" + root.string(),
                                             "--setenv=APPIMAGE_EXTRACT_AND_RUN=1", (root / "tessaryn").string(),
                                             "uninstall"}}));
}

TEST(UninstallCommand, WithoutSystemdRunTheProgramRunsItself) {
  FakeBin bin;
  CommandHarness h;
  // No systemd-run is written into the folder on PATH, so looking it up fails and the command
  // falls back to starting this program directly.
  bin.write_script(h.root() / "tessaryn", 0);
  EXPECT_EQ(CommandHarness::json_of(h.call("uninstall_device")), "null");
  // The reply doesn't wait for the program, so its record is polled for before the arguments are
  // compared.
  EXPECT_TRUE(eventually([&] { return bin.calls().size() == 1; }));
  EXPECT_EQ(bin.calls(), (std::vector<Argv>{{"tessaryn", "uninstall"}}));
}

TEST(UninstallCommand, ASetupOnlyRunForgetsTheDevice) {
  rt::Runtime net{rt::RuntimeOptions{1, 0}};
  FakeBrennix brennix{net.executor()};
  FakeBin bin;
  // Present so that a wrongly started uninstall would leave a record; without it the check for no
  // calls at the end would prove little.
  bin.program("systemd-run", 0);
  CommandHarness h;
  // This flag alone turns the same command from running the uninstaller into forgetting the
  // device: a DELETE with the session's key, the session file removed, then a Shutdown to the
  // agent.
  h.state.setup_only = true;
  vc::state::session::Session s;
  s.identity.device_id = "dev-3";
  s.identity.api_key = "k3";
  s.identity.api_url = brennix.base();
  ASSERT_TRUE(vc::state::session::write_session(s, h.root()));
  brennix.answer("DELETE", "/agent/dev-3", {204, ""});
  EXPECT_EQ(CommandHarness::json_of(h.call("uninstall_device")), "null");
  // The later checks don't poll, so they depend on the Shutdown being the last step. Sending it
  // before the DELETE or before the file is removed would make them fail now and then.
  EXPECT_TRUE(eventually([&] { return h.agent.count<AgentRequest::Shutdown>() == 1; }));
  EXPECT_FALSE(fs::exists(vc::session_file_path(h.root())));
  ASSERT_EQ(brennix.seen_requests().size(), 1u);
  EXPECT_EQ(brennix.seen_requests()[0].authorization, "Bearer k3");
  EXPECT_TRUE(bin.calls().empty()) << "no uninstall command runs";
}

TEST(ForgetDevice, WithoutASessionOrBrennix) {
  {
    CommandHarness h;  // no session: nothing to deregister, the Shutdown still sent
    h.commands->env().spawn(ui::commands::forget_device(h.commands->env().control_client, h.root(), h.state.requests));
    EXPECT_TRUE(eventually([&] { return h.agent.count<AgentRequest::Shutdown>() == 1; }));
  }
  CommandHarness h;  // Brennix unreachable: one retry, the session removed all the same
  vc::state::session::Session s;
  s.identity.device_id = "dev-3";
  s.identity.api_key = "k3";
  // Port 1 on the loopback address normally has no listener, so the connection is refused at once
  // and the test needs no network and no long timeout.
  s.identity.api_url = "http://127.0.0.1:1";
  ASSERT_TRUE(vc::state::session::write_session(s, h.root()));
  h.commands->env().spawn(ui::commands::forget_device(h.commands->env().control_client, h.root(), h.state.requests));
  EXPECT_TRUE(eventually([&] { return h.agent.count<AgentRequest::Shutdown>() == 1; }));
  EXPECT_FALSE(fs::exists(vc::session_file_path(h.root())));
}

TEST(StartAtLogin, OnlyTheInstalledCopy) {
  FakeBin bin;
  bin.program("systemctl", 0, "enabled\n");
  TempDir home;
  CommandHarness h(nullptr, dirs_in(home.path()));
  // The AppImage runtime sets APPIMAGE to the path of the image being run. Here it points to a
  // download outside the data root, so this copy doesn't count as the installed one.
  ScopedEnv image{"APPIMAGE", (home.path() / "Downloads" / "Tessaryn.AppImage").string()};
  put(home.path() / "Downloads" / "Tessaryn.AppImage", "x");
  for (const char* cmd : {"run_at_login", "set_run_at_login"}) {
    EXPECT_EQ(CommandHarness::error_of(h.call(cmd, R"({"enabled":true})")), "Only the installed Tessaryn Vurn starts at login.");
  }
  // Both commands must refuse before they ask systemctl anything; otherwise a downloaded copy
  // could read or change the setting of the installed one.
  EXPECT_TRUE(bin.calls().empty());

  bin.write_script(h.root() / "tessaryn", 0);
  // Lies over the earlier value and is undone first, as scoped objects are destroyed in reverse
  // order. The path is now the program in the data root, which is what makes this the installed
  // copy.
  ScopedEnv installed{"APPIMAGE", (h.root() / "tessaryn").string()};
  EXPECT_EQ(CommandHarness::json_of(h.call("run_at_login")), "true");
  // Off with the menu entry present: disabled, the autostart entry removed (none there is fine).
  put(vc::platform::service::app_menu_entry_path(h.commands->env().dirs), "[Desktop Entry]\n");
  EXPECT_EQ(CommandHarness::json_of(h.call("set_run_at_login", R"({"enabled":false})")), "null");
  EXPECT_EQ(CommandHarness::json_of(h.call("set_run_at_login", R"({"enabled":true})")), "null");
  EXPECT_TRUE(fs::exists(vc::platform::service::autostart_entry_path(h.commands->env().dirs)));
  // One systemctl call for each command made as the installed copy: the question, the disable and
  // the enable. The refusals above added none.
  EXPECT_EQ(bin.calls(), (std::vector<Argv>{{"systemctl", "--user", "is-enabled", "tessaryn.service"},
                                            {"systemctl", "--user", "disable", "--quiet", "tessaryn.service"},
                                            {"systemctl", "--user", "enable", "--quiet", "tessaryn.service"}}));
  // Replaces the script but not the log. The word printed becomes the error of the query, since
  // "masked" is neither a yes nor a no, while the change reports the failed command line and its
  // exit status.
  bin.program("systemctl", 1, "masked\n");
  EXPECT_EQ(CommandHarness::error_of(h.call("run_at_login")), "systemctl is-enabled: masked");
  EXPECT_EQ(CommandHarness::error_of(h.call("set_run_at_login", R"({"enabled":false})")),
            R"("systemctl" "--user" "disable" "--quiet" "tessaryn.service" exited with exit status: 1)");
}

TEST(UpdateCommand, TheMarkerExactlyWhenQueued) {
  CommandHarness h;
  MemoryAgent::Script script;
  script.update_outcome = vc::daemon::UpdateOutcome(std::optional<std::string>("2.6.0"));
  h.agent.set_script(script);
  const fs::path marker = vc::open_preferences_marker_path(h.root());
  EXPECT_EQ(CommandHarness::json_of(h.call("apply_update")),
            R"({"outcome":"updated","title":"Tessaryn Vurn update",)"
            R"("sentence":"Updated to 2.6.0; Tessaryn Vurn restarts now.","details":""})");
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(eventually([&] { return h.agent.count<AgentRequest::UpdateApply>() == 1; }));
  // Removed by hand so that the next check can't be met by the marker of the first update; the
  // background form has to write its own.
  fs::remove(marker);
  ui::commands::apply_update_in_background(h.commands->env());
  EXPECT_TRUE(eventually([&] { return h.agent.count<AgentRequest::UpdateApply>() == 2; }));
  // Checked without polling as soon as the agent has counted the request, so the marker has to be
  // written before the request goes out.
  EXPECT_TRUE(fs::exists(marker));
  h.agent.stop();
  fs::remove(marker);
  EXPECT_EQ(CommandHarness::error_of(h.call("apply_update")), "channel closed");
  EXPECT_FALSE(fs::exists(marker));
  ui::commands::apply_update_in_background(h.commands->env());
  // The background form returns nothing to wait for, so the marker's absence is polled: it may
  // stand for a moment until the send to the stopped agent fails.
  EXPECT_TRUE(eventually([&] { return !fs::exists(marker); }));
}

TEST(QuitCommand, OnceAndAfterTheEnd) {
  CommandHarness h;
  EXPECT_EQ(CommandHarness::json_of(h.call("quit_app")), "null");
  EXPECT_TRUE(eventually([&] { return h.agent.count<AgentRequest::Shutdown>() == 1; }));
  h.agent.stop();
  // Unlike apply_update, quitting doesn't report the closed channel. An agent that has already
  // ended is what the person asked for, so the answer is the same null.
  EXPECT_EQ(CommandHarness::json_of(h.call("quit_app")), "null");
}

TEST(SetupWindowEnd, DropsTheAttemptAndEndsASetupOnlyRun) {
  for (bool setup_only : {false, true}) {
    CommandHarness h;
    h.state.setup_only = setup_only;
    h.state.setup_attempt = ui::PendingSignIn{"dc", std::string("at"), std::nullopt, 5};
    ui::commands::handle_setup_window_destroyed(h.commands->env());
    // Dropped in both kinds of run, and before the call returns, so no polling is needed. Just the
    // setup-only run goes on to ask the agent to shut down.
    EXPECT_FALSE(h.state.setup_attempt);
    if (setup_only) {
      EXPECT_TRUE(eventually([&] { return h.agent.count<AgentRequest::Shutdown>() == 1; }));
    } else {
      // Something that must not happen can't be polled for, so a stray request is given 30 ms to
      // arrive before the count is checked.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_EQ(h.agent.total(), 0u);
    }
  }
}

TEST(OpenCommands, PagesFoldersAndWindows) {
  FakeBin bin;
  bin.program("xdg-open", 0);
  // Unset for the test, so that a value in the developer's environment can't replace the default
  // address expected below.
  ScopedEnv control{"TESSARYN_CONTROL_URL", std::nullopt};
  CommandHarness h;
  // Intents are matched with their case, so "Manage" is refused although "manage" is accepted
  // further down. It opens nothing and so isn't among the six calls.
  EXPECT_EQ(CommandHarness::error_of(h.call("open_control_routing", R"({"intent":"Manage"})")), "unknown routing intent");
  for (const char* cmd : {"open_control", "open_workspace", "open_logs"}) {
    EXPECT_EQ(CommandHarness::json_of(h.call(cmd)), "null") << cmd;
  }
  // Before setup, and with a device id that is no path segment: Brennix's address itself.
  EXPECT_EQ(CommandHarness::json_of(h.call("open_control_routing", R"({"intent":"manage"})")), "null");
  auto snap = h.agent.current();
  // The slash in "dev/1" would add a level to the address and lead to another page, so the command
  // drops the device part and opens the plain address. With "dev-1" below, the id and the intent
  // both appear in it.
  snap.device = vurn_core::status::DeviceView{"dev/1", std::nullopt};
  h.agent.publish(snap);
  EXPECT_EQ(CommandHarness::json_of(h.call("open_control_routing", R"({"intent":"setup"})")), "null");
  snap.device = vurn_core::status::DeviceView{"dev-1", std::nullopt};
  h.agent.publish(snap);
  EXPECT_EQ(CommandHarness::json_of(h.call("open_control_routing", R"({"intent":"setup"})")), "null");
  EXPECT_EQ(CommandHarness::json_of(h.call("open_preferences")), "null");
  EXPECT_EQ(CommandHarness::json_of(h.call("open_setup")), "null");
  // Six pages: three from the loop and three from the accepted routing calls. Preferences and
  // setup are shown as windows and never go through xdg-open.
  EXPECT_TRUE(eventually([&] { return bin.calls().size() == 6; }));
  auto calls = bin.calls();
  // The programs run on their own and may write their records in any order, so both sides are
  // compared sorted. The logs folder comes first because "/" sorts before "h".
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<Argv>{{"xdg-open", (h.root() / "logs").string()},
                                      {"xdg-open", "https://app.brennix.com"},
                                      {"xdg-open", "https://app.brennix.com"},
                                      {"xdg-open", "https://app.brennix.com"},
                                      {"xdg-open", "https://app.brennix.com/devices/dev-1/routing?intent=setup"},
                                      {"xdg-open", "https://my.workspace.brennix.com"}}));
  EXPECT_EQ(h.windows->calls(), (std::vector<std::string>{"show preferences", "show setup"}));
}

TEST(DeregistrationTasks, TheReplacedDevice) {
  rt::Runtime net{rt::RuntimeOptions{1, 0}};
  FakeBrennix brennix{net.executor()};
  CommandHarness h;
  vc::state::session::Session s;
  s.identity.device_id = "gone";
  s.identity.api_key = "kg";
  s.identity.api_url = brennix.base();
  // 404 means that Brennix no longer knows the device, which is as good as deleted. The task must
  // finish on it, and the single request counted below shows that it isn't retried.
  brennix.answer("DELETE", "/agent/gone", {404, ""});
  auto done = rt::spawn(h.shell.get(), ui::commands::deregister_replaced_device(h.commands->env().control_client, s));
  ASSERT_TRUE(rt::block_on(h.shell.get(), done.join()));
  ASSERT_EQ(brennix.seen_requests().size(), 1u);
  EXPECT_EQ(brennix.seen_requests()[0].method, "DELETE");
}

}  // namespace
}  // namespace vurn_test

namespace vurn_test {
namespace {

// The tray's update and the pages' "Update now" wait for what the agent made of it and tell the
// person in the words the command line's update uses: a sentence, and the exact text apart for its
// "Details"; the page hears too what it came to, to keep its button busy while a restart comes.
// Only an update on its way to a restart keeps the marker that opens the window again afterwards.
TEST(TrayUpdate, ThePersonIsToldWhatBecameOfIt) {
  using Staged = vc::lifecycle::JobEvent::UpdateStaged;
  // Builds the answers with the daemon's own staging_outcome, so the sentences checked below come
  // from the real wording code and not from a copy in the test.
  const auto staged = [](auto result) {
    return vc::daemon::staging_outcome(Staged{std::move(result), std::nullopt});
  };
  struct Case {
    const char* name;
    std::optional<daemon::UpdateOutcome> answer;  // none: the agent never answers
    ui::commands::Notice told;
    bool marker_kept;
    const char* outcome;  // what the page hears it came to
  };
  const std::string title = "Tessaryn Vurn update";
  // A failure that carries a version reads as a failed update ("Update to 2.6.1 failed"), and one
  // without a version as a failed check. In both, the exact error is kept out of the sentence's
  // ending and given whole as the details. No answer at all counts as "failed" for the page too.
  const std::vector<Case> cases = {
      {"staged",
       staged(Staged::Staged{"2.6.0"}),
       {title, "Updated to 2.6.0; Tessaryn Vurn restarts now.", ""},
       true,
       "updated"},
      {"nothing newer",
       staged(Staged::NothingNewer{}),
       {title, "No update is available; this is the latest version.", ""},
       false,
       "latest"},
      {"checksum mismatch",
       staged(Staged::Failed{"checksum mismatch: expected 0a1b, got 9f8e", "2.6.1"}),
       {title,
        "Update to 2.6.1 failed: checksum mismatch; the download doesn't match the release's published checksum, "
        "so "
        "nothing was changed.",
        "checksum mismatch: expected 0a1b, got 9f8e"},
       false,
       "failed"},
      {"Brennix unreachable",
       staged(Staged::Failed{"http: error sending request: tcp connect error: Connection refused (os error 111)",
                             std::nullopt}),
       {title,
        "Couldn't check for an update: can't reach Brennix to ask for the latest version; check this computer's "
        "connection and try again later.",
        "http: error sending request: tcp connect error: Connection refused (os error 111)"},
       false,
       "failed"},
      {"no answer",
       std::nullopt,
       {title, std::string(vc::daemon::ipc::kUpdateOutcomeUnknown) + ".", ""},
       false,
       "failed"},
  };
  for (const Case& c : cases) {
    for (const bool from_page : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (from_page ? ", from the page" : ", from the tray"));
      // A new harness for each of the ten combinations, so that no marker, notice or request count
      // carries over from one to the next.
      CommandHarness h;
      MemoryAgent::Script script;
      script.update_outcome = c.answer;
      h.agent.set_script(script);
      const fs::path marker = vc::open_preferences_marker_path(h.root());
      CommandHarness::Pending page;
      if (from_page) {
        // Started without waiting for the reply. In the case with no answer the clock has to be
        // moved on first, and a plain call would have nothing to end its wait.
        page = h.start("apply_update");
      } else {
        ui::commands::apply_update_in_background(h.commands->env());
      }
      ASSERT_TRUE(eventually([&] { return h.agent.count<AgentRequest::UpdateApply>() == 1; }));
      if (!c.answer) {
        // Told once the wait's limit passes on the clock, not before.
        ASSERT_TRUE(h.clock.wait_for_sleepers(1));
        EXPECT_TRUE(h.windows->notices().empty());
        EXPECT_FALSE(page.answered());
        // One second past the limit on the test's own clock, so no real time is spent. The wait
        // for a sleeper above comes first because a sleep begun after the advance would not be
        // woken by it.
        h.clock.advance(vc::daemon::ipc::kUpdateOutcomeLimit + std::chrono::seconds(1));
      }
      if (from_page) {
        const auto answer = h.drive(page);
        ASSERT_TRUE(answer) << answer.error().text();
        // A key that is missing or not a string reads as "(none)", so the comparison fails with a
        // readable value instead of following a null pointer.
        const auto text = [&](std::string_view key) {
          const auto* v = answer->find(key);
          return v && v->is_string() ? std::string(v->as_string()) : "(none)";
        };
        EXPECT_EQ(text("outcome"), c.outcome);
        EXPECT_EQ(text("title"), c.told.title);
        EXPECT_EQ(text("sentence"), c.told.sentence);
        EXPECT_EQ(text("details"), c.told.details);
        EXPECT_TRUE(h.windows->notices().empty()) << "the page shows it itself";
      } else {
        ASSERT_TRUE(eventually([&] { return h.windows->notices().size() == 1; }));
        const auto told = h.windows->notices().front();
        EXPECT_EQ(told.title, c.told.title);
        EXPECT_EQ(told.sentence, c.told.sentence);
        EXPECT_EQ(told.details, c.told.details);
      }
      // Looked at once, right after the reply or the notice, so the marker has to be settled
      // before the person is told. One left behind by a failed update would open the window at
      // some later, unrelated start.
      EXPECT_EQ(fs::exists(marker), c.marker_kept);
    }
  }
}

}  // namespace
}  // namespace vurn_test
