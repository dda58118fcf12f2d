// scripts/run in the foreground of a terminal, with the build steps and the agent stood in for: it
// shows the agent's own lines (never what other commands add to the log file) without making the
// log or its folder first, a Ctrl-C (SIGINT to the whole process group) stops the agent in order,
// the script ends with the agent's own exit code and says so, and nothing it started is left
// running; beside an agent that runs already it says so once and starts nothing.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/built.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using vurn_test::eventually;
using vurn_test::put;
using vurn_test::slurp;

// The script's tree: scripts/run itself, build steps that do nothing, and an agent that makes its
// log as the agent does (owner-only folder and file, which a folder or file made before it by the
// script would not be) and writes its lines to its standard error too, as a development run does,
// says it is running when asked for its status once it started (or always with $STUB_RUNNING),
// notes its start and ends at once with $STUB_EXIT when the script hands it the terminal's signal.
void make_tree(const fs::path& top) {
  fs::create_directories(top / "scripts");
  fs::copy_file(fs::path(vurn_test::built::test_source_dir()) / ".." / "scripts" / "run", top / "scripts" / "run");
  put(top / "scripts" / "deps", "#!/bin/sh\nexit 0\n");
  put(top / "scripts" / "build", "#!/bin/sh\nexit 0\n");
  put(top / "build" / "app" / "tessaryn",
      "#!/usr/bin/env bash\n"
      // The script asks the agent's status to learn when it holds the port: this one does once it started.
      "if [ \"$1\" = status ]; then\n"
      "  if [ -e \"$TESSARYN_ROOT/started\" ] || [ -n \"$STUB_RUNNING\" ]; then echo '{\"running\": true}';\n"
      "  else echo '{\"running\": false}'; fi\n"
      "  exit 0\n"
      "fi\n"
      // Started without a command beside a running agent, it asks that agent for its window.
      "if [ $# -eq 0 ] && [ -n \"$STUB_RUNNING\" ]; then mkdir -p \"$TESSARYN_ROOT\"; : > "
      "\"$TESSARYN_ROOT/shown\"; exit 0; fi\n"
      "sleep 1000 &\n"
      "nap=$!\n"
      "trap 'kill \"$nap\" 2>/dev/null; exit \"${STUB_EXIT:-0}\"' INT TERM\n"
      "mkdir -p -m 700 \"$TESSARYN_ROOT/logs\"\n"
      ": > \"$TESSARYN_ROOT/ran\"\n"
      "(umask 077; echo 'the agent logs a line' | tee -a \"$TESSARYN_ROOT/logs/agent.log\" >&2)\n"
      ": > \"$TESSARYN_ROOT/started\"\n"
      "wait \"$nap\"\n");
  for (const char* f : {"scripts/run", "scripts/deps", "scripts/build", "build/app/tessaryn"}) {
    fs::permissions(top / f, fs::perms::owner_all, fs::perm_options::add);
  }
}

bool group_alive(pid_t group) { return ::kill(-group, 0) == 0 || errno == EPERM; }

// The tree's scripts/run started as a terminal's foreground job of its own, on `root`, with its
// output in `out`, one more variable for the stand-in agent and, when given, a display.
pid_t start_script(const fs::path& top, const fs::path& root, const fs::path& out,
                   const std::pair<std::string, std::string>& stub, const char* display = nullptr) {
  const std::string script = (top / "scripts" / "run").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("TESSARYN_ROOT", root.c_str(), 1);
    ::setenv(stub.first.c_str(), stub.second.c_str(), 1);
    // No desktop unless the test names one.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    if (display) ::setenv("DISPLAY", display, 1);
    ::unsetenv("VURN_BUILD_DIR");
    ::unsetenv("TESSARYN_SERVE_PORT");  // the default port, whatever the caller's environment
    ::execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid > 0) ::setpgid(pid, pid);
  return pid;
}

