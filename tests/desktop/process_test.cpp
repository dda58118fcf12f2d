// `tessaryn run` as a process with the desktop shell: on a fresh root it shows the setup window on
// a display of the test's own and ends with 0 on SIGTERM and on Shutdown over the control socket,
// the agent's last line in its log and no GTK or WebKit complaints on standard error; without a
// display it runs the agent windowless and says so, without mapping any desktop library: those
// come with the shell's module, which only a run with a display loads.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/src/ui/first_run.hpp"
#include "app/src/ui/shell.hpp"
#include "core/daemon/ipc/server.hpp"
#include "core/foundation/root.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/platform/service.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/session.hpp"
#include "tests/desktop/notification_service.hpp"
#include "tests/desktop/startup_messages.hpp"
#include "tests/desktop/tray_watcher.hpp"
#include "tests/desktop/web_processes.hpp"
#include "tests/desktop/window_manager.hpp"
#include "tests/support/built.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_brennix.hpp"
#include "tests/support/files.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/virtual_display.hpp"

namespace {

namespace fs = std::filesystem;
namespace vc = vurn_core;
namespace rt = vurn_core::runtime;
using namespace vurn_test;
using namespace std::chrono_literals;

struct Agent {
  pid_t pid = -1;
  std::uint16_t port = 0;
  fs::path err;
  ~Agent() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

using Variables = std::vector<std::pair<std::string, std::string>>;

// The program on `root` with the home `home`; `display` or none; Brennix at `brennix`. As
// `tessaryn run`, or, given the portable image it was started from, as a person's start of it.
// `variables` are set for it besides.
void start_program(Agent& a, const fs::path& root, const fs::path& home_dir,
                   const std::optional<std::string>& display, const std::string& brennix,
                   const std::optional<fs::path>& image, const char* preload = nullptr,
                   const Variables& variables = {}) {
  // Named to the program before it starts: outside the ephemeral range, where no outgoing
  // connection takes them meanwhile.
  a.port = free_port_run(1);
  const std::string home = home_dir.string(), data = (home_dir / ".local" / "share").string();
  const std::string port = std::to_string(a.port), backend = std::to_string(free_port_run(1)),
                    servers = std::to_string(free_port_run(kModelServerPorts)),
                    gateway = std::to_string(free_port_run(1));  // looked at every round
  a.pid = ::fork();
  if (a.pid == 0) {
    const int fd = ::open(a.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("TESSARYN_LOG", "debug", 1);
    ::setenv("TESSARYN_SERVE_PORT", port.c_str(), 1);
    ::setenv("TESSARYN_LLM_BACKEND_PORT", backend.c_str(), 1);
    ::setenv("TESSARYN_LLAMA_SERVER_BASE_PORT", servers.c_str(), 1);
    ::setenv("TESSARYN_CLAUDE_GATEWAY_PORT", gateway.c_str(), 1);
    ::setenv("TESSARYN_ARTIFACT_BASE", "http://127.0.0.1:9", 1);
    ::setenv("TESSARYN_API_BASE", brennix.c_str(), 1);
    ::setenv("TESSARYN_ROOT", root.c_str(), 1);
    if (display) {
      ::setenv("DISPLAY", display->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
      ::unsetenv("GDK_BACKEND");
    }
    ::unsetenv("WAYLAND_DISPLAY");
    if (preload) ::setenv("LD_PRELOAD", preload, 1);
    for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
    if (image) {
      ::setenv("APPIMAGE", image->c_str(), 1);
      ::execl(vurn_test::built::tessaryn(), vurn_test::built::tessaryn(), static_cast<char*>(nullptr));
    } else {
      ::unsetenv("APPIMAGE");
      ::execl(vurn_test::built::tessaryn(), vurn_test::built::tessaryn(), "run", static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
}

// `tessaryn run` on `root` with a home of its own inside it.
void start(Agent& a, const fs::path& root, const std::optional<std::string>& display,
           const std::string& brennix = "http://127.0.0.1:9", const char* preload = nullptr,
           const Variables& variables = {}) {
  a.err = root / "stderr.txt";
  start_program(a, root, root / "home", display, brennix, std::nullopt, preload, variables);
}

int wait_exit(pid_t pid, std::chrono::milliseconds limit = 30s) {
  int status = 0;
  if (!vurn_test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string agent_log(const fs::path& root) { return slurp(vc::logs_dir(root) / "agent.log"); }

// The desktop libraries named in `text` (a dynamic section's listing or a process's maps).
std::vector<std::string> desktop_libraries_in(const std::string& text) {
  std::vector<std::string> found;
  for (const char* name : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore"}) {
    if (text.find(name) != std::string::npos) found.emplace_back(name);
  }
  return found;
}

std::string process_maps(pid_t pid) { return slurp(fs::path("/proc") / std::to_string(pid) / "maps"); }

std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// `not_the_programs`: parts of lines that name no fault of the program's, for the test at hand.
void expect_clean_end(const fs::path& root, const Agent& a,
                      std::initializer_list<std::string_view> not_the_programs = {}) {
  const std::string log = agent_log(root);
  // The log's last line was written whole.
  EXPECT_TRUE(log.ends_with("\n")) << log;
  // WebKit's web process says so when the session has no accessibility bus, as on Xvfb, or when
  // that bus's connection closed as the session ended; those lines are not complaints about the
  // program. Nor is what WebKit's own child processes say of themselves as they end (a GObject
  // assertion in the web process's accessibility code, now and then on a loaded machine): none of
  // the program's code runs there. The program's own lines, and a crash, still count.
  std::string err;
  std::istringstream lines(slurp(a.err));
  for (std::string line; std::getline(lines, line);) {
    const bool webkits_own = line.starts_with("(WebKitWebProcess:") || line.starts_with("(WebKitNetworkProcess:");
    if (webkits_own && line.find("Segmentation") == std::string::npos) continue;
    if (std::any_of(not_the_programs.begin(), not_the_programs.end(),
                    [&](std::string_view part) { return line.find(part) != std::string::npos; })) {
      continue;
    }
    if (line.find("a11y bus") == std::string::npos && line.find("atspi registry") == std::string::npos) {
      err += line + '\n';
    }
  }
  for (const char* complaint :
       {"Gtk-CRITICAL", "Gtk-WARNING", "Gdk-CRITICAL", "GLib-CRITICAL", "WebKit", "Segmentation"}) {
    EXPECT_EQ(err.find(complaint), std::string::npos) << err;
  }
}

TEST(DesktopRun, AFreshRootShowsSetupAndSigtermEndsWithZero) {
  const auto display = virtual_display();
  if (!display) GTEST_SKIP() << "Xvfb isn't installed";
  TempDir dir;
  Agent a;
  start(a, dir.path(), display);
  ASSERT_GT(a.pid, 0);
  ASSERT_TRUE(eventually([&] { return agent_log(dir.path()).find("window shown page=setup") != std::string::npos; },
                         30s))
      << agent_log(dir.path()) << slurp(a.err);
  ASSERT_TRUE(eventually([&] {
    return raw_http_exchange(a.port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 2)
        .starts_with("HTTP/1.1 200");
  }));
  // The shell came as the module, from memory.
  const std::string maps = process_maps(a.pid);
  EXPECT_NE(maps.find("/memfd:tessaryn-shell"), std::string::npos);
  EXPECT_FALSE(desktop_libraries_in(maps).empty());
  ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(a.pid), 0) << slurp(a.err);
  expect_clean_end(dir.path(), a);
  EXPECT_NE(agent_log(dir.path()).find("terminate received; shutting down"), std::string::npos);
}

// A session with a runtime folder and no message bus to reach (its address names a socket no bus
// listens on): the shell shows no tray and says why, the setup window still comes, and the program
// ends with 0 on SIGTERM, with nothing crashed on the way.
TEST(DesktopRun, ARuntimeFolderWithoutASessionBusRunsWithoutATray) {
  const auto display = virtual_display();
  if (!display) GTEST_SKIP() << "Xvfb isn't installed";
  TempDir dir;
  const fs::path runtime = dir.path() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.string());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "no-bus").string());
  Agent a;
  start(a, dir.path(), display);
  ASSERT_TRUE(
      eventually([&] { return agent_log(dir.path()).find("window shown page=setup") != std::string::npos; }, 30s))
      << agent_log(dir.path()) << slurp(a.err);
  ASSERT_TRUE(eventually([&] {
    return agent_log(dir.path())
               .find("INFO tessaryn::ui: this session has no message bus, so Vurn shows no tray icon") !=
           std::string::npos;
  })) << agent_log(dir.path())
      << slurp(a.err);
  ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(a.pid), 0) << slurp(a.err);
  expect_clean_end(dir.path(), a);
  EXPECT_EQ(slurp(a.err).find("AddressSanitizer"), std::string::npos) << slurp(a.err);
}

TEST(DesktopRun, ShutdownOnTheSocketEndsWithZero) {
  const auto display = virtual_display();
  if (!display) GTEST_SKIP() << "Xvfb isn't installed";
  TempDir dir;
  Agent a;
  start(a, dir.path(), display);
  ASSERT_TRUE(eventually([&] { return agent_log(dir.path()).find("window shown page=setup") != std::string::npos; },
                         30s))
      << agent_log(dir.path()) << slurp(a.err);
  rt::Runtime r{rt::RuntimeOptions{1, 0}};
  vc::status::ipc::Request shutdown;
  shutdown.value = vc::status::ipc::Request::Shutdown{};
  (void)rt::block_on(r, vc::daemon::ipc::call_control_socket(dir.path(), shutdown));
  EXPECT_EQ(wait_exit(a.pid), 0) << slurp(a.err);
  expect_clean_end(dir.path(), a);
}

TEST(DesktopRun, WithoutADisplayTheAgentRunsWindowless) {
  TempDir dir;
  Agent a;
  start(a, dir.path(), std::nullopt);
  ASSERT_TRUE(eventually([&] {
    return raw_http_exchange(a.port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 2)
        .starts_with("HTTP/1.1 200");
  }));
  const std::string maps = process_maps(a.pid);
  EXPECT_EQ(desktop_libraries_in(maps), std::vector<std::string>{}) << maps;
  EXPECT_EQ(maps.find("tessaryn-shell"), std::string::npos) << maps;
  ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(a.pid), 0) << slurp(a.err);
  // The intended headless start: said (read once the agent has ended, as the log holds an INFO
  // line back for up to a second), and no warning of the desktop's.
  EXPECT_NE(agent_log(dir.path()).find("INFO tessaryn::ui: no display; running the agent without windows"),
            std::string::npos)
      << agent_log(dir.path());
  EXPECT_EQ(agent_log(dir.path()).find("WARN tessaryn::ui"), std::string::npos) << agent_log(dir.path());
  expect_clean_end(dir.path(), a);
}

// The executable needs no desktop library: they are the shell module's own.
TEST(DesktopLibraries, TheExecutableNeedsNone) {
  const std::string dynamic =
      command_output(std::string("readelf -d '") + vurn_test::built::tessaryn() + "' 2>&1");
  ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
  EXPECT_EQ(desktop_libraries_in(dynamic), std::vector<std::string>{}) << dynamic;
}

}  // namespace

namespace {

TEST(DesktopRun, AFailedAgentEndsTheProcessWithOne) {
  const auto display = virtual_display();
  if (!display) GTEST_SKIP() << "Xvfb isn't installed";
  TempDir dir;
  vurn_test::put(vc::state_dir(dir.path()) / "test-crash", VURN_VERSION);
  Agent a;
  start(a, dir.path(), display);
  EXPECT_EQ(wait_exit(a.pid), 1);
  EXPECT_NE(agent_log(dir.path()).find("ERROR tessaryn::ui: daemon failed"), std::string::npos) << agent_log(dir.path());
  expect_clean_end(dir.path(), a);
}

// A first run (the portable image, no session, no installed copy) whose agent can't start ends
// with 1 and its reason, as `tessaryn run` does.
TEST(DesktopRun, AFirstRunWhoseAgentFailsEndsWithOne) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  vurn_test::put(vc::state_dir(root) / "test-crash", VURN_VERSION);
  Agent a;
  a.err = dir.path() / "stderr.txt";
  start_program(a, root, dir.path() / "home", std::nullopt, "http://127.0.0.1:9",
                fs::path(vurn_test::built::tessaryn()));
  EXPECT_EQ(wait_exit(a.pid), 1) << slurp(a.err);
  EXPECT_NE(slurp(a.err).find("error: test-crash marker\n"), std::string::npos) << slurp(a.err);
}

// A first run signed in where no user service manager answers: the hand-over can't give the
// device to the service, so the process ends with 1 and says what happened and what to do.
TEST(DesktopRun, AFirstRunsFailedHandOverSaysWhatToDoAndEndsWithOne) {
  TempDir dir;
  const fs::path root = dir.path() / "root", bin = dir.path() / "bin";
  vurn_test::put(bin / "systemctl", "#!/bin/sh\nexit 1\n");
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  vurn_test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  Agent a;
  a.err = dir.path() / "stderr.txt";
  start_program(a, root, dir.path() / "home", std::nullopt, "http://127.0.0.1:9",
                fs::path(vurn_test::built::tessaryn()));
  ASSERT_TRUE(
      eventually([&] { return agent_log(root).find("tessaryn daemon starting") != std::string::npos; }, 30s))
      << slurp(a.err);
  // The sign-in's outcome, as the setup page leaves it.
  vc::state::session::Session session;
  session.identity = {"d1", "key-secret", "http://127.0.0.1:9", std::string("box"), std::nullopt};
  ASSERT_TRUE(vc::state::session::write_session(session, root));
  ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(a.pid, 60s), 1) << slurp(a.err);
  const std::string program = (root / "tessaryn").string();
  EXPECT_NE(slurp(a.err).find("error: this device is signed in, but Tessaryn Vurn couldn't be installed to run on "
                              "its own: no systemd user manager answers here\nStart it with `" +
                              program + " run` when you want it running, or run `" + program +
                              " service install` once this account has a user manager.\ndetails: "),
            std::string::npos)
      << slurp(a.err);
}

// A first run killed before its clean-up leaves its data folder (and the icon); the next first
// run on it that is left before signing in takes both away, as if it had made them itself.
TEST(DesktopRun, AFirstRunKilledBeforeItsCleanUpIsTakenAwayByTheNext) {
  TempDir dir;
  const fs::path root = dir.path() / "root", home = dir.path() / "home";
  vc::UserDirs dirs;
  dirs.home = home;
  dirs.xdg_data_home = home / ".local" / "share";
  const fs::path icon = *tessaryn::ui::app_icon_path(dirs);
  auto starts = [&] {
    const std::string log = agent_log(root);
    std::size_t n = 0;
    for (auto at = log.find("tessaryn daemon starting"); at != std::string::npos;
         at = log.find("tessaryn daemon starting", at + 1))
      ++n;
    return n;
  };
  {
    Agent killed;
    killed.err = dir.path() / "killed.txt";
    start_program(killed, root, home, std::nullopt, "http://127.0.0.1:9", fs::path(vurn_test::built::tessaryn()));
    ASSERT_TRUE(eventually([&] { return starts() == 1; }, 30s)) << slurp(killed.err);
    ASSERT_EQ(::kill(killed.pid, SIGKILL), 0);
    EXPECT_EQ(wait_exit(killed.pid), 128 + SIGKILL);
  }
  ASSERT_TRUE(fs::exists(root));
  ASSERT_TRUE(fs::exists(icon));
  Agent next;
  next.err = dir.path() / "stderr.txt";
  start_program(next, root, home, std::nullopt, "http://127.0.0.1:9", fs::path(vurn_test::built::tessaryn()));
  ASSERT_TRUE(eventually([&] { return starts() == 2; }, 30s)) << slurp(next.err);
  ASSERT_EQ(::kill(next.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(next.pid), 0) << slurp(next.err);
  EXPECT_FALSE(fs::exists(root)) << "left: " << (fs::exists(root) ? agent_log(root) : "");
  EXPECT_FALSE(fs::exists(icon));
}

// Every entry under `dir` with its bytes (folders as "<dir>").
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out[fs::relative(it->path(), dir).string()] = it->is_directory() ? std::string("<dir>") : slurp(it->path());
  }
  return out;
}

