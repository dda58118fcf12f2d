// `uninstall` and `reset` as processes against a root that isn't a data folder of ours: a home
// with ~/Documents holding the user's file, and ~/.local holding another program's `state`. Each
// command is refused with exit 1 and leaves the folder exactly as it was (nothing created in it,
// the service manager never asked).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/program_run.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vurn_test;

// Every entry under `dir` with its bytes (folders as empty text), for before/after comparisons.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    out[rel] = it->is_regular_file() ? slurp(it->path()) : std::string("<dir>");
  }
  return out;
}

TEST(MistypedRootProcess, EveryRemovingCommandRefusesAndTouchesNothing) {
  TempDir dir;
  const fs::path home = dir.path() / "home", bin = dir.path() / "bin";
  put(home / "Documents" / "thesis.odt", "four years of work");
  put(home / ".local" / "state" / "wireplumber" / "default-nodes", "[default-nodes]\n");
  put(home / ".local" / "share" / "recently-used.xbel", "<xbel/>");
  put(bin / "systemctl", "#!/bin/sh\necho \"$*\" >> \"" + (dir.path() / "systemctl.log").string() + "\"\n");
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  const ProgramEnv env = {{"HOME", home.string()},
                          {"XDG_CONFIG_HOME", (home / ".config").string()},
                          {"XDG_DATA_HOME", (home / ".local" / "share").string()},
                          {"SHELL", "/bin/bash"},
                          {"PATH", bin.string() + ":/usr/bin:/bin"}};
  const std::vector<std::vector<std::string>> commands = {
      {"uninstall"},          {"uninstall", "--keep-registration"}, {"reset"},
      {"reset", "--hard"},    {"reset", "--artifacts"},             {"reset", "--hard", "--artifacts"},
  };
  const auto before = tree(home);
  for (const fs::path& root : {home / "Documents", home / ".local"}) {
    for (const auto& command : commands) {
      std::vector<std::string> args = {"--root", root.string()};
      args.insert(args.end(), command.begin(), command.end());
      auto ran = run_tessaryn(args, env, dir.path());
      const std::string what = root.filename().string() + " " + command.front() + (command.size() > 1 ? " " + command.back() : "");
      EXPECT_EQ(ran.code, 1) << what << ": " << ran.err;
      EXPECT_EQ(ran.err, "error: not removing " + root.string() + ": it isn't a Tessaryn Vurn data folder\n") << what;
      EXPECT_EQ(ran.out, "") << what;
      EXPECT_EQ(tree(home), before) << what << ": the folder changed";
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "systemctl.log")) << slurp(dir.path() / "systemctl.log");
}

TEST(MistypedRootProcess, AMissingRootIsNothingToRemove) {
  TempDir dir;
  const fs::path root = dir.path() / "tessaryn-typo";
  auto ran = run_tessaryn({"--root", root.string(), "uninstall", "--keep-registration"},
                          {{"HOME", (dir.path() / "home").string()}, {"PATH", "/usr/bin:/bin"}}, dir.path());
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "error: nothing to remove: " + root.string() + " doesn't exist\n");
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
