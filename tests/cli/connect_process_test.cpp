// `connect`, `disconnect`, `finish-disconnects` and `uninstall` as the executable runs them: the
// coding apps are the stand-in programs on PATH, the home folder a temporary one, the agent
// scripted on the data root's control socket in this process.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/cli/harness.hpp"
#include "tests/cli/program_run.hpp"
#include "tests/support/fake_apps.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scripted_agent.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vurn_test;

std::string golden(const std::string& name, const fs::path& home) {
  std::string text = slurp(fs::path(VURN_TEST_SOURCE_DIR) / "fixtures" / "apps" / "codex" / name);
  for (auto at = text.find("@HOME@"); at != std::string::npos; at = text.find("@HOME@", at + home.string().size())) {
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

  Machine() {
    apps.opencode_answers("opencode v1.4.2");
    apps.claude_answers("[]");
    apps.codex_answers("{\"models\": []}", false);
    put(apps.bin() / "systemctl", "#!/bin/sh\nexit 0\n");
    fs::permissions(apps.bin() / "systemctl", fs::perms::owner_all);
    fs::create_directories(root / "state");
    put(root / "tessaryn", "#!/bin/sh\n");
    env = {{"HOME", home.string()},
           {"XDG_CONFIG_HOME", (home / ".config").string()},
           {"XDG_DATA_HOME", (home / ".local" / "share").string()},
           {"SHELL", "/bin/sh"},
           {"PATH", apps.bin().string() + ":/usr/bin:/bin"}};
    for (const char* unset : {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "TESSARYN_SERVE_PORT", "TESSARYN_CLAUDE_GATEWAY_PORT"}) {
      env.emplace_back(unset, "");
    }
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
    EXPECT_EQ(refused.err, "error: Tessaryn Vurn isn't running; start it with `tessaryn service start`\n");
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
  EXPECT_NE(removed.out.find("tessaryn removed from this device.\n"), std::string::npos);
  EXPECT_EQ(slurp(codex), golden("typical_crlf/config.toml.disconnected", m.home));
  EXPECT_FALSE(fs::exists(m.root));
}

TEST(ConnectProcess, DisconnectAllWithNothingConnected) {
  Machine m;
  auto r = m.run({"disconnect", "--all"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "No apps are connected.\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