// A first run left before signing in takes away what it made in the user's data folder, the
// icon theme's cache and the folders it made for its icon and menu entry among them, and leaves
// every folder that was there before, empty or not.
TEST(DesktopRun, AnAbandonedFirstRunLeavesTheDataFolderAsItFoundIt) {
  for (const bool folders_there : {false, true}) {
    SCOPED_TRACE(folders_there ? "the folders were there" : "a fresh data folder");
    TempDir dir;
    const fs::path root = dir.path() / "root", home = dir.path() / "home", data = home / ".local" / "share";
    fs::create_directories(data);
    if (folders_there) {
      fs::create_directories(data / "applications");
      put(data / "icons" / "hicolor" / "48x48" / "apps" / "other.png", "their icon");
      fs::create_directories(data / "icons" / "hicolor" / "512x512" / "apps");
    }
    const auto before = tree(home);
    Agent a;
    a.err = dir.path() / "stderr.txt";
    start_program(a, root, home, std::nullopt, "http://127.0.0.1:9", fs::path(vurn_test::built::tessaryn()));
    ASSERT_TRUE(
        eventually([&] { return agent_log(root).find("tessaryn daemon starting") != std::string::npos; }, 30s))
        << slurp(a.err);
    ASSERT_TRUE(fs::exists(data / "icons" / "hicolor" / "512x512" / "apps" / "io.tessaryn.Vurn.png"));
    ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(a.pid), 0) << slurp(a.err);
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(tree(home), before);
  }
}

}  // namespace

