// The executable at the edges a person meets: a mistyped command or app name, a data folder of
// another account (in both directions), a file in place of the data folder or none at all, and a
// full disk under the data folder or under the app's folder. Each ends with its exit code and
// words that say what happened and what to do, and leaves every file as it was.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/program_run.hpp"
#include "tests/support/files.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scripted_agent.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vurn_test;

constexpr uid_t kOther = 65534;

// Every entry under `dir` with its bytes (folders and sockets by their kind), for before/after
// comparisons; the empty lock files a command takes hold nothing and aren't compared.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->path().extension() == ".lock" && fs::file_size(it->path(), ec) == 0) continue;
    out[rel] =
        it->is_regular_file() ? slurp(it->path()) : std::string("<") + (it->is_socket() ? "socket" : "dir") + ">";
  }
  return out;
}

std::string account_name(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : "user id " + std::to_string(uid);
}

// Another account can only be played by root, with setpriv.
bool can_play_another_account() { return ::geteuid() == 0 && std::system("command -v setpriv >/dev/null") == 0; }

std::vector<std::string> as_other_account() {
  return {"setpriv", "--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kOther), "--clear-groups"};
}

// A data folder with an agent serving a model on its socket, a connection record and a session:
// all of it for its own account alone.
struct Owned {
  fs::path root;
  std::optional<ScriptedAgent> agent;
  explicit Owned(fs::path r) : root(std::move(r)) {
    put(root / "state" / "connect" / "codex-0123abcd.json", "{\"tool\":\"codex\"}");
    put(root / "session.json", "{\"device_id\":\"dev\"}");
    agent.emplace(root);
    agent->on(ScriptedAgent::Request{ScriptedAgent::Request::Status{}},
              ScriptedAgent::answer(ScriptedAgent::Reply{serving_language_model()}));
  }
};

const std::vector<std::vector<std::string>> kCommandsOnAnAgent = {
    {"status"},           {"status", "--json"},    {"connect", "--list"},
    {"connect", "codex"}, {"disconnect", "codex"}, {"disconnect", "--all"},
    {"models"},
};

TEST(DataRootProcess, AnotherAccountsDataFolderIsNeitherReadNorChanged) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  TempDir dir;
  struct Direction {
    std::string name;
    fs::path root;
    uid_t owner;
    std::vector<std::string> launcher;  // who runs the command
  };
  const std::vector<Direction> directions = {
      {"another account against root's folder", dir.path() / "roots", 0, as_other_account()},
      {"root against another account's folder", dir.path() / "others", kOther, {}},
  };
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), kOther, kOther), 0);
  for (const auto& d : directions) {
    Owned owned(d.root);
    if (d.owner != 0) {
      for (const auto& e : fs::recursive_directory_iterator(d.root))
        ASSERT_EQ(::lchown(e.path().c_str(), d.owner, d.owner), 0);
      ASSERT_EQ(::chown(d.root.c_str(), d.owner, d.owner), 0);
    }
    const auto before = tree(d.root);
    const std::string refusal = "error: the data folder " + d.root.string() + " belongs to the account " +
                                account_name(d.owner) +
                                ", so Vurn neither reads nor changes it from this one; run the command as " +
                                account_name(d.owner) + ", or point TESSARYN_ROOT at a folder of your own\n";
    for (const auto& command : kCommandsOnAnAgent) {
      std::vector<std::string> args = {"--root", d.root.string()};
      args.insert(args.end(), command.begin(), command.end());
      const std::string what = d.name + ": " + command.front() + (command.size() > 1 ? " " + command.back() : "");
      auto ran = run_tessaryn(args, {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}}, dir.path(), d.launcher);
      EXPECT_EQ(ran.code, 1) << what << ": " << ran.out << ran.err;
      EXPECT_EQ(ran.err, refusal) << what;
      EXPECT_EQ(ran.out, "") << what;
      EXPECT_EQ(tree(d.root), before) << what << ": the folder changed";
    }
    EXPECT_TRUE(owned.agent->received().empty()) << d.name << ": the other account's agent was asked";
  }
}

