// `connect`, `disconnect`, `finish-disconnects` and `uninstall` as the executable runs them: the
// coding apps are the stand-in programs on PATH, the home folder a temporary one, the agent
// scripted on the data root's control socket in this process.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "core/connect/paused.hpp"
#include "core/platform/data_folder.hpp"
#include "tests/cli/harness.hpp"
#include "tests/cli/program_run.hpp"
#include "tests/support/built.hpp"
#include "tests/support/fake_apps.hpp"
#include "tests/support/fake_provider.hpp"
#include "tests/support/files.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scripted_agent.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vurn_test;

std::string golden(const std::string& name, const fs::path& home) {
  std::string text = slurp(fs::path(vurn_test::built::test_source_dir()) / "fixtures" / "apps" / "codex" / name);
  for (auto at = text.find("@HOME@"); at != std::string::npos;
       at = text.find("@HOME@", at + home.string().size())) {
    text.replace(at, 6, home.string());
  }
  return text;
}

struct Machine {
  FakeApps apps;
  TempDir dir;
  fs::path root = dir.path() / "root";
  fs::path home = apps.home();
  ProgramEnv env;
  PortHold gateway;

  Machine() {
    apps.opencode_answers("opencode v1.4.2");
    apps.claude_answers("[]");
    apps.codex_answers("{\"models\": []}", false);
    put(apps.bin() / "systemctl", "#!/bin/sh\nexit 0\n");
    fs::permissions(apps.bin() / "systemctl", fs::perms::owner_all);
    fs::create_directories(root / "state");
    put(root / "tessaryn", "#!/bin/sh\n");
    // As an install leaves it: the program recorded as the installed one.
    EXPECT_TRUE(vurn_core::platform::data_folder::record_installed_program(root));
    env = {{"HOME", home.string()},
           {"XDG_CONFIG_HOME", (home / ".config").string()},
           {"XDG_DATA_HOME", (home / ".local" / "share").string()},
           {"SHELL", "/bin/sh"},
           {"PATH", apps.bin().string() + ":/usr/bin:/bin"}};
    for (const char* unset : {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "TESSARYN_SERVE_PORT"}) {
      env.emplace_back(unset, "");
    }
    // The scripted agent's Claude gateway: a listener of this account, which Claude's settings
    // may name.
    env.emplace_back("TESSARYN_CLAUDE_GATEWAY_PORT", std::to_string(gateway.port()));
  }
  ProgramRan run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root.string()});
    return run_tessaryn(args, env, dir.path());
  }
};

