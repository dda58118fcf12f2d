// `uninstall`, `reset` and the commands that change a data root's connections or program
// (`disconnect <app>`, the hidden `finish-disconnects` and `roll-back`) as processes against a
// root that isn't a data folder of ours: a home with ~/Documents holding the user's file, and
// ~/.local holding another program's `state`. Each command is refused with exit 1 and leaves the
// folder exactly as it was (nothing created in it, the service manager never asked).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/state/desired.hpp"
#include "tests/cli/program_run.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vurn_test;

// The commands that remove from a data root, and those that change what it holds (the service's
// roll-back, the agent's put-back of apps after it quit, one app's disconnect): each refuses a
// root that isn't ours, saying which it meant to do.
const std::vector<std::vector<std::string>> kRemoving = {{"uninstall"},
                                                         {"uninstall", "--keep-registration"},
                                                         {"reset"},
                                                         {"reset", "--hard"},
                                                         {"reset", "--artifacts"},
                                                         {"reset", "--hard", "--artifacts"}};
const std::vector<std::vector<std::string>> kChanging = {
    {"roll-back"}, {"finish-disconnects"}, {"disconnect", "codex"}};

std::vector<std::vector<std::string>> refusing_commands() {
  auto out = kRemoving;
  out.insert(out.end(), kChanging.begin(), kChanging.end());
  return out;
}

std::string refusal(const fs::path& root, const std::vector<std::string>& command) {
  const bool removing = command.front() == "uninstall" || command.front() == "reset";
  return std::string("error: not ") + (removing ? "removing " : "changing ") + root.string() +
         ": it isn't a Tessaryn Vurn data folder\n";
}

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
  const auto commands = refusing_commands();
  const auto before = tree(home);
  for (const fs::path& root : {home / "Documents", home / ".local"}) {
    for (const auto& command : commands) {
      std::vector<std::string> args = {"--root", root.string()};
      args.insert(args.end(), command.begin(), command.end());
      auto ran = run_tessaryn(args, env, dir.path());
      const std::string what = root.filename().string() + " " + command.front() + (command.size() > 1 ? " " + command.back() : "");
      EXPECT_EQ(ran.code, 1) << what << ": " << ran.err;
      EXPECT_EQ(ran.err, refusal(root, command)) << what;
      EXPECT_EQ(ran.out, "") << what;
      EXPECT_EQ(tree(home), before) << what << ": the folder changed";
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "systemctl.log")) << slurp(dir.path() / "systemctl.log");
}

// Files of a person's own that happen to sit where the agent keeps its own.
const std::map<std::string, std::string> kTheirs = {{"bin/helper", "#!/bin/sh\n"},
                                                    {"models/weights.bin", "their weights"},
                                                    {"state/db.sqlite", "SQLite format 3"},
                                                    {"engines/tool", "a tool"},
                                                    {"notes.txt", "mine"}};

// A folder that merely bears names the agent also uses (its files not the agent's records) is
// no data folder of ours: every removing command refuses it and leaves it exactly as it was.
TEST(MistypedRootProcess, AFolderThatOnlyBearsOurNamesIsRefused) {
  ServiceHome h;
  const auto commands = refusing_commands();
  const std::pair<const char*, const char*> names[] = {
      {"session.json", "{\"theme\":\"dark\"}"}, {"logs/agent.log", "started\n"}, {"state/desired.json", "{}"}};
  for (const auto& [name, text] : names) {
    const fs::path root = h.dir.path() / "project";
    fs::remove_all(root);
    for (const auto& [file, bytes] : kTheirs) put(root / file, bytes);
    put(root / name, text);
    const auto before = tree(root);
    for (const auto& command : commands) {
      const std::string what =
          std::string(name) + ": " + command.front() + (command.size() > 1 ? " " + command.back() : "");
      auto ran = h.run(root, command);
      EXPECT_EQ(ran.code, 1) << what << ": " << ran.err;
      EXPECT_EQ(ran.err, refusal(root, command)) << what;
      EXPECT_EQ(tree(root), before) << what << ": the folder changed";
    }
  }
  EXPECT_FALSE(fs::exists(h.dir.path() / "systemctl.log"));
}

