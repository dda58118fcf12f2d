// The user unit, the app-menu and autostart entries, systemctl --user and the relaunch, against
// the recorded stand-in for the session's programs and a temporary home.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/platform/service.hpp"
#include "tests/platform/dirs.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_programs.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;
namespace svc = vurn_core::platform::service;
using Answer = FakePrograms::Answer;

// The text is compared byte for byte, so a changed key, order or space in the renderer shows up
// here. With a restart 5 seconds after a failure, a program that dies at once starts at about 0,
// 5, 10 and 15 seconds; the fifth start falls inside the 60 seconds, is refused, and the unit then
// fails and triggers the roll-back unit. In ExecStopPost the leading minus ignores a failing
// command, and systemd turns each doubled dollar into a single one before the shell sees it. The
// loop lazily unmounts those fuse.tessaryn mounts that can no longer be listed.
const char* kDesktopUnit =
    "[Unit]\n"
    "Description=Tessaryn Vurn\n"
    "After=graphical-session.target\n"
    "PartOf=graphical-session.target\n"
    "StartLimitIntervalSec=60\n"
    "StartLimitBurst=4\n"
    "OnFailure=tessaryn-rollback.service\n"
    "\n"
    "[Service]\n"
    "ExecStart=\"/home/ann/.local/share/tessaryn/tessaryn\" run\n"
    "WorkingDirectory=/home/ann/.local/share/tessaryn\n"
    "KillMode=mixed\n"
    "Environment=\"TESSARYN_ROOT=/home/ann/.local/share/tessaryn\"\n"
    "Environment=WEBKIT_DISABLE_DMABUF_RENDERER=1\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "ExecStopPost=-/bin/sh -c 'for m in $$(grep \" fuse.tessaryn \" /proc/self/mounts | cut -d\" \" -f2); do ls "
    "\"$$m\" >/dev/null 2>&1 || fusermount -uz \"$$m\" 2>/dev/null; done; exit 0'\n"
    "\n"
    "[Install]\n"
    "WantedBy=graphical-session.target\n";

// The variant for a machine without a desktop session hangs on default.target and has no tie to
// graphical-session.target. Restart=always brings the agent back after a clean exit too, where the
// desktop unit restarts after a failure alone. At 2 seconds between restarts, the limit of 4
// starts is used up after about 6 seconds.
const char* kHeadlessUnit =
    "[Unit]\n"
    "Description=Tessaryn Vurn agent\n"
    "StartLimitIntervalSec=60\n"
    "StartLimitBurst=4\n"
    "OnFailure=tessaryn-rollback.service\n"
    "\n"
    "[Service]\n"
    "ExecStart=\"/home/ann/.local/share/tessaryn/tessaryn\" run\n"
    "WorkingDirectory=/home/ann/.local/share/tessaryn\n"
    "Environment=\"TESSARYN_ROOT=/home/ann/.local/share/tessaryn\"\n"
    "Restart=always\n"
    "RestartSec=2\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

// A oneshot unit runs its ExecStart lines in order and stops at the first that fails, so the
// service is started again only after a roll-back that worked. The roll-back runs from the copy
// under previous, not from the program that fails to start. reset-failed has to come before start,
// because it clears the start counter that would otherwise refuse the start. With --no-block the
// unit queues the start and doesn't wait for it.
const char* kRollBackUnit =
    "[Unit]\n"
    "Description=Tessaryn Vurn roll-back of an update that keeps failing to start\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "ExecStart=\"/home/ann/.local/share/tessaryn/previous/tessaryn\" roll-back\n"
    "ExecStart=systemctl --user reset-failed tessaryn.service\n"
    "ExecStart=systemctl --user start --no-block tessaryn.service\n"
    "WorkingDirectory=/home/ann/.local/share/tessaryn\n"
    "Environment=\"TESSARYN_ROOT=/home/ann/.local/share/tessaryn\"\n";

