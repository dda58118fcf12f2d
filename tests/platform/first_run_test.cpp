#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.hpp"
#include "core/platform/first_run.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/clock.hpp"

extern char** environ;

namespace {

using namespace vurn_core;
using namespace vurn_core::platform::first_run;
namespace fs = std::filesystem;

struct FakeHooks final : SystemHooks {
  Result<void, CoreError> install_user_service(const fs::path&, bool headless) override {
    calls.push_back(headless ? "service headless" : "service");
    return service;
  }
  std::optional<std::string> install_command_on_path(const fs::path&) override {
    calls.push_back("path");
    return path;
  }
  Result<void, CoreError> service;
  std::optional<std::string> path;
  std::vector<std::string> calls;
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Runs `program` (a copy of sleep) so that its file is busy while it runs.
pid_t run_from(const fs::path& program) {
  pid_t pid = 0;
  std::string arg0 = program.string(), arg1 = "30";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

class FirstRun : public ::testing::Test {
 protected:
  void SetUp() override {
    image = dir.path() / "image";
    std::ofstream(image) << "new program";
    fs::permissions(image, static_cast<fs::perms>(0600));
    root = dir.path() / "missing" / "root";
  }
  // Runs the install on its own thread and moves the clock on while it sleeps between attempts;
  // `on_pause(n)` runs before the n-th pause ends.
  Result<void, CoreError> install(FakeHooks& hooks, const std::function<void(int)>& on_pause = {}) {
    retries.clear();
    Result<void, CoreError> result;
    std::atomic<bool> done{false};
    std::thread t([&] {
      result = install_self_copy(image, root, false, hooks, clock);
      done = true;
    });
    // The n-th pause follows the n-th retry line.
    for (;;) {
      const std::size_t pause = retries.count(log::Level::Debug, "install copy retry");
      if (done) break;
      if (pause == 0 || !clock.wait_for_sleepers(1, std::chrono::milliseconds(50))) continue;
      if (on_pause) on_pause(static_cast<int>(pause));
      clock.advance(kCopyRetryPause);
      while (!done && retries.count(log::Level::Debug, "install copy retry") == pause) std::this_thread::yield();
    }
    t.join();
    return result;
  }

  vurn_test::TempDir dir;
  fs::path image, root;
  runtime::ManualClock clock;
  log::Capture retries;
};

TEST_F(FirstRun, CopiesWithMode0755AndInstallsTheHooks) {
  FakeHooks hooks;
  hooks.path = "added ~/.local/bin to your PATH in ~/.bashrc; new terminals can run `tessaryn`";
  auto r = install(hooks);
  ASSERT_TRUE(r) << r.error().text();
  const fs::path target = root / "tessaryn";
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "new program");
  EXPECT_EQ(mode_of(target), 0755u);
  for (const char* sub : {"state", "models", "logs", "previous"}) EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"service", "path"})) << "the PATH note is the caller's to print";
  for (const auto& e : fs::directory_iterator(root)) EXPECT_EQ(e.path().extension(), "") << e.path();

  FakeHooks failing;
  failing.service = fail(CoreError::other("systemctl failed"));
  EXPECT_EQ(install(failing).error().text(), "systemctl failed");
  EXPECT_EQ(failing.calls, (std::vector<std::string>{"service"}));
}

TEST_F(FirstRun, ARunningCopyIsRetriedThenReported) {
  fs::create_directories(root);
  const fs::path target = root / "tessaryn";
  fs::copy_file("/bin/sleep", target);
  fs::permissions(target, static_cast<fs::perms>(0755));

  // Freed after three failed attempts: the fourth succeeds.
  pid_t pid = run_from(target);
  ASSERT_GT(pid, 0);
  FakeHooks hooks;
  log::Capture cap;
  auto r = install(hooks, [&](int pause) {
    if (pause == 3) stop(pid);
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(cap.count(log::Level::Debug, "install copy retry"), 3u);
  EXPECT_EQ(hooks.calls.size(), 2u);

  // Busy all along: 21 attempts, 20 pauses, nothing replaced.
  fs::copy_file("/bin/sleep", target, fs::copy_options::overwrite_existing);
  pid = run_from(target);
  ASSERT_GT(pid, 0);
  cap.clear();
  FakeHooks none;
  int pauses = 0;
  r = install(none, [&](int) { ++pauses; });
  stop(pid);
  ASSERT_FALSE(r);
  EXPECT_EQ(pauses, 20);
  EXPECT_EQ(cap.count(log::Level::Debug, "install copy retry"), 20u);
  EXPECT_EQ(r.error().text().rfind("could not replace " + target.string() + " (io: ", 0), 0u) << r.error().text();
  EXPECT_NE(r.error().text().find("); is Tessaryn Vurn still running? Quit it and try again"), std::string::npos);
  EXPECT_TRUE(none.calls.empty());
  EXPECT_EQ(fs::file_size(target), fs::file_size("/bin/sleep")) << "the running program was left whole";
}

}  // namespace
