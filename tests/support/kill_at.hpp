#pragma once

// Crash tests that cut a change short at each of its file operations in turn, as a kill or a power
// cut would stop it there. The test runs again in a process that carries the preloaded library of
// kill_at.c (its path is vurn_test::built::kill_at(), given to every test program); there each change runs in a
// forked child that the library ends at its nth file operation, and the test looks at what the
// child left.
//
//   TEST(Crash, X) {
//     if (!vurn_test::kill_at::carried_here()) return;  // the run with the library judges
//     ...
//     if (vurn_test::kill_at::run_cut_at(n, [&] { return change(); }) == Ending::Cut) ...

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "tests/support/built.hpp"

extern char** environ;

namespace vurn_test::kill_at {

// What the library's arming call looks like: ends the process at its nth file operation from now.
using ArmFn = void (*)(long);

inline ArmFn arm_function() { return reinterpret_cast<ArmFn>(::dlsym(RTLD_DEFAULT, "vurn_kill_at_arm")); }

// True in a process that carries the library: the test goes on. Otherwise runs the current test
// again in a child that carries it, with the output passed through, records a failure when that
// run fails, and returns false: the test then returns.
inline bool carried_here() {
  constexpr const char* kRerun = "VURN_KILL_AT_RERUN";
  if (arm_function() != nullptr) return true;
  if (std::getenv(kRerun) != nullptr) {
    ADD_FAILURE() << "the test ran again with LD_PRELOAD=" << vurn_test::built::kill_at()
                  << " but the library is not loaded";
    return false;
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<std::string> args{self, filter};
  std::vector<std::string> env;
  std::string asan = "verify_asan_link_order=0";
  std::string preload = vurn_test::built::kill_at();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    // One test, whole: no sharding, no report file of its own over the first run's.
    if (key == "GTEST_OUTPUT" || key == "GTEST_SHARD_INDEX" || key == "GTEST_TOTAL_SHARDS" ||
        key == "GTEST_SHARD_STATUS_FILE")
      continue;
    if (key == "ASAN_OPTIONS") {
      asan = entry.substr(key.size() + 1) + ":" + asan;
    } else if (key == "LD_PRELOAD") {
      preload += ":" + entry.substr(key.size() + 1);
    } else {
      env.push_back(entry);
    }
  }
  env.push_back("ASAN_OPTIONS=" + asan);
  env.push_back("LD_PRELOAD=" + preload);
  env.push_back(std::string(kRerun) + "=1");
  auto pointers = [](std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  auto argv = pointers(args);
  auto envp = pointers(env);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execve(self.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the run with the library failed (its output is above): status " << status;
  return false;
}

enum class Ending {
  Finished,  // the change ran to its end and succeeded
  Failed,    // it ran to its end and failed, or died some other way
  Cut,       // the library ended it at the chosen file operation
};

// Runs `change` in a forked child that the library ends at its nth file operation (1 is the first
// one the change makes). Call it only where carried_here() was true.
inline Ending run_cut_at(std::uint64_t n, const std::function<bool()>& change) {
  const ArmFn arm = arm_function();
  const pid_t child = ::fork();
  if (child == 0) {
    if (arm == nullptr) ::_exit(2);
    arm(static_cast<long>(n));
    ::_exit(change() ? 0 : 1);
  }
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (child <= 0 || !WIFEXITED(status)) return Ending::Failed;
  if (WEXITSTATUS(status) == 77) return Ending::Cut;
  return WEXITSTATUS(status) == 0 ? Ending::Finished : Ending::Failed;
}

}  // namespace vurn_test::kill_at
