// The executable as a process over its installation and its sign-in: `service install` and then
// `uninstall --keep-registration` in a temporary home with a systemctl stand-in on PATH; and
// `setup`'s device-code sign-in in a terminal (tmux) and on a pipe, where the address must show
// before the person approves, not when the process ends.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/root.hpp"
#include "core/foundation/version.hpp"
#include "core/platform/data_folder.hpp"
#include "core/platform/service.hpp"
#include "core/platform/update.hpp"
#include "core/runtime/child.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/session.hpp"
#include "tests/cli/program_run.hpp"
#include "tests/support/built.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_brennix.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scripted_agent.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = vurn_core::runtime;
using namespace vurn_test;

using Env = ProgramEnv;

ProgramRan run(const std::vector<std::string>& args, const Env& env, const fs::path& dir) {
  return run_tessaryn(args, env, dir);
}

TEST(InstallProcess, ServiceInstallThenUninstallLeavesNothing) {
  TempDir dir;
  const fs::path home = dir.path() / "home", root = dir.path() / "root", bin = dir.path() / "bin";
  put(root / "tessaryn", "#!/bin/sh\n");
  fs::create_directories(root / "state");
  fs::create_directories(home);
  put(bin / "systemctl", "#!/bin/sh\necho \"$*\" >> \"" + (dir.path() / "systemctl.log").string() + "\"\n");
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  std::error_code ec;
  const bool system_alias_before = fs::exists(fs::symlink_status("/usr/local/bin/tessaryn", ec));
  const Env env = {{"HOME", home.string()},
                   {"XDG_CONFIG_HOME", (home / ".config").string()},
                   {"XDG_DATA_HOME", (home / ".local" / "share").string()},
                   {"SHELL", "/bin/bash"},
                   {"PATH", bin.string() + ":/usr/bin:/bin"}};

  auto installed = run({"--root", root.string(), "service", "install"}, env, dir.path());
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.out, "added ~/.local/bin to your PATH in ~/.bashrc; new terminals can run `tessaryn`\n");
  const fs::path unit = home / ".config/systemd/user/tessaryn.service";
  const fs::path menu = home / ".local/share/applications/io.tessaryn.Vurn.desktop";
  const fs::path autostart = home / ".config/autostart/io.tessaryn.Vurn.desktop";
  EXPECT_TRUE(fs::exists(unit));
  EXPECT_TRUE(fs::exists(menu));
  EXPECT_TRUE(fs::exists(autostart));
  EXPECT_TRUE(fs::is_symlink(home / ".local/bin/tessaryn"));
  EXPECT_NE(slurp(home / ".bashrc").find("tessaryn"), std::string::npos);

  auto removed = run({"--root", root.string(), "uninstall", "--keep-registration"}, env, dir.path());
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "tessaryn removed from this device.\n");
  EXPECT_EQ(removed.err, "");
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::exists(menu));
  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".local/bin/tessaryn", ec)));
  EXPECT_EQ(slurp(home / ".bashrc").find("tessaryn"), std::string::npos);
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(fs::exists(fs::symlink_status("/usr/local/bin/tessaryn", ec)), system_alias_before);
  EXPECT_EQ(slurp(dir.path() / "systemctl.log"),
            "--user show-environment\n--user daemon-reload\n--user enable --quiet tessaryn.service\n--user "
            "restart tessaryn.service\n"
            "--user disable --now --quiet tessaryn.service\n--user daemon-reload\n");
}

// `service install` on a root without the program copies this one in first, so the unit has a
// program to start; a second root leaves the first one's command on PATH and says so.
TEST(InstallProcess, AFreshRootGetsTheProgramAndASecondLeavesTheFirstsCommand) {
  ServiceHome s;
  const fs::path first = s.dir.path() / "first", second = s.dir.path() / "second";
  auto one = s.run(first, {"service", "install"});
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(one.out, "installed this program as " + (first / "tessaryn").string() +
                         "\nadded ~/.local/bin to your PATH in ~/.bashrc; new terminals can run `tessaryn`\n");
  EXPECT_EQ(one.err, "");
  EXPECT_EQ(slurp(first / "tessaryn"), slurp(vurn_test::built::tessaryn()));
  EXPECT_EQ(::access((first / "tessaryn").c_str(), X_OK), 0);
  EXPECT_NE(slurp(s.unit()).find("ExecStart=\"" + (first / "tessaryn").string() + "\" run\n"), std::string::npos);
  const std::string bashrc = slurp(s.home / ".bashrc");

  // The service moved on purpose: off the first root, then onto the second.
  ASSERT_EQ(s.run(first, {"service", "uninstall"}).code, 0);
  auto two = s.run(second, {"service", "install"});
  ASSERT_EQ(two.code, 0) << two.err;
  EXPECT_EQ(two.out, "installed this program as " + (second / "tessaryn").string() + "\nleft ~/.local/bin/tessaryn as it is: it starts " +
                         (first / "tessaryn").string() + "; this copy runs as " + (second / "tessaryn").string() + "\n");
  EXPECT_EQ(fs::read_symlink(s.home / ".local/bin/tessaryn"), first / "tessaryn");
  EXPECT_EQ(slurp(s.home / ".bashrc"), bashrc) << "nothing was added";
}

