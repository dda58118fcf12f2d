#pragma once

// Crash tests that cut a change short at each of its file operations in turn, as a kill or a power
// cut would stop it there. The test runs again in a process that carries the preloaded library of
// kill_at.c (its path is vurn_test::built::kill_at(), given to every test program); there each change runs in a
// child that the library ends at its nth file operation, and the test looks at what the child left.
//
//   TEST(Crash, X) {
//     if (!vurn_test::kill_at::carried_here()) return;  // the run with the library judges
//     ...
//     if (vurn_test::kill_at::run_cut_at(n, [&] { return change(); }) == Ending::Cut) ...
//
// run_cut_at forks: its child runs on in a copy of the test's process, which is safe only while
// that process has no other thread (a fork keeps the locks other threads held, in the sanitizers'
// allocator, a clock's or a logger's, and the child would wait on one forever). A test whose
// process has threads at the cut (a runtime's workers, the real clock's timer thread) names its
// change instead, and the cut runs in the test's program started afresh:
//
//   const vurn_test::kill_at::CutChange kChange("name", [](const std::vector<std::string>& words) {
//     return change(words);  // rebuilt from the words alone: nothing of the parent's memory is there
//   });
//   kChange.cut_at(n, {"word", ...});

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include "tests/support/built.hpp"

extern char** environ;