TEST(RunScript, CtrlCStopsTheAgentAndEndsWithItsExitCode) {
  for (int code : {0, 3}) {
    SCOPED_TRACE(code);
    vurn_test::TempDir dir;
    const fs::path top = dir.path() / "tree";
    const fs::path root = dir.path() / "root";
    const fs::path out = dir.path() / "out.txt";
    make_tree(top);
    const pid_t pid = start_script(top, root, out, {"STUB_EXIT", std::to_string(code)});
    ASSERT_GT(pid, 0);
    const bool started = eventually([&] { return fs::exists(root / "started"); });
    ASSERT_TRUE(started) << slurp(out);
    // The terminal shows the agent's own lines, and the script made neither the log nor its folder.
    const bool shown =
        eventually([&] { return slurp(out).find("the agent logs a line") != std::string::npos; }, std::chrono::seconds(5));
    EXPECT_TRUE(shown) << slurp(out);
    // Another command's line in the same log file is not the agent's.
    {
      std::ofstream other(root / "logs" / "agent.log", std::ios::app);
      other << "another command logs a line\n";
    }
    EXPECT_EQ(static_cast<unsigned>(fs::status(root / "logs").permissions() & fs::perms::mask), 0700u);
    EXPECT_EQ(static_cast<unsigned>(fs::status(root / "logs" / "agent.log").permissions() & fs::perms::mask), 0600u);
    // Past the API's line: the script waits for its agent.
    const bool announced =
        eventually([&] { return slurp(out).find("API: http://127.0.0.1:8100") != std::string::npos; },
                   std::chrono::seconds(5));
    EXPECT_TRUE(announced) << slurp(out);
    ASSERT_EQ(::kill(-pid, SIGINT), 0);
    int status = 0;
    pid_t ended = 0;
    eventually([&] {
      if (ended == 0) ended = ::waitpid(pid, &status, WNOHANG);
      return ended != 0;
    });
    if (ended == 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ASSERT_EQ(ended, pid) << slurp(out);
    ASSERT_TRUE(WIFEXITED(status)) << slurp(out);
    EXPECT_EQ(WEXITSTATUS(status), code) << slurp(out);
    const std::string text = slurp(out);
    EXPECT_NE(text.find("API: http://127.0.0.1:8100"), std::string::npos) << text;
    EXPECT_NE(text.find("stopping the agent..."), std::string::npos) << text;
    EXPECT_NE(text.find("agent stopped (exit code " + std::to_string(code) + ")"), std::string::npos) << text;
    EXPECT_EQ(text.find("another command logs a line"), std::string::npos) << text;
    const bool gone = eventually([&] { return !group_alive(pid); }, std::chrono::seconds(2));
    if (!gone) ::kill(-pid, SIGKILL);
    EXPECT_TRUE(gone) << "the log follower and the agent are gone too";
  }
}

TEST(RunScript, BesideARunningAgentItSaysSoOnceAndStartsNothing) {
  // Without a display it only says so; on a desktop it asks that agent for its window, which is
  // how a window closed where no tray is shown comes back.
  struct Case {
    const char* display;
    int code;
    const char* said;
    bool shown;
  };
  const Case cases[] = {
      {nullptr, 1, "Tessaryn Vurn is already running on this computer; `scripts/run status` shows it.\n", false},
      {":97", 0,
       "Tessaryn Vurn is already running on this computer; its window is shown again. `scripts/run status` shows "
       "it.\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display ? c.display : "no display");
    vurn_test::TempDir dir;
    const fs::path top = dir.path() / "tree";
    const fs::path root = dir.path() / "root";
    const fs::path out = dir.path() / "out.txt";
    make_tree(top);
    const pid_t pid = start_script(top, root, out, {"STUB_RUNNING", "1"}, c.display);
    ASSERT_GT(pid, 0);
    int status = 0;
    pid_t ended = 0;
    eventually([&] {
      ended = ::waitpid(pid, &status, WNOHANG);
      return ended != 0;
    });
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ASSERT_EQ(ended, pid) << slurp(out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    EXPECT_EQ(slurp(out), c.said);
    EXPECT_EQ(fs::exists(root / "shown"), c.shown);
    EXPECT_FALSE(fs::exists(root / "ran")) << "no second agent was started";
  }
}

}  // namespace
