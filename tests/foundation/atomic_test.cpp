#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_sibling.hpp"
#include "core/foundation/atomic.hpp"

namespace fs = std::filesystem;
using vurn_test::slurp;
using vurn_test::put;
using namespace vurn_core;
using vurn_test::TempDir;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Runs `f` in a child process and returns its exit code (for process-wide limits).
template <class F>
int in_child(F f) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(f());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

struct UmaskScope {
  explicit UmaskScope(mode_t m) : old(::umask(m)) {}
  ~UmaskScope() { ::umask(old); }
  mode_t old;
};

}  // namespace

TEST(AtomicWrite, ReplacesWholeAndCreatesFolders) {
  TempDir dir;
  fs::path target = dir / "state/deep/desired.json";
  ASSERT_TRUE(write_file_atomic(target, "{\n  \"a\": 1\n}", false));
  EXPECT_EQ(slurp(target), "{\n  \"a\": 1\n}");
  ASSERT_TRUE(write_file_atomic(target, "new", false));
  EXPECT_EQ(slurp(target), "new");
  ASSERT_TRUE(write_file_atomic_unsynced(dir / "status.json", ""));
  EXPECT_EQ(slurp(dir / "status.json"), "");
  EXPECT_EQ(names_in(dir / "state/deep"), std::vector<std::string>{"desired.json"});
}