// The agent (`tessaryn run`) keeps to the same rule before it writes anything: another account's
// folder is refused with the commands' words, and a folder this account may not make is said as
// such, with the exact error after it. Each run is bounded: one that started would run on.
TEST(DataRootProcess, TheAgentStartsNeitherInAnotherAccountsFolderNorInOneItMayNotMake) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), kOther, kOther), 0);
  const ProgramEnv env = {{"HOME", home.string()},
                          {"PATH", "/usr/bin:/bin"},
                          {"TESSARYN_SERVE_PORT", std::to_string(free_port_run(1))},
                          {"TESSARYN_CLAUDE_GATEWAY_PORT", std::to_string(free_port_run(1))},
                          {"TESSARYN_API_BASE", "http://127.0.0.1:9"},
                          {"TESSARYN_ARTIFACT_BASE", "http://127.0.0.1:9"}};
  const std::vector<std::string> bounded = {"timeout", "30"};

  const fs::path others = dir.path() / "others";
  Owned owned(others);
  for (const auto& e : fs::recursive_directory_iterator(others))
    ASSERT_EQ(::lchown(e.path().c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown(others.c_str(), kOther, kOther), 0);
  const auto before = tree(others);
  auto ran = run_tessaryn({"--root", others.string(), "run"}, env, dir.path(), bounded);
  EXPECT_EQ(ran.code, 1) << ran.err;
  EXPECT_EQ(ran.err, "error: the data folder " + others.string() + " belongs to the account " +
                         account_name(kOther) +
                         ", so Vurn neither reads nor changes it from this one; run the command as " +
                         account_name(kOther) + ", or point TESSARYN_ROOT at a folder of your own\n");
  EXPECT_EQ(tree(others), before) << "the folder changed";

  // A folder in root's, which the other account may read but not write.
  const fs::path unwritable = dir.path() / "roots" / "tessaryn";
  fs::create_directories(unwritable.parent_path());
  std::vector<std::string> launcher = as_other_account();
  launcher.insert(launcher.end(), bounded.begin(), bounded.end());
  ran = run_tessaryn({"--root", unwritable.string(), "run"}, env, dir.path(), launcher);
  EXPECT_EQ(ran.code, 1) << ran.err;
  EXPECT_NE(ran.err.find("error: Vurn may not write its data folder " + unwritable.string() +
                         "; start it with --root (or TESSARYN_ROOT) set to a folder this account can write\n"
                         "details: io: Permission denied\n"),
            std::string::npos)
      << ran.err;
  EXPECT_FALSE(fs::exists(unwritable));
}