// The desktop application as a session shows it: the display, a session bus and our own tray host.
namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VURN_UNDER_ASAN 1
#endif
#endif

// The process's end after Shutdown or SIGTERM (the instrumented build runs slower).
#ifdef VURN_UNDER_ASAN
constexpr auto kEndLimit = 10s;
#else
constexpr auto kEndLimit = 2s;
#endif

// A session bus and a display of the test's own; skipped without either.
class SessionAndDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = session_bus();
    if (!bus_) GTEST_SKIP() << "dbus-daemon isn't installed";
    display_ = virtual_display();
    if (!display_) GTEST_SKIP() << "Xvfb isn't installed";
  }
  std::optional<std::string> bus_, display_;
};

class DesktopSession : public SessionAndDisplay {
 protected:
  void SetUp() override {
    SessionAndDisplay::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(tessaryn::ui::open_display());
    watcher_.emplace(*bus_);
    ASSERT_TRUE(watcher_->ok());
    fs::create_directories(vurn_test::built::screenshot_dir());
  }

  void write_session(const fs::path& root, const std::string& brennix = "http://127.0.0.1:9") {
    vc::state::session::Session session;
    session.identity = {"d1", "key-secret", brennix, std::string("box"), std::nullopt};
    session.transport = {"zenoh", {"tcp/127.0.0.1:" + std::to_string(no_router_.port())}, "", ""};
    ASSERT_TRUE(vc::state::session::write_session(session, root));
  }