// The note that another install's command keeps the name is logged at INFO and repeated by
// `status` while it applies; once that command is gone, the link is this root's and the note goes.
TEST(InstallProcess, StatusRepeatsThatAnotherInstallKeepsTheCommand) {
  ServiceHome s;
  const fs::path first = s.dir.path() / "first", second = s.dir.path() / "second";
  ASSERT_EQ(s.run(first, {"service", "install"}).code, 0);
  ASSERT_EQ(s.run(first, {"service", "uninstall"}).code, 0);  // the service moved on purpose
  // A data folder of ours already (its program installed), so that the command logs there.
  put(second / "tessaryn", "#!/bin/sh\n");
  ASSERT_TRUE(vurn_core::platform::data_folder::record_installed_program(second));
  fs::create_directories(vurn_core::logs_dir(second));
  ASSERT_EQ(s.run(second, {"service", "install"}).code, 0);
  const std::string note = "  command: left ~/.local/bin/tessaryn as it is: it starts " +
                           (first / "tessaryn").string() + "; this copy runs as " +
                           (second / "tessaryn").string() + "\n";
  auto shown = s.run(second, {"status"});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.out, "tessaryn not running\n" + note);
  EXPECT_EQ(s.run(first, {"status"}).out, "tessaryn not running\n") << "the first root holds the name";
  EXPECT_EQ(s.run(second, {"status", "--json"}).out, "{\"running\":false}\n");
  const std::string log = slurp(vurn_core::logs_dir(second) / "agent.log");
  EXPECT_NE(log.find(" INFO vurn_core::platform: another install's command left on PATH"), std::string::npos)
      << log;

  fs::remove(first / "tessaryn");
  ASSERT_EQ(s.run(second, {"service", "install"}).code, 0);
  EXPECT_EQ(fs::read_symlink(s.home / ".local/bin/tessaryn"), second / "tessaryn");
  EXPECT_EQ(s.run(second, {"status"}).out, "tessaryn not running\n");
}