// Exec has no "run" argument here, unlike the unit's ExecStart, so a start from the menu and a
// start by systemd reach the program with different arguments.
const char* kMenuEntry =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Tessaryn Vurn\n"
    "Comment=Tessaryn Vurn device agent\n"
    "Exec=\"/home/ann/.local/share/tessaryn/tessaryn\"\n"
    "Icon=io.tessaryn.Vurn\n"
    "Terminal=false\n"
    "StartupNotify=false\n"
    "Categories=Utility;\n";

// This entry starts the unit and not the program, so its text holds no path and is the same for
// every data root. That is why later tests compare the file with this constant directly.
const char* kAutostartEntry =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Tessaryn Vurn\n"
    "Exec=systemctl --user start tessaryn.service\n"
    "Terminal=false\n"
    "NoDisplay=true\n"
    "X-GNOME-Autostart-enabled=true\n";

// Rendering depends on the paths passed in, so a made-up home gives the same text on every
// computer. The first argument of render_user_unit picks the headless variant.
TEST(ServiceFiles, Goldens) {
  const fs::path root = "/home/ann/.local/share/tessaryn";
  EXPECT_EQ(svc::render_user_unit(false, root / "tessaryn", root), kDesktopUnit);
  EXPECT_EQ(svc::render_user_unit(true, root / "tessaryn", root), kHeadlessUnit);
  EXPECT_EQ(svc::render_roll_back_unit(root), kRollBackUnit);
  EXPECT_EQ(svc::render_desktop_entry(root / "tessaryn"), kMenuEntry);
  EXPECT_EQ(svc::render_autostart_entry(), kAutostartEntry);
  // 16 is the length of "io.tessaryn.Vurn", the name that the menu entry's Icon line and both
  // desktop file names spell out.
  EXPECT_EQ(vurn_core::kApplicationId.size(), 16u);
}

// What each escape does to a data root or program with characters the formats give a meaning.
TEST(ServiceFiles, ValuesAreEscapedForEachFormat) {
  // Apart from the root, the fields are whole lines as they must stand in the rendered text,
  // without their line breaks.
  struct Case {
    const char* root;
    const char* exec_line;
    const char* workdir_line;
    const char* env_line;
    const char* menu_exec_line;
  };
  // A percent sign is doubled in all four lines, since it starts a specifier in a unit and a field
  // code in a menu entry. WorkingDirectory is written without quotes, so a quote or backslash
  // stays as it is there. The menu's Exec is escaped twice: first a backslash goes before a quote,
  // dollar, backtick or backslash, then every backslash is doubled for the file format. So the one
  // backslash of the last case becomes two and then four, and a quote ends up with two backslashes
  // before it.
  const Case cases[] = {
      {"/d/50%", "ExecStart=\"/d/50%%/tessaryn\" run", "WorkingDirectory=/d/50%%",
       "Environment=\"TESSARYN_ROOT=/d/50%%\"", "Exec=\"/d/50%%/tessaryn\""},
      {"/d/a\"b", "ExecStart=\"/d/a\\\"b/tessaryn\" run", "WorkingDirectory=/d/a\"b",
       "Environment=\"TESSARYN_ROOT=/d/a\\\"b\"", "Exec=\"/d/a\\\\\"b/tessaryn\""},
      {"/d/$HOME`x`", "ExecStart=\"/d/$HOME`x`/tessaryn\" run", "WorkingDirectory=/d/$HOME`x`",
       "Environment=\"TESSARYN_ROOT=/d/$HOME`x`\"", "Exec=\"/d/\\\\$HOME\\\\`x\\\\`/tessaryn\""},
      {"/d/a\\b", "ExecStart=\"/d/a\\\\b/tessaryn\" run", "WorkingDirectory=/d/a\\b",
       "Environment=\"TESSARYN_ROOT=/d/a\\\\b\"", "Exec=\"/d/a\\\\\\\\b/tessaryn\""},
  };
  for (const auto& c : cases) {
    const fs::path root = c.root;
    const std::string unit = svc::render_user_unit(false, root / "tessaryn", root);
    // The line breaks on both sides make this a match of the whole line; a correct value with
    // something extra before or after it would not pass.
    EXPECT_NE(unit.find(std::string("\n") + c.exec_line + "\n"), std::string::npos) << c.root << "\n" << unit;
    EXPECT_NE(unit.find(std::string("\n") + c.workdir_line + "\n"), std::string::npos) << c.root;
    EXPECT_NE(unit.find(std::string("\n") + c.env_line + "\n"), std::string::npos) << c.root;
    const std::string entry = svc::render_desktop_entry(root / "tessaryn");
    EXPECT_NE(entry.find(std::string("\n") + c.menu_exec_line + "\n"), std::string::npos) << c.root << "\n" << entry;
  }
}