  // Waits (turning the tray host's main context) for `text` in the agent's log.
  bool log_shows(const fs::path& root, const std::string& text, std::chrono::milliseconds limit = 30s) {
    return watcher_->turn_until([&] { return agent_log(root).find(text) != std::string::npos; }, limit);
  }

  // The whole screen, saved for a look by eye; fails when the area is blank.
  void screenshot(const std::string& name, bool expect_drawn) {
    watcher_->turn_until([] { return false; }, 1500ms);  // the page's first paint
    const auto file = fs::path(vurn_test::built::screenshot_dir()) / (name + ".png");
    auto varied = tessaryn::ui::save_screen_png(file, 0, 0, 1280, 1024);
    ASSERT_TRUE(varied) << varied.error();
    if (expect_drawn) EXPECT_GT(*varied, 0.01) << file;
  }

  std::vector<std::string> tray_menu() {
    std::vector<std::string> lines;
    watcher_->turn_until([&] { return !(lines = layout_lines(watcher_->layout())).empty(); }, 10s);
    return lines;
  }

  void end_with_sigterm(const fs::path& root, Agent& a) {
    ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(a.pid, kEndLimit), 0);
    expect_clean_end(root, a);
  }

  std::optional<TrayWatcher> watcher_;
  const ClosedPort no_router_;  // the sessions' router is down, for as long as the test runs
};

TEST_F(DesktopSession, AFreshRootShowsSetupWithItsTrayItem) {
  TempDir dir;
  Agent a;
  start(a, dir.path(), display_);
  ASSERT_TRUE(log_shows(dir.path(), "window shown page=setup")) << agent_log(dir.path()) << slurp(a.err);
  ASSERT_TRUE(watcher_->wait_for_item(10s));
  const auto menu = tray_menu();
  ASSERT_EQ(menu.size(), 2u) << testing::PrintToString(menu);
  EXPECT_TRUE(menu[0] == "Setup in progress…" || menu[0] == "Set Up Vurn…") << menu[0];
  EXPECT_EQ(menu[1], "Quit");
  screenshot("run-setup", true);
  // Shutdown over the control socket ends it with 0.
  rt::Runtime r{rt::RuntimeOptions{1, 0}};
  vc::status::ipc::Request shutdown;
  shutdown.value = vc::status::ipc::Request::Shutdown{};
  (void)rt::block_on(r, vc::daemon::ipc::call_control_socket(dir.path(), shutdown));
  EXPECT_EQ(wait_exit(a.pid, kEndLimit), 0);
  expect_clean_end(dir.path(), a);
}

// The indicator library handed its bus only after its look for the watcher never registers its
// item (as on a busy machine); the program registers it from the start, with no window closed and
// no change of the menu first.
TEST_F(DesktopSession, AnItemTheLibraryLostAtStartIsShownAllTheSame) {
  TempDir dir;
  Agent a;
  start(a, dir.path(), display_, "http://127.0.0.1:9", vurn_test::built::late_indicator_bus());
  ASSERT_TRUE(log_shows(dir.path(), "window shown page=setup")) << agent_log(dir.path()) << slurp(a.err);
  ASSERT_TRUE(watcher_->wait_for_item(10s)) << agent_log(dir.path());
  EXPECT_TRUE(log_shows(dir.path(), "the tray's item was registered by Vurn itself")) << agent_log(dir.path());
  end_with_sigterm(dir.path(), a);
}

