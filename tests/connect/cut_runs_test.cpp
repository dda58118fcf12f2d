// The kill tests' cuts themselves: a named change runs in the test's program started afresh and
// ends at its nth file operation, from a process whose other threads keep the allocator busy; a
// fork of such a process is refused rather than left to wait on a lock one of them held.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/files.hpp"
#include "tests/support/kill_at.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using vurn_test::kill_at::Ending;

// Writes "x" into each file its words name, in turn: two file operations a file (open, write).
const vurn_test::kill_at::CutChange kWriteFiles("write-files", [](const std::vector<std::string>& words) {
  for (const auto& path : words) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "x", 1) != 1) return false;
    ::close(fd);
  }
  return true;
});

// A thread that allocates and frees until it is stopped: at any moment it may hold the
// allocator's lock.
struct BusyThread {
  std::atomic<bool> stop{false};
  std::thread thread{[this] {
    while (!stop.load()) auto kept = std::make_unique<std::vector<char>>(64);
  }};
  ~BusyThread() {
    stop = true;
    thread.join();
  }
};

std::optional<std::string> read_if(const fs::path& p) {
  return fs::exists(p) ? std::optional(vurn_test::slurp(p)) : std::nullopt;
}

TEST(CutRuns, ANamedChangeEndsAtEachFileOperationInTurnBesideABusyThread) {
  if (!vurn_test::kill_at::carried_here()) return;
  vurn_test::TempDir dir;
  // Words the encoding must keep whole: a colon and digits inside a name.
  const fs::path first = dir.path() / "12:first";
  const fs::path second = dir.path() / "second";
  struct Case {
    std::uint64_t n;
    Ending ending;
    std::optional<std::string> first, second;
  };
  const Case cases[] = {
      {1, Ending::Cut, std::nullopt, std::nullopt},  // at the first open
      {2, Ending::Cut, "", std::nullopt},            // at the first write
      {3, Ending::Cut, "x", std::nullopt},           // at the second open
      {4, Ending::Cut, "x", ""},                     // at the second write
      {5, Ending::Finished, "x", "x"},               // past its end
  };
  BusyThread busy;
  for (const Case& c : cases) {
    fs::remove(first);
    fs::remove(second);
    EXPECT_EQ(kWriteFiles.cut_at(c.n, {first.string(), second.string()}), c.ending) << "cut at " << c.n;
    EXPECT_EQ(read_if(first), c.first) << "cut at " << c.n;
    EXPECT_EQ(read_if(second), c.second) << "cut at " << c.n;
  }
  // A change that fails is told from one that was cut.
  EXPECT_EQ(kWriteFiles.cut_at(100, {(dir.path() / "no folder" / "file").string()}), Ending::Failed);
}

TEST(CutRuns, AForkFromAProcessWithAnotherThreadIsRefused) {
  if (!vurn_test::kill_at::carried_here()) return;
  vurn_test::TempDir dir;
  const fs::path file = dir.path() / "file";
  auto ending = Ending::Finished;
  {
    BusyThread busy;
    const auto change = [&] {
      vurn_test::put(file, "x");
      return true;
    };
    EXPECT_NONFATAL_FAILURE(ending = vurn_test::kill_at::run_cut_at(1, change),
                            "its child could wait forever on a lock");
  }
  EXPECT_EQ(ending, Ending::Failed);
  EXPECT_FALSE(fs::exists(file)) << "the change ran";
  // Alone again, the process forks.
  EXPECT_EQ(vurn_test::kill_at::run_cut_at(1, [&] { return true; }), Ending::Finished);
}

}  // namespace
