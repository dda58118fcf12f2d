#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/engines/sidecar.hpp"

#include <gtest/gtest.h>

#include "tests/support/child_helpers.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace rt = vurn_core::runtime;
namespace sc = vurn_core::engines::sidecar;
namespace fs = std::filesystem;
namespace vlog = vurn_core::log;
using namespace std::chrono_literals;

namespace {

using vurn_test::eventually;
using vurn_test::slurp;
using vurn_test::sh;
using vurn_test::TempDir;

pid_t read_pid(const fs::path& p) {
  pid_t pid = -1;
  std::ifstream f(p);
  f >> pid;
  return pid;
}

}  // namespace

TEST(Sidecar, StoppingAnEmptySidecarLogsNothing) {
  rt::Runtime r;
  vlog::Capture cap;
  sc::Sidecar s("llm");
  rt::ManualClock clock;
  rt::block_on(r, sc::stop_sidecar(s, clock));
  EXPECT_FALSE(s.child);
  EXPECT_TRUE(cap.records().empty());
  EXPECT_TRUE(sc::sidecar_exited(s));
  EXPECT_FALSE(sc::reload_sidecar(s));
  EXPECT_TRUE(cap.records().empty());
}

TEST(Sidecar, ChildThatHonoursTermIsStoppedWithoutForce) {
  rt::Runtime r;
  rt::ManualClock clock;
  vlog::Capture cap;
  sc::Sidecar s("stt");
  ASSERT_TRUE(rt::block_on(r, sc::start_sidecar(s, sh("exec sleep 100"), clock)));
  EXPECT_EQ(cap.count(vlog::Level::Info, "starting sidecar"), 1u);
  EXPECT_EQ(*cap.at(vlog::Level::Info, "starting sidecar").front().field("engine"), "stt");
  const pid_t pid = s.child->pid();
  EXPECT_FALSE(sc::sidecar_exited(s));
  rt::block_on(r, sc::stop_sidecar(s, clock));  // no clock advance needed: it exits on SIGTERM
  EXPECT_FALSE(s.child);
  EXPECT_TRUE(rt::process_gone(pid));
  EXPECT_EQ(cap.count(vlog::Level::Warn), 0u);
}

TEST(Sidecar, StopKillsAStubbornChildAndTheGrandchildThatLeftItsGroup) {
  rt::Runtime r;
  rt::ManualClock clock;
  TempDir dir;
  vlog::Capture cap;
  sc::Sidecar s("llm");
  const auto away = dir.path() / "away.pid";
  const auto home = dir.path() / "home.pid";
  // Ignores SIGTERM; one grandchild stays in the group, one leaves it with setsid.
  const std::string script = "trap '' TERM; setsid sleep 100 & echo $! > " + away.string() +
                             "; sleep 100 & echo $! > " + home.string() + "; wait";
  ASSERT_TRUE(rt::block_on(r, sc::start_sidecar(s, sh(script), clock)));
  const pid_t child = s.child->pid();
  ASSERT_TRUE(eventually([&] { return read_pid(away) > 0 && read_pid(home) > 0; }));
  const pid_t left = read_pid(away);
  const pid_t stayed = read_pid(home);
  ASSERT_TRUE(eventually([&] { return ::getpgid(left) == left; }));  // it has left the group

  auto stop = rt::spawn(r, sc::stop_sidecar(s, clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // SIGTERM sent, grace time running
  clock.advance(4s);
  EXPECT_FALSE(stop.is_finished());
  EXPECT_EQ(cap.count(vlog::Level::Warn), 0u);
  EXPECT_FALSE(rt::process_gone(child));
  clock.advance(1s);
  (void)rt::block_on(r, stop.join());

  EXPECT_EQ(cap.count(vlog::Level::Warn, "sidecar didn't exit when asked; killing it"), 1u);
  EXPECT_TRUE(rt::process_gone(child));
  EXPECT_TRUE(eventually([&] { return rt::process_gone(left); }));
  EXPECT_TRUE(eventually([&] { return rt::process_gone(stayed); }));
  EXPECT_FALSE(s.child);
}

TEST(Sidecar, ExitedButUnreapedChildStopsAtOnce) {
  rt::Runtime r;
  rt::ManualClock clock;
  vlog::Capture cap;
  sc::Sidecar s("stt");
  ASSERT_TRUE(rt::block_on(r, sc::start_sidecar(s, sh("exit 0"), clock)));
  const pid_t pid = s.child->pid();
  ASSERT_TRUE(eventually([&] { return rt::process_gone(pid); }));  // a zombie now
  rt::block_on(r, sc::stop_sidecar(s, clock));
  EXPECT_EQ(cap.count(vlog::Level::Warn), 0u);
  EXPECT_FALSE(s.child);
}

TEST(Sidecar, StartingAgainStopsTheEarlierChildFirst) {
  rt::Runtime r;
  rt::ManualClock clock;
  sc::Sidecar s("llm");
  ASSERT_TRUE(rt::block_on(r, sc::start_sidecar(s, sh("exec sleep 100"), clock)));
  const pid_t first = s.child->pid();
  ASSERT_TRUE(rt::block_on(r, sc::start_sidecar(s, sh("exec sleep 100"), clock)));
  EXPECT_TRUE(rt::process_gone(first));
  EXPECT_NE(s.child->pid(), first);
  EXPECT_FALSE(sc::sidecar_exited(s));
  rt::block_on(r, sc::stop_sidecar(s, clock));
}

TEST(Sidecar, FailedStartLeavesTheSidecarEmpty) {
  rt::Runtime r;
  sc::Sidecar s("llm");
  rt::ChildCommand cmd;
  cmd.program = "/nonexistent/llama-swap";
  rt::ManualClock clock;
  auto res = rt::block_on(r, sc::start_sidecar(s, cmd, clock));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), vurn_core::ErrorKind::Io);
  EXPECT_FALSE(s.child);
}