// The environment GDK and WebKit read is written before any thread of the program runs, and
// nothing writes it afterwards, GDK's display opening included: under a preload that ends the
// program at an environment write beside another thread, a registered start into the tray,
// one that opens preferences and a fresh root's setup each come up and end with 0. The launcher's
// startup id, taken out of the environment, still reaches GDK: the launcher hears that the start
// has finished.
TEST_F(DesktopSession, AStartWritesTheEnvironmentBeforeAnyThreadRuns) {
  const struct {
    const char* name;
    bool session;
    bool marker;
    const char* shown;  // the log's line for the first window, or none
  } cases[] = {{"registered, into the tray", true, false, nullptr},
               {"registered, preferences asked for", true, true, "window shown page=preferences"},
               {"a fresh root's setup", false, false, "window shown page=setup"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.session) write_session(dir.path());
    if (c.marker) put(vc::open_preferences_marker_path(dir.path()), "");
    const std::string id = "vurn-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + "_TIME0";
    StartupMessages messages;
    Agent a;
    start(a, dir.path(), display_, "http://127.0.0.1:9", vurn_test::built::lone_env_writes(),
          {{"DESKTOP_STARTUP_ID", id}});
    EXPECT_TRUE(messages.wait_for("remove: ID=\"" + id + "\"", 30s))
        << testing::PrintToString(messages.heard()) << agent_log(dir.path()) << slurp(a.err);
    if (c.shown) EXPECT_TRUE(log_shows(dir.path(), c.shown)) << agent_log(dir.path()) << slurp(a.err);
    // The agent's threads run by now; the shell's tray too.
    ASSERT_TRUE(eventually(
        [&] {
          return raw_http_exchange(a.port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                   2)
              .starts_with("HTTP/1.1 200");
        },
        30s))
        << slurp(a.err);
    end_with_sigterm(dir.path(), a);
    EXPECT_EQ(slurp(a.err).find("lone_env_writes:"), std::string::npos) << slurp(a.err);
  }
}

TEST_F(DesktopSession, WithASessionTheMarkerOpensPreferences) {
  TempDir dir;
  write_session(dir.path());
  put(vc::open_preferences_marker_path(dir.path()), "");
  Agent a;
  start(a, dir.path(), display_);
  ASSERT_TRUE(log_shows(dir.path(), "window shown page=preferences")) << agent_log(dir.path()) << slurp(a.err);
  EXPECT_FALSE(fs::exists(vc::open_preferences_marker_path(dir.path())));
  EXPECT_EQ(agent_log(dir.path()).find("window shown page=setup"), std::string::npos);
  screenshot("run-preferences", true);
  end_with_sigterm(dir.path(), a);
}

// A marker the start can't remove (here a folder with a file in it) opens no window: it would
// otherwise open preferences at every start.
TEST_F(DesktopSession, AMarkerThatCantBeRemovedOpensNoWindow) {
  TempDir dir;
  write_session(dir.path());
  put(vc::open_preferences_marker_path(dir.path()) / "kept", "");
  Agent a;
  start(a, dir.path(), display_);
  ASSERT_TRUE(watcher_->wait_for_item(30s)) << agent_log(dir.path()) << slurp(a.err);
  EXPECT_FALSE(log_shows(dir.path(), "window shown", 3s)) << agent_log(dir.path());
  EXPECT_TRUE(fs::exists(vc::open_preferences_marker_path(dir.path()) / "kept"));
  end_with_sigterm(dir.path(), a);
}

TEST_F(DesktopSession, WithASessionOnlyTheTrayItemWhichOpensPreferences) {
  TempDir dir;
  write_session(dir.path());
  Agent a;
  start(a, dir.path(), display_);
  ASSERT_TRUE(watcher_->wait_for_item(30s)) << agent_log(dir.path()) << slurp(a.err);
  // The menu follows the agent's status once the start has read the session (a slow start, under
  // the sanitizers, first shows the menu of the status before it).
  std::vector<std::string> menu;
  watcher_->turn_until(
      [&] {
        menu = layout_lines(watcher_->layout());
        return std::find(menu.begin(), menu.end(), "Open Vurn") != menu.end();
      },
      20s);
  ASSERT_FALSE(menu.empty());
  EXPECT_EQ(menu.back(), "Quit");
  EXPECT_NE(std::find(menu.begin(), menu.end(), "Open Vurn"), menu.end()) << testing::PrintToString(menu);
  // No window of its own.
  EXPECT_FALSE(log_shows(dir.path(), "window shown", 1500ms)) << agent_log(dir.path());
  screenshot("run-tray-only", false);

  const int open = find_entry(watcher_->layout(), "Open Vurn");
  ASSERT_NE(open, 0);
  ASSERT_TRUE(watcher_->click(open));
  ASSERT_TRUE(log_shows(dir.path(), "window shown page=preferences")) << agent_log(dir.path());
  screenshot("run-tray-preferences", true);
  end_with_sigterm(dir.path(), a);
}

