// The program's window, always to be had: every start of the real program loads the shell's two
// modules (the executable's bytes, through its own loader) and opens its window, whatever numbers
// the modules' in-memory files are given; and where no tray is shown, a closed window comes back
// with `scripts/run`, which beside a running agent asks it to show its window, and says so. A
// display run of `scripts/run` on a desktop without a session bus leaves nothing running after
// its Ctrl-C.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/ui/shell.hpp"
#include "core/foundation/root.hpp"
#include "core/state/session.hpp"
#include "tests/desktop/window_manager.hpp"
#include "tests/support/built.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/virtual_display.hpp"

// Last: X11's headers define common words as macros.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
namespace vc = vurn_core;
using namespace vurn_test;
using namespace std::chrono_literals;

// A child process, ended at the latest when the test lets go of it.
struct Process {
  pid_t pid = -1;
  ~Process() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The exit code (128 + the signal for one that ended by a signal); -1 when it runs on past `limit`.
  int wait(std::chrono::milliseconds limit = 30s) {
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// The environment of a person's session for the program on `root` (its home inside it), with
// ports of its own.
void set_session_environment(const fs::path& root) {
  const std::uint16_t ports = free_port_run(3);
  const std::string home = (root / "home").string();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  ::setenv("TESSARYN_LOG", "debug", 1);
  ::setenv("TESSARYN_SERVE_PORT", std::to_string(ports).c_str(), 1);
  ::setenv("TESSARYN_LLM_BACKEND_PORT", std::to_string(ports + 1).c_str(), 1);
  ::setenv("TESSARYN_LLAMA_SERVER_BASE_PORT", std::to_string(ports + 2).c_str(), 1);
  ::setenv("TESSARYN_ARTIFACT_BASE", "http://127.0.0.1:9", 1);
  ::setenv("TESSARYN_API_BASE", "http://127.0.0.1:9", 1);
  ::setenv("TESSARYN_ROOT", root.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("APPIMAGE");
  ::unsetenv("VURN_BUILD_DIR");
}

// `tessaryn run` on `root`, its standard error in `root`/stderr.txt; `preload` is loaded into it.
void start_agent(Process& p, const fs::path& root, const std::optional<std::string>& preload) {
  const fs::path err = root / "stderr.txt";
  p.pid = ::fork();
  if (p.pid == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    set_session_environment(root);
    if (preload) ::setenv("LD_PRELOAD", preload->c_str(), 1);
    ::execl(built::tessaryn(), built::tessaryn(), "run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

std::string agent_log(const fs::path& root) { return slurp(vc::logs_dir(root) / "agent.log"); }

void write_session(const fs::path& root) {
  vc::state::session::Session session;
  session.identity = {"d1", "key-secret", "http://127.0.0.1:9", std::string("box"), std::nullopt};
  session.transport = {"zenoh", {"tcp/127.0.0.1:9"}, "", ""};
  ASSERT_TRUE(vc::state::session::write_session(session, root));
}

// The windows of the starts come and go while the test looks at them: a window gone between the
// window manager's list and the look at it is no failure of the test (Xlib's own handler would
// end the test program).
void ignore_x_errors() {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

// The window titled `title` once it is on the screen (normal state); 0 when none came.
unsigned long window_on_screen(const std::string& title, std::chrono::milliseconds limit = 30s) {
  std::vector<unsigned long> found;
  if (!eventually(
          [&] {
            ignore_x_errors();
            return !(found = managed_windows_titled(title)).empty() && window_state(found[0]) == 1;
          },
          limit, [] { std::this_thread::sleep_for(20ms); })) {
    return 0;
  }
  return found[0];
}

// The whole screen as <name>.png in the screenshots folder, once what was just shown has drawn.
void screenshot(const std::string& name) {
  if (!tessaryn::ui::open_display()) return;
  std::this_thread::sleep_for(1500ms);
  fs::create_directories(built::screenshot_dir());
  (void)tessaryn::ui::save_screen_png(fs::path(built::screenshot_dir()) / (name + ".png"), 0, 0, 1280, 1024);
}

// A session bus, a display and openbox of the test's own, and no tray: skipped without them.
class NoTrayDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_bus()) GTEST_SKIP() << "dbus-daemon isn't installed";
    if (!virtual_display()) GTEST_SKIP() << "Xvfb isn't installed";
    if (!plain_window_manager()) GTEST_SKIP() << "openbox isn't installed";
  }
};

// Each start opens the setup window through the web module it loads after the shell's: with the
// in-memory files' numbers as the process happens to give them, and with every in-memory file put
// where a number given back is the next one's again (as the agent's threads' own descriptors make
// it now and then), when the second module had been matched to the first and no window opened.
TEST_F(NoTrayDesktop, EveryStartLoadsBothModulesAndOpensItsWindow) {
  struct Case {
    const char* name;
    std::optional<std::string> preload;
  };
  const Case cases[] = {{"numbers as they come", std::nullopt},
                        {"a number given back is the next one's", std::string(built::memfd_numbers())}};
  for (const auto& c : cases) {
    for (int start = 0; start < 3; ++start) {
      SCOPED_TRACE(std::string(c.name) + ", start " + std::to_string(start + 1));
      TempDir dir;
      Process agent;
      start_agent(agent, dir.path(), c.preload);
      ASSERT_GT(agent.pid, 0);
      const unsigned long window = window_on_screen("Tessaryn Vurn Setup");
      EXPECT_NE(window, 0u) << agent_log(dir.path()) << slurp(dir.path() / "stderr.txt");
      if (c.preload && start == 2) screenshot("window-opens-whatever-the-modules-numbers");
      const std::string maps = slurp(fs::path("/proc") / std::to_string(agent.pid) / "maps");
      EXPECT_NE(maps.find("/memfd:tessaryn-shell"), std::string::npos);
      EXPECT_NE(maps.find("/memfd:tessaryn-web"), std::string::npos);
      ASSERT_EQ(::kill(agent.pid, SIGTERM), 0);
      EXPECT_EQ(agent.wait(), 0) << slurp(dir.path() / "stderr.txt");
      if (window != 0) {
        EXPECT_TRUE(eventually([] {
          ignore_x_errors();
          return managed_windows_titled("Tessaryn Vurn Setup").empty();
        }));
      }
    }
  }
}

// scripts/run in a tree of its own, with the build steps stood in for and the real program in the
// build folder.
fs::path script_tree(const fs::path& top) {
  fs::create_directories(top / "scripts");
  fs::create_directories(top / "build" / "app");
  fs::copy_file(fs::path(built::test_source_dir()) / ".." / "scripts" / "run", top / "scripts" / "run");
  put(top / "scripts" / "deps", "#!/bin/sh\nexit 0\n");
  put(top / "scripts" / "build", "#!/bin/sh\nexit 0\n");
  for (const char* f : {"scripts/run", "scripts/deps", "scripts/build"}) {
    fs::permissions(top / f, fs::perms::owner_all, fs::perm_options::add);
  }
  fs::create_symlink(built::tessaryn(), top / "build" / "app" / "tessaryn");
  return top / "scripts" / "run";
}

// Where no tray is shown, closing the window minimises it; `scripts/run` beside the agent then
// asks it for its window, which is on the screen again, says so, and starts nothing.
TEST_F(NoTrayDesktop, ScriptsRunBesideTheAgentShowsItsClosedWindowAgain) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  write_session(root);
  put(vc::open_preferences_marker_path(root), "");
  Process agent;
  start_agent(agent, root, std::nullopt);
  const unsigned long window = window_on_screen("Tessaryn Vurn");
  ASSERT_NE(window, 0u) << agent_log(root) << slurp(root / "stderr.txt");
  ask_to_close(window);
  ASSERT_TRUE(eventually([&] { return window_state(window) == 3; })) << "not minimised";
  screenshot("window-closed-without-tray");

  const fs::path script = script_tree(dir.path() / "tree");
  const fs::path out = dir.path() / "out.txt";
  Process run;
  run.pid = ::fork();
  if (run.pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    set_session_environment(root);
    ::execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  EXPECT_EQ(run.wait(), 0) << slurp(out);
  EXPECT_EQ(slurp(out),
            "Tessaryn Vurn is already running on this computer; its window is shown again. `scripts/run status` "
            "shows it.\n");
  EXPECT_TRUE(eventually([&] { return window_state(window) == 1; })) << "still minimised: " << agent_log(root);
  screenshot("window-shown-again-by-scripts-run");
  EXPECT_EQ(managed_windows_titled("Tessaryn Vurn").size(), 1u);
  ASSERT_EQ(::kill(agent.pid, SIGTERM), 0);
  EXPECT_EQ(agent.wait(), 0) << slurp(root / "stderr.txt");
}

// The processes whose environment names `root` as the data folder: the ones a run on it started,
// and what they started in turn.
std::vector<pid_t> processes_on(const fs::path& root) {
  const std::string mark = "TESSARYN_ROOT=" + root.string() + std::string(1, '\0');
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Each variable between two NULs, the first one too.
    const std::string nul(1, '\0');
    std::string environment = nul;
    environment += slurp(entry.path() / "environ");
    environment += nul;
    if (environment.find(nul + mark) != std::string::npos) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

std::string commands_of(const std::vector<pid_t>& pids) {
  std::string out;
  for (const pid_t pid : pids) {
    std::string line = slurp(fs::path("/proc") / std::to_string(pid) / "cmdline");
    for (char& c : line) {
      if (c == '\0') c = ' ';
    }
    out += std::to_string(pid) + ": " + line + "\n";
  }
  return out;
}

// `scripts/run` on a display with no session bus, the setup window up, then the terminal's
// Ctrl-C: the agent stops in order, and nothing the run started (a bus, the accessibility services
// on it, WebKit's processes) is left running. The X session's bus autolauncher is there, as on a
// desktop that has dbus-launch (its stand-in starts the bus as it does, one that outlives the
// program that asked for it): GTK would otherwise start a bus of its own through it.
TEST_F(NoTrayDesktop, ACtrlCOfADisplayRunLeavesNothingRunning) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path script = script_tree(dir.path() / "tree");
  const fs::path bin = dir.path() / "bin";
  put(bin / "dbus-launch",
      "#!/bin/sh\n"
      "out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1) || exit 1\n"
      "printf '%s\\0' \"$(printf '%s\\n' \"$out\" | sed -n 1p)\"\n"
      "head -c 16 /dev/zero\n");
  fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::string search = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
  const fs::path out = dir.path() / "out.txt";
  Process run;
  run.pid = ::fork();
  if (run.pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGINT, SIG_DFL);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    set_session_environment(root);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("NO_AT_BRIDGE");
    ::setenv("PATH", search.c_str(), 1);
    ::execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(run.pid, 0);
  ::setpgid(run.pid, run.pid);
  ASSERT_NE(window_on_screen("Tessaryn Vurn Setup"), 0u) << slurp(out) << agent_log(root);
  EXPECT_TRUE(eventually([&] { return slurp(out).find("API: ") != std::string::npos; }, 30s)) << slurp(out);
  // What the window brought has started (the page's first paint).
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(::kill(-run.pid, SIGINT), 0);
  EXPECT_EQ(run.wait(), 0) << slurp(out);
  EXPECT_NE(slurp(out).find("agent stopped (exit code 0)"), std::string::npos) << slurp(out);
  std::vector<pid_t> left;
  EXPECT_TRUE(eventually([&] { return (left = processes_on(root)).empty(); }, 10s)) << commands_of(left);
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
}

}  // namespace