// The directories start out with a home alone, so the first three paths show the defaults under
// .config and .local/share.
TEST(ServiceFiles, PathsFollowTheXdgRules) {
  vurn_core::UserDirs d;
  d.home = "/home/ann";
  EXPECT_EQ(svc::user_unit_path(d), "/home/ann/.config/systemd/user/tessaryn.service");
  EXPECT_EQ(svc::app_menu_entry_path(d), "/home/ann/.local/share/applications/io.tessaryn.Vurn.desktop");
  EXPECT_EQ(svc::autostart_entry_path(d), "/home/ann/.config/autostart/io.tessaryn.Vurn.desktop");
  // A relative config directory falls back to the default below the home, while the absolute data
  // directory replaces its default.
  d.xdg_config_home = "relative/config";
  d.xdg_data_home = "/xdg/data";
  EXPECT_EQ(svc::user_unit_path(d), "/home/ann/.config/systemd/user/tessaryn.service") << "a relative one is ignored";
  EXPECT_EQ(svc::app_menu_entry_path(d), "/xdg/data/applications/io.tessaryn.Vurn.desktop");
  // With neither a home nor XDG directories the result is a relative path, not one at the root of
  // the file system.
  vurn_core::UserDirs none;
  EXPECT_EQ(svc::user_unit_path(none), "systemd/user/tessaryn.service");
}

// googletest builds a new fixture for each test, so files and recorded calls don't carry over from
// one test to the next. The helpers take their paths from the service functions themselves; the
// literal paths are pinned in the XDG test above.
class Service : public ::testing::Test {
 protected:
  TempHome t;
  // A program without a set answer behaves like one that isn't there, yet the attempt to run it is
  // still recorded.
  FakePrograms programs;
  fs::path unit() const { return svc::user_unit_path(t.dirs); }
  fs::path menu() const { return svc::app_menu_entry_path(t.dirs); }
  fs::path autostart() const { return svc::autostart_entry_path(t.dirs); }
  fs::path program() const { return vurn_core::root_binary_path(t.root); }
};

// The order matters: systemd has to reload before it knows the new unit, and can then enable and
// start it. restart, and not start, makes a service that already runs change over to the new
// program and unit.
TEST_F(Service, InstallWritesTheFilesThenReloadsEnablesAndRestarts) {
  programs.answer("systemctl", Answer{});
  ASSERT_TRUE(svc::install_user_service(t.dirs, programs, t.root, false));
  EXPECT_EQ(slurp(unit()), svc::render_user_unit(false, program(), t.root));
  EXPECT_EQ(slurp(svc::roll_back_unit_path(t.dirs)), svc::render_roll_back_unit(t.root)) << "its failure handler";
  EXPECT_EQ(slurp(menu()), svc::render_desktop_entry(program()));
  EXPECT_EQ(slurp(autostart()), kAutostartEntry);
  // The list is exact, so it also shows that the install runs none of the desktop cache builders.
  EXPECT_EQ(programs.lines(), (std::vector<std::string>{"systemctl --user daemon-reload",
                                                        "systemctl --user enable --quiet tessaryn.service",
                                                        "systemctl --user restart tessaryn.service"}));
  for (const auto& c : programs.calls()) EXPECT_EQ(c.way, FakePrograms::Way::Run);
  EXPECT_TRUE(svc::user_unit_installed(t.dirs));
  EXPECT_TRUE(svc::app_menu_entry_installed(t.dirs));
}