// A home an earlier version set up, its files named by the former application identifier:
// `service install` leaves only the current ones, with the web views' storage kept whole. An
// entry of that name that another program wrote stays.
TEST(InstallProcess, TheFormerApplicationIdsFilesAreMovedToTheCurrentOne) {
  ServiceHome s;
  const fs::path data = s.home / ".local/share", root = s.dir.path() / "root";
  const std::string old_menu =
      "[Desktop Entry]\nType=Application\nName=Tessaryn Vurn\nComment=Tessaryn Vurn device agent\n"
      "Exec=\"" +
      (root / "tessaryn").string() +
      "\"\nIcon=io.tessaryn.desktop\nTerminal=false\n"
      "StartupNotify=false\nCategories=Utility;\n";
  put(data / "applications/io.tessaryn.desktop.desktop", old_menu);
  put(s.home / ".config/autostart/io.tessaryn.desktop.desktop",
      "[Desktop Entry]\nType=Application\nName=Tessaryn Vurn\nExec=systemctl --user start tessaryn.service\n"
      "Terminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
  put(data / "icons/hicolor/512x512/apps/io.tessaryn.desktop.png", "\x89PNG former icon");
  put(data / "io.tessaryn.desktop/localstorage/http_localhost_0.localstorage", "a person's settings");
  put(data / "io.tessaryn.desktop/cache/blob", "cached");

  auto installed = s.run(root, {"service", "install"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.err, "");
  for (const char* gone :
       {".local/share/applications/io.tessaryn.desktop.desktop", ".config/autostart/io.tessaryn.desktop.desktop",
        ".local/share/icons/hicolor/512x512/apps/io.tessaryn.desktop.png", ".local/share/io.tessaryn.desktop"}) {
    EXPECT_FALSE(fs::exists(s.home / gone)) << gone;
  }
  EXPECT_NE(slurp(data / "applications/io.tessaryn.Vurn.desktop").find("\nIcon=io.tessaryn.Vurn\n"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(s.home / ".config/autostart/io.tessaryn.Vurn.desktop"));
  EXPECT_EQ(slurp(data / "icons/hicolor/512x512/apps/io.tessaryn.Vurn.png"), "\x89PNG former icon");
  EXPECT_EQ(slurp(data / "io.tessaryn.Vurn/localstorage/http_localhost_0.localstorage"), "a person's settings");
  EXPECT_EQ(slurp(data / "io.tessaryn.Vurn/cache/blob"), "cached");

  // Another program's entry under the former name is not ours to move, nor to remove.
  const std::string foreign = "[Desktop Entry]\nType=Application\nName=Something else\nExec=other\n";
  put(data / "applications/io.tessaryn.desktop.desktop", foreign);
  ASSERT_EQ(s.run(root, {"service", "install"}).code, 0);
  EXPECT_EQ(slurp(data / "applications/io.tessaryn.desktop.desktop"), foreign);

  // An uninstall after an earlier version's start, which never moved them, takes them all.
  put(data / "io.tessaryn.desktop/localstorage/x", "");
  put(data / "icons/hicolor/512x512/apps/io.tessaryn.desktop.png", "icon");
  put(s.home / ".config/autostart/io.tessaryn.desktop.desktop",
      slurp(s.home / ".config/autostart/io.tessaryn.Vurn.desktop"));
  auto removed = s.run(root, {"uninstall", "--keep-registration"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  for (const char* gone :
       {".local/share/io.tessaryn.desktop", ".local/share/io.tessaryn.Vurn",
        ".local/share/icons/hicolor/512x512/apps/io.tessaryn.desktop.png",
        ".local/share/icons/hicolor/512x512/apps/io.tessaryn.Vurn.png",
        ".config/autostart/io.tessaryn.desktop.desktop", ".config/autostart/io.tessaryn.Vurn.desktop",
        ".local/share/applications/io.tessaryn.Vurn.desktop"}) {
    EXPECT_FALSE(fs::exists(s.home / gone)) << gone;
  }
  EXPECT_EQ(slurp(data / "applications/io.tessaryn.desktop.desktop"), foreign);
}

// `uninstall` of a data root deleted by hand removes what still names that root (the service and
// its roll-back unit, the menu and autostart entries, the command and its PATH line) and says so;
// another root's install keeps its own. The PATH line goes with the last command of ours there.
TEST(InstallProcess, UninstallOfADeletedRootRemovesWhatStillNamesIt) {
  struct Case {
    const char* what;
    bool second;         // another root installed after the first
    bool remove_second;  // the second root is the one deleted and uninstalled (else the first)
    std::vector<std::string> removed;
  };
  const std::string unit = "the service ~/.config/systemd/user/tessaryn.service";
  const std::string roll_back = "its roll-back unit ~/.config/systemd/user/tessaryn-rollback.service";
  const std::string menu = "the app-menu entry ~/.local/share/applications/io.tessaryn.Vurn.desktop";
  const std::string autostart = "the autostart entry ~/.config/autostart/io.tessaryn.Vurn.desktop";
  const std::string command = "the command ~/.local/bin/tessaryn";
  const std::string line = "the line that put it on your PATH";
  const Case cases[] = {
      {"the only install", false, false, {unit, roll_back, menu, autostart, command, line}},
      {"the later install; the earlier keeps its command", true, true, {unit, roll_back, menu, autostart}},
      {"the earlier install; the later keeps its service", true, false, {command, line}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceHome s;
    const fs::path first = s.dir.path() / "first", second = s.dir.path() / "second";
    ASSERT_EQ(s.run(first, {"service", "install"}).code, 0);
    if (c.second) {
      // The service moved on purpose: off the first root, then onto the second.
      ASSERT_EQ(s.run(first, {"service", "uninstall"}).code, 0);
      ASSERT_EQ(s.run(second, {"service", "install"}).code, 0);
    }
    const fs::path gone = c.remove_second ? second : first;
    const fs::path link = s.home / ".local/bin/tessaryn";
    const std::string bashrc = slurp(s.home / ".bashrc");
    std::map<std::string, std::string> kept;
    for (const auto& [what, path] : std::vector<std::pair<std::string, fs::path>>{
             {unit, s.unit()},
             {roll_back, s.home / ".config/systemd/user/tessaryn-rollback.service"},
             {menu, s.home / ".local/share/applications/io.tessaryn.Vurn.desktop"},
             {autostart, s.home / ".config/autostart/io.tessaryn.Vurn.desktop"}}) {
      if (std::find(c.removed.begin(), c.removed.end(), what) == c.removed.end())
        kept[path.string()] = slurp(path);
    }
    fs::remove_all(gone);
    fs::remove(s.dir.path() / "systemctl.log");

    auto ran = s.run(gone, {"uninstall", "--keep-registration"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    std::string said = gone.string() + " was gone already; removed what still named it:\n";
    for (const auto& item : c.removed) said += "  " + item + "\n";
    EXPECT_EQ(ran.out, said);
    for (const auto& [path, bytes] : kept) EXPECT_EQ(slurp(path), bytes) << path << " stays as it was";
    for (const fs::path& path : {s.unit(), s.home / ".config/autostart/io.tessaryn.Vurn.desktop"}) {
      EXPECT_EQ(fs::exists(path), kept.contains(path.string())) << path;
    }
    std::error_code ec;
    const bool their_command = !c.removed.back().starts_with("the line");
    EXPECT_EQ(fs::exists(fs::symlink_status(link, ec)), their_command);
    if (their_command) EXPECT_EQ(fs::read_symlink(link), first / "tessaryn");
    EXPECT_EQ(slurp(s.home / ".bashrc"), their_command ? bashrc : "");
    const std::string calls = slurp(s.dir.path() / "systemctl.log");
    EXPECT_EQ(calls.find("disable") != std::string::npos, kept.empty() || !kept.contains(s.unit().string()))
        << calls;
    EXPECT_FALSE(fs::exists(gone)) << "nothing was made in its place";
  }
}

// The root is used as typed, and whatever names it is matched in its normal form: an install
// under one spelling of the root ("/", "//", "/.", "x/..") is taken away by `uninstall` under
// every other, the data root there or deleted by hand: the service disabled, both units, the
// entries and the command gone.
TEST(InstallProcess, UninstallFindsTheInstallUnderEverySpellingOfTheRoot) {
  // Each after the test's own folder.
  const std::vector<std::string> spellings = {"/root", "/root/", "//root//", "/root/.", "/x/../root"};
  for (const bool deleted : {false, true}) {
    for (std::size_t i = 0; i < spellings.size(); ++i) {
      for (std::size_t j = 0; j < spellings.size(); ++j) {
        if (i == j) continue;
        SCOPED_TRACE("installed as " + spellings[i] + ", uninstalled as " + spellings[j] +
                     (deleted ? ", the root deleted first" : ""));
        ServiceHome s;
        const std::string installed_as = s.dir.path().string() + spellings[i];
        const std::string removed_as = s.dir.path().string() + spellings[j];
        const fs::path root = s.dir.path() / "root";
        fs::create_directories(s.dir.path() / "x");
        put(root / "tessaryn", "#!/bin/sh\n");
        fs::create_directories(root / "state");
        auto installed = run_tessaryn({"--root", installed_as, "service", "install"}, s.env, s.dir.path());
        ASSERT_EQ(installed.code, 0) << installed.err;
        ASSERT_TRUE(fs::exists(s.unit()));
        if (deleted) fs::remove_all(root);
        fs::remove(s.dir.path() / "systemctl.log");
        auto removed =
            run_tessaryn({"--root", removed_as, "uninstall", "--keep-registration"}, s.env, s.dir.path());
        EXPECT_EQ(removed.code, 0) << removed.err;
        EXPECT_EQ(removed.err, "");
        EXPECT_NE(slurp(s.dir.path() / "systemctl.log").find("--user disable --now --quiet tessaryn.service\n"),
                  std::string::npos)
            << slurp(s.dir.path() / "systemctl.log");
        std::error_code ec;
        for (const fs::path& gone :
             {s.unit(), s.home / ".config/systemd/user/tessaryn-rollback.service",
              s.home / ".local/share/applications/io.tessaryn.Vurn.desktop",
              s.home / ".config/autostart/io.tessaryn.Vurn.desktop", s.home / ".local/bin/tessaryn", root}) {
          EXPECT_FALSE(fs::exists(fs::symlink_status(gone, ec))) << gone;
        }
        EXPECT_EQ(slurp(s.home / ".bashrc").find("tessaryn"), std::string::npos);
      }
    }
  }
}

// The service of one root is neither taken away nor taken over, started nor stopped under
// another: `service uninstall`, `install`, `start` and `stop` with any other root (one that
// doesn't exist, another data folder) are refused with the installed root and how to move the
// service on purpose, and touch nothing; under another spelling of the installed root (a
// trailing slash, "..", a link to it) they act on it.
TEST(InstallProcess, TheServiceCommandsUnderAnotherRootLeaveTheInstalledServiceAlone) {
  ServiceHome s;
  const fs::path root = s.dir.path() / "root", other = s.dir.path() / "other", typo = s.dir.path() / "typo";
  ASSERT_EQ(s.run(root, {"service", "install"}).code, 0);
  put(other / "tessaryn", "#!/bin/sh\n");
  const std::vector<fs::path> files = {s.unit(), s.home / ".config/systemd/user/tessaryn-rollback.service",
                                       s.home / ".local/share/applications/io.tessaryn.Vurn.desktop",
                                       s.home / ".config/autostart/io.tessaryn.Vurn.desktop"};
  std::map<fs::path, std::string> before;
  for (const fs::path& f : files) before[f] = slurp(f);
  ASSERT_FALSE(before[s.unit()].empty());
  for (const fs::path& given : {typo, other}) {
    for (const char* command : {"uninstall", "install", "start", "stop"}) {
      SCOPED_TRACE(given.filename().string() + " service " + command);
      fs::remove(s.dir.path() / "systemctl.log");
      auto ran = s.run(given, {"service", command});
      EXPECT_EQ(ran.code, 1);
      EXPECT_EQ(ran.err, "error: the Tessaryn Vurn service runs the data folder " + root.string() + ", not " +
                             given.string() +
                             ", so it was left as it is; to move the service, run `tessaryn --root " +
                             root.string() + " service uninstall`, then `tessaryn --root " + given.string() +
                             " service install`\n");
      EXPECT_EQ(ran.out, "");
      for (const fs::path& f : files) EXPECT_EQ(slurp(f), before[f]) << f;
      EXPECT_FALSE(fs::exists(s.dir.path() / "systemctl.log")) << slurp(s.dir.path() / "systemctl.log");
      EXPECT_FALSE(fs::exists(typo));
      EXPECT_EQ(slurp(other / "tessaryn"), "#!/bin/sh\n");
    }
  }
  fs::create_directories(s.dir.path() / "x");
  fs::create_directory_symlink(root, s.dir.path() / "link");
  for (const fs::path& spelled :
       {fs::path(root.string() + "/"), s.dir.path() / "x" / ".." / "root", s.dir.path() / "link"}) {
    SCOPED_TRACE(spelled.string());
    auto removed = s.run(spelled, {"service", "uninstall"});
    EXPECT_EQ(removed.code, 0) << removed.err;
    for (const fs::path& f : files) EXPECT_FALSE(fs::exists(f)) << f;
    ASSERT_EQ(s.run(root, {"service", "install"}).code, 0);
    auto again = s.run(spelled, {"service", "install"});
    EXPECT_EQ(again.code, 0) << again.err;
  }
}

// A freshly updated agent runs, its start not yet confirmed (one start counted), and `tessaryn
// run` is started by hand beside it three times: each is refused beside the running agent and
// counts no start, so the update is neither rolled back nor marked. A start that gets past that
// check counts, also when it fails right after (the crash-test marker).
TEST(InstallProcess, RunsRefusedBesideARunningAgentCountNoStartOfTheUpdate) {
  namespace up = vurn_core::platform::update;
  ServiceHome s;
  const fs::path root = s.dir.path() / "root";
  put(root / "tessaryn", "#!/bin/sh\necho updated\n");
  put(root / "previous" / "tessaryn", "#!/bin/sh\necho previous\n");
  const up::UpdateRecord pending{"0.0.1", std::string(vurn_core::agent_version()), up::UpdatePhase::Pending, 1};
  put(up::update_record_path(root), up::render_update_record(pending));
  ProgramEnv env = s.env;
  env.push_back({"TESSARYN_API_BASE", "http://127.0.0.1:9"});
  env.push_back({"TESSARYN_ARTIFACT_BASE", "http://127.0.0.1:9"});
  {
    ScriptedAgent agent(root);
    std::vector<ProgramRan> runs(3);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const fs::path own = s.dir.path() / ("run" + std::to_string(i));  // its outputs' folder
      fs::create_directories(own);
      threads.emplace_back([&, own, i] { runs[i] = run_tessaryn({"--root", root.string(), "run"}, env, own); });
    }
    for (auto& t : threads) t.join();
    for (const auto& ran : runs) {
      EXPECT_EQ(ran.code, 1) << ran.err;
      EXPECT_NE(ran.err.find("error: "), std::string::npos) << ran.err;
    }
  }
  auto record = up::load_update_record(root);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, pending) << "no refused start was counted";
  EXPECT_EQ(slurp(root / "tessaryn"), "#!/bin/sh\necho updated\n");
  EXPECT_EQ(slurp(root / "previous" / "tessaryn"), "#!/bin/sh\necho previous\n");

  put(root / "state" / "test-crash", std::string(vurn_core::agent_version()));
  auto crashed = run_tessaryn({"--root", root.string(), "run"}, env, s.dir.path(), {"timeout", "30"});
  EXPECT_EQ(crashed.code, 1) << crashed.err;
  record = up::load_update_record(root);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->attempts, 2u) << "a start past the check counts";
  EXPECT_EQ(record->phase, up::UpdatePhase::Pending);
}

// Every file `service install`, the portable hand-over and `service uninstall` write or remove,
// with whether it must be there after the command: each is whole (as the program writes it) or
// absent, and no temporary of a cut write is left beside it.
void expect_whole_or_gone(const ServiceHome& s, const fs::path& root, bool installed, const std::string& step) {
  namespace svc = vurn_core::platform::service;
  vurn_core::UserDirs dirs;
  dirs.home = s.home;
  dirs.xdg_config_home = s.home / ".config";
  dirs.xdg_data_home = s.home / ".local" / "share";
  const fs::path program = vurn_core::root_binary_path(root);
  const std::vector<std::pair<fs::path, std::string>> files = {
      {svc::user_unit_path(dirs), svc::render_user_unit(false, program, root)},
      {svc::roll_back_unit_path(dirs), svc::render_roll_back_unit(root)},
      {svc::app_menu_entry_path(dirs), svc::render_desktop_entry(program)},
      {svc::autostart_entry_path(dirs), svc::render_autostart_entry()},
  };
  for (const auto& [path, text] : files) {
    std::error_code ec;
    if (installed) {
      EXPECT_EQ(slurp(path), text) << step << ": " << path;
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path, ec))) << step << ": " << path;
    }
  }
  if (installed)
    EXPECT_EQ(slurp(root / "state" / "command-on-path"), (s.home / ".local" / "bin").string()) << step;
  for (const fs::path& folder : {files[0].first.parent_path(), files[2].first.parent_path(),
                                 files[3].first.parent_path(), root, root / "state"}) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      EXPECT_FALSE(it->path().extension() == ".tmp") << step << ": left " << it->path();
    }
  }
}