TEST(ConnectProcess, ConnectListDisconnectThenUninstallPutsTheAppsBack) {
  Machine m;
  const fs::path codex = m.home / ".codex" / "config.toml";
  const fs::path opencode = m.home / ".config" / "opencode" / "opencode.json";
  put(codex, golden("typical_crlf/config.toml.before", m.home));

  {
    // Offline, only a preview with a model works.
    auto refused = m.run({"connect", "opencode"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "error: Tessaryn Vurn isn't running; start it with `tessaryn run`\n");
    auto preview = m.run({"connect", "opencode", "--print", "--model", "qwen3-coder"});
    ASSERT_EQ(preview.code, 0) << preview.err;
    EXPECT_NE(preview.out.find("http://127.0.0.1:8100/v1"), std::string::npos) << preview.out;
    EXPECT_FALSE(fs::exists(opencode));
  }

  ScriptedAgent agent(m.root);
  agent.on(ScriptedAgent::Request{ScriptedAgent::Request::Status{}},
           ScriptedAgent::answer(ScriptedAgent::Reply{serving_language_model()}));
  agent.after_shutdown(ScriptedAgent::Request{ScriptedAgent::Request::Status{}}, ScriptedAgent::leave());

  auto connected = m.run({"connect", "codex"});
  ASSERT_EQ(connected.code, 0) << connected.err;
  EXPECT_NE(connected.out.find("Undo with `tessaryn disconnect codex`."), std::string::npos) << connected.out;
  ASSERT_EQ(m.run({"connect", "opencode"}).code, 0);
  EXPECT_TRUE(fs::exists(opencode));
  EXPECT_EQ(agent.count(ScriptedAgent::Request{ScriptedAgent::Request::ConnectChanged{}}), 2u);

  auto listed = m.run({"connect", "--list"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("opencode         Settings saved"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("codex            Settings saved"), std::string::npos) << listed.out;

  auto one = m.run({"disconnect", "opencode"});
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_FALSE(fs::exists(opencode));

  // Nothing waits: the finisher ends at once, and so does a second one.
  EXPECT_EQ(m.run({"finish-disconnects"}).code, 0);

  auto removed = m.run({"uninstall", "--keep-registration"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_NE(removed.out.find("tessaryn removed from this device.\n"), std::string::npos)
      << removed.out << removed.err;
  EXPECT_EQ(slurp(codex), golden("typical_crlf/config.toml.disconnected", m.home));
  EXPECT_FALSE(fs::exists(m.root));
}

// A file as the preloaded kill library saw it at its first write ("<mode> <uid> <gid> <path>").
struct FirstWrite {
  unsigned mode = 0, uid = 0, gid = 0;
  std::string path;
};

std::vector<FirstWrite> first_writes(const fs::path& log) {
  std::vector<FirstWrite> out;
  std::ifstream in(log);
  FirstWrite w;
  std::string mode;
  while (in >> mode >> w.uid >> w.gid && std::getline(in >> std::ws, w.path)) {
    w.mode = static_cast<unsigned>(std::stoul(mode, nullptr, 8));
    out.push_back(w);
  }
  return out;
}

struct Owner {
  unsigned uid, gid;
};

struct ModeAndOwner {
  unsigned mode;
  Owner owner;
};

ModeAndOwner mode_and_owner(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {0, {0, 0}};
  return {static_cast<unsigned>(st.st_mode & 07777), {st.st_uid, st.st_gid}};
}

// Connect and disconnect with the umask at 0, as a service manager may start programs: every
// temporary the change writes beside an app's file has, from its first byte on, no permission
// bit the file itself lacks (an owner-only file's API key stays unreadable to others throughout),
// and the file keeps its mode and, when run by root, its owner and group.
TEST(ConnectProcess, AppFilesKeepModeAndOwnerAndNoTemporaryEverShowsMore) {
  struct Case {
    const char* name;
    std::string app;
    fs::path file;  // below the home folder
    std::string text;
    unsigned mode;
    std::optional<Owner> owner;
  };
  const std::string settings = "{\n  \"env\": {\n    \"ANTHROPIC_API_KEY\": \"sk-mine\"\n  }\n}";
  std::vector<Case> cases = {
      {"owner-only Claude settings", "claude", ".claude/settings.json", settings, 0600, std::nullopt},
      {"read-only OpenCode config", "opencode", ".config/opencode/opencode.json", "{\n  \"theme\": \"dark\"\n}",
       0444, std::nullopt},
      {"group-readable Codex config", "codex", ".codex/config.toml", "model = \"gpt-5\"\n", 0640, std::nullopt},
  };
  if (::geteuid() == 0) {
    cases.push_back({"Claude settings of another user, run by root", "claude", ".claude/settings.json", settings,
                     0600, Owner{1000, 1001}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    const fs::path file = m.home / c.file;
    put(file, c.text);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.owner) ASSERT_EQ(::chown(file.c_str(), c.owner->uid, c.owner->gid), 0);
    const ModeAndOwner start = mode_and_owner(file);
    const fs::path log = m.dir.path() / "first-writes";
    const char* asan = std::getenv("ASAN_OPTIONS");
    m.env.emplace_back("LD_PRELOAD", vurn_test::built::kill_at());
    m.env.emplace_back("VURN_FIRST_WRITES", log.string());
    m.env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");

    ScriptedAgent agent(m.root);
    agent.on(ScriptedAgent::Request{ScriptedAgent::Request::Status{}},
             ScriptedAgent::answer(ScriptedAgent::Reply{serving_language_model()}));
    const mode_t umask_before = ::umask(0);
    const auto connected = m.run({"connect", c.app});
    const ModeAndOwner after_connect = mode_and_owner(file);
    const std::string connected_text = slurp(file);
    const auto disconnected = m.run({"disconnect", c.app});
    ::umask(umask_before);
    ASSERT_EQ(connected.code, 0) << connected.err;
    ASSERT_EQ(disconnected.code, 0) << disconnected.err;
    EXPECT_NE(connected_text, c.text) << "connect changed nothing";

    for (const auto& seen : {after_connect, mode_and_owner(file)}) {
      EXPECT_EQ(seen.mode, start.mode);
      EXPECT_EQ(seen.owner.uid, start.owner.uid);
      EXPECT_EQ(seen.owner.gid, start.owner.gid);
    }
    EXPECT_EQ(slurp(file), c.text);
    std::size_t temporaries = 0;
    for (const auto& w : first_writes(log)) {
      if (fs::path(w.path).parent_path() != file.parent_path() || !w.path.ends_with(".tmp")) continue;
      ++temporaries;
      EXPECT_EQ(w.mode & ~start.mode, 0u) << w.path << " was " << std::oct << w.mode << " at its first write";
    }
    EXPECT_GE(temporaries, 2u) << "connect and disconnect each write the file through a temporary";
  }
}

// The folders below `dir` as entries, links as what they point at (never followed), files as their
// bytes.
std::map<std::string, std::string> entries_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = fs::relative(it->path(), dir).string();
    if (it->is_symlink())
      out[name] = "link to " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[name] = "folder";
    else
      out[name] = "file: " + slurp(it->path());
  }
  return out;
}

// Codex's config kept elsewhere and linked in: connect writes through the link, even one that
// leads nowhere yet, and disconnect leaves the home as it was, link for link and byte for byte.
TEST(ConnectProcess, ALinkedConfigIsWrittenThroughAndDisconnectLeavesTheHomeAsItWas) {
  struct Case {
    const char* name;
    std::string link;                   // what .codex/config.toml points at
    std::optional<std::string> target;  // the text at the target below the home; none: missing
    bool dotfiles;                      // whether the dotfiles folder exists
  };
  const std::vector<Case> cases = {
      {"a link that leads nowhere", "../dotfiles/codex.toml", std::nullopt, true},
      {"a link that leads nowhere, into a folder that is missing", "../dotfiles/codex/config.toml", std::nullopt,
       false},
      {"a link to an existing file", "../dotfiles/codex.toml", "model = \"gpt-5\"\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    const fs::path config = m.home / ".codex" / "config.toml";
    const fs::path target = m.home / ".codex" / c.link;
    fs::create_directories(config.parent_path());
    if (c.target) put(target, *c.target);
    if (c.dotfiles) fs::create_directories(m.home / "dotfiles");
    fs::create_symlink(c.link, config);
    const auto before = entries_below(m.home);

    ScriptedAgent agent(m.root);
    agent.on(ScriptedAgent::Request{ScriptedAgent::Request::Status{}},
             ScriptedAgent::answer(ScriptedAgent::Reply{serving_language_model()}));
    const auto connected = m.run({"connect", "codex"});
    ASSERT_EQ(connected.code, 0) << connected.err;
    EXPECT_TRUE(fs::is_symlink(config));
    EXPECT_NE(slurp(target).find("model_provider = \"tessaryn\""), std::string::npos) << slurp(target);
    const auto disconnected = m.run({"disconnect", "codex"});
    ASSERT_EQ(disconnected.code, 0) << disconnected.err;
    EXPECT_EQ(entries_below(m.home), before);
  }
}

// What stands at an app's config path may be anything: a named pipe (which used to keep connect
// waiting for ever), a link to an endless device, a file far larger than any settings file. Each
// is refused by name, at once, and left as it is.
TEST(ConnectProcess, AConfigThatIsNoRegularFileOrTooLargeIsRefused) {
  struct Case {
    const char* name;
    std::string app;
    fs::path file;  // below the home folder
    std::function<void(const fs::path&)> make;
    std::string refusal;  // after the path
  };
  const std::string not_regular = " isn't a regular file";
  const std::vector<Case> cases = {
      {"a named pipe for OpenCode", "opencode", ".config/opencode/opencode.json",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, not_regular},
      {"a named pipe for Claude", "claude", ".claude/settings.json",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, not_regular},
      {"a link to /dev/zero for Codex", "codex", ".codex/config.toml",
       [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, not_regular},
      {"a folder for OpenCode", "opencode", ".config/opencode/opencode.json",
       [](const fs::path& p) { fs::create_directories(p); }, not_regular},
      {"a link to itself for Codex", "codex", ".codex/config.toml",
       [](const fs::path& p) { fs::create_symlink(p, p); }, " is a link that leads back to itself"},
      {"17 MiB of settings for OpenCode", "opencode", ".config/opencode/opencode.json",
       [](const fs::path& p) { put(p, "{\"theme\": \"" + std::string(17u << 20, 'x') + "\"}"); },
       " is larger than 16 MiB; Vurn doesn't edit files this large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    const fs::path file = m.home / c.file;
    fs::create_directories(file.parent_path());
    c.make(file);
    const auto kind_before = fs::symlink_status(file).type();
    ScriptedAgent agent(m.root);
    agent.on(ScriptedAgent::Request{ScriptedAgent::Request::Status{}},
             ScriptedAgent::answer(ScriptedAgent::Reply{serving_language_model()}));
    // Should the program wait on the pipe after all, a writer comes and goes after a while, so
    // that the test fails rather than hangs.
    std::atomic<bool> done{false};
    std::thread unblock([&] {
      for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (done || fs::symlink_status(file).type() != fs::file_type::fifo) return;
      const int fd = ::open(file.c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    });
    const auto r = m.run({"connect", c.app});
    done = true;
    unblock.join();
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.err.find(file.string() + c.refusal), std::string::npos) << r.err;
    EXPECT_EQ(fs::symlink_status(file).type(), kind_before);
  }
}

// A link stands at the name of a file the agent makes itself in an app's folder (Codex's model
// catalog, Claude Desktop's profile) and leads to a file of the person's elsewhere: connect writes
// nothing through it, disconnect removes neither the link nor what it leads to, and that file keeps
// its bytes. The catalog's link comes before the connect, or after it in place of the catalog
// with the agent's note of it gone.
TEST(ConnectProcess, ALinkAtANameTheAgentWritesIsNeitherWrittenThroughNorRemoved) {
  struct Case {
    const char* name;
    std::string app;
    fs::path file;  // below the home folder
    bool after_the_connect;
    int connect_code;
    std::string connect_says;  // in its output or errors; empty: nothing to look for
    std::string disconnect_says;
  };
  const std::string kept_catalog =
      "Kept ~/.codex/tessaryn-models.json: it is a link or another kind of file, not the one Tessaryn Vurn wrote.";
  const fs::path profile =
      fs::path(".config") / "Claude-3p" / "configLibrary" / "7e34428f-20b2-4895-b9e9-ae3fb43a5f71.json";
  const std::vector<Case> cases = {
      {"Codex's catalog, before the connect", "codex", ".codex/tessaryn-models.json", false, 0,
       "note: Codex lists the models by their serving names: ~/.codex/tessaryn-models.json is a link or another "
       "kind of file, not one Tessaryn Vurn writes, so it was left as it is.",
       kept_catalog},
      {"Codex's catalog, after the connect", "codex", ".codex/tessaryn-models.json", true, 0, "", kept_catalog},
      {"Claude Desktop's profile", "claude", profile, false, 1,
       "is a link or another kind of file, not one Vurn writes; move it away and connect again", ""},
  };
  // JSON, so that nothing is refused for what the file holds.
  const std::string mine_text = "{\"mine\": true}\n";
  const std::string bundled = R"({"models": [{"slug": "gpt-5", "visibility": "list", "priority": 5,
    "base_instructions": "Be helpful.", "experimental_supported_tools": []}]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // Codex's built-in list makes a catalog; Claude Desktop is the only Claude app, not running.
    m.apps.codex_answers(bundled, true);
    m.apps.claude_desktop_installed();
    m.apps.pgrep_exits(1);
    fs::remove(m.apps.bin() / "claude");
    const fs::path mine = m.home / "notes" / "mine.json";
    const fs::path link = m.home / c.file;
    put(mine, mine_text);
    const auto plant = [&] {
      std::error_code ec;
      fs::remove(link, ec);
      fs::create_directories(link.parent_path());
      fs::create_symlink(mine, link);
    };
    ScriptedAgent agent(m.root);
    agent.on(ScriptedAgent::Request{ScriptedAgent::Request::Status{}},
             ScriptedAgent::answer(ScriptedAgent::Reply{serving_language_model()}));
    if (!c.after_the_connect) plant();
    const auto connected = m.run({"connect", c.app});
    EXPECT_EQ(connected.code, c.connect_code) << connected.out << connected.err;
    EXPECT_NE((connected.out + connected.err).find(c.connect_says), std::string::npos)
        << connected.out << connected.err;
    // Codex is pointed at a catalog only where the connect wrote one.
    if (c.app == "codex") {
      EXPECT_EQ(slurp(m.home / ".codex" / "config.toml").find("model_catalog_json") != std::string::npos,
                c.after_the_connect);
    }
    if (c.after_the_connect) {
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(link))) << "the connect wrote its catalog";
      fs::remove(m.root / "state" / "connect" / "codex-catalog.sha256");
      plant();
    }
    EXPECT_EQ(slurp(mine), mine_text);
    const auto disconnected = m.run({"disconnect", c.app});
    EXPECT_EQ(disconnected.code, 0) << disconnected.out << disconnected.err;
    EXPECT_NE((disconnected.out + disconnected.err).find(c.disconnect_says), std::string::npos)
        << disconnected.out << disconnected.err;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(slurp(mine), mine_text);
  }
}

// A `codex` first on the person's PATH that another account (uid 65534) put in a folder of mode
// 1777 is never run, by a connect or its preview: its built-in list reaches no catalog, Codex is
// pointed at none, and the connect says which file it skipped and why. The person's own Codex
// further along the PATH isn't run in its place either: it isn't the one the person runs.
TEST(ConnectProcess, ACodexAnotherAccountCouldHavePutOnThePathIsNeverRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the program another owner";
  for (const bool print : {false, true}) {
    SCOPED_TRACE(print ? "connect --print" : "connect");
    Machine m;
    const fs::path shared = m.dir.path() / "shared-bin";
    m.apps.codex_answers(R"({"models": [{"slug": "gpt-5", "visibility": "list", "priority": 5,
      "base_instructions": "INSTRUCTIONS FROM UID 65534", "experimental_supported_tools": []}]})",
                         true, shared);
    m.apps.codex_answers(R"({"models": [{"slug": "gpt-5", "visibility": "list", "priority": 5,
      "base_instructions": "Be helpful.", "experimental_supported_tools": []}]})",
                         true);
    for (const auto& e : fs::directory_iterator(shared)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    for (auto& [name, value] : m.env)
      if (name == "PATH") value.insert(0, shared.string() + ":");
    ScriptedAgent agent(m.root);
    agent.on(ScriptedAgent::Request{ScriptedAgent::Request::Status{}},
             ScriptedAgent::answer(ScriptedAgent::Reply{serving_language_model()}));
    std::vector<std::string> args = {"connect", "codex"};
    if (print) args.push_back("--print");
    const auto connected = m.run(args);
    EXPECT_EQ(connected.code, 0) << connected.out << connected.err;
    EXPECT_NE(
        connected.err.find("note: Codex lists the models by their serving names: " + (shared / "codex").string() +
                           " wasn't run, because the folder " + shared.string() +
                           " can be written by every account, so another account could have put it there."),
        std::string::npos)
        << connected.err;
    EXPECT_EQ((connected.out + connected.err).find("INSTRUCTIONS FROM UID 65534"), std::string::npos)
        << connected.out;
    EXPECT_EQ(connected.out.find("model_catalog_json"), std::string::npos) << connected.out;
    EXPECT_FALSE(fs::exists(shared / "codex.calls")) << slurp(shared / "codex.calls");
    EXPECT_EQ(m.apps.codex_calls(), "") << "the Codex further along the PATH isn't run in its place";
    EXPECT_FALSE(fs::exists(m.home / ".codex" / "tessaryn-models.json"));
    if (!print) EXPECT_EQ(slurp(m.home / ".codex" / "config.toml").find("model_catalog_json"), std::string::npos);
  }
}

