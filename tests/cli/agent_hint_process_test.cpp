// The hint a command gives when no agent is there, as the program's start hands it down: a
// development run (TESSARYN_DEV_RUN set, as scripts/run sets it) names the run script; any other
// run names the service where one is installed for its data folder, else `tessaryn run`.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/platform/service.hpp"
#include "tests/cli/program_run.hpp"
#include "tests/support/files.hpp"

namespace {

using namespace vurn_test;

// The user service installed in `home`, running the data folder `root`.
void install_unit(const std::filesystem::path& home, const std::filesystem::path& root) {
  put(home / ".config" / "systemd" / "user" / "tessaryn.service",
      vurn_core::platform::service::render_user_unit(true, root / "tessaryn", root));
}

TEST(AgentHintProcess, WithoutAnAgentEachCommandNamesTheStartOfItsOwnRun) {
  enum class Service { None, ThisRoot, AnotherRoot };
  struct Case {
    const char* what;
    ProgramEnv env;
    Service service;
    std::string start;
  };
  const std::vector<Case> cases = {
      {"no service", {}, Service::None, "tessaryn run"},
      {"the service of this data folder", {}, Service::ThisRoot, "tessaryn service start"},
      {"another data folder's service", {}, Service::AnotherRoot, "tessaryn run"},
      {"TESSARYN_DEV_RUN=1", {{"TESSARYN_DEV_RUN", "1"}}, Service::ThisRoot, "scripts/run"},
      {"TESSARYN_DEV_RUN=", {{"TESSARYN_DEV_RUN", ""}}, Service::None, "scripts/run"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"models"}, {"models", "stop", "m"}, {"connect", "opencode"}, {"connect", "opencode", "--print"}};
  for (const auto& c : cases) {
    for (const auto& command : commands) {
      TempDir dir;
      ProgramEnv env = c.env;
      env.emplace_back("HOME", dir.path().string());
      if (c.service != Service::None) {
        install_unit(dir.path(), dir.path() / (c.service == Service::ThisRoot ? "root" : "other"));
      }
      std::vector<std::string> args = {"--root", (dir.path() / "root").string()};
      args.insert(args.end(), command.begin(), command.end());
      const auto ran = run_tessaryn(args, env, dir.path());
      std::string what = c.what;
      for (const auto& word : command) what += " " + word;
      EXPECT_EQ(ran.code, 1) << what << ": " << ran.err;
      EXPECT_EQ(ran.err, "error: Tessaryn Vurn isn't running; start it with `" + c.start + "`\n") << what;
    }
    // A status of a folder that never ran succeeds with its one line, and says the same next step.
    TempDir dir;
    ProgramEnv env = c.env;
    env.emplace_back("HOME", dir.path().string());
    if (c.service != Service::None) {
      install_unit(dir.path(), dir.path() / (c.service == Service::ThisRoot ? "root" : "other"));
    }
    const auto status = run_tessaryn({"--root", (dir.path() / "root").string(), "status"}, env, dir.path());
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(status.out, "tessaryn not running\n");
    EXPECT_EQ(status.err, "note: start Tessaryn Vurn with `" + c.start + "`\n");
    // A usage error keeps the grammar's usage line and points at the help the person can run.
    const auto refused = run_tessaryn({"models", "set", "m", "--keep-loaded", "yes"}, env, dir.path());
    EXPECT_EQ(refused.code, 2) << refused.err;
    EXPECT_NE(refused.err.find("\nUsage: tessaryn models set [OPTIONS] <MODEL>\n"), std::string::npos)
        << refused.err;
    const std::string run = c.env.empty() ? "tessaryn" : "scripts/run";
    EXPECT_TRUE(refused.err.ends_with("\nFor more information, try '" + run + " models set --help'.\n"))
        << refused.err;
  }
}

}  // namespace