TEST(Sidecar, ReloadSendsHangupToTheChild) {
  rt::Runtime r;
  rt::ManualClock clock;
  TempDir dir;
  vlog::Capture cap;
  sc::Sidecar s("llm");
  const auto mark = dir.path() / "hup";
  const auto ready = dir.path() / "ready";
  const std::string script = "trap 'echo hup >> " + mark.string() + "' HUP; touch " + ready.string() +
                             "; while :; do sleep 0.05; done";
  ASSERT_TRUE(rt::block_on(r, sc::start_sidecar(s, sh(script), clock)));
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
  EXPECT_TRUE(sc::reload_sidecar(s));
  EXPECT_EQ(cap.count(vlog::Level::Info, "sidecar reloaded (SIGHUP)"), 1u);
  EXPECT_TRUE(eventually([&] { return slurp(mark) == "hup\n"; }));
  EXPECT_FALSE(sc::sidecar_exited(s));
  s.child->signal_group(SIGKILL);
  ASSERT_TRUE(eventually([&] { return sc::sidecar_exited(s); }));
  EXPECT_FALSE(sc::reload_sidecar(s));  // reaped: no signal
  rt::block_on(r, sc::stop_sidecar(s, clock));
}

TEST(SidecarLog, RotationAndFreeSpaceLimits) {
  rt::Runtime r;
  struct Case {
    std::uint64_t existing;               // size of the log before the open
    std::optional<std::uint64_t> free;    // the free-space reading
    bool logged;                          // the child's output lands in the log
    bool rotated;                         // the old log moved to ".1"
  };
  const Case cases[] = {
      {10'485'760, std::nullopt, true, false},
      {10'485'761, std::nullopt, true, true},
      {100, 524'288'000, true, false},
      {100, 524'287'999, false, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    vlog::Capture cap;
    const auto log = dir.path() / "llm.log";
    const auto older = dir.path() / "llm.log.1";
    { std::ofstream(older) << "oldest"; }
    { std::ofstream(log) << "x"; }
    fs::resize_file(log, c.existing);
    auto cmd = sh("echo out; echo err >&2");
    sc::open_sidecar_log(cmd, log, c.free);
    auto child = rt::spawn_child(cmd);
    ASSERT_TRUE(child);
    ASSERT_TRUE(rt::block_on(r, child->wait(rt::Clock::system())));
    const std::uint64_t out_bytes = c.logged ? 8 : 0;
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(older), c.existing) << c.existing;  // replaced the older generation
      EXPECT_EQ(slurp(log), "out\nerr\n");
    } else {
      EXPECT_EQ(slurp(older), "oldest");
      EXPECT_EQ(fs::file_size(log), c.existing + out_bytes) << c.existing;
    }
    EXPECT_EQ(cap.count(vlog::Level::Warn, "disk nearly full; this sidecar's output is not logged"),
              c.logged ? 0u : 1u);
  }
}

TEST(SidecarLog, UnopenableLogLeavesTheCommandAlone) {
  auto cmd = sh("true");
  sc::open_sidecar_log(cmd, "/nonexistent-dir/llm.log", std::nullopt);
  EXPECT_EQ(cmd.stdout_target.kind(), rt::Stdio::Kind::Inherit);
  EXPECT_EQ(cmd.stderr_target.kind(), rt::Stdio::Kind::Inherit);
}
