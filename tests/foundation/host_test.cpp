/*
 * Checks the helpers that ask about the machine: programs on PATH, the home folder shortened to
 * "~" in paths and in free text, the host name, and the restart that gives the process a deeper
 * malloc cache. The first ones are tables of plain inputs. The restart needs two tests that work
 * together: one forks a child that starts this same test program again, filtered to the other
 * test, which writes what it finds to a report file. That file's path travels in an environment
 * variable.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "tests/support/scoped_env.hpp"
#include "core/foundation/host.hpp"

namespace fs = std::filesystem;
using namespace vurn_core;
using vurn_test::ScopedEnv;
using vurn_test::TempDir;

TEST(FindOnPath, Table) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b/tool-dir");
  std::ofstream(dir / "b/tool") << "";  // not executable: still found
  struct Case {
    // nullopt stands for PATH not being set at all, which is a different case from the empty
    // string.
    std::optional<std::string> path;
    const char* program;
    bool want;
  };
  std::string a = (dir / "a").string(), b = (dir / "b").string();
  // The row starting with "::" has empty entries ahead of the real folder, and the search must go
  // on past them.
  const Case cases[] = {
      {std::nullopt, "tool", false},
      {a + ":" + b, "tool", true},
      {"::" + b, "tool", true},
      {a, "tool", false},
      {b, "tool-dir", false},  // a folder does not count
      {"", "tool", false},
  };
  for (const auto& c : cases) {
    ScopedEnv e("PATH", c.path);
    EXPECT_EQ(find_on_path(c.program), c.want) << c.path.value_or("<unset>") << " " << c.program;
  }
}

TEST(DisplayPath, Table) {
  std::optional<fs::path> home = fs::path("/home/ann");
  struct Case {
    const char* path;
    std::optional<fs::path> home;
    const char* want;
  };
  // Home matches by whole path components, so /home/anna is left alone under /home/ann, and a
  // trailing slash on either side changes nothing. The byte 0xff is not valid UTF-8 and comes out
  // as the replacement character U+FFFD.
  const Case cases[] = {
      {"/home/ann", home, "~/"},
      {"/home/ann/", home, "~/"},
      {"/home/ann/.config/x.json", home, "~/.config/x.json"},
      {"/home/anna/x", home, "/home/anna/x"},
      {"/etc/hosts", home, "/etc/hosts"},
      {"/home/ann/x", fs::path("/home/ann/"), "~/x"},
      {"/home/ann/x", std::nullopt, "/home/ann/x"},
      {"/home/ann/\xff.txt", home, "~/\xEF\xBF\xBD.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_path(c.path, c.home), c.want) << c.path;
}

TEST(HideHomeInText, Table) {
  struct Case {
    const char* text;
    std::optional<fs::path> home;
    const char* want;
  };
  // Here home is replaced as plain text wherever it occurs, unlike in display_path, so
  // /home/anna/x becomes "~a/x". Matches don't overlap: "aaaa" holds "aa" twice. A home of "/" is
  // left out, or each slash would turn into "~".
  const Case cases[] = {
      {"open /home/ann/a and /home/ann/b", fs::path("/home/ann"), "open ~/a and ~/b"},
      {"/home/anna/x", fs::path("/home/ann"), "~a/x"},
      {"/x /y", fs::path("/"), "/x /y"},
      {"/home/ann", std::nullopt, "/home/ann"},
      {"aaaa", fs::path("aa"), "~~"},
  };
  for (const auto& c : cases) EXPECT_EQ(hide_home_in_text(c.text, c.home), c.want) << c.text;
  // The calls below pass no home, so they must take it from HOME as it is set now.
  ScopedEnv h("HOME", "/home/zed");
  EXPECT_EQ(hide_home_in_text("at /home/zed/x"), "at ~/x");
  EXPECT_EQ(display_path("/home/zed/x"), "~/x");
  EXPECT_EQ(home_dir(), fs::path("/home/zed"));
}

TEST(HostName, IsTheSystemsName) {
  char buf[256] = {};
  // The buffer starts zeroed and its last byte is held back, so the name ends in a NUL even if the
  // system cuts it short.
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  if (buf[0]) EXPECT_EQ(host_name(), std::string(buf));
}

TEST(MallocCache, TheDepthIsAddedUnlessTheTunablesNameItAlready) {
  struct Case {
    std::optional<std::string> current;
    // nullopt means there is nothing to change: the tunables name the cache depth already, and
    // that choice stands even when it is 0.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, "glibc.malloc.tcache_count=256"},
      {"", "glibc.malloc.tcache_count=256"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=256"},
      {"glibc.malloc.tcache_count=16", std::nullopt},
      {"glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0", std::nullopt},
      // A tunable whose name only begins like the cache's is another one.
      {"glibc.malloc.tcache_count_x=1", "glibc.malloc.tcache_count_x=1:glibc.malloc.tcache_count=256"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> current;
    if (c.current) current = *c.current;
    EXPECT_EQ(tunables_with_deeper_malloc_cache(current), c.want) << c.current.value_or("(unset)");
  }
}

// The half of the test below that runs in the program started again: it writes what it was started
// with and what it leaves to the programs it would start.
TEST(MallocCache, StartedAgain) {
  const char* report = std::getenv("VURN_TEST_MALLOC_CACHE_REPORT");
  if (report == nullptr) GTEST_SKIP() << "runs only when started by ARunStartsAgainOnce";
  // This file shows the environment the program was started with. Later changes made through
  // setenv don't appear in it, so it tells what the restart handed over.
  std::ifstream environ_at_start("/proc/self/environ");
  std::string at_start((std::istreambuf_iterator<char>(environ_at_start)), std::istreambuf_iterator<char>());
  // The C library may have cut the value at its ':' where the program was handed it.
  std::replace(at_start.begin(), at_start.end(), '\0', ':');
  const bool deeper = at_start.find(std::string("GLIBC_TUNABLES=") +
                                    "glibc.malloc.arena_max=4:glibc.malloc.tcache_count=256") != std::string::npos;
  // Already started again, the program must come back from this call and not start once more. What
  // is read after it is what child programs would inherit, and the other test expects the original
  // tunables there, without the added depth.
  start_with_deeper_malloc_cache(nullptr);
  const char* after = std::getenv("GLIBC_TUNABLES");
  std::string name;
  std::getline(std::ifstream("/proc/self/comm"), name);
  std::ofstream(report) << (deeper ? "deeper" : "not deeper") << "\n"
                        << (after ? after : "(unset)") << "\n"
                        << (std::getenv("TESSARYN_MALLOC_CACHE_RESTART") ? "marked" : "unmarked") << "\n"
                        << name << "\n";
}

TEST(MallocCache, ARunStartsAgainOnceWithTheDeeperCacheAndGivesItsChildrenItsOwnEnvironment) {
  TempDir dir;
  const std::string report = (dir / "report").string();
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // A successful start replaces the whole process, so it is tried in a child while this one stays
  // to check the outcome.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY);  // the new start's own test output
    ::dup2(quiet, 1);
    ::dup2(quiet, 2);
    ::setenv("VURN_TEST_MALLOC_CACHE_REPORT", report.c_str(), 1);
    ::setenv("GLIBC_TUNABLES", "glibc.malloc.arena_max=4", 1);
    std::string filter = "--gtest_filter=MallocCache.StartedAgain";
    // The new start gets this list as its arguments, so it must end in a null pointer. The filter
    // keeps it to the reporting test; without it the new start would run this test again too.
    char* argv[] = {self.data(), filter.data(), nullptr};
    start_with_deeper_malloc_cache(argv);
    ::_exit(99);  // not started again
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // An exit code of 0 is not enough, since a skipped test gives it too. Only the report read below
  // proves that the other test ran.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(report);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The new start keeps the process name this one has (a start through /proc/self/exe is otherwise
  // named "exe").
  std::string name;
  std::getline(std::ifstream("/proc/self/comm"), name);
  EXPECT_EQ(got, "deeper\nglibc.malloc.arena_max=4\nunmarked\n" + name + "\n");
  EXPECT_NE(name, "exe");
}