// A data folder of the account's own where another account's file stands in the running
// marker's place: the start names that file and whose it is, not the folder's rights.
TEST(DataRootProcess, AnotherAccountsFileInTheMarkersPlaceIsNamed) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  TempDir dir;
  const fs::path home = dir.path() / "home", root = dir.path() / "theirs";
  fs::create_directories(home);
  put(vurn_core::state_dir(root) / "running", "");
  for (const fs::path& p : {home, root, vurn_core::state_dir(root)})
    ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
  fs::permissions(vurn_core::state_dir(root), static_cast<fs::perms>(0700));
  fs::permissions(vurn_core::state_dir(root) / "running", static_cast<fs::perms>(0644));  // root's, read-only
  const ProgramEnv env = {{"HOME", home.string()},
                          {"PATH", "/usr/bin:/bin"},
                          {"TESSARYN_SERVE_PORT", "0"},
                          {"TESSARYN_API_BASE", "http://127.0.0.1:9"},
                          {"TESSARYN_ARTIFACT_BASE", "http://127.0.0.1:9"}};
  std::vector<std::string> launcher = as_other_account();
  launcher.insert(launcher.end(), {"timeout", "30"});
  auto ran = run_tessaryn({"--root", root.string(), "run"}, env, dir.path(), launcher);
  EXPECT_EQ(ran.code, 1) << ran.err;
  EXPECT_NE(ran.err.find("error: Tessaryn Vurn can't make " + (vurn_core::state_dir(root) / "running").string() +
                         ": a file of another account (user id 0) is in its place; have that account (or root) "
                         "remove it, then start it again\n"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(ran.err.find("writable"), std::string::npos) << ran.err;
}

TEST(DataRootProcess, AFileInPlaceOfTheDataFolderOrNoneAtAll) {
  TempDir dir;
  const fs::path file = dir.path() / "tessaryn-root";
  put(file, "notes\n");
  const fs::path missing = dir.path() / "tessaryn-typo";
  const std::string not_a_folder =
      "error: the data folder " + file.string() +
      " is a file, not a folder; point TESSARYN_ROOT (or --root) at Vurn's data folder\n";
  struct Case {
    fs::path root;
    std::vector<std::string> command;
    int code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {file, {"connect", "--list"}, 1, "", not_a_folder},
      {file, {"connect", "codex"}, 1, "", not_a_folder},
      {file, {"disconnect", "--all"}, 1, "", not_a_folder},
      {file, {"models"}, 1, "", not_a_folder},
      {file, {"update", "--check"}, 1, "", not_a_folder},
      // Nothing can run there, which status says by itself.
      {file, {"status"}, 0, "tessaryn not running\n", ""},
      // Looking makes nothing: a mistyped folder stays missing.
      {missing,
       {"connect", "--list"},
       0,
       "No apps are connected. Connect one with `tessaryn connect <app>` (opencode, claude, codex).\n",
       ""},
      {missing, {"disconnect", "--all"}, 0, "No apps are connected.\n", ""},
      {missing,
       {"disconnect", "codex"},
       0,
       "Codex isn't connected: the data folder " + missing.string() +
           " doesn't exist, so it holds no connection to undo.\n",
       ""},
      {missing,
       {"disconnect", "opencode", "--project", dir.path().string()},
       0,
       "OpenCode isn't connected: the data folder " + missing.string() +
           " doesn't exist, so it holds no connection to undo.\n",
       ""},
      {missing, {"status"}, 0, "tessaryn not running\n", "note: start Tessaryn Vurn with `tessaryn run`\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--root", c.root.string()};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const std::string what = c.root.filename().string() + " " + c.command.front() + " " + c.command.back();
    auto ran =
        run_tessaryn(args, {{"HOME", (dir.path() / "home").string()}, {"PATH", "/usr/bin:/bin"}}, dir.path());
    EXPECT_EQ(ran.code, c.code) << what << ": " << ran.err;
    EXPECT_EQ(ran.out, c.out) << what;
    EXPECT_EQ(ran.err, c.err) << what;
    EXPECT_EQ(slurp(file), "notes\n") << what;
    EXPECT_FALSE(fs::exists(missing)) << what << ": the mistyped folder was made";
  }
}

TEST(DataRootProcess, MistypedCommandsOptionsAndAppsNameWhatWasMeant) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the start of standard error
  };
  const std::vector<Case> cases = {
      {{"conect", "codex"},
       "error: unrecognized subcommand 'conect'\n\n  tip: a similar subcommand exists: 'connect'\n\nUsage: "
       "tessaryn "
       "[OPTIONS] [SUBCOMMAND]\n"},
      {{"--root", "r", "stauts"},
       "error: unrecognized subcommand 'stauts'\n\n  tip: a similar subcommand exists: 'status'\n"},
      {{"models", "lst"},
       "error: unrecognized subcommand 'lst'\n\n  tip: a similar subcommand exists: 'list'\n\nUsage: tessaryn "
       "models"},
      {{"service", "strat"},
       "error: unrecognized subcommand 'strat'\n\n  tip: a similar subcommand exists: 'start'\n"},
      {{"xyzzy"}, "error: unrecognized subcommand 'xyzzy'\n\nUsage: tessaryn [OPTIONS] [SUBCOMMAND]\n"},
      {{"connect", "codx"},
       "error: invalid value 'codx' for '[TOOL]'\n  [possible values: opencode, claude, codex]\n\n  tip: a "
       "similar value "
       "exists: 'codex'\n\nUsage: tessaryn connect [OPTIONS] [TOOL]\n"},
      {{"disconnect", "cladue"},
       "error: invalid value 'cladue' for '[TOOL]'\n  [possible values: opencode, claude, codex]\n\n  tip: a "
       "similar value exists: 'claude'\n"},
      {{"connect", "chatgpt"},
       "error: invalid value 'chatgpt' for '[TOOL]'\n  [possible values: opencode, claude, codex]\n\nUsage:"},
      {{"status", "--jsn"},
       "error: unexpected argument '--jsn' found\n\n  tip: a similar argument exists: '--json'\n\nUsage: tessaryn "
       "status [OPTIONS]\n"},
      // The option typed wrong is named, not the words after it.
      {{"--rot", "r", "status"},
       "error: unexpected argument '--rot' found\n\n  tip: a similar argument exists: '--root'\n\nUsage: "
       "tessaryn status [OPTIONS]\n"},
      {{"--versoin"},
       "error: unexpected argument '--versoin' found\n\n  tip: a similar argument exists: '--version'\n"},
      {{"status", "models"}, "error: unexpected argument 'models' found\n\nUsage: tessaryn status [OPTIONS]\n"},
      // After "--" every word is a value: an option's name there is told where it goes.
      {{"status", "--", "--json"},
       "error: unexpected value '--json' found after '--': `status` takes no more values\n\n  tip: after '--' "
       "every word is a value, not an option; put '--json' before it\n\nUsage: tessaryn status [OPTIONS]\n"},
      {{"models", "set", "m", "--", "x"},
       "error: unexpected value 'x' found after '--': `models set` takes no more values\n\nUsage: tessaryn models "
       "set [OPTIONS] <MODEL>\n"},
      {{"status", "--diagnostics"},
       "error: a value is required for '--diagnostics <PATH>' but none was supplied\n\nUsage: tessaryn status "
       "[OPTIONS]\n"},
      // A value left out, or a flag given twice, is said as the other refusals say it.
      {{"models", "serve"},
       "error: the following required argument was not provided: <MODEL>\n\nUsage: tessaryn models serve "
       "[OPTIONS] <MODEL>\n"},
      {{"models", "set", "--context", "32K"},
       "error: the following required argument was not provided: <MODEL>\n"},
      {{"status", "--json", "--json"},
       "error: the argument '--json' cannot be used multiple times\n\nUsage: tessaryn status [OPTIONS]\n"},
      {{"connect", "claude", "--list"},
       "error: the argument '--list' cannot be used with '[TOOL]'\n\nUsage: tessaryn connect [OPTIONS] [TOOL]\n"},
      {{"setup", "--fleet-key", "K", "--registration-key", "R"},
       "error: the argument '--fleet-key <KEY>' cannot be used with '--registration-key <KEY>'\n"},
  };
  for (const auto& c : cases) {
    auto ran = run_tessaryn(c.args, {{"HOME", (dir.path() / "home").string()}}, dir.path());
    EXPECT_EQ(ran.code, 2) << c.args.front() << ": " << ran.err;
    EXPECT_EQ(ran.err.substr(0, c.err.size()), c.err) << c.args.front();
    EXPECT_EQ(ran.out, "") << c.args.front();
  }
  EXPECT_FALSE(fs::exists(dir.path() / "r"));
}