TEST_F(Service, HeadlessInstallWritesOnlyTheUnit) {
  programs.answer("systemctl", Answer{});
  ASSERT_TRUE(svc::install_user_service(t.dirs, programs, t.root, true));
  EXPECT_EQ(slurp(unit()), svc::render_user_unit(true, program(), t.root));
  EXPECT_FALSE(fs::exists(menu()));
  EXPECT_FALSE(fs::exists(autostart()));
}

// The files are written before the first systemctl call, so the unit is there although
// daemon-reload failed. The install doesn't take them back.
TEST_F(Service, AFailingStepStopsTheInstallAndKeepsWhatWasWritten) {
  programs.answer("systemctl", Answer::exits(1));
  auto r = svc::install_user_service(t.dirs, programs, t.root, false);
  ASSERT_FALSE(r);
  // The error quotes the command word by word and ends with how it finished, as an exit status
  // here and as a signal further down.
  EXPECT_EQ(r.error().text(), "\"systemctl\" \"--user\" \"daemon-reload\" exited with exit status: 1");
  EXPECT_EQ(programs.calls().size(), 1u) << "nothing after the failed step";
  EXPECT_TRUE(fs::exists(unit()));
  // A second answer for the same program replaces the first.
  programs.answer("systemctl", Answer::killed(9));
  EXPECT_EQ(svc::run_systemctl_user(programs, {"stop", "tessaryn.service"}).error().text(),
            "\"systemctl\" \"--user\" \"stop\" \"tessaryn.service\" exited with signal: 9 (SIGKILL)");
  // A systemctl that can't be started at all gives an Io error, which callers can tell apart from
  // one that ran and failed.
  FakePrograms none;
  auto missing = svc::run_systemctl_user(none, {"daemon-reload"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(vurn_core::ErrorKind::Io));
}

// A data root that would break the unit's lines (a line break starts another key) is refused
// before anything is written or run.
TEST_F(Service, RootsThatCannotBeNamedInAUnitAreRefused) {
  programs.answer("systemctl", Answer{});
  // Besides the line break and the relative path, the list has a control character (DEL), bytes
  // that are not valid UTF-8, and U+0085, which is valid UTF-8 but a control character that means
  // "next line".
  for (const char* root : {"/data/a\nExecStart=/bin/evil", "relative/root", "/data/\x7f", "/data/\xff\xfe",
                           "/data/\xc2\x85"}) {
    auto r = svc::install_user_service(t.dirs, programs, root, false);
    ASSERT_FALSE(r) << root;
    EXPECT_TRUE(r.error().is(vurn_core::ErrorKind::Other));
    // The menu entry has the same rule for its program path, checked on its own since it can be
    // added without the unit.
    EXPECT_FALSE(svc::add_app_menu_entry(t.dirs, programs, fs::path(root) / "tessaryn")) << root;
  }
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_FALSE(fs::exists(menu()));
  EXPECT_TRUE(programs.calls().empty());
}

// The service is disabled and stopped while systemd still has its unit; the reload comes last so
// that systemd forgets the removed files.
TEST_F(Service, UninstallStopsRemovesAndReloads) {
  programs.answer("systemctl", Answer{});
  ASSERT_TRUE(svc::install_user_service(t.dirs, programs, t.root, false));
  // Drops the calls recorded by the install, so that the list below holds those of the uninstall
  // alone.
  programs.clear();
  ASSERT_TRUE(svc::uninstall_user_service(t.dirs, programs));
  EXPECT_EQ(programs.lines(), (std::vector<std::string>{"systemctl --user disable --now --quiet tessaryn.service",
                                                        "systemctl --user daemon-reload"}));
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_FALSE(fs::exists(svc::roll_back_unit_path(t.dirs)));
  EXPECT_FALSE(fs::exists(menu()));
  EXPECT_FALSE(fs::exists(autostart()));
}

// An uninstall cut after the unit went left the rest: the next one takes it away (the autostart
// entry would start a service that is gone); with nothing there it says so and asks nothing.
TEST_F(Service, UninstallWithoutAUnitFinishesWhatACutOneLeft) {
  // All files but the unit itself are put in place, which is the state after a cut uninstall.
  put(menu(), "menu");
  put(autostart(), "auto");
  put(svc::roll_back_unit_path(t.dirs), "[Unit]\n");
  programs.answer("systemctl", Answer{});
  auto r = svc::uninstall_user_service(t.dirs, programs);
  ASSERT_TRUE(r);
  // The value inside the result tells whether there was something to remove; a successful result
  // with false is not an error.
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(menu()));
  EXPECT_FALSE(fs::exists(autostart()));
  EXPECT_FALSE(fs::exists(svc::roll_back_unit_path(t.dirs)));
  // Without a unit there is nothing to disable, but the removed roll-back unit still calls for a
  // reload.
  EXPECT_EQ(programs.lines(), (std::vector<std::string>{"systemctl --user daemon-reload"}));
  programs.clear();
  r = svc::uninstall_user_service(t.dirs, programs);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "nothing was installed";
  EXPECT_TRUE(programs.calls().empty());
}