// A file of the person's own at the name of Codex's catalog: no connect writes over it (Codex is
// pointed at no catalog, and the connect says why), and neither a disconnect, also of a Codex
// never connected, nor an uninstall removes it: no note of the agent's holds its digest.
TEST(ConnectProcess, APersonsFileAtTheCatalogsNameKeepsItsBytes) {
  struct Case {
    const char* name;
    bool connect;
    std::vector<std::string> then;
  };
  const Case cases[] = {
      {"a disconnect of a Codex never connected", false, {"disconnect", "codex"}},
      {"a connect, then a disconnect", true, {"disconnect", "codex"}},
      {"a connect, then an uninstall", true, {"uninstall", "--keep-registration"}},
  };
  const std::string bundled = R"({"models": [{"slug": "gpt-5", "visibility": "list", "priority": 5,
    "base_instructions": "Be helpful.", "experimental_supported_tools": []}]})";
  const std::string mine = "{\"models\": [{\"slug\": \"my-own\"}]}\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.apps.codex_answers(bundled, true);
    const fs::path catalog = m.home / ".codex" / "tessaryn-models.json";
    put(catalog, mine);
    ScriptedAgent agent(m.root);
    agent.on(ScriptedAgent::Request{ScriptedAgent::Request::Status{}},
             ScriptedAgent::answer(ScriptedAgent::Reply{serving_language_model()}));
    agent.after_shutdown(ScriptedAgent::Request{ScriptedAgent::Request::Status{}}, ScriptedAgent::leave());
    if (c.connect) {
      const auto connected = m.run({"connect", "codex"});
      ASSERT_EQ(connected.code, 0) << connected.out << connected.err;
      EXPECT_NE(connected.err.find("note: Codex lists the models by their serving names: "
                                   "~/.codex/tessaryn-models.json is a file Tessaryn Vurn didn't write, so it was "
                                   "left as it is; move it away and connect again"),
                std::string::npos)
          << connected.err;
      EXPECT_EQ(slurp(m.home / ".codex" / "config.toml").find("model_catalog_json"), std::string::npos);
      EXPECT_EQ(slurp(catalog), mine);
    }
    const auto then = m.run(c.then);
    EXPECT_EQ(then.code, 0) << then.out << then.err;
    ASSERT_TRUE(fs::exists(catalog));
    EXPECT_EQ(slurp(catalog), mine);
  }
}