// Each of the three commands cut short at each of its file operations in turn (as a kill or a
// power cut would stop it), then run again whole: every file is whole or gone, nothing is left
// half written, and the second run finishes what the first began.
TEST(InstallProcess, CutAtAnyFileOperationTheNextRunFinishesWithWholeFiles) {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  enum class Command { ServiceInstall, HandOver, ServiceUninstall };
  for (const Command command : {Command::ServiceInstall, Command::HandOver, Command::ServiceUninstall}) {
    for (int n = 1;; ++n) {
      ASSERT_LT(n, 400) << "the command never ran to its end";
      const std::string step =
          "command " + std::to_string(static_cast<int>(command)) + ", cut at " + std::to_string(n);
      ServiceHome s;
      const fs::path root = s.dir.path() / "root";
      put(root / "tessaryn", "#!/bin/sh\n");
      fs::create_directories(root / "state");
      // A copy an earlier install was cut in, of a process long gone.
      put(root / "tessaryn.4194303.0.tmp", "half a program");
      const fs::path image = s.dir.path() / "Tessaryn.AppImage";
      put(image, "#!/bin/sh\necho new\n");
      std::vector<std::string> args = {"--root", root.string()};
      ProgramEnv env = s.env;
      if (command == Command::ServiceInstall) args.insert(args.end(), {"service", "install"});
      if (command == Command::HandOver) env.push_back({"APPIMAGE", image.string()});
      if (command == Command::ServiceUninstall) {
        ASSERT_EQ(run_tessaryn({"--root", root.string(), "service", "install"}, s.env, s.dir.path()).code, 0);
        args.insert(args.end(), {"service", "uninstall"});
      }
      ProgramEnv cut = env;
      cut.push_back({"LD_PRELOAD", vurn_test::built::kill_at()});
      cut.push_back({"VURN_KILL_AT", std::to_string(n)});
      cut.push_back({"ASAN_OPTIONS", asan});
      const auto first = run_tessaryn(args, cut, s.dir.path());
      ASSERT_TRUE(first.code == 0 || first.code == 77 || first.code == 1) << step << ": " << first.err;
      const auto again = run_tessaryn(args, env, s.dir.path());
      EXPECT_EQ(again.code, 0) << step << ": " << again.err;
      expect_whole_or_gone(s, root, command != Command::ServiceUninstall, step);
      if (command == Command::HandOver) EXPECT_EQ(slurp(root / "tessaryn"), "#!/bin/sh\necho new\n") << step;
      if (command != Command::ServiceUninstall) {
        EXPECT_FALSE(fs::exists(root / "tessaryn.4194303.0.tmp")) << step;
      }
      if (first.code == 0) break;
    }
  }
}