TEST_F(Service, IsEnabledReadsTheTrimmedAnswer) {
  // An empty enabled means that an error is expected, with the text in error; said is what
  // systemctl writes to its error output.
  struct Case {
    const char* out;
    std::optional<bool> enabled;
    const char* error;
    const char* said = "";
  };
  // systemctl ends with 1 for every answer but "enabled": the status is part of the answer.
  const Case cases[] = {
      {"enabled\n", true, nullptr},
      {"  disabled \n", false, nullptr},
      {"not-found\n", false, nullptr},
      {"", false, nullptr, "Failed to get unit file state for tessaryn.service: No such file or directory\n"},
      {"static\n", std::nullopt, "systemctl is-enabled: static"},
      {"masked\n", std::nullopt, "systemctl is-enabled: masked"},
      {"", std::nullopt, "systemctl is-enabled: "},
      {"", std::nullopt, "systemctl is-enabled: Failed to connect to bus", "Failed to connect to bus\n"},
  };
  // Every case exits with 1, even "enabled", so the result can come from the text alone. Empty
  // output counts as disabled when the error output says that the unit file doesn't exist; other
  // empty output is an error. The message carries the trimmed output or, if that is empty, the
  // trimmed error output.
  for (const auto& c : cases) {
    programs.answer("systemctl", Answer::exits(1, c.out, c.said));
    auto r = svc::is_service_enabled(programs);
    if (c.enabled) {
      ASSERT_TRUE(r) << c.out;
      EXPECT_EQ(*r, *c.enabled);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  EXPECT_EQ(programs.calls().back().argv, (std::vector<std::string>{"systemctl", "--user", "is-enabled", "tessaryn.service"}));
  // This query needs the program's output, so it goes through another way of running than the
  // install's steps.
  EXPECT_EQ(programs.calls().back().way, FakePrograms::Way::Answer);
}

// The function takes no programs, so turning autostart on or off is a matter of the file alone and
// can be repeated.
TEST_F(Service, AutostartEntryIsWrittenAndRemoved) {
  ASSERT_TRUE(svc::set_autostart_entry(t.dirs, true));
  EXPECT_EQ(slurp(autostart()), kAutostartEntry);
  ASSERT_TRUE(svc::set_autostart_entry(t.dirs, false));
  EXPECT_FALSE(fs::exists(autostart()));
  EXPECT_TRUE(svc::set_autostart_entry(t.dirs, false)) << "a missing entry counts as removed";
}

// The start-up refresh: only files that exist are brought up to date, and only a unit of this
// data root.
TEST_F(Service, RefreshNeverInstallsAndLeavesAnUnchangedInstallationAlone) {
  // With no unit and no autostart entry, the one thing to ask is whether the service is enabled.
  // systemctl has no answer here, which counts as not enabled, so nothing is written.
  svc::install_service_files(t.dirs, programs, t.root, false);
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_FALSE(fs::exists(autostart()));
  EXPECT_EQ(programs.lines(), (std::vector<std::string>{"systemctl --user is-enabled tessaryn.service"}));

  programs.answer("systemctl", Answer{});
  ASSERT_TRUE(svc::install_user_service(t.dirs, programs, t.root, false));
  programs.clear();
  // The autostart entry exists now and the files match what would be rendered, so neither the
  // is-enabled query nor a reload is needed.
  svc::install_service_files(t.dirs, programs, t.root, false);
  EXPECT_TRUE(programs.calls().empty()) << "an unchanged installation runs no systemctl";
}

TEST_F(Service, RefreshRewritesAnOutdatedUnitOfThisRootOnly) {
  // The Environment line with TESSARYN_ROOT is what marks a unit as belonging to a data root. The
  // rest of the unit is left out, so it differs from the rendered text and counts as outdated.
  const std::string own = "[Service]\nEnvironment=" + svc::quote_unit_value("TESSARYN_ROOT=" + t.root.native()) + "\n";
  // With the autostart entry in place the refresh doesn't ask is-enabled, which keeps the exact
  // call lists below down to the reload.
  put(autostart(), kAutostartEntry);
  put(unit(), own);
  programs.answer("systemctl", Answer{});
  svc::install_service_files(t.dirs, programs, t.root, false);
  EXPECT_EQ(slurp(unit()), svc::render_user_unit(false, program(), t.root));
  // A refresh reloads but doesn't restart: the running service goes on, and the new text applies
  // from its next start.
  EXPECT_EQ(programs.lines(), (std::vector<std::string>{"systemctl --user daemon-reload"}));

  // A roll-back unit an earlier version wrote (it started the service again whatever happened) is
  // brought up to date beside a unit that is.
  std::string earlier = svc::render_roll_back_unit(t.root);
  // 10 is the length of "ExecStart=", and find returns the first one, the roll-back command. The
  // added minus makes systemd ignore its failure and go on to the start.
  earlier.replace(earlier.find("ExecStart="), 10, "ExecStart=-");
  put(svc::roll_back_unit_path(t.dirs), earlier);
  programs.clear();
  svc::install_service_files(t.dirs, programs, t.root, false);
  EXPECT_EQ(slurp(svc::roll_back_unit_path(t.dirs)), svc::render_roll_back_unit(t.root));
  EXPECT_EQ(slurp(unit()), svc::render_user_unit(false, program(), t.root));
  EXPECT_EQ(programs.lines(), (std::vector<std::string>{"systemctl --user daemon-reload"}));

  // A unit of another root, as a development run or a test on its own root finds it.
  const std::string other = "[Service]\nEnvironment=\"TESSARYN_ROOT=/home/ann/.local/share/tessaryn\"\n";
  put(unit(), other);
  programs.clear();
  // The unit names another root than the one passed in, so it is left byte for byte as it was and
  // systemd isn't asked to reload.
  svc::install_service_files(t.dirs, programs, t.dir.path() / "scratch-root", false);
  EXPECT_EQ(slurp(unit()), other);
  EXPECT_TRUE(programs.calls().empty());
}

TEST_F(Service, RefreshAddsTheAutostartEntryOnlyForAnEnabledService) {
  // The status is 0 in both halves, so the printed word decides. The first call also shows that a
  // disabled service doesn't get an entry that would start it at login.
  programs.answer("systemctl", Answer::exits(0, "disabled\n"));
  svc::install_service_files(t.dirs, programs, t.root, false);
  EXPECT_FALSE(fs::exists(autostart()));
  programs.answer("systemctl", Answer::exits(0, "enabled\n"));
  svc::install_service_files(t.dirs, programs, t.root, false);
  EXPECT_EQ(slurp(autostart()), kAutostartEntry);
}

TEST_F(Service, RefreshLogsARootItCannotNameAndWritesNothing) {
  // The refresh returns nothing, so its debug message is the one sign that it gave up. The capture
  // has to exist before the call.
  vurn_core::log::Capture cap;
  // The unit on disk names the same root as the call, so it is the root's line break that stops
  // the refresh, not a mismatch.
  put(unit(), "[Service]\nEnvironment=\"TESSARYN_ROOT=/x\ny\"\n");
  const std::string before = slurp(unit());
  svc::install_service_files(t.dirs, programs, "/x\ny", false);
  EXPECT_EQ(slurp(unit()), before);
  EXPECT_TRUE(programs.calls().empty());
  EXPECT_EQ(cap.count(vurn_core::log::Level::Debug, "service files not refreshed"), 1u);
}

TEST_F(Service, AppMenuEntryIsAddedOnceAndRemovedOnlyWhenItIsOurs) {
  // None of the cache programs has an answer, and the entry is still added: failing to refresh the
  // caches doesn't fail the call.
  ASSERT_TRUE(svc::add_app_menu_entry(t.dirs, programs, program()));
  EXPECT_EQ(slurp(menu()), svc::render_desktop_entry(program()));
  EXPECT_FALSE(svc::add_app_menu_entry(t.dirs, programs, program())) << "there is one already";
  const auto data = t.home / ".local" / "share";
  // The list is read after both calls and holds one round of cache programs, so the refused second
  // add ran none. kbuildsycoca5 is in it because kbuildsycoca6 could not be run.
  EXPECT_EQ(programs.lines(),
            (std::vector<std::string>{"update-desktop-database " + (data / "applications").native(),
                                      "gtk-update-icon-cache -f -t " + (data / "icons" / "hicolor").native(),
                                      "kbuildsycoca6", "kbuildsycoca5"}));
  programs.clear();
  // An entry counts as ours by the program it starts, not by its file name, which is the same for
  // every installation.
  svc::remove_app_menu_entry(t.dirs, programs, "/another/program");
  EXPECT_TRUE(fs::exists(menu())) << "another program's entry of the same name stays";
  EXPECT_TRUE(programs.calls().empty());
  svc::remove_app_menu_entry(t.dirs, programs, program());
  EXPECT_FALSE(fs::exists(menu()));
  // Removing the entry refreshes the caches again, with the same four programs as adding it.
  EXPECT_EQ(programs.calls().size(), 4u);
}

TEST(DesktopCaches, TheKde5BuilderRunsOnlyWhenTheKde6OneDidNot) {
  struct Case {
    const char* what;
    std::optional<Answer> kde6;
    bool kde5;
  };
  const Case cases[] = {{"kbuildsycoca6 works", Answer{}, false},
                        {"kbuildsycoca6 fails", Answer::exits(1), true},
                        {"kbuildsycoca6 missing", std::nullopt, true}};
  for (const auto& c : cases) {
    FakePrograms programs;
    if (c.kde6) programs.answer("kbuildsycoca6", *c.kde6);
    svc::refresh_desktop_caches(programs, "/data");
    auto lines = programs.lines();
    // The desktop database, the icon cache and kbuildsycoca6 make three calls; kbuildsycoca5 is
    // the fourth when the one before it failed or is missing.
    EXPECT_EQ(lines.size(), c.kde5 ? 4u : 3u) << c.what;
    EXPECT_EQ(lines.back() == "kbuildsycoca5", c.kde5) << c.what;
    for (const auto& call : programs.calls()) EXPECT_EQ(call.way, FakePrograms::Way::Null) << c.what;
  }
}

TEST(Relaunch, ThroughSystemdRunWithBothVariablesAndTheInstalledProgram) {
  TempDir dir;
  const fs::path program = vurn_core::root_binary_path(dir.path());
  put(program, "#!/bin/sh\n");
  FakePrograms programs;
  programs.answer("systemd-run", Answer{});
  vurn_core::runtime::ManualClock clock;  // the fake programs answer at once
  ASSERT_TRUE(svc::relaunch_with_systemd_run(programs, dir.path(), {"finish-disconnects", "--after", "42"}, clock));
  const auto calls = programs.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Both variables are passed as options because a unit started by the user's systemd gets its
  // environment from there and not from the caller. --collect lets systemd drop the transient unit
  // even if it failed. The arguments follow the program unchanged.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"systemd-run", "--user", "--collect", "--quiet",
                                                      "--setenv=TESSARYN_ROOT=" + dir.path().native(),
                                                      "--setenv=APPIMAGE_EXTRACT_AND_RUN=1", program.native(),
                                                      "finish-disconnects", "--after", "42"}));
  EXPECT_EQ(calls[0].way, FakePrograms::Way::WithLimit);
  // The limit keeps a systemd-run that hangs from holding up the relaunch for longer than 5
  // seconds.
  EXPECT_EQ(calls[0].limit, std::chrono::seconds(5));
}