TEST(DataRootProcess, NetworkFailuresAreSaidInWordsTheExactTextWithVerbose) {
  TempDir dir;
  struct Case {
    std::string api_base;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"https://brennix.invalid",
       "error: can't reach Brennix; check this computer's connection, then try again\n"},
      // The API the device was pointed at is Brennix, whatever its address.
      {"http://127.0.0.1:9", "error: can't reach Brennix; check this computer's connection, then try again\n"},
      // Refused before anything is sent: what the client said stays one flag away.
      {"http://brennix.invalid:9",
       "error: a request over the network failed; `--verbose` shows the exact error\n"},
  };
  for (const auto& c : cases) {
    const ProgramEnv env = {{"HOME", (dir.path() / "home").string()},
                            {"TESSARYN_API_BASE", c.api_base},
                            {"TESSARYN_REGISTRATION_KEY", ""},
                            {"TESSARYN_FLEET_KEY", ""}};
    auto plain = run_tessaryn({"--root", "root", "register", "--registration-key", "rk"}, env, dir.path());
    EXPECT_EQ(plain.code, 1) << c.api_base;
    EXPECT_EQ(plain.err, c.words) << c.api_base;
    auto verbose =
        run_tessaryn({"--root", "root", "--verbose", "register", "--registration-key", "rk"}, env, dir.path());
    EXPECT_EQ(verbose.code, 1) << c.api_base;
    EXPECT_NE(verbose.err.find(c.words + "details: http: "), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find(c.api_base.substr(c.api_base.find("//") + 2)), std::string::npos) << verbose.err;
  }
}