// What a cut run and the command after it left under a folder: only entries that were there
// before or that the whole runs leave, each as one of them has it.
void expect_before_or_whole(const std::map<std::string, std::string>& left,
                            const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& whole, const std::string& step) {
  for (const auto& [path, bytes] : left) {
    const auto was = before.find(path), is = whole.find(path);
    const bool as_before = was != before.end() && was->second == bytes;
    const bool as_whole = is != whole.end() && is->second == bytes;
    EXPECT_TRUE(as_before || as_whole) << step << ": left " << path << " (" << bytes.size() << " bytes)";
  }
}

// An empty command marker is what an older program's write of it, cut between its truncation and
// its text, left: `service install` places the command and writes the marker whole.
TEST(InstallProcess, AnEmptyCommandMarkerIsWrittenAgain) {
  ServiceHome s;
  const fs::path root = s.dir.path() / "root";
  put(root / "tessaryn", "#!/bin/sh\n");
  put(root / "state" / "command-on-path", "");
  auto ran = s.run(root, {"service", "install"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "added ~/.local/bin to your PATH in ~/.bashrc; new terminals can run `tessaryn`\n");
  EXPECT_EQ(slurp(root / "state" / "command-on-path"), (s.home / ".local" / "bin").string());
  EXPECT_EQ(fs::read_symlink(s.home / ".local" / "bin" / "tessaryn"), root / "tessaryn");
}

// `service install` (copying the program in) and the portable hand-over, each cut short at every
// one of its file operations in turn, then `service uninstall`: the root and the home hold only
// what they held before or what a whole install and uninstall leave (no temporary of a cut copy,
// record or marker), each file as one of them has it.
TEST(InstallProcess, AServiceUninstallAfterACutInstallLeavesOnlyWhatAWholeOneLeaves) {
  for (const bool hand_over : {false, true}) {
    ServiceHome s;
    const fs::path root = s.dir.path() / "root", image = s.dir.path() / "Tessaryn.AppImage";
    put(image, "#!/bin/sh\necho new\n");
    ProgramEnv env = s.env;
    env.push_back({"APPIMAGE", image.string()});  // the program the install copies
    std::vector<std::string> args = {"--root", root.string()};
    if (!hand_over) args.insert(args.end(), {"service", "install"});
    const std::vector<std::string> uninstall = {"--root", root.string(), "service", "uninstall"};
    auto set_up = [&] {
      fs::remove_all(root);
      fs::remove_all(s.home);
      put(s.home / ".bashrc", "alias ll='ls -l'\n");
      if (hand_over) put(root / "tessaryn", "#!/bin/sh\n");  // the copy the image replaces
    };
    set_up();
    const auto before_root = contents(root), before_home = contents(s.home);
    ASSERT_EQ(run_tessaryn(args, env, s.dir.path()).code, 0);
    ASSERT_EQ(run_tessaryn(uninstall, s.env, s.dir.path()).code, 0);
    const auto whole_root = contents(root), whole_home = contents(s.home);
    ASSERT_FALSE(whole_root.empty());
    for (int n = 1;; ++n) {
      ASSERT_LT(n, 400) << "the command never ran to its end";
      const std::string step =
          std::string(hand_over ? "hand-over" : "service install") + " cut at " + std::to_string(n);
      set_up();
      const auto first = run_cut_at(n, args, env, s.dir.path());
      ASSERT_TRUE(first.code == 0 || first.code == 77 || first.code == 1) << step << ": " << first.err;
      const auto next = run_tessaryn(uninstall, s.env, s.dir.path());
      EXPECT_EQ(next.code, 0) << step << ": " << next.err;
      expect_before_or_whole(contents(root), before_root, whole_root, step);
      expect_before_or_whole(contents(s.home), before_home, whole_home, step);
      if (first.code == 0) break;
    }
  }
}

// `uninstall` cut short at every one of its file operations in turn, then run again: the second
// finishes what the first began, and the home is left as a whole uninstall leaves it (the person's
// shell file as it was, no temporary beside it), the data root gone.
TEST(InstallProcess, AnUninstallCutAtAnyFileOperationIsFinishedByTheNext) {
  ServiceHome s;
  const fs::path root = s.dir.path() / "root", image = s.dir.path() / "Tessaryn.AppImage";
  put(image, "#!/bin/sh\necho new\n");
  ProgramEnv env = s.env;
  env.push_back({"APPIMAGE", image.string()});
  const std::vector<std::string> uninstall = {"--root", root.string(), "uninstall", "--keep-registration"};
  auto set_up = [&] {
    fs::remove_all(root);
    fs::remove_all(s.home);
    put(s.home / ".bashrc", "alias ll='ls -l'\n");
    ASSERT_EQ(run_tessaryn({"--root", root.string(), "service", "install"}, env, s.dir.path()).code, 0);
    vurn_core::state::session::Session session;
    session.identity = {"d1", "key", "http://127.0.0.1:9", std::string("box"), std::nullopt};
    ASSERT_TRUE(vurn_core::state::session::write_session(session, root));
    put(root / "logs" / "agent.log", "started\n");
  };
  set_up();
  ASSERT_EQ(run_tessaryn(uninstall, s.env, s.dir.path()).code, 0);
  const auto whole_home = contents(s.home);
  ASSERT_FALSE(fs::exists(root));
  EXPECT_EQ(slurp(s.home / ".bashrc"), "alias ll='ls -l'\n");
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 600) << "the command never ran to its end";
    const std::string step = "cut at " + std::to_string(n);
    set_up();
    const auto first = run_cut_at(n, uninstall, s.env, s.dir.path());
    ASSERT_TRUE(first.code == 0 || first.code == 77 || first.code == 1) << step << ": " << first.err;
    std::error_code ec;
    const bool root_left = fs::exists(fs::symlink_status(root, ec));
    const auto next = run_tessaryn(uninstall, s.env, s.dir.path());
    // Cut only in its own last words, the first had removed everything: nothing is left to do.
    if (root_left) {
      EXPECT_EQ(next.code, 0) << step << ": " << next.err;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(root, ec))) << step;
    EXPECT_EQ(contents(s.home), whole_home) << step;
    if (first.code == 0) break;
  }
}

