#include "core/runtime/child.hpp"
#include "core/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include "tests/support/child_helpers.hpp"
#include "tests/support/files.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scoped_env.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

namespace rt = vurn_core::runtime;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vurn_test::eventually;
using vurn_test::slurp;
using vurn_test::sh;
using vurn_test::TempDir;

TEST(Child, ArgumentsEnvironmentAndAppendedLog) {
  rt::Runtime r;
  TempDir dir;
  const auto log = dir.path() / "out.log";
  for (int i = 0; i < 2; ++i) {
    auto cmd = sh("echo \"$0 $VURN_CHILD_TEST\"; echo err >&2");
    cmd.args.push_back("arg with spaces");
    cmd.env = {{"VURN_CHILD_TEST", "set"}};
    auto out = rt::Stdio::append_to(log);
    ASSERT_TRUE(out);
    cmd.stdout_target = *out;
    cmd.stderr_target = *out;
    auto child = rt::spawn_child(cmd);
    ASSERT_TRUE(child) << child.error().detail();
    auto st = rt::block_on(r, child->wait(rt::Clock::system()));
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success());
  }
  EXPECT_EQ(slurp(log), "arg with spaces set\nerr\narg with spaces set\nerr\n");
}

TEST(Child, ExitStatuses) {
  rt::Runtime r;
  struct Case {
    const char* script;
    bool exited;
    int code;
    int signal;
  };
  const Case cases[] = {
      {"exit 0", true, 0, 0},
      {"exit 3", true, 3, 0},
      {"kill -KILL $$", false, 0, SIGKILL},
      {"kill -TERM $$", false, 0, SIGTERM},
  };
  for (const auto& c : cases) {
    auto child = rt::spawn_child(sh(c.script));
    ASSERT_TRUE(child);
    auto st = rt::block_on(r, child->wait(rt::Clock::system()));
    ASSERT_TRUE(st) << c.script;
    EXPECT_EQ(st->exited, c.exited) << c.script;
    EXPECT_EQ(st->code, c.code) << c.script;
    EXPECT_EQ(st->signal, c.signal) << c.script;
    EXPECT_TRUE(child->reaped());
  }
}

TEST(Child, MissingProgramIsTheSystemError) {
  rt::ChildCommand cmd;
  cmd.program = "/nonexistent/vurn-engine";
  auto child = rt::spawn_child(cmd);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().io_code(), std::errc::no_such_file_or_directory);
}

TEST(Child, OwnProcessGroupAndSignals) {
  rt::Runtime r;
  rt::ManualClock clock;
  auto child = rt::spawn_child(sh("sleep 100 & wait"));
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  auto now = child->try_wait();
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->has_value());  // still running, nothing reaped

  auto body = [&]() -> rt::Task<bool> {
    auto r = co_await child->wait_for(clock, 3s);
    co_return r.has_value();
  };
  auto h = rt::spawn(r, body());
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(3s);
  EXPECT_FALSE(rt::block_on(r, h.join()).value());  // the time limit passed first

  ASSERT_TRUE(child->signal_group(SIGTERM));  // takes the background sleep too
  auto st = rt::block_on(r, child->wait(rt::Clock::system()));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_FALSE(child->signal(SIGTERM));  // reaped: no signal to a reused id
}