// Paths a person gives that lead nowhere useful: each is named, with what is wrong with it.
TEST(DataRootProcess, GivenPathsThatLeadNowhereAreNamed) {
  TempDir dir;
  const fs::path root = dir.path() / "root", home = dir.path() / "home";
  const fs::path file = dir.path() / "notes.txt", folder = dir.path() / "folder", missing = dir.path() / "missing";
  put(file, "notes\n");
  fs::create_directories(folder);
  Owned owned(root);
  struct Case {
    std::vector<std::string> command;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"connect", "opencode", "--project", ""},
       "error: the project folder is empty; name a folder after --project, or give it alone for this one\n"},
      {{"connect", "opencode", "--project="},
       "error: the project folder is empty; name a folder after --project, or give it alone for this one\n"},
      {{"connect", "opencode", "--project", missing.string()},
       "error: the project folder " + missing.string() + " doesn't exist\n"},
      {{"connect", "opencode", "--project", file.string()}, "error: " + file.string() + " isn't a folder\n"},
      {{"status", "--diagnostics", folder.string()},
       "error: the diagnostics file " + folder.string() + " couldn't be written (Is a directory)\n"},
      {{"register", "--registration-key", "file:" + folder.string()},
       "error: onboarding: could not read registration key file " + folder.string() + ": Is a directory\n"},
      {{"register", "--fleet-key", "file:" + missing.string()},
       "error: onboarding: could not read fleet key file " + missing.string() + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--root", root.string()};
    args.insert(args.end(), c.command.begin(), c.command.end());
    auto ran = run_tessaryn(args, {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}}, dir.path());
    EXPECT_EQ(ran.code, 1) << c.command.back() << ": " << ran.out;
    EXPECT_EQ(ran.err, c.err) << c.command.back();
    EXPECT_EQ(ran.out, "") << c.command.back();
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(slurp(file), "notes\n");
}

// A registration file that opens but doesn't read as one is named, with its exact fault and the
// way on; it is left as it was for the person to look at.
TEST(DataRootProcess, ARegistrationThatCantBeReadIsNamedWithTheWayOn) {
  TempDir dir;
  const fs::path root = dir.path() / "root", session = root / "session.json";
  struct Case {
    std::string bytes;
    std::string fault;  // the exact text, in parentheses
  };
  const std::vector<Case> cases = {
      {"{bad", "json: key must be a string at line 1 column 2"},
      {"{\"schema_version\":99,"
       "\"identity\":{\"device_id\":\"d\",\"api_key\":\"k\",\"api_url\":\"http://127.0.0.1:9\"},"
       "\"transport\":{\"kind\":\"zenoh\",\"endpoints\":[],\"username\":\"u\",\"password\":\"p\"},"
       "\"created_unix\":1}",
       "unsupported session schema: 99"},
  };
  for (const auto& c : cases) {
    put(session, c.bytes);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"models", "available"}, std::vector<std::string>{"models", "deploy", "m"}}) {
      std::vector<std::string> args = {"--root", root.string()};
      args.insert(args.end(), command.begin(), command.end());
      auto ran =
          run_tessaryn(args, {{"HOME", (dir.path() / "home").string()}, {"PATH", "/usr/bin:/bin"}}, dir.path());
      EXPECT_EQ(ran.code, 1) << c.bytes << ": " << ran.err;
      EXPECT_EQ(ran.err, "error: this device's registration in " + session.string() + " can't be read (" +
                             c.fault + "); register it again with `tessaryn register --registration-key <key>`\n")
          << c.bytes;
      EXPECT_EQ(ran.out, "") << c.bytes;
      EXPECT_EQ(slurp(session), c.bytes);
    }
  }
}