TEST(AtomicWrite, BareFileNameGoesToTheCurrentFolder) {
  TempDir dir;
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto r = write_file_atomic("plain.json", "x", false);
  fs::current_path(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(slurp(dir / "plain.json"), "x");
}

TEST(AtomicWrite, FailedFillLeavesOldFileAndNoSibling) {
  TempDir dir;
  fs::path target = dir / "session.json";
  put(target, "old content");
  // A file-size limit makes the write stop midway (EFBIG) after some bytes went out.
  int rc = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = write_file_atomic(target, std::string(100000, 'n'), true);
    if (r) return 1;
    return r.error().io_code().value() == EFBIG ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(slurp(target), "old content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"session.json"});
}

TEST(AtomicWrite, FailedRenameLeavesNoSibling) {
  TempDir dir;
  fs::path target = dir / "busy";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be renamed over
  auto r = write_file_atomic(target, "x", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"busy"});
}

TEST(AtomicWrite, UnwritableFolderCreatesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  fs::create_directories(dir / "ro");
  put(dir / "ro/doc.json", "keep");
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  auto r = write_file_atomic(dir / "ro/doc.json", "new", false);
  fs::permissions(dir / "ro", fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_code().value(), EACCES);
  EXPECT_EQ(slurp(dir / "ro/doc.json"), "keep");
}

TEST(AtomicWrite, SeventeenTakenNamesFailWithExists) {
  TempDir dir;
  fs::path target = dir / "doc.json";
  put(target, "keep");
  std::uint64_t next = vurn_test::next_temp_counter(dir.path());
  auto sib = [&](std::uint64_t n) {
    return dir / ("doc.json." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp");
  };
  for (std::uint64_t i = 0; i < 17; ++i) put(sib(next + i), "stale");
  auto r = write_file_atomic(target, "new", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_code().value(), EEXIST);
  EXPECT_EQ(slurp(target), "keep");
  // Sixteen taken names are skipped: the seventeenth attempt succeeds.
  for (std::uint64_t i = 0; i < 17; ++i) fs::remove(sib(next + i));
  next = vurn_test::next_temp_counter(dir.path());
  for (std::uint64_t i = 0; i < 16; ++i) put(sib(next + i), "stale");
  ASSERT_TRUE(write_file_atomic(target, "new", false));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(fs::exists(sib(next + 16)));
}

TEST(AtomicWrite, Modes) {
  TempDir dir;
  UmaskScope um(022);
  fs::path f = dir / "f";
  put(f, "x");
  fs::permissions(f, fs::perms::all);
  ASSERT_TRUE(write_file_atomic(f, "owner", true));
  EXPECT_EQ(mode_of(f), 0600u);
  ASSERT_TRUE(write_file_atomic(f, "shared", false));
  EXPECT_EQ(mode_of(f), 0644u);
  WriteConditions c;
  c.mode = 0640;
  ASSERT_TRUE(write_file_atomic_with_mode(f, "moded", false, true, c));
  EXPECT_EQ(mode_of(f), 0640u);
}

TEST(AtomicWrite, SymlinkTargetIsReplacedNotFollowed) {
  TempDir dir;
  put(dir / "real", "real content");
  fs::create_symlink(dir / "real", dir / "alias");
  ASSERT_TRUE(write_file_atomic(dir / "alias", "new", false));
  EXPECT_FALSE(fs::is_symlink(dir / "alias"));
  EXPECT_EQ(slurp(dir / "alias"), "new");
  EXPECT_EQ(slurp(dir / "real"), "real content");
}

TEST(AtomicWrite, ConcurrentWritersEachLeaveAWholeFile) {
  TempDir dir;
  fs::path target = dir / "shared.json";
  const std::string a(200000, 'a'), b(150000, 'b');
  for (int round = 0; round < 5; ++round) {
    std::thread t1([&] { EXPECT_TRUE(write_file_atomic(target, a, false)); });
    std::thread t2([&] { EXPECT_TRUE(write_file_atomic(target, b, false)); });
    t1.join();
    t2.join();
    std::string got = slurp(target);
    EXPECT_TRUE(got == a || got == b);
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.json"});
}

TEST(AtomicWrite, ConditionalWriteTable) {
  struct Case {
    const char* name;
    std::optional<std::string> on_disk;  // none: missing
    std::optional<std::optional<std::string>> expected;
    bool unreadable;
    bool written;
  };
  const Case cases[] = {
      {"no condition", std::string("old"), std::nullopt, false, true},
      {"expected absent, still absent", std::nullopt, std::optional<std::string>{}, false, true},
      {"expected absent, now exists", std::string("old"), std::optional<std::string>{}, false, false},
      {"expected bytes, same", std::string("old"), std::optional<std::string>("old"), false, true},
      {"expected bytes, differ", std::string("other"), std::optional<std::string>("old"), false, false},
      {"expected bytes, now missing", std::nullopt, std::optional<std::string>("old"), false, false},
      {"expected bytes, unreadable", std::string("old"), std::optional<std::string>("old"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unreadable && ::geteuid() == 0) continue;
    TempDir dir;
    fs::path target = dir / "config.toml";
    if (c.on_disk) put(target, *c.on_disk);
    if (c.unreadable) fs::permissions(target, fs::perms::none);
    WriteConditions cond;
    cond.expected = c.expected;
    auto r = write_file_atomic_with_mode(target, "new", false, true, cond);
    if (c.unreadable) fs::permissions(target, fs::perms::owner_all);
    EXPECT_EQ(r.has_value(), c.written);
    if (c.written) {
      EXPECT_EQ(slurp(target), "new");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(is_changed(r.error()));
      EXPECT_EQ(to_core_error(r.error()).text(), "the file changed while it was being written");
      EXPECT_EQ(fs::exists(target), c.on_disk.has_value());
      if (c.on_disk) EXPECT_EQ(slurp(target), *c.on_disk);
    }
    auto names = names_in(dir.path());
    EXPECT_LE(names.size(), 1u);  // never a sibling left behind
  }
}

TEST(AtomicWrite, CheckPathIsTheOneCompared) {
  TempDir dir;
  put(dir / "real.json", "seen");
  WriteConditions cond;
  cond.expected = std::optional<std::string_view>("seen");
  cond.check_path = dir / "real.json";
  ASSERT_TRUE(write_file_atomic_with_mode(dir / "target.json", "new", false, false, cond));
  EXPECT_EQ(slurp(dir / "target.json"), "new");
}

TEST(AtomicWrite, UnreadableCheckPathCountsAsChanged) {
  TempDir dir;
  fs::create_directories(dir / "folder");  // reading a folder fails
  WriteConditions cond;
  cond.expected = std::optional<std::string_view>("x");
  cond.check_path = dir / "folder";
  auto r = write_file_atomic_with_mode(dir / "t.json", "new", false, true, cond);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_changed(r.error()));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"folder"});
}

TEST(TempSweep, NamesOfTheWritersPatternOnly) {
  struct Case {
    const char* name;
    std::optional<int> pid;
  } cases[] = {
      {"desired.json.4242.7.tmp", 4242},
      {".4242.0.tmp", 4242},
      {"a.b.c.1.2.tmp", 1},
      {"desired.json.4242.tmp", {}},
      {"x.04242.7.tmp", {}},
      {"x.4242.07.tmp", {}},
      {"x.0.7.tmp", {}},
      {"x.-1.7.tmp", {}},
      {"x.4242.7.tmp.bak", {}},
      {"x.4242.7.TMP", {}},
      {"x.99999999999.1.tmp", {}},
      {"x.4242..tmp", {}},
      {"4242.7.tmp", {}},
      {".tmp", {}},
      {"x.42a.7.tmp", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(temp_sibling_pid(c.name), c.pid) << c.name;
}

TEST(TempSweep, RemovesOnlyFilesOfGoneProcesses) {
  // A process that has ended and been reaped: its pid names no process now.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  std::string dead = std::to_string(gone), live = std::to_string(::getpid());

  TempDir dir;
  const std::vector<std::string> stale = {"desired.json." + dead + ".3.tmp",
                                          "state/status.json." + dead + ".0.tmp",
                                          "engines/llm/." + dead + ".9.tmp"};
  const std::vector<std::string> kept = {"desired.json." + live + ".4.tmp",  // a write of this process
                                         "desired.json", "notes." + dead + ".tmp", "x." + dead + ".1.tmp.keep",
                                         "deep/a/b/c/d/e/x." + dead + ".1.tmp"};  // below the depth
  for (const auto& n : stale) put(dir / n, "partial");
  for (const auto& n : kept) put(dir / n, "keep");
  fs::create_directories(dir / ("folder." + dead + ".1.tmp"));
  fs::create_symlink(dir / "desired.json", dir / ("link." + dead + ".1.tmp"));

  EXPECT_EQ(sweep_stale_temp_siblings(dir.path()), stale.size());
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(dir / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
  EXPECT_TRUE(fs::is_directory(dir / ("folder." + dead + ".1.tmp")));
  EXPECT_TRUE(fs::is_symlink(dir / ("link." + dead + ".1.tmp")));
  // A missing folder is nothing to sweep.
  EXPECT_EQ(sweep_stale_temp_siblings(dir / "missing"), 0u);
}