// A connect record that can't be undone holds the person's original settings: `uninstall` keeps
// the connect folder with it, says so, and ends with 1 (the rest goes).
TEST(InstallProcess, UninstallKeepsAConnectRecordItCouldNotUndo) {
  ServiceHome s;
  const fs::path root = s.dir.path() / "root";
  const fs::path record = root / "state" / "connect" / "codex-0a1b2c3d.json";
  put(record, "{\"original\": \"the person's settings\"");
  put(root / "logs" / "agent.log", "started\n");
  fs::permissions(root / "logs", fs::perms::owner_all, fs::perm_options::replace);  // as the agent makes it
  auto ran = s.run(root, {"uninstall", "--keep-registration"});
  EXPECT_EQ(ran.code, 1) << ran.err;
  EXPECT_NE(ran.err.find("warning: kept " + (root / "state" / "connect").string() +
                         ": it holds the records of app changes that couldn't be undone"),
            std::string::npos)
      << ran.err;
  EXPECT_TRUE(ran.err.ends_with("error: 1 connection(s) couldn't be undone; their records stay in " +
                                (root / "state" / "connect").string() + "\n"))
      << ran.err;
  EXPECT_EQ(ran.out.find("tessaryn removed from this device.\n"), std::string::npos) << ran.out;
  EXPECT_EQ(slurp(record), "{\"original\": \"the person's settings\"");
  EXPECT_FALSE(fs::exists(root / "logs"));
}