// The tray's update item, clicked as a person does: the agent's answer reaches the person in a
// desktop notification. Here the agent refuses (this copy isn't installed), so nothing restarts
// and the marker that would open the window again afterwards is gone.
TEST_F(DesktopSession, TheTraysUpdateSaysWhatBecameOfIt) {
  NotificationService notifications(*bus_);
  ASSERT_TRUE(notifications.ok());
  rt::Runtime runtime{rt::RuntimeOptions{1, 0}};
  FakeBrennix brennix(runtime.executor());
  brennix.answer("GET", "/devices/agent/latest-version", FakeBrennix::Reply{200, R"({"latest_version":"2.6.0"})"});
  TempDir dir;
  write_session(dir.path(), brennix.base());
  Agent a;
  start(a, dir.path(), display_, brennix.base());
  ASSERT_TRUE(watcher_->wait_for_item(30s)) << agent_log(dir.path()) << slurp(a.err);
  int update = 0;
  ASSERT_TRUE(watcher_->turn_until(
      [&] { return (update = find_entry(watcher_->layout(), "Update to v2.6.0")) != 0; }, 30s))
      << testing::PrintToString(tray_menu());
  ASSERT_TRUE(watcher_->click(update));
  ASSERT_TRUE(watcher_->turn_until([&] { return !notifications.shown.empty(); }, 30s)) << agent_log(dir.path());
  EXPECT_EQ(notifications.shown[0].summary, "Tessaryn Vurn update");
  EXPECT_EQ(notifications.shown[0].body,
            "There is no installed program at " + vc::root_binary_path(dir.path()).string() +
                " for an update to replace; install this copy with `tessaryn service install` first.");
  EXPECT_TRUE(notifications.shown[0].actions.empty());
  EXPECT_FALSE(fs::exists(vc::open_preferences_marker_path(dir.path())));
  end_with_sigterm(dir.path(), a);
}

}  // namespace

// Closing the last window where no tray is shown: minimised, so the person can get back to it;
// with a tray it hides as before. Both under a window manager that composites nothing.
namespace {

constexpr const char* kNoTrayLine = "no tray is shown on this desktop; closing Vurn's window minimises it";

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Starts the program on a registered root with the preferences window asked for, closes that
// window as its close button does and gives the window's state afterwards.
int close_preferences(const fs::path& root, Agent& a, const std::optional<std::string>& display,
                      TrayWatcher* watcher, const char* preload = nullptr) {
  vc::state::session::Session session;
  session.identity = {"d1", "key-secret", "http://127.0.0.1:9", std::string("box"), std::nullopt};
  const ClosedPort no_router;  // the session's router is down
  session.transport = {"zenoh", {"tcp/127.0.0.1:" + std::to_string(no_router.port())}, "", ""};
  EXPECT_TRUE(vc::state::session::write_session(session, root));
  put(vc::open_preferences_marker_path(root), "");
  start(a, root, display, "http://127.0.0.1:9", preload);
  const auto turn = [&] {
    if (watcher) {
      watcher->turn_until([] { return false; }, 20ms);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  };
  std::vector<unsigned long> found;
  if (!eventually([&] { return !(found = managed_windows_titled("Tessaryn Vurn")).empty() &&
                               window_state(found[0]) == 1; },
                  30s, turn)) {
    ADD_FAILURE() << "no preferences window: " << agent_log(root) << slurp(a.err);
    return -1;
  }
  ask_to_close(found[0]);
  int state = 1;
  eventually([&] { return (state = window_state(found[0])) != 1; }, 10s, turn);
  return state;
}

class PlainDesktop : public SessionAndDisplay {
 protected:
  void SetUp() override {
    SessionAndDisplay::SetUp();
    if (IsSkipped()) return;
    if (!plain_window_manager()) GTEST_SKIP() << "openbox isn't installed";
  }
};

TEST_F(PlainDesktop, WithoutATrayClosingTheLastWindowMinimisesIt) {
  TempDir dir;
  Agent a;
  EXPECT_EQ(close_preferences(dir.path(), a, display_, nullptr), 3) << "not minimised";
  ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(a.pid), 0) << slurp(a.err);
  // Read once the agent has ended: the log file holds an INFO line back for up to a second.
  EXPECT_EQ(occurrences(agent_log(dir.path()), std::string("INFO tessaryn::ui: ") + kNoTrayLine), 1u)
      << agent_log(dir.path());
  expect_clean_end(dir.path(), a);
}

// A first run of a portable copy (a fresh root) whose setup is closed where no tray is shown:
// the setup is left as with a tray, so the program ends with 0 and takes away what the run made:
// the new data folder, the menu entry, the icon and the web views' data.
TEST_F(PlainDesktop, WithoutATrayClosingAFirstRunsSetupEndsItAndTakesAwayWhatItMade) {
  TempDir dir;
  const fs::path root = dir.path() / "root", home = dir.path() / "home";
  vc::UserDirs dirs;
  dirs.home = home;
  dirs.xdg_data_home = home / ".local" / "share";
  dirs.xdg_config_home = home / ".config";
  const fs::path menu_entry = vc::platform::service::app_menu_entry_path(dirs);
  const fs::path icon = *tessaryn::ui::app_icon_path(dirs);
  const fs::path web_data = *dirs.data_dir() / vc::kApplicationId;
  Agent a;
  a.err = dir.path() / "stderr.txt";
  start_program(a, root, home, display_, "http://127.0.0.1:9", fs::path(vurn_test::built::tessaryn()));
  std::vector<unsigned long> found;
  ASSERT_TRUE(eventually(
      [&] {
        return !(found = managed_windows_titled("Tessaryn Vurn Setup")).empty() && window_state(found[0]) == 1;
      },
      30s))
      << agent_log(root) << slurp(a.err);
  ASSERT_TRUE(fs::exists(root / "logs" / "agent.log"));
  EXPECT_TRUE(fs::exists(menu_entry));
  EXPECT_TRUE(fs::exists(icon));
  if (tessaryn::ui::open_display()) {
    std::this_thread::sleep_for(1500ms);  // the page's first paint
    fs::create_directories(vurn_test::built::screenshot_dir());
    (void)tessaryn::ui::save_screen_png(
        fs::path(vurn_test::built::screenshot_dir()) / "first-run-setup-without-tray.png", 0, 0, 1280, 1024);
  }

  ask_to_close(found[0]);
  EXPECT_EQ(wait_exit(a.pid, 30s), 0) << "the program went on: " << slurp(a.err);
  EXPECT_TRUE(managed_windows_titled("Tessaryn Vurn Setup").empty());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(menu_entry));
  EXPECT_FALSE(fs::exists(icon));
  EXPECT_FALSE(fs::exists(web_data));
}