// Without a working systemd-run the program starts directly, detached, with TESSARYN_ROOT; with
// no installed program, the running executable takes its place in both ways.
TEST(Relaunch, FallsBackToADetachedStart) {
  // This is the test program itself, the running executable that stands in when nothing is
  // installed.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (bool installed : {true, false}) {
    // The three ways systemd-run can let the relaunch down are that it is missing, fails or runs
    // out of time. With and without an installed program that makes six runs, and in each one the
    // relaunch still succeeds.
    for (auto systemd_run : {std::optional<Answer>{}, std::optional<Answer>{Answer::exits(1)},
                             std::optional<Answer>{Answer::times_out()}}) {
      TempDir dir;
      const fs::path program = installed ? vurn_core::root_binary_path(dir.path()) : self;
      if (installed) put(program, "#!/bin/sh\n");
      FakePrograms programs;
      if (systemd_run) programs.answer("systemd-run", *systemd_run);
      vurn_core::runtime::ManualClock clock;
      ASSERT_TRUE(svc::relaunch_with_systemd_run(programs, dir.path(), {"finish-disconnects"}, clock));
      const auto calls = programs.calls();
      ASSERT_EQ(calls.size(), 2u);
      // Index 6 comes after systemd-run, its three flags and the two --setenv options, so it is
      // the program that systemd-run was asked to start.
      EXPECT_EQ(calls[0].argv.at(6), program.native());
      EXPECT_EQ(calls[1].way, FakePrograms::Way::Detached);
      EXPECT_EQ(calls[1].argv, (std::vector<std::string>{program.native(), "finish-disconnects"}));
      // The detached start adds TESSARYN_ROOT alone; the second variable of the systemd-run way is
      // not in this list.
      EXPECT_EQ(calls[1].env, (std::vector<std::pair<std::string, std::string>>{{"TESSARYN_ROOT", dir.path().native()}}));
    }
  }
}