TEST(InstallProcess, WithoutAUserManagerNothingIsSetUp) {
  ServiceHome s;
  put(s.dir.path() / "no-manager", "");
  const fs::path root = s.dir.path() / "root";
  auto ran = s.run(root, {"service", "install"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "error: no systemd user manager answers here, so Tessaryn Vurn can't run as a service; start "
                     "it with `tessaryn run` instead\n");
  EXPECT_EQ(ran.out, "");
  EXPECT_FALSE(fs::exists(s.unit()));
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(s.home / ".config"));
  EXPECT_FALSE(fs::exists(s.home / ".local"));
  EXPECT_EQ(slurp(s.dir.path() / "systemctl.log"), "--user show-environment\n");
}

TEST(InstallProcess, ASecondServiceUninstallSaysThereIsNone) {
  ServiceHome s;
  const fs::path root = s.dir.path() / "root";
  ASSERT_EQ(s.run(root, {"service", "install"}).code, 0);
  auto once = s.run(root, {"service", "uninstall"});
  EXPECT_EQ(once.code, 0) << once.err;
  auto twice = s.run(root, {"service", "uninstall"});
  EXPECT_EQ(twice.code, 0) << "nothing to do is no failure";
  EXPECT_EQ(twice.out, "the Tessaryn Vurn service isn't installed; nothing to remove\n");
  EXPECT_EQ(twice.err, "");
}