namespace vurn_test::kill_at {

// What the library's arming call looks like: ends the process at its nth file operation from now.
using ArmFn = void (*)(long);

inline ArmFn arm_function() { return reinterpret_cast<ArmFn>(::dlsym(RTLD_DEFAULT, "vurn_kill_at_arm")); }

// The names of the variables a named change's child is started with.
inline constexpr const char* kChangeVar = "VURN_KILL_AT_CHANGE";  // the change's name
inline constexpr const char* kCutVar = "VURN_KILL_AT_CUT";        // n
inline constexpr const char* kWordsVar = "VURN_KILL_AT_WORDS";    // its words, each as "<length>:<word>"

// Runs `program` with `args` (the first is its name) and exactly `env`; its standard output goes to
// /dev/null when `quiet`. Its wait status, or -1 when it did not start. Between the fork and the exec
// the child makes only async-signal-safe calls, so a fork of a threaded process is safe here.
inline int run_program(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
                       bool quiet) {
  auto pointers = [](std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  auto argv = pointers(args);
  auto envp = pointers(env);
  const int null_fd = quiet ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  const pid_t child = ::fork();
  if (child == 0) {
    if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (null_fd >= 0) ::close(null_fd);
  int status = -1;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return child > 0 ? status : -1;
}

// A named change's code, run in a cut child with the words its parent gave.
using CutFn = std::function<bool(const std::vector<std::string>&)>;
inline std::map<std::string, CutFn>& cut_changes() {
  static std::map<std::string, CutFn> changes;
  return changes;
}

// In a child started to run a named change (kChangeVar set): runs it, armed to end at the nth
// file operation, and ends the process with its result; nothing else of the test runs there.
inline void run_named_change_if_asked() {
  const char* name = std::getenv(kChangeVar);
  if (name == nullptr) return;
  const auto found = cut_changes().find(name);
  if (found == cut_changes().end()) ::_exit(2);
  const char* cut = std::getenv(kCutVar);
  const char* text = std::getenv(kWordsVar);
  if (cut == nullptr || text == nullptr) ::_exit(2);
  std::vector<std::string> words;
  for (std::string_view rest = text; !rest.empty();) {
    const auto colon = rest.find(':');
    const std::size_t size = colon == std::string_view::npos ? 0 : std::stoul(std::string(rest.substr(0, colon)));
    if (colon == std::string_view::npos || rest.size() - colon - 1 < size) ::_exit(2);
    words.emplace_back(rest.substr(colon + 1, size));
    rest.remove_prefix(colon + 1 + size);
  }
  const long n = std::atol(cut);
  // The programs the change starts carry the library as this process does, only counting.
  for (const char* v : {kChangeVar, kCutVar, kWordsVar}) ::unsetenv(v);
  const ArmFn arm = arm_function();
  if (arm == nullptr) ::_exit(2);
  arm(n);
  ::_exit(found->second(words) ? 0 : 1);
}

// True in a process that carries the library: the test goes on. Otherwise runs the current test
// again in a child that carries it, with the output passed through, records a failure when that
// run fails, and returns false: the test then returns.
inline bool carried_here() {
  constexpr const char* kRerun = "VURN_KILL_AT_RERUN";
  if (arm_function() != nullptr) {
    run_named_change_if_asked();
    return true;
  }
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
  const int status = run_program(self, args, env, false);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the run with the library failed (its output is above): status " << status;
  return false;
}

enum class Ending {
  Finished,  // the change ran to its end and succeeded
  Failed,    // it ran to its end and failed, or died some other way
  Cut,       // the library ended it at the chosen file operation
};

// The threads of this process that may still run its code: not one already ending, which the
// kernel marks as exiting (PF_EXITING) before a join of it returns and lists a little longer.
inline std::size_t threads_here() {
  constexpr unsigned long kExiting = 0x4;
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;  // gone since the listing
    // After the name in parentheses: state, ppid, pgrp, session, tty, tpgid, then the flags.
    std::istringstream rest(stat.substr(name_end + 1));
    std::string field;
    unsigned long flags = 0;
    for (int i = 0; i < 6; ++i) rest >> field;
    if (!(rest >> flags) || (flags & kExiting) == 0) ++count;
  }
  return count;
}

inline Ending ending_of(int status) {
  if (!WIFEXITED(status)) return Ending::Failed;
  if (WEXITSTATUS(status) == 77) return Ending::Cut;
  return WEXITSTATUS(status) == 0 ? Ending::Finished : Ending::Failed;
}

// Runs `change` in a forked child that the library ends at its nth file operation (1 is the first
// one the change makes). Call it only where carried_here() was true, in a process of one thread:
// with more it records a failure and runs nothing (a CutChange runs such a change).
inline Ending run_cut_at(std::uint64_t n, const std::function<bool()>& change) {
  const ArmFn arm = arm_function();
  if (const std::size_t threads = threads_here(); threads != 1) {
    ADD_FAILURE() << "a cut forked from a process of " << threads
                  << " threads: its child could wait forever on a lock one of the others held; name the "
                     "change (kill_at::CutChange) to run it in a program of its own";
    return Ending::Failed;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    if (arm == nullptr) ::_exit(2);
    arm(static_cast<long>(n));
    ::_exit(change() ? 0 : 1);
  }
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return child > 0 ? ending_of(status) : Ending::Failed;
}

// A change that a cut runs in the test's program started afresh, for a test whose process has
// threads: made at namespace scope (every program starts with it known), it is found by its name
// in the child, which carried_here() turns to it before anything of the test runs there. The
// change rebuilds what it works on from its words alone.
class CutChange {
 public:
  CutChange(std::string name, CutFn run) : name_(std::move(name)) { cut_changes().emplace(name_, std::move(run)); }

  // Runs the change with `words` in a new run of this test's program that the library ends at the
  // change's nth file operation. Call it only where carried_here() was true.
  Ending cut_at(std::uint64_t n, const std::vector<std::string>& words) const {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args{self,
                                  std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
    std::string text;
    for (const auto& w : words) text += std::to_string(w.size()) + ":" + w;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChangeVar) + "=" + name_);
    env.push_back(std::string(kCutVar) + "=" + std::to_string(n));
    env.push_back(std::string(kWordsVar) + "=" + text);
    // Its standard output would be the test framework's lines about the test's start alone.
    return ending_of(run_program(self, std::move(args), std::move(env), true));
  }

 private:
  std::string name_;
};

}  // namespace vurn_test::kill_at
