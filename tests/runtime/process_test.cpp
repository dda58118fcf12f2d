/*
 * Runs real child processes through run_with_timeout and wait_for_process_exit and checks what
 * comes back: output with an exit code, or an empty result when the start, the timeout or the
 * deadline fails the run. Where a limit has to pass, several tests use a ManualClock: the call
 * runs on a second thread, the test waits until that thread sleeps on the clock, advances it by
 * the limit and joins. Ids of background processes travel through a pid file that the shell script
 * writes and read_pid polls.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/support/scoped_env.hpp"
#include "tests/support/eventually.hpp"
#include "core/connect/lock.hpp"
#include "core/runtime/process.hpp"
#include "core/runtime/child.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vurn_core::runtime::process::Command;
using vurn_core::runtime::process::run_with_timeout;
using vurn_test::TempDir;

namespace {

Command sh(const std::string& script) { return Command("/bin/sh", {"-c", script}); }

// Each poll opens the file afresh, because it may be missing or still empty; a failed read leaves
// the pid at 0 and polling goes on. The result 0 means no id turned up, so callers check for it
// before using the id.
pid_t read_pid(const fs::path& p) {
  pid_t pid = 0;
  // Up to 10 s for a slow shell start on a busy machine.
  vurn_test::eventually([&] {
    std::ifstream in(p);
    return in >> pid && pid > 0;
  });
  return pid > 0 ? pid : 0;
}

}  // namespace

TEST(RunWithTimeout, CollectsOutputAndExitCode) {
  struct Case {
    const char* name;
    Command cmd;
    bool exited;
    int code;
    std::string out, err;
  };
  // The shell does not parse an expanded value again, so `$(not run)` must come back as plain
  // text. `${HOME-unset}` prints "unset" when HOME is absent, not when it is merely empty.
  Command with_env = sh("printf '%s|%s|' \"$VURN_A\" \"${HOME-unset}\"; pwd");
  with_env.env = {{"VURN_A", "a value; $(not run)"}};
  with_env.env_remove = {"HOME"};
  with_env.cwd = "/";
  Command cat("cat");
  cat.stdin_mode = vurn_core::runtime::process::StdinMode::Bytes;
  // More than a default Linux pipe holds (65536 bytes), so input must be fed while output is
  // drained; writing it all first would block both sides.
  cat.stdin_bytes = std::string(300000, 'i');
  const Case cases[] = {
      {"exit 3 with output", sh("head -c 200000 /dev/zero | tr '\\0' o; echo oops >&2; exit 3"), true, 3,
       std::string(200000, 'o'), "oops\n"},
      {"arguments are not a shell line", Command("printf", {"%s\\n", "$HOME; rm -rf /"}), true, 0,
       "$HOME; rm -rf /\n", ""},
      {"environment and folder", with_env, true, 0, "a value; $(not run)|unset|/\n", ""},
      {"stdin bytes", cat, true, 0, std::string(300000, 'i'), ""},
      {"stdin is empty by default", Command("cat"), true, 0, "", ""},
      {"killed by a signal", sh("kill -9 $$"), false, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_with_timeout(c.cmd, 10s, vurn_core::runtime::Clock::system());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exited, c.exited);
    // A run ended by a signal has no exit code, so the 0 in that row is not compared.
    if (c.exited) EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->stdout, c.out);
    EXPECT_EQ(r->stderr, c.err);
  }
}

// A missing path, a name not on PATH and a missing working folder all give an empty result, not an
// exit code such as the 127 a shell would report.
TEST(RunWithTimeout, StartFailureGivesNone) {
  EXPECT_FALSE(run_with_timeout(Command("/nonexistent/program"), 1s, vurn_core::runtime::Clock::system()));
  EXPECT_FALSE(run_with_timeout(Command("vurn-no-such-program-on-path"), 1s, vurn_core::runtime::Clock::system()));
  Command bad_dir("true");
  bad_dir.cwd = "/nonexistent/folder";
  EXPECT_FALSE(run_with_timeout(bad_dir, 1s, vurn_core::runtime::Clock::system()));
}

TEST(RunWithTimeout, TimeoutKillsTheWholeGroup) {
  TempDir dir;
  fs::path pidfile = dir / "grandchild.pid";
  vurn_core::runtime::ManualClock clock;
  // Starts with a value, so the empty result checked below must have come from the call.
  std::optional<vurn_core::runtime::process::ProcessOutput> r{vurn_core::runtime::process::ProcessOutput{}};
  std::thread run([&] {
    // `$!` is the background sleep, a grandchild of the test. Killing the shell alone would leave
    // it running for its 30 s.
    r = run_with_timeout(sh("sleep 30 & echo $! > '" + pidfile.string() + "'; sleep 30"), 300ms, clock);
  });
  pid_t grandchild = read_pid(pidfile);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(300ms);
  run.join();
  EXPECT_FALSE(r.has_value());
  ASSERT_GT(grandchild, 0);
  vurn_core::runtime::process::wait_for_process_exit(grandchild, 2s, vurn_core::runtime::Clock::system());
  EXPECT_TRUE(vurn_core::runtime::process_gone(grandchild));
}

TEST(RunWithTimeout, BackgroundProcessHoldingThePipeGivesNone) {
  TempDir dir;
  fs::path pidfile = dir / "bg.pid";
  // The shell exits at once, but the background sleep inherited its output pipes and keeps them
  // open. The output therefore has no end, and the run counts as timed out despite exit code 0.
  auto r = run_with_timeout(sh("sleep 30 & echo $! > '" + pidfile.string() + "'; exit 0"), 1s, vurn_core::runtime::Clock::system());  // room for a slow shell start on a busy machine
  EXPECT_FALSE(r.has_value());
  pid_t bg = read_pid(pidfile);
  ASSERT_GT(bg, 0);
  vurn_core::runtime::process::wait_for_process_exit(bg, 2s, vurn_core::runtime::Clock::system());
  EXPECT_TRUE(vurn_core::runtime::process_gone(bg));
}

TEST(RunWithTimeout, DeadlineBoundsTheRun) {
  TempDir dir;
  vurn_core::runtime::ManualClock clock;
  // Passed already: nothing is started.
  EXPECT_FALSE(run_with_timeout(sh("touch '" + (dir / "started").string() + "'"), 10s, clock, clock.now()));
  EXPECT_FALSE(fs::exists(dir / "started"));
  // The earlier of the deadline and the timeout ends the run.
  std::optional<vurn_core::runtime::process::ProcessOutput> r{vurn_core::runtime::process::ProcessOutput{}};
  // The deadline is 200ms away and the timeout 30s, so advancing by 200ms must be enough.
  std::thread run([&] { r = run_with_timeout(sh("sleep 30"), 30s, clock, clock.now() + 200ms); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(200ms);
  run.join();
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(run_with_timeout(Command("true"), 5s, vurn_core::runtime::Clock::system(), std::chrono::steady_clock::now() + 5s));
}

TEST(RunWithTimeout, TheConnectLockDeadlineIsPassedIn) {
  // A job with a time budget hands its deadline to the runs it makes; a job without one leaves
  // them to their own timeout on the fallback clock.
  vurn_core::runtime::ManualClock clock;
  const auto job = vurn_core::connect::JobContext::until(clock.now() - 1ms, clock);
  const auto limit = vurn_core::connect::job_child_limit(job, vurn_core::runtime::Clock::system());
  ASSERT_TRUE(limit.deadline.has_value());
  // A deadline is a point on one clock, so it has to travel with the clock it was taken from.
  EXPECT_EQ(limit.clock, &clock);
  EXPECT_FALSE(run_with_timeout(Command("true"), 5s, *limit.clock, limit.deadline));
  const auto none = vurn_core::connect::job_child_limit({}, vurn_core::runtime::Clock::system());
  EXPECT_FALSE(none.deadline.has_value());
  EXPECT_TRUE(run_with_timeout(Command("true"), 5s, *none.clock, none.deadline));
}

TEST(WaitForProcessExit, ReturnsAtOnceForGoneAndZombie) {
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  // Gives the child time to exit; until waitpid collects it, it stays a zombie whose id still
  // exists.
  std::this_thread::sleep_for(20ms);
  auto start = std::chrono::steady_clock::now();
  vurn_core::runtime::process::wait_for_process_exit(zombie, 5s, vurn_core::runtime::Clock::system());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ::waitpid(zombie, nullptr, 0);
  start = std::chrono::steady_clock::now();
  vurn_core::runtime::process::wait_for_process_exit(zombie, 5s, vurn_core::runtime::Clock::system());  // reaped: gone
  vurn_core::runtime::process::wait_for_process_exit(-1, 5s, vurn_core::runtime::Clock::system());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(WaitForProcessExit, GivesUpAtTheTimeout) {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  vurn_core::runtime::ManualClock clock;
  // The child only pauses, so the wait can end by the clock alone. Giving up does not kill the
  // child, which the test does itself afterwards.
  std::thread wait([&] { vurn_core::runtime::process::wait_for_process_exit(child, 300ms, clock); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(300ms);
  wait.join();
  EXPECT_FALSE(vurn_core::runtime::process_gone(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}