// What systemctl says on its standard error goes to the log file, never before the command's own
// line on the terminal.
TEST(InstallProcess, SystemctlsComplaintsGoToTheLogNotTheTerminal) {
  ServiceHome s;
  const fs::path root = s.dir.path() / "root";
  ASSERT_EQ(s.run(root, {"service", "install"}).code, 0);
  ASSERT_EQ(s.run(root, {"service", "uninstall"}).code, 0);
  fs::create_directories(vurn_core::logs_dir(root));
  put(s.dir.path() / "complain", "");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A unit left behind, so that the uninstall has systemctl to ask (and hear complain).
  put(s.unit(), "[Unit]\n");
  const Case cases[] = {
      {{"service", "uninstall"}, "error: \"systemctl\" \"--user\" \"daemon-reload\" exited with exit status: 1\n"},
      {{"service", "start"},
       "error: the Tessaryn Vurn service isn't installed; install it with `tessaryn service install`\n"},
      {{"service", "stop"}, "error: the Tessaryn Vurn service isn't installed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto ran = s.run(root, c.args);
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
  }
  const std::string log = slurp(vurn_core::logs_dir(root) / "agent.log");
  for (const char* said : {"Failed to disable unit: Unit file tessaryn.service does not exist.",
                           "Failed to start unit: Unit file tessaryn.service does not exist.",
                           "Failed to connect to bus: No medium found"}) {
    EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
  }
  EXPECT_NE(log.find(" WARN vurn_core::platform: program failed"), std::string::npos) << log;
}

constexpr const char* kBlob =
    R"({"schema_version":3,"transport":{"kind":"zenoh","endpoints":["tcp/127.0.0.1:7447"],)"
    R"("username":"${identity.device_id}","password":"p"},"routes":{"logs":"${api_url}/logs"}})";

// The fake Brennix of a sign-in that stays pending until approve().
struct SignInBrennix {
  rt::Runtime runtime{rt::RuntimeOptions{1, 0}};
  FakeBrennix brennix{runtime.executor()};
  SignInBrennix() {
    brennix.answer("POST", "/auth/device/code",
                   {200, R"({"device_code":"dc","user_code":"QRST-5678","verification_uri":"https://b.test/device",)"
                         R"("verification_uri_complete":"https://b.test/device?c=QRST-5678","interval":1})"});
    brennix.answer("POST", "/auth/device/token", {400, R"({"detail":{"error":"authorization_pending"}})"});
    brennix.answer("POST", "/devices/register-with-key",
                   {200, std::string(R"({"api_key":"dk","device_id":"dev-9","config":)") + kBlob + "}"});
    brennix.answer("PUT", "/agent/dev-9/status", {204, ""});
  }
  void approve() { brennix.answer("POST", "/auth/device/token", {200, R"({"access_token":"at"})"}); }
  bool approved_yet() const {
    for (const auto& s : brennix.seen_requests()) {
      if (s.target == "/devices/register-with-key") return true;
    }
    return false;
  }
};

const std::string kAddress = "To authorize this device, open:\n\n    https://b.test/device?c=QRST-5678\n\n";

TEST(SignInProcess, ThePipeGetsTheAddressBeforeTheApproval) {
  TempDir dir;
  SignInBrennix b;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  rt::ChildCommand c;
  c.program = vurn_test::built::tessaryn();
  c.args = {"setup", "--registration-key", "K", "--root", (dir.path() / "root").string()};
  c.env = {{"TESSARYN_API_BASE", b.brennix.base()}, {"HOME", dir.path().string()}};
  c.env_remove = {"TESSARYN_ROOT", "TESSARYN_DEV_RUN"};
  c.stdout_target = rt::Stdio::from_fd(fds[1]);
  c.kill_on_drop = true;
  auto child = rt::spawn_child(c);
  ASSERT_TRUE(child);
  c.stdout_target = rt::Stdio::null();  // our copy of the write end closed
  std::string out;
  const bool shown = eventually([&] {
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      char buf[512];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out.find("Waiting for authorization...\n") != std::string::npos;
  }, std::chrono::seconds(20));
  EXPECT_TRUE(shown) << out;
  EXPECT_FALSE(b.approved_yet());
  EXPECT_EQ(out.rfind(kAddress, 0), 0u) << out;
  b.approve();
  auto status = child->wait_blocking();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
  for (char buf[512]; ;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  EXPECT_NE(out.find("onboarded as device dev-9\n"), std::string::npos) << out;
}

std::string tmux(const std::string& socket, const std::vector<std::string>& args, const fs::path& dir) {
  rt::ChildCommand c;
  c.program = "tmux";
  c.args = {"-L", socket, "-f", (dir / "tmux.conf").string()};
  c.args.insert(c.args.end(), args.begin(), args.end());
  const fs::path out = dir / ".tmux-out";
  fs::remove(out);
  c.stdout_target = *rt::Stdio::append_to(out);
  auto child = rt::spawn_child(c);
  if (!child) return "";
  (void)child->wait_blocking();
  return slurp(out);
}

TEST(SignInProcess, ATerminalShowsTheAddressBlockThenTheOutcome) {
  TempDir dir;
  SignInBrennix b;
  put(dir.path() / "tmux.conf", "set -g remain-on-exit on\n");
  const std::string socket = "vurn-signin-" + std::to_string(::getpid());
  const std::string command = "env -u TESSARYN_ROOT TESSARYN_API_BASE=" + b.brennix.base() +
                              " HOME=" + dir.path().string() + " " + vurn_test::built::tessaryn() +
                              " setup --registration-key K --root " + (dir.path() / "root").string() +
                              "; echo $? > " + (dir.path() / "exit-status").string();
  tmux(socket, {"new-session", "-d", "-s", "s", "-x", "160", "-y", "40", command}, dir.path());
  struct Kill {
    std::string socket;
    fs::path dir;
    ~Kill() { (void)tmux(socket, {"kill-server"}, dir); }
  } kill{socket, dir.path()};
  std::string pane;
  const bool waiting = eventually([&] {
    pane = tmux(socket, {"capture-pane", "-p", "-t", "s"}, dir.path());
    return pane.find("Waiting for authorization...") != std::string::npos;
  }, std::chrono::seconds(20));
  ASSERT_TRUE(waiting) << pane;
  EXPECT_FALSE(b.approved_yet());
  EXPECT_NE(pane.find("To authorize this device, open:\n\n    https://b.test/device?c=QRST-5678\n\n"
                      "and approve the request (it should show code QRST-5678)."),
            std::string::npos)
      << pane;
  b.approve();
  // The shell in the pane writes the program's exit status once the program has ended (tmux can
  // mark a pane dead when its terminal closes, before it has the status).
  const fs::path exit_file = dir.path() / "exit-status";
  const bool ended = eventually([&] { return fs::exists(exit_file) && slurp(exit_file).size() > 1; },
                                std::chrono::seconds(20));
  ASSERT_TRUE(ended) << tmux(socket, {"capture-pane", "-p", "-t", "s"}, dir.path());
  EXPECT_EQ(slurp(exit_file), "0\n");
  pane = tmux(socket, {"capture-pane", "-p", "-t", "s"}, dir.path());
  EXPECT_NE(pane.find("onboarded as device dev-9\nstart the agent with: tessaryn run   (or: tessaryn service install)"),
            std::string::npos)
      << pane;
}

}  // namespace