TEST(Child, KillOnDropLeavesNoProcess) {
  pid_t pid = -1;
  {
    auto cmd = sh("exec sleep 100");
    cmd.kill_on_drop = true;
    auto child = rt::spawn_child(cmd);
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_TRUE(eventually([&] { return rt::process_gone(pid); }));
}

// A child gets its three standard streams and nothing else of ours: not a descriptor opened
// without close-on-exec (a listening socket that would keep our port after we are gone), nor the
// file its output went to, on each way of starting (without a parent-death signal, with one, and
// with one that comes with the process, from the runtime kit's own thread).
TEST(Child, InheritsOnlyTheStandardStreams) {
  rt::Runtime r;
  TempDir dir;
  int leaked[2] = {-1, -1};
  ASSERT_EQ(::pipe(leaked), 0);  // deliberately without O_CLOEXEC
  vurn_test::PortHold listening;
  ASSERT_TRUE(listening.held());
  ASSERT_EQ(::fcntl(listening.fd(), F_SETFD, 0), 0);
  enum class Way { posix_spawn, death_signal, death_signal_with_process };
  for (const Way way : {Way::posix_spawn, Way::death_signal, Way::death_signal_with_process}) {
    const int row = static_cast<int>(way);
    SCOPED_TRACE(row);
    const auto log = dir.path() / ("fds-" + std::to_string(row) + ".txt");
    auto cmd = sh("ls /proc/$$/fd");
    if (way != Way::posix_spawn) cmd.parent_death_signal = SIGTERM;
    cmd.death_signal_with_process = way == Way::death_signal_with_process;
    auto out = rt::Stdio::append_to(log);
    ASSERT_TRUE(out);
    cmd.stdout_target = *out;
    auto child = rt::spawn_child(cmd);
    ASSERT_TRUE(child) << child.error().detail();
    auto st = rt::block_on(r, child->wait(rt::Clock::system()));
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success());
    EXPECT_EQ(slurp(log), "0\n1\n2\n");
  }
  ::close(leaked[0]);
  ::close(leaked[1]);
}

// A parent-death signal that comes with the process is not sent when the thread that asked for
// the start ends: started beside a child whose signal comes with that thread, the child lives on
// once the other got its signal (the kernel sends a thread's children their signals together).
TEST(Child, ADeathSignalThatComesWithTheProcessOutlivesTheThreadThatAsked) {
  std::optional<rt::Child> with_thread, with_process;
  std::thread t([&] {
    for (const bool process : {false, true}) {
      auto cmd = sh("exec sleep 1000");
      cmd.parent_death_signal = SIGKILL;
      cmd.death_signal_with_process = process;
      cmd.kill_on_drop = true;
      auto child = rt::spawn_child(cmd);
      ASSERT_TRUE(child) << child.error().detail();
      (process ? with_process : with_thread).emplace(std::move(*child));
    }
  });
  t.join();
  ASSERT_TRUE(with_thread && with_process);
  EXPECT_TRUE(eventually([&] { return rt::process_gone(with_thread->pid()); })) << "its thread ended";
  EXPECT_FALSE(rt::process_gone(with_process->pid())) << "its process runs on";
  auto missing = sh("exit 0");
  missing.program = "/nonexistent/program";
  missing.parent_death_signal = SIGTERM;
  missing.death_signal_with_process = true;
  EXPECT_FALSE(rt::spawn_child(missing)) << "a program that can't start is an error as ever";
}

TEST(ProcessTable, DescendantsBreadthFirstInTableOrder) {
  const std::vector<rt::ProcessEntry> table = {
      {1, 0}, {30, 12}, {11, 10}, {10, 1}, {12, 10}, {13, 11}, {40, 30}, {50, 1}, {14, 12},
  };
  EXPECT_EQ(rt::descendants_of(10, table), (std::vector<pid_t>{11, 12, 13, 30, 14, 40}));
  EXPECT_TRUE(rt::descendants_of(50, table).empty());
}

TEST(ProcessTable, FindsARealGrandchild) {
  rt::Runtime r;
  TempDir dir;
  auto child = rt::spawn_child(sh("sh -c 'sleep 100' & echo $! > " + (dir.path() / "pid").string() + "; wait"));
  ASSERT_TRUE(child);
  ASSERT_TRUE(eventually([&] {
    auto t = rt::process_table();
    return t && rt::descendants_of(child->pid(), *t).size() >= 2;
  }));
  auto table = rt::process_table();
  ASSERT_TRUE(table);
  auto ds = rt::descendants_of(child->pid(), *table);
  EXPECT_EQ(std::to_string(ds.front()) + "\n", slurp(dir.path() / "pid"));
  child->signal_group(SIGKILL);
  (void)rt::block_on(r, child->wait(rt::Clock::system()));
}