// A first run from a file manager whose hand-over to the service fails has no terminal to say so
// on: a window says what happened and what to do, and the program ends (with 1) once the person
// has closed it.
TEST_F(PlainDesktop, AFirstRunsFailedHandOverIsToldInAWindowBeforeItEnds) {
  TempDir dir;
  const fs::path root = dir.path() / "root", bin = dir.path() / "bin";
  vurn_test::put(bin / "systemctl", "#!/bin/sh\nexit 1\n");
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  Agent a;
  a.err = dir.path() / "stderr.txt";
  start_program(a, root, dir.path() / "home", display_, "http://127.0.0.1:9",
                fs::path(vurn_test::built::tessaryn()), nullptr, {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(eventually([&] { return !managed_windows_titled("Tessaryn Vurn Setup").empty(); }, 30s))
      << agent_log(root) << slurp(a.err);
  // The sign-in's outcome, as the setup page leaves it.
  vc::state::session::Session session;
  session.identity = {"d1", "key-secret", "http://127.0.0.1:9", std::string("box"), std::nullopt};
  ASSERT_TRUE(vc::state::session::write_session(session, root));
  ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
  std::vector<unsigned long> told;
  ASSERT_TRUE(
      eventually([&] { return !(told = managed_windows_titled("Tessaryn Vurn wasn't installed")).empty(); }, 60s))
      << agent_log(root) << slurp(a.err);
  EXPECT_EQ(window_state(told[0]), 1);
  EXPECT_TRUE(managed_windows_titled("Tessaryn Vurn Setup").empty());
  EXPECT_EQ(::waitpid(a.pid, nullptr, WNOHANG), 0) << "the program ended under the window";
  ask_to_close(told[0]);
  EXPECT_EQ(wait_exit(a.pid, 30s), 1) << slurp(a.err);
  EXPECT_NE(slurp(a.err).find("error: this device is signed in, but Tessaryn Vurn couldn't be installed to run on "
                              "its own: no systemd user manager answers here\n"),
            std::string::npos)
      << slurp(a.err);
}

constexpr const char* kRegisteredItselfLine = "the tray's item was registered by Vurn itself";

// With the indicator library's session bus as it comes, and brought to the library only after its
// look for the watcher found one: the library then never registers its item (as on a busy
// machine), and the program registers it itself.
TEST_F(PlainDesktop, WithATrayClosingTheWindowHidesIt) {
  const struct {
    const char* name;
    const char* preload;
  } cases[] = {{"the library's bus as it comes", nullptr},
               {"the library's bus after its look for the watcher", vurn_test::built::late_indicator_bus()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayWatcher watcher(*bus_);
    ASSERT_TRUE(watcher.ok());
    TempDir dir;
    Agent a;
    EXPECT_EQ(close_preferences(dir.path(), a, display_, &watcher, c.preload), 0) << "not hidden";
    EXPECT_TRUE(watcher.wait_for_item(10s));
    ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(a.pid), 0) << slurp(a.err);
    const std::string log = agent_log(dir.path());
    EXPECT_EQ(log.find(kNoTrayLine), std::string::npos) << log;
    if (c.preload) EXPECT_NE(log.find(kRegisteredItselfLine), std::string::npos) << log;
    expect_clean_end(dir.path(), a);
  }
}

// A window closed into the tray comes back minimised when the panel's watcher goes away (a panel
// that ended or crashed), where the person finds it as on a desktop without a tray: at once, and
// after the hidden window went with the web views.
TEST_F(PlainDesktop, AWindowHiddenInTheTrayComesBackMinimisedWhenThePanelGoes) {
  for (const bool let_go : {false, true}) {
    SCOPED_TRACE(let_go ? "after the web views were let go" : "at once");
    std::optional<TrayWatcher> watcher(std::in_place, *bus_);
    ASSERT_TRUE(watcher->ok());
    TempDir dir;
    Agent a;
    ASSERT_EQ(close_preferences(dir.path(), a, display_, &*watcher), 0) << "not hidden";
    ASSERT_TRUE(watcher->wait_for_item(10s));
    if (let_go) {
      ASSERT_TRUE(watcher->turn_until(
          [&] { return agent_log(dir.path()).find("web views let go") != std::string::npos; }, 120s))
          << agent_log(dir.path());
    }
    watcher.reset();
    std::vector<unsigned long> found;
    EXPECT_TRUE(eventually(
        [&] { return !(found = managed_windows_titled("Tessaryn Vurn")).empty() && window_state(found[0]) == 3; },
        30s))
        << agent_log(dir.path()) << slurp(a.err);
    ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(a.pid), 0) << slurp(a.err);
    // Read once the agent has ended: the log file holds an INFO line back for up to a second.
    EXPECT_EQ(occurrences(agent_log(dir.path()), "the panel that showed Vurn's tray icon went away"), 1u)
        << agent_log(dir.path());
    expect_clean_end(dir.path(), a);
  }
}

// The same where the item is in a tray that embeds icons (trayer) and no watcher is there: a window
// closed into it comes back minimised within a second of that tray's end (a panel that crashed),
// when the X server tells of the tray's selection losing its owner.
TEST_F(PlainDesktop, AWindowHiddenInAnEmbeddingTrayComesBackMinimisedWhenThatTrayGoes) {
  EmbeddingTray tray;
  ASSERT_TRUE(tray.up()) << "trayer isn't installed or didn't take the tray (scripts/deps installs it)";
  TempDir dir;
  Agent a;
  ASSERT_EQ(close_preferences(dir.path(), a, display_, nullptr), 0) << "not hidden: " << agent_log(dir.path());
  tray.crash();
  const auto ended = std::chrono::steady_clock::now();
  std::vector<unsigned long> found;
  ASSERT_TRUE(eventually(
      [&] { return !(found = managed_windows_titled("Tessaryn Vurn")).empty() && window_state(found[0]) == 3; },
      30s))
      << agent_log(dir.path()) << slurp(a.err);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended);
  EXPECT_LT(took, 1s) << "the window came back " << took.count() << " ms after the tray's end";
  ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(a.pid), 0) << slurp(a.err);
  EXPECT_EQ(occurrences(agent_log(dir.path()), "the panel that showed Vurn's tray icon went away"), 1u)
      << agent_log(dir.path());
  // The indicator library shows its icon in such a tray through GTK's status icon, whose embedded
  // window GTK takes back as the tray crashes and complains about once, whether or not a window of
  // the program came back.
  expect_clean_end(dir.path(), a, {"gdk_window_thaw_toplevel_updates"});
}