// In a data folder of ours that also holds a person's files, `reset --artifacts` and `uninstall`
// remove only what the agent made (models and engine copies by their markers, state and log files
// by name), keep every other file and say so, and keep each folder that isn't empty then.
TEST(MistypedRootProcess, OnlyWhatTheAgentMadeIsRemoved) {
  ServiceHome h;
  const fs::path root = h.dir.path() / "root";
  // Beside them, a log of the person's and an archive that only bear names like the agent's.
  auto theirs = kTheirs;
  theirs.emplace("logs/build.log", "ok\n");
  theirs.emplace("tessaryn.tar.gz", "their archive");
  for (const auto& [file, bytes] : theirs) put(root / file, bytes);
  auto agents = [&root] {
    // A model the deployment names, its download under way.
    vurn_core::state::desired::DesiredState deployed;
    deployed.pipelines.push_back({language_model("p1", "big.gguf", "big"), false, false});
    put(root / "state" / "desired.json", vurn_core::state::desired::render_desired_state(deployed));
    put(root / "models" / "big.gguf.part", "GG");
    put(root / "state" / "status.json", "{}");
    put(root / "logs" / "agent.log", "started\n");
    put(root / "logs" / "llm-chat.log", "loaded\n");
    put(root / "models" / "chat.gguf", "GGUF");
    put(root / "models" / "chat.gguf.size", "4");
    put(root / "models" / "chat.mmproj.gguf", "GGUF");
    put(root / "engines" / "llm" / ".artifact-sha256", "00");
    put(root / "engines" / "llm" / "llama" / "llama-server", "ELF");
    put(root / "engines" / "stt" / "whisper" / ".artifact-sha256", "00");
  };
  agents();
  auto reset = h.run(root, {"reset", "--artifacts"});
  EXPECT_EQ(reset.code, 0) << reset.err;
  EXPECT_EQ(reset.out, "removed what Tessaryn Vurn downloaded into " + (root / "engines").string() +
                           "\nremoved what Tessaryn Vurn downloaded into " + (root / "models").string() +
                           "\nreset: deployed state cleared, session kept; restart the agent to continue\n");
  EXPECT_EQ(reset.err, "warning: kept " + (root / "engines").string() +
                           ": it also holds tool, which Tessaryn Vurn didn't put there\n"
                           "warning: kept " +
                           (root / "models").string() +
                           ": it also holds weights.bin, which Tessaryn Vurn didn't put there\n");
  for (const char* gone :
       {"models/chat.gguf", "models/chat.gguf.size", "models/chat.mmproj.gguf", "models/big.gguf.part",
        "engines/llm", "engines/stt", "state/desired.json", "state/status.json"}) {
    EXPECT_FALSE(fs::exists(root / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(root / "logs" / "agent.log"));

  agents();
  auto removed = h.run(root, {"uninstall", "--keep-registration"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "tessaryn removed from this device. Some of it stayed: see the warnings above.\n");
  EXPECT_EQ(removed.err, "warning: kept " + root.string() +
                             ": it also holds bin/helper, engines/tool, logs/build.log and 4 more, which "
                             "Tessaryn Vurn didn't put there\n");
  std::map<std::string, std::string> left;
  for (const auto& [path, bytes] : tree(root)) {
    if (bytes != "<dir>") left[path] = bytes;
  }
  EXPECT_EQ(left, theirs) << "exactly the person's files stay";
}

// A project of the person's with a `logs` folder of its own: no command writes its log there
// (not even an empty agent.log) before the folder is known to be ours, and it never is.
TEST(MistypedRootProcess, AFolderWithALogsFolderGetsNoLogOfOurs) {
  ServiceHome h;
  const fs::path root = h.dir.path() / "project";
  put(root / "logs" / "build.log", "ok\n");
  put(root / "src" / "main.c", "int main() {}\n");
  const auto before = tree(root);
  auto commands = refusing_commands();
  commands.push_back({"connect", "--list"});
  commands.push_back({"status"});
  for (const auto& command : commands) {
    const std::string what = command.front() + (command.size() > 1 ? " " + command.back() : "");
    auto ran = h.run(root, command);
    if (command.front() != "connect" && command.front() != "status") {
      EXPECT_EQ(ran.code, 1) << what << ": " << ran.err;
      EXPECT_EQ(ran.err, refusal(root, command)) << what;
    }
    EXPECT_EQ(tree(root), before) << what << ": the folder changed";
  }
  EXPECT_FALSE(fs::exists(h.dir.path() / "systemctl.log"));
}

// A `logs` folder the person made in a data folder of ours (one that lets others in: the agent
// makes its own owner-only) stays after `uninstall`, empty or not, and is said to; the agent's own
// goes.
TEST(MistypedRootProcess, ALogsFolderThePersonMadeStays) {
  for (const bool theirs : {true, false}) {
    SCOPED_TRACE(theirs ? "the person's logs folder" : "the agent's");
    ServiceHome h;
    const fs::path root = h.dir.path() / "root";
    put(root / "state" / "command-on-path", (h.home / ".local" / "bin").string());
    fs::create_directories(root / "logs");
    fs::permissions(root / "logs", theirs ? fs::perms(0755) : fs::perms::owner_all, fs::perm_options::replace);
    auto ran = h.run(root, {"uninstall", "--keep-registration"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    if (theirs) {
      EXPECT_EQ(ran.out, "tessaryn removed from this device. Some of it stayed: see the warnings above.\n");
      EXPECT_EQ(ran.err,
                "warning: kept " + root.string() + ": it also holds logs, which Tessaryn Vurn didn't put there\n");
      EXPECT_EQ(tree(root), (std::map<std::string, std::string>{{"logs", "<dir>"}}));
    } else {
      EXPECT_EQ(ran.out, "tessaryn removed from this device.\n");
      EXPECT_EQ(ran.err, "");
      EXPECT_FALSE(fs::exists(root));
    }
  }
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
