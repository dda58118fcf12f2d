// Process inspection over /proc fixtures: the stat and command-line readers, the user's pid set
// with its half-second life, and the process table's 10 s and 60 s rules on the manual clock.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/connect/apps/codex/codex.hpp"
#include "core/connect/procs.hpp"
#include "tests/support/files.hpp"
#include "tests/support/proc_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace cn = vurn_core::connect;
namespace rt = vurn_core::runtime;
using namespace std::chrono_literals;
using vurn_test::ProcFixture;

TEST(ProcStat, ParsesTheNameBetweenTheOuterParenthesesAndTheStartTime) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<cn::ProcStat> want;
  };
  const Case cases[] = {
      {"plain", ProcFixture::stat_line(7, "claude", 555), cn::ProcStat{"claude", 555}},
      {"blanks and parentheses", ProcFixture::stat_line(7, "a (b) ) c", 9), cn::ProcStat{"a (b) ) c", 9}},
      {"empty name", ProcFixture::stat_line(7, "", 3), cn::ProcStat{"", 3}},
      {"zombie", ProcFixture::stat_line(7, "claude", 5, 'Z'), std::nullopt},
      {"no open parenthesis", "7 claude) S 1", std::nullopt},
      {"close before open", "7 )claude( S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", std::nullopt},
      {"too few fields", "7 (x) S 1 2 3", std::nullopt},
      {"start time not a number", "7 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -5 1", std::nullopt},
      {"start time too big", "7 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 99999999999999999999 1",
       std::nullopt},
      {"not UTF-8", "7 (\xff) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cn::parse_proc_stat(c.text), c.want) << c.what;
}

TEST(ProcCmdline, SplitsAtNulsAndDropsTheTrailingOnes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(cn::parse_proc_cmdline(std::string("node\0/usr/bin/claude\0--x\0", 24)),
            (V{"node", "/usr/bin/claude", "--x"}));
  EXPECT_EQ(cn::parse_proc_cmdline(std::string("\0\0\0", 3)), V{});
  EXPECT_EQ(cn::parse_proc_cmdline(""), V{});
  EXPECT_EQ(cn::parse_proc_cmdline(std::string("a\0\0b", 4)), (V{"a", "", "b"}));
  EXPECT_EQ(cn::parse_proc_cmdline("x\xff"), (V{"x\xEF\xBF\xBD"}));
}

TEST(ProcNames, OnlyDecimalNamesArePids) {
  EXPECT_EQ(cn::parse_pid_name("123"), 123u);
  EXPECT_EQ(cn::parse_pid_name("+17"), 17u);
  EXPECT_EQ(cn::parse_pid_name("4294967295"), 4294967295u);
  for (const char* name : {"4294967296", "+", "-", "-1", "self", "12a", "", " 1", "++1"}) {
    EXPECT_EQ(cn::parse_pid_name(name), std::nullopt) << name;
  }
}

TEST(UserProcesses, OtherUsersAndNamedEntriesNeverCount) {
  vurn_test::TempDir tmp;
  ProcFixture fx(tmp.path());
  fx.add(10, "codex", 100, {"codex"});
  fx.add(11, "ChatGPT", 100, {"chatgpt"});
  vurn_test::put(fx.proc() / "+12" / "stat", ProcFixture::stat_line(12, "plus", 1));
  std::filesystem::create_directories(fx.proc() / "sys");
  cn::PidSet set;
  cn::list_user_processes(fx.proc(), ::geteuid(), set);
  EXPECT_EQ(set, (cn::PidSet{1, 10, 11, 12}));
  if (!fx.give_away(11)) GTEST_SKIP() << "only root can give a process folder to another user";
  set.clear();
  cn::list_user_processes(fx.proc(), ::geteuid(), set);
  EXPECT_EQ(set, (cn::PidSet{1, 10, 12}));
  cn::PidSet kept{99};
  cn::list_user_processes(tmp.path() / "nowhere", ::geteuid(), kept);
  EXPECT_EQ(kept, cn::PidSet{99});
}

TEST(Inspector, ThePidSetLivesHalfASecond) {
  vurn_test::TempDir tmp;
  ProcFixture fx(tmp.path());
  rt::ManualClock clock;
  cn::ProcessInspector procs(tmp.path(), clock);
  EXPECT_EQ(*procs.find_running_processes(), cn::PidSet{1});
  fx.add(20, "codex", 5, {"codex"});
  clock.advance(499ms);
  EXPECT_EQ(*procs.find_running_processes(), cn::PidSet{1}) << "within half a second the set stays";
  clock.advance(1ms);
  EXPECT_EQ(*procs.find_running_processes(), (cn::PidSet{1, 20}));

  vurn_test::TempDir empty;
  cn::ProcessInspector nothing(empty.path(), clock);
  EXPECT_FALSE(nothing.find_running_processes()) << "no /proc/self";
  EXPECT_TRUE(nothing.processes_named(std::vector<std::string_view>{"codex"}).empty());
}

TEST(Inspector, TableFindsByNameAndReadsEachIdentityOnce) {
  vurn_test::TempDir tmp;
  ProcFixture fx(tmp.path());
  fx.add(30, "codex", 1000, {"/usr/bin/codex"});
  fx.add(31, "node", 1000, {"node"});
  fx.add(32, "codex", 1001, {"codex"}, 'Z');
  rt::ManualClock clock;
  cn::ProcessInspector procs(tmp.path(), clock);
  const std::vector<std::string_view> codex{"codex"};
  EXPECT_EQ(procs.processes_named(codex), (std::vector<cn::ProcMatch>{{1000, 30}}))
      << "the zombie is never reported";
  EXPECT_TRUE(procs.processes_named(std::vector<std::string_view>{}).empty());

  // 11 s on, the known processes are old: the non-matching ones are not read again, the
  // matching one is (its stat only; its command line was read for this identity already).
  clock.advance(11s);
  const auto before = procs.files_read();
  EXPECT_EQ(procs.processes_named(codex).size(), 1u);
  // Stat of 30 (matches) and 32 (no entry: the zombie never got one); 1 and 31 are left alone.
  EXPECT_EQ(procs.files_read() - before, 2u);

  // The pid is reused by another program: the new name counts, the old command line goes.
  fx.add(30, "ChatGPT", 2000, {"/opt/chatgpt"});
  clock.advance(1s);
  EXPECT_TRUE(procs.processes_named(codex).empty());
  EXPECT_TRUE(procs.chatgpt_desktop_running());
  auto programs = procs.matching_processes([](std::string_view c) { return c == "ChatGPT"; },
                                           [](std::string_view p) { return p == "/opt/chatgpt"; });
  EXPECT_EQ(programs, (std::vector<cn::ProcMatch>{{2000, 30}}));

  // It quits, or turns zombie, while the pid set of the last half second still lists it.
  fx.add(30, "ChatGPT", 2000, {"/opt/chatgpt"}, 'Z');
  EXPECT_FALSE(procs.chatgpt_desktop_running());
  fx.remove(30);
  EXPECT_FALSE(procs.chatgpt_desktop_running());
}

// Codex's walk leaves out its app servers by the command lines the table holds: each read once.
TEST(Inspector, AppProcessesLeaveOutAnArgumentReadingEachCommandLineOnce) {
  vurn_test::TempDir tmp;
  ProcFixture fx(tmp.path());
  fx.add(60, "codex", 1, {"/usr/bin/codex"});
  fx.add(61, "codex", 2, {"codex", "app-server"});
  fx.add(62, "codex", 3, {"codex", "app-server-x"});
  fx.add(63, "node", 4, {"node", "app-server"});
  rt::ManualClock clock;
  cn::ProcessInspector procs(tmp.path(), clock);
  const std::vector<std::string_view> codex{"codex"};
  for (int walk = 0; walk < 3; ++walk) {
    auto found = cn::find_app_processes(procs, codex, "app-server");
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    EXPECT_EQ(found, (std::vector<cn::ProcMatch>{{1, 60}, {3, 62}}));
    clock.advance(11s);
  }
  EXPECT_EQ(procs.cmdlines_read(), 3u);
}

TEST(Inspector, AYoungProcessIsReadAgainUntilItCarriesItsOwnName) {
  vurn_test::TempDir tmp;
  ProcFixture fx(tmp.path());
  fx.add(40, "bash", 7, {"bash"});
  rt::ManualClock clock;
  cn::ProcessInspector procs(tmp.path(), clock);
  const std::vector<std::string_view> claude{"claude"};
  EXPECT_TRUE(procs.processes_named(claude).empty());
  fx.add(40, "claude", 7, {"claude"});  // it ran its own program within 10 s
  clock.advance(9s);
  EXPECT_EQ(procs.processes_named(claude).size(), 1u);

  // An old process that renames itself is seen within a minute, not before.
  fx.add(41, "bash", 8, {"bash"});
  clock.advance(1s);
  EXPECT_TRUE(procs.processes_named(claude).size() == 1u);
  clock.advance(11s);
  EXPECT_EQ(procs.processes_named(claude).size(), 1u);  // 41 is old and was read 11 s ago: left alone
  fx.add(41, "claude", 8, {"claude"});
  clock.advance(30s);
  EXPECT_EQ(procs.processes_named(claude).size(), 1u) << "read less than a minute ago: not again";
  clock.advance(31s);
  EXPECT_EQ(procs.processes_named(claude).size(), 2u);
}

TEST(Inspector, NotedProcessesAreAliveByStartTimeAndNotAsZombies) {
  vurn_test::TempDir tmp;
  ProcFixture fx(tmp.path());
  fx.add(50, "claude", 500, {"claude"});
  fx.add(51, "claude", 501, {"claude"}, 'Z');
  rt::ManualClock clock;
  cn::ProcessInspector procs(tmp.path(), clock);
  EXPECT_TRUE(procs.process_alive({50, 500}));
  EXPECT_TRUE(procs.process_alive({50, std::nullopt}));
  EXPECT_FALSE(procs.process_alive({50, 499})) << "a reused pid";
  EXPECT_FALSE(procs.process_alive({51, 501})) << "a zombie has ended";
  EXPECT_FALSE(procs.process_alive({52, std::nullopt}));
}

// A process that ends between the open of its files and their read is a process that is gone: the
// read fails with "no such process", which is no failure of the walk.
TEST(Inspector, AProcessEndingMidReadIsGone) {
  vurn_test::TempDir tmp;
  ProcFixture fx(tmp.path());
  fx.add(60, "opencode", 600, {"opencode"});
  const vurn_test::EndingProcess ending(fx.proc(), 61);
  ASSERT_TRUE(ending.ready());
  rt::ManualClock clock;
  cn::ProcessInspector procs(tmp.path(), clock);
  const std::vector<std::string_view> opencode{"opencode"};
  EXPECT_EQ(procs.read_proc_stat(61), std::nullopt);
  EXPECT_EQ(procs.read_proc_cmdline(61), std::nullopt);
  EXPECT_EQ(procs.processes_named(opencode), (std::vector<cn::ProcMatch>{{600, 60}}));
  EXPECT_FALSE(procs.process_alive({61, std::nullopt}));
  EXPECT_TRUE(procs.process_alive({60, 600}));
}

}  // namespace