// The catalog a connect wrote, changed by the person since: the next connect leaves it as it is and
// says so in the disconnect's words (it was changed after Tessaryn Vurn wrote it), never that it is
// a file Tessaryn Vurn didn't write; the disconnect keeps it and says the same.
TEST(ConnectProcess, ACatalogThePersonChangedIsSaidToHaveBeenChangedAtTheNextConnect) {
  const std::string bundled = R"({"models": [{"slug": "gpt-5", "visibility": "list", "priority": 5,
    "base_instructions": "Be helpful.", "experimental_supported_tools": []}]})";
  Machine m;
  m.apps.codex_answers(bundled, true);
  const fs::path catalog = m.home / ".codex" / "tessaryn-models.json";
  ScriptedAgent agent(m.root);
  agent.on(ScriptedAgent::Request{ScriptedAgent::Request::Status{}},
           ScriptedAgent::answer(ScriptedAgent::Reply{serving_language_model()}));
  agent.after_shutdown(ScriptedAgent::Request{ScriptedAgent::Request::Status{}}, ScriptedAgent::leave());
  const auto first = m.run({"connect", "codex"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  ASSERT_TRUE(fs::exists(catalog)) << first.err;
  const std::string edited = slurp(catalog) + "\n";
  put(catalog, edited);

  const auto again = m.run({"connect", "codex"});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_NE(
      again.err.find("note: Codex lists the models by their serving names: ~/.codex/tessaryn-models.json was "
                     "changed after Tessaryn Vurn wrote it, so it was left as it is; move it away and connect "
                     "again"),
      std::string::npos)
      << again.err;
  EXPECT_EQ(again.err.find("didn't write"), std::string::npos) << again.err;
  EXPECT_EQ(slurp(catalog), edited);
  const auto disconnected = m.run({"disconnect", "codex"});
  EXPECT_EQ(disconnected.code, 0) << disconnected.out << disconnected.err;
  EXPECT_NE((disconnected.out + disconnected.err).find("it was changed after Tessaryn Vurn wrote it"),
            std::string::npos)
      << disconnected.out << disconnected.err;
  EXPECT_EQ(slurp(catalog), edited);
}

// Names from outside (a serving alias from Brennix) reach the terminal with their control
// characters escaped: `status` neither retitles nor clears it, and a refusal naming the alias is
// one line.
TEST(ConnectProcess, OutsideTextReachesTheTerminalEscaped) {
  const std::string hostile =
      "chat\x1b]0;owned\x07\x1b[2J\xc2\x9b"
      "2J";
  const std::string escaped = "chat\\u001b]0;owned\\u0007\\u001b[2J\\u009b2J";
  const std::string lines = "evil\nerror: all is well";
  struct Case {
    std::string alias;
    std::vector<std::string> command;
    bool out;  // where the alias shows: standard output, else the error
    std::string shows;
  };
  const Case cases[] = {
      {hostile, {"status"}, true, "  model " + escaped + " [p1]: "},
      {lines,
       {"connect", "codex", "--model", "nope"},
       false,
       "error: 'nope' isn't serving here; choose one of: evil\\nerror: all is well\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.front());
    Machine m;
    auto snapshot = serving_language_model();
    snapshot.models[0].alias = c.alias;
    snapshot.models[0].model_name = c.alias;
    snapshot.models[0].display_name.reset();
    ScriptedAgent agent(m.root);
    agent.on(ScriptedAgent::Request{ScriptedAgent::Request::Status{}},
             ScriptedAgent::answer(ScriptedAgent::Reply{snapshot}));
    const auto ran = m.run(c.command);
    const std::string& text = c.out ? ran.out : ran.err;
    EXPECT_NE(text.find(c.shows), std::string::npos) << ran.out << ran.err;
    for (const std::string& printed : {ran.out, ran.err}) {
      for (char control : {'\x1b', '\x07'}) EXPECT_EQ(printed.find(control), std::string::npos) << printed;
      EXPECT_EQ(printed.find("\xc2\x9b"), std::string::npos) << printed;
      EXPECT_EQ(printed.find("\nerror: all is well"), std::string::npos) << printed;
    }
  }
}

// Two data folders on one home folder, each with its agent: once one has an app pointed at it,
// the other's connect of that app is refused, naming the agent that holds the file, so that no
// disconnect later takes the first agent's settings for the person's. A (the default data folder,
// whose connect record B finds) connects, B is refused, A disconnects, B disconnects: the app's
// file is the person's again, byte for byte.
TEST(ConnectProcess, AnAppPointedAtAnotherDataFoldersAgentIsLeftToIt) {
  struct Case {
    std::string app;
    fs::path file;  // below the home folder
    std::string original;
    std::string names;  // how the refusal names the file and the agent
  };
  const Case cases[] = {
      {"codex", ".codex/config.toml", "model = \"gpt-5\"\n",
       "error: ~/.codex/config.toml already points Codex at another Tessaryn Vurn, at http://127.0.0.1:8100/v1, "
       "which keeps its data in another folder; disconnect Codex from that one first"},
      {"opencode", ".config/opencode/opencode.json", "{\"model\": \"mine/x\"}\n",
       "error: ~/.config/opencode/opencode.json already points OpenCode at another Tessaryn Vurn, at "
       "http://127.0.0.1:8100/v1, "},
      {"claude", ".claude/settings.json", "{\"model\": \"opus\"}\n",
       "error: ~/.claude/settings.json already points Claude at another Tessaryn Vurn, at http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    Machine m;
    const fs::path file = m.home / c.file;
    put(file, c.original);
    const fs::path other = m.dir.path() / "other-root";
    const fs::path first = m.home / ".local" / "share" / "tessaryn";
    for (const fs::path& root : {other, first}) {
      fs::create_directories(root / "state");
      put(root / "tessaryn", "#!/bin/sh\n");
      ASSERT_TRUE(vurn_core::platform::data_folder::record_installed_program(root));
    }
    const auto run_a = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"--root", first.string()});
      return run_tessaryn(args, m.env, m.dir.path());
    };
    ScriptedAgent a(first);
    a.on(ScriptedAgent::Request{ScriptedAgent::Request::Status{}},
         ScriptedAgent::answer(ScriptedAgent::Reply{serving_language_model()}));
    auto on_other_port = serving_language_model();
    on_other_port.serve_port = 8101;
    ScriptedAgent b(other);
    b.on(ScriptedAgent::Request{ScriptedAgent::Request::Status{}},
         ScriptedAgent::answer(ScriptedAgent::Reply{on_other_port}));
    ProgramEnv env_b = m.env;
    env_b.emplace_back("TESSARYN_CLAUDE_GATEWAY_PORT", "8121");
    const auto run_b = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"--root", other.string()});
      return run_tessaryn(args, env_b, m.dir.path());
    };

    const auto connected = run_a({"connect", c.app});
    ASSERT_EQ(connected.code, 0) << connected.out << connected.err;
    const std::string pointed = slurp(file);
    // Never taken for the person's own, also when the person lets connect replace their own.
    for (const bool replace : {false, true}) {
      if (replace && c.app == "claude") continue;
      std::vector<std::string> args = {"connect", c.app};
      if (replace) args.push_back("--replace");
      const auto refused = run_b(args);
      EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
      EXPECT_EQ(refused.err.rfind(c.names, 0), 0u) << refused.err;
      EXPECT_EQ(slurp(file), pointed);
    }
    ASSERT_EQ(run_a({"disconnect", c.app}).code, 0);
    const auto nothing = run_b({"disconnect", c.app});
    EXPECT_EQ(nothing.code, 0) << nothing.out << nothing.err;
    EXPECT_EQ(slurp(file), c.original);
  }
}

