// A first run from the portable image killed at each file operation of its install in turn (as a
// kill -9 or a power cut stops it there, or killed with its agent running), then a first run
// left before signing in: the user's data folder is as it was, without the menu and icon folders
// the killed run made, and with the empty folder the person had there before.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/program_run.hpp"
#include "tests/support/built.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vurn_test;
using namespace std::chrono_literals;

// What the folder holds, by name (the home holds folders only, or the files a run made).
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : contents(dir)) out.push_back(name);
  return out;
}

// How many starts the agent on `root` has logged.
std::size_t starts_logged(const fs::path& root) {
  const std::string log = slurp(vurn_core::logs_dir(root) / "agent.log");
  std::size_t n = 0;
  for (auto at = log.find("tessaryn daemon starting"); at != std::string::npos;
       at = log.find("tessaryn daemon starting", at + 1))
    ++n;
  return n;
}

// How a first run cut at its nth file operation ended.
enum class Cut { AtTheOperation, WhileItsAgentRan, NotStarted };

Cut first_run_cut_at(const ServiceHome& s, const fs::path& root, int n, const fs::path& output) {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  auto run = start_image(
      s.env, root, output,
      {{"LD_PRELOAD", vurn_test::built::kill_at()}, {"VURN_KILL_AT", std::to_string(n)}, {"ASAN_OPTIONS", asan}});
  if (!run) return Cut::NotStarted;
  std::optional<vurn_core::runtime::ExitStatus> ended;
  // Ended by the library, or past its install with the agent running: then killed as a kill -9
  // with its window open would end it.
  const bool started = eventually(
      [&] {
        if (auto done = run->try_wait(); done && *done) ended = **done;
        return ended.has_value() || agent_started(root);
      },
      30s);
  if (!ended) {
    (void)run->signal_group(SIGKILL);
    (void)run->wait_blocking();
    return started ? Cut::WhileItsAgentRan : Cut::NotStarted;
  }
  return ended->exited && ended->code == 77 ? Cut::AtTheOperation : Cut::NotStarted;
}

TEST(FirstRunCutProcess, TheNextFirstRunTakesAwayTheFoldersAKilledOneMadeAndKeepsThePersons) {
  ServiceHome s;
  const fs::path data = s.home / ".local" / "share";
  // The person's own empty folder, where the menu entry goes: it stays.
  fs::create_directories(data / "applications");
  const auto before = names_in(s.home);
  int cleaned = 0;
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 1000) << "the first run never got as far as its agent";
    const std::string step = "cut at " + std::to_string(n);
    SCOPED_TRACE(step);
    const fs::path root = s.dir.path() / ("root" + std::to_string(n)), output = s.dir.path() / "output.txt";
    const Cut cut = first_run_cut_at(s, root, n, output);
    ASSERT_NE(cut, Cut::NotStarted) << slurp(output);
    if (names_in(s.home) != before) {
      // The next first run, on the same folder, left before signing in.
      const std::size_t starts = starts_logged(root);
      auto next = start_image(s.env, root, output);
      ASSERT_TRUE(next);
      ASSERT_TRUE(eventually([&] { return starts_logged(root) > starts; }, 30s)) << slurp(output);
      ASSERT_TRUE(next->signal(SIGTERM));
      const auto ended = next->wait_blocking();
      EXPECT_TRUE(ended && ended->success()) << slurp(output);
      EXPECT_EQ(names_in(s.home), before) << slurp(output);
      ++cleaned;
    }
    fs::remove(output);
    if (cut == Cut::WhileItsAgentRan) break;
  }
  EXPECT_GT(cleaned, 0) << "no cut left anything in the home";
}

}  // namespace