// A watcher that has not answered the item's registration yet shows no item: closing the window
// minimises it, however present the watcher and its host are. Once the watcher answers, the item
// is there.
TEST_F(PlainDesktop, WithATrayThatHasNotTakenTheItemClosingTheWindowMinimisesIt) {
  TrayWatcher watcher(*bus_);
  ASSERT_TRUE(watcher.ok());
  watcher.keep_registrations();
  TempDir dir;
  Agent a;
  EXPECT_EQ(close_preferences(dir.path(), a, display_, &watcher), 3) << "not minimised";
  watcher.answer_registrations();
  EXPECT_TRUE(watcher.wait_for_item(10s));
  ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(a.pid), 0) << slurp(a.err);
  EXPECT_EQ(agent_log(dir.path()).find(kNoTrayLine), std::string::npos) << agent_log(dir.path());
  expect_clean_end(dir.path(), a);
}

}  // namespace

// In the tray alone the program maps no WebKit library and runs no web process; a window brings
// them, and they end within the grace after the window was closed.
namespace {

TEST_F(PlainDesktop, InTheTrayNoWebKitAndItsProcessesEndAfterTheWindowCloses) {
  TrayWatcher watcher(*bus_);
  ASSERT_TRUE(watcher.ok());
  TempDir dir;
  vc::state::session::Session session;
  session.identity = {"d1", "key-secret", "http://127.0.0.1:9", std::string("box"), std::nullopt};
  const ClosedPort no_router;  // the session's router is down
  session.transport = {"zenoh", {"tcp/127.0.0.1:" + std::to_string(no_router.port())}, "", ""};
  ASSERT_TRUE(vc::state::session::write_session(session, dir.path()));
  Agent a;
  start(a, dir.path(), display_);
  ASSERT_TRUE(watcher.wait_for_item(30s)) << agent_log(dir.path()) << slurp(a.err);
  const auto turn = [&] { watcher.turn_until([] { return false; }, 50ms); };
  const std::string tray_maps = process_maps(a.pid);
  EXPECT_NE(tray_maps.find("/memfd:tessaryn-shell"), std::string::npos);
  EXPECT_EQ(tray_maps.find("memfd:tessaryn-web"), std::string::npos);
  EXPECT_EQ(tray_maps.find("libwebkit"), std::string::npos);
  EXPECT_EQ(tray_maps.find("libjavascriptcore"), std::string::npos);
  // Nor a GL driver, which GDK would open at its start to choose visuals.
  EXPECT_EQ(tray_maps.find("_dri.so"), std::string::npos);
  EXPECT_EQ(vurn_test::web_processes_of(a.pid), 0u);

  // The menu is the setup's until the agent's first status says the device is registered: on a
  // loaded machine that can come after the item.
  const auto open_preferences = [&] {
    int open = 0;
    ASSERT_TRUE(eventually([&] { return (open = find_entry(watcher.layout(), "Open Vurn")) != 0; }, 30s, turn))
        << testing::PrintToString(layout_lines(watcher.layout()));
    ASSERT_TRUE(watcher.click(open));
  };
  std::vector<unsigned long> found;
  const auto window_up = [&] {
    return eventually(
        [&] { return !(found = managed_windows_titled("Tessaryn Vurn")).empty() && window_state(found[0]) == 1; },
        30s, turn);
  };
  open_preferences();
  ASSERT_TRUE(window_up()) << agent_log(dir.path()) << slurp(a.err);
  EXPECT_NE(process_maps(a.pid).find("memfd:tessaryn-web"), std::string::npos);
  EXPECT_GE(vurn_test::web_processes_of(a.pid), 1u);

  ask_to_close(found[0]);
  ASSERT_TRUE(eventually([&] { return window_state(found[0]) == 0; }, 30s, turn)) << "not hidden";
  const auto closed = std::chrono::steady_clock::now();
  // The grace is the agent's; how long WebKit's processes then take to exit is the machine's, so
  // the wait leaves room for a loaded one.
  EXPECT_TRUE(eventually([&] { return vurn_test::web_processes_of(a.pid) == 0; }, 120s, turn))
      << vurn_test::web_processes_of(a.pid) << " web processes left";
  // Not before the grace: a window closed and opened again at once finds its page.
  EXPECT_GE(std::chrono::steady_clock::now() - closed, 25s);

  // Asked for again, the window comes back with new web processes.
  open_preferences();
  ASSERT_TRUE(window_up()) << agent_log(dir.path()) << slurp(a.err);
  EXPECT_GE(vurn_test::web_processes_of(a.pid), 1u);
  ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(a.pid), 0) << slurp(a.err);
  EXPECT_EQ(occurrences(agent_log(dir.path()), "window shown page=preferences"), 2u) << agent_log(dir.path());
  expect_clean_end(dir.path(), a);
}

}  // namespace