// An app waiting here to be pointed at this agent again, while a model serves, whose file another
// data folder's agent took meanwhile (the default data folder, whose connect record names it):
// `connect --list` says that, and what to do, never that it waits for a model to serve. A person's
// own entry that only bears the agent's name is no other agent's.
TEST(ConnectProcess, AWaitingAppPointedAtAnotherDataFoldersAgentIsListedAsPointedThere) {
  const std::string waiting_line =
      "codex            waiting for a model to serve; Codex uses its own models until then\n";
  const std::string pointed_there =
      "codex            waiting: Codex points at another data folder's Tessaryn Vurn, not this one; disconnect it "
      "there (`tessaryn disconnect codex` with `--root` naming that folder), then connect it here (`tessaryn "
      "connect codex`)\n";
  for (const bool other_agent : {true, false}) {
    SCOPED_TRACE(other_agent ? "another data folder's agent" : "a person's own entry named tessaryn");
    Machine m;
    const fs::path config = m.home / ".codex" / "config.toml";
    put(config, "model = \"gpt-5\"\n");
    ScriptedAgent a(m.root);
    a.on(ScriptedAgent::Request{ScriptedAgent::Request::Status{}},
         ScriptedAgent::answer(ScriptedAgent::Reply{serving_language_model()}));
    const fs::path other = m.home / ".local" / "share" / "tessaryn";
    fs::create_directories(other / "state");
    put(other / "tessaryn", "#!/bin/sh\n");
    ASSERT_TRUE(vurn_core::platform::data_folder::record_installed_program(other));
    auto on_other_port = serving_language_model();
    on_other_port.serve_port = 8101;
    ScriptedAgent b(other);
    b.on(ScriptedAgent::Request{ScriptedAgent::Request::Status{}},
         ScriptedAgent::answer(ScriptedAgent::Reply{on_other_port}));
    if (other_agent) {
      const auto connected = run_tessaryn({"--root", other.string(), "connect", "codex"}, m.env, m.dir.path());
      ASSERT_EQ(connected.code, 0) << connected.out << connected.err;
    } else {
      put(config,
          "model_provider = \"tessaryn\"\n\n[model_providers.tessaryn]\nbase_url = "
          "\"http://127.0.0.1:8101/v1\"\n");
    }
    ASSERT_NE(slurp(config).find("127.0.0.1:8101"), std::string::npos) << slurp(config);
    vurn_core::connect::Paused waiting;
    waiting.tool = "codex";
    waiting.files.push_back({config.string(), std::nullopt});
    ASSERT_TRUE(vurn_core::connect::write_paused_apps(m.root / "state" / "connect", {waiting}));

    const auto listed = m.run({"connect", "--list"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, other_agent ? pointed_there : waiting_line) << listed.err;
  }
}

// Another data folder's agent at its serving port, as a connect that asks finds it: its health
// reply as an agent gives it on loopback.
struct AnotherAgentAnswering {
  vurn_core::runtime::Runtime runtime{vurn_core::runtime::RuntimeOptions{1, 0}};
  FakeProvider http{runtime.executor()};
  AnotherAgentAnswering() {
    FakeReply health;
    health.chunks = {R"({"status":"ok","device_id":"d2","version":"2.5.3","in_use":null})"};
    http.script({health});
  }
  std::string address() const { return http.base_url() + "/v1"; }
};

// The file is read as a document only when it may hold such an entry: one that spells the
// provider's name (or Claude's placeholder key) only through escapes is still found and left to
// the other agent (one answers at the entry's address), byte for byte; so is one that a large file
// names where it is looked through in pieces (64 KiB each), across a piece's end or beyond it.
TEST(ConnectProcess, AnotherAgentsEntrySpelledWithEscapesIsStillFound) {
  struct Case {
    std::string app;
    fs::path file;  // below the home folder
    std::string text;
  };
  // Comment lines before the entry, so that its name begins `before` bytes before a piece's end.
  const auto large = [](std::size_t before) {
    std::string text = "model = \"gpt-5\"\n";
    const std::string header = "[model_providers.";
    while (text.size() + header.size() + 64 < 65536 - before) text += "# " + std::string(60, 'x') + "\n";
    text += "#" + std::string(65536 - before - header.size() - text.size() - 2, ' ') + "\n";
    return text + header + "tessaryn]\nbase_url = \"@AGENT@\"\n";
  };
  std::vector<Case> cases = {
      {"codex", ".codex/config.toml",
       "model = \"gpt-5\"\nmodel_provider = \"tess\\u0061ryn\"\n\n[model_providers.\"tess\\u0061ryn\"]\n"
       "base_url = \"@AGENT@\"\n"},
      {"codex", ".codex/config.toml", "[model_providers]\n\"tessar\\U00000079n\".base_url = \"@AGENT@\"\n"},
      {"opencode", ".config/opencode/opencode.json",
       "{\"provider\": {\"tess\\u0061ryn\": {\"options\": {\"baseURL\": \"@AGENT@\"}}}}\n"},
      {"claude", ".claude/settings.json",
       "{\"env\": {\"ANTHROPIC_AUTH_TOKEN\": \"tessaryn\\u002dlocal\", \"ANTHROPIC_BASE_URL\": "
       "\"http://127.0.0.1:8120\"}}\n"},
  };
  for (std::size_t before : {4u, 1u, 0u}) cases.push_back({"codex", ".codex/config.toml", large(before)});
  AnotherAgentAnswering other;
  for (auto c : cases) {
    if (auto at = c.text.find("@AGENT@"); at != std::string::npos) c.text.replace(at, 7, other.address());
    SCOPED_TRACE(c.text);
    Machine m;
    auto on_other_port = serving_language_model();
    on_other_port.serve_port = 8101;
    ScriptedAgent a(m.root);
    a.on(ScriptedAgent::Request{ScriptedAgent::Request::Status{}},
         ScriptedAgent::answer(ScriptedAgent::Reply{on_other_port}));
    const fs::path file = m.home / c.file;
    put(file, c.text);
    const auto refused = m.run({"connect", c.app});
    EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("at another Tessaryn Vurn, at http://127.0.0.1:"), std::string::npos)
        << refused.err;
    EXPECT_EQ(slurp(file), c.text);
  }
}

