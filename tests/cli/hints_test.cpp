// Every command the program or its README tells someone to run exists: the arguments of every
// command hint in the sources (`cli_command_hint(settings, "...")`), every
// backquoted `tessaryn ...` and `scripts/run ...` text in them and in the README, parse into a
// command line, never into a usage error.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/src/cli.hpp"
#include "core/daemon/startup.hpp"
#include "core/facts/settings.hpp"
#include "tests/support/built.hpp"
#include "tests/support/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessaryn;

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

struct Hint {
  std::string where;
  std::string arguments;
};

std::vector<Hint> hints_in(const fs::path& file) {
  static const std::regex call(R"re(cli_command_hint\([A-Za-z_.>-]+, "([^"]*)"\))re");
  static const std::regex quoted(R"re(`(?:tessaryn|scripts/run)((?: [^`]*)?)`)re");
  const std::string text = vurn_test::slurp(file);
  std::vector<Hint> out;
  for (const auto* re : {&call, &quoted}) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), *re); it != std::sregex_iterator(); ++it) {
      const std::string args = (*it)[1].str();
      if (args.find('{') != std::string::npos) continue;  // a template, filled in elsewhere
      out.push_back({file.filename().string(), args});
    }
  }
  return out;
}

TEST(Hints, EveryCommandTheProgramNamesParses) {
  const fs::path top = fs::path(vurn_test::built::test_source_dir()).parent_path();
  std::vector<Hint> hints = hints_in(top / "README.md");
  for (const char* folder : {"core", "app/src"}) {
    for (const auto& e : fs::recursive_directory_iterator(top / folder)) {
      const auto ext = e.path().extension();
      if (e.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) {
        auto found = hints_in(e.path());
        hints.insert(hints.end(), found.begin(), found.end());
      }
    }
  }
  std::set<std::string> seen;
  for (const auto& h : hints) {
    // "<app>" stands for one of the apps a connect names.
    auto args = words(h.arguments);
    for (auto& w : args) {
      if (w == "<app>") w = "opencode";
    }
    auto parsed = parse_args(args);
    EXPECT_TRUE(std::holds_alternative<Cli>(parsed))
        << h.where << ": `tessaryn" << h.arguments << "`\n" << std::get<CliExit>(parsed).err;
    seen.insert(h.arguments);
  }
  // The walk finds the hints it is meant to: the agent's own and the command line's.
  for (const char* known : {"register --registration-key <key>", " status", "service start", "models available",
                            "models deploy <model>", "status", " status",
                            "connect <app>"}) {
    EXPECT_TRUE(seen.count(known)) << known;
  }
}

// The agent's own hints name the command as the run was started: the installed program's name, or
// in a development run the run script (whose bare form runs the agent with its API line and Ctrl-C).
TEST(Hints, ADevelopmentRunNamesTheRunScript) {
  struct Case {
    bool dev_run;
    std::string status, run;
  };
  const Case cases[] = {{false, "`tessaryn status`", "tessaryn run"},
                        {true, "`scripts/run status`", "scripts/run"}};
  for (const auto& c : cases) {
    vurn_core::facts::Settings settings;
    settings.dev_run = c.dev_run;
    const std::string refusal = vurn_core::daemon::already_running(settings);
    EXPECT_EQ(refusal, "Tessaryn Vurn is already running on this computer; " + c.status +
                           " shows it. A second copy would sign in as this device too");
    EXPECT_EQ(vurn_core::facts::agent_run_hint(settings), c.run);
  }
}

}  // namespace
