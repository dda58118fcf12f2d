#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/scoped_env.hpp"

namespace fs = std::filesystem;
using vurn_test::TempDir;

// The temporary folders of tests go with them, and those of dead test programs with the next
// program's first folder; a running program's folders stay.
TEST(TempDir, RemovedAtTheEndAndSweptWhenItsProgramDied) {
  fs::path kept;
  {
    TempDir d;
    kept = d.path();
    fs::create_directories(d / "a" / "b");
    EXPECT_TRUE(fs::exists(kept / "a" / "b"));
  }
  EXPECT_FALSE(fs::exists(kept));

  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const pid_t live = ::getppid();
  const fs::path tmp = fs::temp_directory_path();
  struct Case {
    fs::path dir;
    bool swept;
  } cases[] = {
      {tmp / ("vurn-test-" + std::to_string(dead) + "-3"), true},
      {tmp / ("vurn-test-" + std::to_string(live) + "-3"), false},
      {tmp / ("vurn-test-x" + std::to_string(dead) + "-3"), false},  // not of our naming
  };
  for (const auto& c : cases) fs::create_directories(c.dir / "inside");
  TempDir::sweep_dead();
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(c.dir), !c.swept) << c.dir;
    fs::remove_all(c.dir);
  }
}