TEST(DataRootProcess, AFullDiskIsSaidInWordsAndEveryFileStaysWhole) {
  TempDir dir;
  FullDisk disk(dir.path() / "full");
  if (!disk.mounted) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string config = "model = \"gpt-5\"\n\n[profiles.deep]\nmodel = \"o3\"\n";
  struct Case {
    std::string name;
    fs::path root;
    fs::path home;
    std::vector<std::string> command;
    std::string err;
    std::string details;  // after "details: " with --verbose; none when the words are the error's own
  };
  // Which disk is full: the data folder's (the home's has room), or the one the named file is on.
  const std::string full = "error: the disk that holds " + (disk.at / "root").string() +
                           " is full; free some space there and try again\n";
  const std::string diagnostics =
      "the diagnostics file " + (disk.at / "root" / "diagnostics.txt").string() +
      " couldn't be written: the disk that holds it is full; free some space there and "
      "try again";
  const std::vector<Case> cases = {
      {"data folder full",
       disk.at / "root",
       dir.path() / "home",
       {"connect", "codex"},
       full,
       "io: No space left on device"},
      {"data folder full",
       disk.at / "root",
       dir.path() / "home",
       {"status", "--diagnostics", (disk.at / "root" / "diagnostics.txt").string()},
       "error: " + diagnostics + "\n",
       ""},
      {"app folder full",
       dir.path() / "root",
       disk.at / "home",
       {"connect", "codex"},
       "error: ~/.codex/config.toml couldn't be saved: the disk is full, so Vurn left it as it is; free some "
       "space "
       "and try again\n",
       ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.name + ": " + c.command.front();
    fs::remove(disk.at / "filler");
    put(c.home / ".codex" / "config.toml", config);
    Owned owned(c.root);
    fs::remove(c.root / "state" / "connect" / "codex-0123abcd.json");
    disk.fill();
    const auto before = tree(c.root);
    const ProgramEnv env = {{"HOME", c.home.string()}, {"PATH", "/usr/bin:/bin"}, {"CODEX_HOME", ""}};
    for (const bool verbose : {false, true}) {
      std::vector<std::string> args = {"--root", c.root.string()};
      if (verbose) args.emplace_back("--verbose");
      args.insert(args.end(), c.command.begin(), c.command.end());
      auto ran = run_tessaryn(args, env, dir.path());
      EXPECT_EQ(ran.code, 1) << what << ": " << ran.err;
      if (!verbose) EXPECT_EQ(ran.err, c.err) << what;
      if (verbose && !c.details.empty()) {
        EXPECT_NE(ran.err.find(c.err + "details: " + c.details + "\n"), std::string::npos)
            << what << ": " << ran.err;
      }
      EXPECT_EQ(slurp(c.home / ".codex" / "config.toml"), config) << what;
      EXPECT_EQ(tree(c.root), before) << what;
    }
    fs::remove_all(c.root);
    fs::remove_all(c.home);
  }
}

// Output sent where it can't go (a redirection onto a full disk, played by /dev/full) is no
// success: the command ends with 1 and says why on standard error, help and the version as well.
TEST(DataRootProcess, OutputThatCouldntBeWrittenIsAFailure) {
  TempDir dir;
  const std::vector<std::string> onto_full = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
  const ProgramEnv env = {{"HOME", (dir.path() / "home").string()}, {"PATH", "/usr/bin:/bin"}, {"CODEX_HOME", ""}};
  const std::string said =
      "error: the output couldn't be written: the disk is full; free some space and try again\n";
  const std::vector<std::vector<std::string>> commands = {
      {"status", "--json"}, {"status"}, {"connect", "codex", "--print", "--model", "m"}, {"--version"}, {"--help"},
  };
  for (const auto& command : commands) {
    // Help and the version are printed by the parse, before any data folder.
    std::vector<std::string> args = command;
    if (!command.front().starts_with("--")) args.insert(args.begin(), {"--root", (dir.path() / "root").string()});
    auto ran = run_tessaryn(args, env, dir.path(), onto_full);
    EXPECT_EQ(ran.code, 1) << command.front() << ": " << ran.err;
    EXPECT_TRUE(ran.err.ends_with(said)) << command.front() << ": " << ran.err;
    // The same command with somewhere to write succeeds.
    auto written = run_tessaryn(args, env, dir.path());
    EXPECT_EQ(written.code, 0) << command.front() << ": " << written.err;
    EXPECT_EQ(written.err.find("error:"), std::string::npos) << command.front() << ": " << written.err;
  }
}

// An install onto a full disk stops at its first copy and says the disk is full, not that a
// program may still be running; the service is never set up.
TEST(DataRootProcess, AnInstallOntoAFullDiskSaysSoAtOnceAndLeavesNoFolderBehind) {
  ServiceHome h;
  FullDisk disk(h.dir.path() / "full");
  if (!disk.mounted) GTEST_SKIP() << "needs root to mount a small tmpfs";
  disk.fill();
  const fs::path root = disk.at / "root";
  auto ran = h.run(root, {"service", "install"});
  EXPECT_EQ(ran.code, 1) << ran.err;
  EXPECT_EQ(ran.err, "error: this program couldn't be copied to " + (root / "tessaryn").string() +
                         ": the disk is full; free some space and try again\n");
  EXPECT_EQ(ran.out, "");
  // The folders it made are gone again: a folder of empty ones would be no data folder that
  // `uninstall` or `reset` takes away.
  EXPECT_FALSE(fs::exists(root));
  auto verbose = h.run(root, {"--verbose", "service", "install"});
  EXPECT_EQ(verbose.code, 1) << verbose.err;
  EXPECT_NE(verbose.err.find("details: io: this program couldn't be copied to " + (root / "tessaryn").string() +
                             ": the disk is full; free some space and try again\n"),
            std::string::npos)
      << verbose.err;
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(slurp(h.dir.path() / "systemctl.log").find("enable"), std::string::npos);
}

}  // namespace
