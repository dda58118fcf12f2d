#include "core/telemetry/log_trim.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/foundation/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vurn_core::telemetry::health;
constexpr std::uint64_t MiB = 1048576;

class LogTrimTest : public ::testing::Test {
 protected:
  // Numbered lines "line 0000001 ...\n" up to at least `bytes`.
  fs::path lines_file(const std::string& name, std::uint64_t bytes) {
    std::ofstream out(dir_ / name, std::ios::binary);
    std::uint64_t n = 0;
    for (std::uint64_t i = 0; n < bytes; ++i) {
      std::string l = "line " + std::to_string(i) + " some words of a log line\n";
      out << l;
      n += l.size();
    }
    return dir_ / name;
  }
  fs::path sparse(const std::string& name, std::uint64_t bytes, std::int64_t mtime = 1000) {
    const auto p = dir_ / name;
    std::ofstream(p).close();
    fs::resize_file(p, bytes);
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
    return p;
  }
  static std::string read(const fs::path& p) { return vurn_test::slurp(p); }
  static std::size_t count(const std::string& s, std::string_view what) {
    std::size_t n = 0;
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  }

  vurn_test::TempDir tmp_;
  const fs::path& dir_ = tmp_.path();
};

TEST_F(LogTrimTest, LargeLogKeepsWholeLinesOfItsTailUnderOneTrimLine) {
  const auto file = lines_file("agent.log", 12 * MiB);
  const std::string before = read(file);
  run_log_trim(dir_);
  const std::string after = read(file);
  ASSERT_EQ(after.rfind(kLogTrimLine, 0), 0u);
  const std::string kept = after.substr(kLogTrimLine.size());
  EXPECT_LE(kept.size(), MiB);
  EXPECT_GT(kept.size(), MiB - 100);
  EXPECT_EQ(kept.rfind("line ", 0), 0u);  // starts with a whole line
  EXPECT_EQ(before.substr(before.size() - kept.size()), kept);
  EXPECT_EQ(before[before.size() - kept.size() - 1], '\n');

  // Trimmed again (directly: it is now small), it still has exactly one trim line.
  { std::ofstream(file, std::ios::app) << std::string(2 * MiB, 'y') << "\n"; }
  std::uint64_t size = 0;
  ASSERT_TRUE(trim_log_file(file, size));
  EXPECT_EQ(size, fs::file_size(file));
  EXPECT_EQ(count(read(file), "[earlier lines trimmed"), 1u);
}

TEST_F(LogTrimTest, FileLimitAndTailWithoutLineFeed) {
  const auto exact = sparse("exact.log", kLogFileLimit);
  const auto over = sparse("engine.log", kLogFileLimit + 1);
  const auto txt = sparse("notes.txt", 20 * MiB);
  const auto dot = sparse(".log", 20 * MiB);
  run_log_trim(dir_);
  EXPECT_EQ(fs::file_size(exact), kLogFileLimit);
  EXPECT_EQ(fs::file_size(over), kLogTrimLine.size() + MiB);  // no line feed: the tail stays whole
  EXPECT_EQ(fs::file_size(txt), 20 * MiB);
  EXPECT_EQ(fs::file_size(dot), 20 * MiB);

  std::uint64_t size = 7;
  EXPECT_FALSE(trim_log_file(dir_ / "missing.log", size));
  EXPECT_EQ(size, 7u);
  EXPECT_FALSE(fs::exists(dir_ / "missing.log"));
}

TEST_F(LogTrimTest, LogFileNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"agent.log", true}, {"a.b.log", true}, {".log", false}, {"agent.LOG", false},
      {"agent.log.1", false}, {"log", false}, {"x.logs", false}};
  for (const auto& [name, want] : cases) EXPECT_EQ(is_log_file_name(name), want) << name;
}

TEST_F(LogTrimTest, FolderOverBudgetDeletesOldestRotatedLogsFirstAndStopsWithinBudget) {
  for (int i = 0; i < 10; ++i) sparse("engine" + std::to_string(i) + ".log", 9 * MiB);
  sparse("newest.log.1", 20 * MiB, 3000);
  sparse("oldest.log.1", 20 * MiB, 1000);
  sparse("middle.log.1", 20 * MiB, 2000);
  sparse("notes.txt", 10 * MiB);  // 160 MiB in all
  run_log_trim(dir_);
  EXPECT_FALSE(fs::exists(dir_ / "oldest.log.1"));
  EXPECT_FALSE(fs::exists(dir_ / "middle.log.1"));
  EXPECT_TRUE(fs::exists(dir_ / "newest.log.1"));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(fs::file_size(dir_ / ("engine" + std::to_string(i) + ".log")), 9 * MiB);
}

TEST_F(LogTrimTest, FolderStillOverBudgetCutsItsLargestLogs) {
  for (int i = 0; i < 13; ++i) sparse("engine" + std::to_string(i) + ".log", 9 * MiB);
  sparse("big.log", 9 * MiB + 5);
  sparse("old.log.1", 5 * MiB);
  sparse("notes.txt", 10 * MiB);
  sparse(".log", 5 * MiB);  // 146 MiB and 5 bytes
  run_log_trim(dir_);
  EXPECT_FALSE(fs::exists(dir_ / "old.log.1"));
  // 141 MiB after the deletion: the largest log and then one more are cut, which is enough.
  EXPECT_EQ(fs::file_size(dir_ / "big.log"), kLogTrimLine.size() + MiB);
  int cut = 0;
  for (int i = 0; i < 13; ++i) cut += fs::file_size(dir_ / ("engine" + std::to_string(i) + ".log")) < 9 * MiB;
  EXPECT_EQ(cut, 1);
  EXPECT_EQ(fs::file_size(dir_ / "notes.txt"), 10 * MiB);
  EXPECT_EQ(fs::file_size(dir_ / ".log"), 5 * MiB);
}

TEST_F(LogTrimTest, WriterStillAppendingLandsAtTheNewEnd) {
  const auto file = lines_file("agent.log", 12 * MiB);
  ASSERT_TRUE(vurn_core::log::use_file(file).has_value());
  vurn_core::log::set_level(vurn_core::log::Level::Info);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> written{0};
  std::thread writer([&] {
    while (!stop.load()) {
      LOG_INFO("vurn_core::telemetry", "still writing", {"n", written.load()});
      written.fetch_add(1);
    }
  });
  while (written.load() < 100) std::this_thread::yield();
  run_log_trim(dir_);
  stop = true;
  writer.join();
  LOG_INFO("vurn_core::telemetry", "last line after the trim");
  vurn_core::log::flush();
  vurn_core::log::use_console(vurn_core::log::ConsoleStream::Stderr);

  const std::string after = read(file);
  EXPECT_EQ(after.find('\0'), std::string::npos);  // no hole left by a writer past the end
  EXPECT_EQ(count(after, "[earlier lines trimmed"), 1u);
  EXPECT_LT(after.size(), MiB + kLogTrimLine.size() + written.load() * 200);
  EXPECT_NE(after.find("last line after the trim"), std::string::npos);
  EXPECT_EQ(after.back(), '\n');
}

}  // namespace
