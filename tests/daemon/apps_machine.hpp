#pragma once

// `tessaryn run` beside the coding apps' stand-ins, for the daemon's process tests: the machine (the
// apps, their home and the two ports the apps are given), the agent started there serving the apps
// or with Claude connected, and the agent's release as the stand-in store serves it for an update.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/cli/program_run.hpp"
#include "tests/daemon/run_process.hpp"
#include "tests/support/fake_apps.hpp"
#include "tests/support/files.hpp"
#include "tests/support/port_hold.hpp"

namespace vurn_test {

// The coding apps' stand-ins and their home, and the two ports the apps are given, for the agent
// and the commands alike.
struct AppsMachine {
  FakeApps apps;
  std::filesystem::path root;
  std::uint16_t serve = free_port_run(2);
  std::uint16_t gateway = static_cast<std::uint16_t>(serve + 1);
  ProgramEnv env;
  std::filesystem::path opencode = apps.home() / ".config" / "opencode" / "opencode.json";
  std::filesystem::path claude = apps.home() / ".claude" / "settings.json";

  explicit AppsMachine(std::filesystem::path r) : root(std::move(r)) {
    apps.opencode_answers("opencode v1.4.2");
    apps.claude_answers("[]");
    const std::filesystem::path home = apps.home();
    env = {{"HOME", home.string()},
           {"XDG_CONFIG_HOME", (home / ".config").string()},
           {"XDG_DATA_HOME", (home / ".local" / "share").string()},
           {"PATH", apps.bin().string() + ":/usr/bin:/bin"},
           {"CODEX_HOME", ""},
           {"CLAUDE_CONFIG_DIR", ""},
           {"TESSARYN_ROOT", root.string()},
           {"TESSARYN_SERVE_PORT", std::to_string(serve)},
           {"TESSARYN_CLAUDE_GATEWAY_PORT", std::to_string(gateway)}};
  }
  ProgramRan run(const std::vector<std::string>& args) const { return run_tessaryn(args, env, root); }
  pid_t start() const { return start_agent(root, serve, nullptr, -1, env); }
  // Whether an app's file names 127.0.0.1 at `port`.
  static bool names(const std::filesystem::path& file, std::uint16_t port) {
    return std::filesystem::exists(file) &&
           slurp(file).find("127.0.0.1:" + std::to_string(port)) != std::string::npos;
  }
};

// Whether the agent on the machine's root serves apps by its status.
bool serves_apps(const AppsMachine& m);

// The agent on the machine's root once it serves the apps, its model server's stand-in in
// `server_modes`; -1, with the agent ended, when it doesn't come to that.
pid_t start_serving(const AppsMachine& m, const std::string& server_modes = "");

// The agent on the machine's root with Claude connected and its gateway listening (so that a
// disconnect stops it), as start_serving starts it.
pid_t start_with_claude_connected(const AppsMachine& m, const std::string& server_modes = "");

// The agent's release, as the stand-in store serves it: a program that says it is 2.6.0 and, for
// `run`, is the agent built here.
std::string release_running_this_agent();

// How many times the agent on `root` started, by its log.
std::size_t starts_logged(const std::filesystem::path& root);

}  // namespace vurn_test