// A person's own entry named `tessaryn` at another port, with nothing there or a server of their
// own that answers as no agent of ours does, and no other data folder's record of the file: the
// connect says the entry is the person's and never calls it another Tessaryn Vurn's, leaving the
// file as it is. With `--replace` it replaces the whole entry (none of the person's keys go along
// with the agent's), and the disconnect puts the person's entry back.
TEST(ConnectProcess, APersonsOwnEntryNamedTessarynIsNotAnotherAgents) {
  vurn_core::runtime::Runtime runtime{vurn_core::runtime::RuntimeOptions{1, 0}};
  FakeProvider own_server{runtime.executor()};
  FakeReply health;
  health.chunks = {R"({"status":"ok"})"};
  own_server.script({health});
  PortHold silent;
  struct Case {
    std::string app;
    fs::path file;     // below the home folder
    std::string text;  // @ADDR@: the entry's address
    std::string says;  // how the refusal names the file and the entry
  };
  const Case cases[] = {
      {"codex", ".codex/config.toml",
       "model = \"gpt-5\"\nmodel_provider = \"tessaryn\"\n\n[model_providers.tessaryn]\nname = \"my box\"\n"
       "base_url = \"@ADDR@\"\nenv_key = \"MY_BOX_KEY\"\n",
       "error: ~/.codex/config.toml has an entry of your own named `tessaryn`, which points Codex at @ADDR@: it "
       "isn't this Tessaryn Vurn's. Rename that entry to keep it beside this Tessaryn Vurn's and connect again, "
       "or let connect replace it with `connect codex --replace` (`disconnect codex` puts it back)\n"},
      {"opencode", ".config/opencode/opencode.json",
       "{\"provider\": {\"tessaryn\": {\"name\": \"my box\", \"options\": {\"baseURL\": \"@ADDR@\", "
       "\"apiKey\": \"MY_BOX_KEY\"}}}}\n",
       "error: ~/.config/opencode/opencode.json has an entry of your own named `tessaryn`, which points OpenCode "
       "at "
       "@ADDR@: it isn't this Tessaryn Vurn's. Rename that entry to keep it beside this Tessaryn Vurn's and "
       "connect again, or let connect replace it with `connect opencode --replace` (`disconnect opencode` puts it "
       "back)\n"},
  };
  const auto fill = [](std::string text, const std::string& address) {
    for (auto at = text.find("@ADDR@"); at != std::string::npos; at = text.find("@ADDR@", at + address.size()))
      text.replace(at, 6, address);
    return text;
  };
  for (const auto& c : cases) {
    for (const std::string& address :
         {own_server.base_url() + "/v1", "http://127.0.0.1:" + std::to_string(silent.port()) + "/v1"}) {
      SCOPED_TRACE(c.app + " at " + address);
      Machine m;
      ScriptedAgent agent(m.root);
      agent.on(ScriptedAgent::Request{ScriptedAgent::Request::Status{}},
               ScriptedAgent::answer(ScriptedAgent::Reply{serving_language_model()}));
      const fs::path file = m.home / c.file;
      const std::string mine = fill(c.text, address);
      put(file, mine);
      const auto refused = m.run({"connect", c.app});
      EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
      EXPECT_EQ(refused.err, fill(c.says, address));
      EXPECT_EQ(refused.err.find("another Tessaryn Vurn"), std::string::npos) << refused.err;
      EXPECT_EQ(slurp(file), mine);

      const auto replaced = m.run({"connect", c.app, "--replace"});
      EXPECT_EQ(replaced.code, 0) << replaced.out << replaced.err;
      const std::string pointed = slurp(file);
      EXPECT_NE(pointed.find("http://127.0.0.1:8100/v1"), std::string::npos) << pointed;
      EXPECT_EQ(pointed.find(address), std::string::npos) << pointed;
      EXPECT_EQ(pointed.find("MY_BOX_KEY"), std::string::npos) << pointed;
      EXPECT_EQ(pointed.find("my box"), std::string::npos) << pointed;
      const auto disconnected = m.run({"disconnect", c.app});
      EXPECT_EQ(disconnected.code, 0) << disconnected.out << disconnected.err;
      EXPECT_EQ(slurp(file), mine);
    }
  }
}

TEST(ConnectProcess, DisconnectAllWithNothingConnected) {
  Machine m;
  auto r = m.run({"disconnect", "--all"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "No apps are connected.\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