// The detached start on this computer: a program found without systemd-run runs with the root
// set, its output on the null device, in a process group of its own.
TEST(Relaunch, ADetachedStartRunsTheProgram) {
  TempDir dir;
  const fs::path program = vurn_core::root_binary_path(dir.path());
  const fs::path out = dir.path() / "out";
  // The script sets its own PATH because it inherits the one below, which has no tools in it. It
  // reads its output and process group through its own process id, since inside a command
  // substitution the output would be a pipe; field 5 of stat is the process group. Writing to a
  // .part file and renaming it means that the file, once it exists, is complete.
  put(program, "#!/bin/sh\nPATH=/usr/bin:/bin\necho \"$TESSARYN_ROOT $* $(readlink /proc/$$/fd/1) $(cut -d' ' -f5 "
                   "/proc/$$/stat)\" > '" + out.native() + ".part' && mv '" + out.native() + ".part' '" + out.native() + "'\n");
  // Without the execute permission the script could not be started.
  fs::permissions(program, fs::perms::owner_all);
  // A search path without systemd-run.
  ScopedEnv path("PATH", (dir.path() / "empty").native());
  ASSERT_TRUE(svc::relaunch_with_systemd_run(vurn_core::platform::system_programs(), dir.path(), {"a", "b"},
                                             vurn_core::runtime::Clock::system()));
  // The start returns without waiting for the program, so the test has to wait for its file.
  vurn_test::eventually([&] { return fs::exists(out); });
  const std::string line = slurp(out);
  ASSERT_FALSE(line.empty());
  // Everything before the null device is the root followed by both arguments, so one comparison
  // checks the variable and the argument order.
  EXPECT_EQ(line.substr(0, line.find(" /dev/null")), dir.path().native() + " a b");
  EXPECT_NE(line.find(" /dev/null "), std::string::npos) << line;
  // The last field is the program's process group. It must differ from the test's own, or a signal
  // sent to the caller's group would reach the relaunched program as well.
  EXPECT_NE(std::stol(line.substr(line.rfind(' ') + 1)), static_cast<long>(::getpgrp())) << line;
}

}  // namespace
