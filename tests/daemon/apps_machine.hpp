#pragma once

// `tessaryn run` as a process with the coding apps' stand-ins, for the process tests of the apps and
// of an update's restart: the machine (the apps' home and the two ports the apps are given), the
// agent started on it serving the apps (with Claude connected when asked), the release of the agent
// built here as the stand-in store serves it, and the agent's starts by its log.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/foundation/root.hpp"
#include "tests/cli/program_run.hpp"
#include "tests/daemon/run_process.hpp"
#include "tests/support/built.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_apps.hpp"
#include "tests/support/files.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scoped_env.hpp"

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
inline bool serves_apps(const AppsMachine& m) {
  const std::string out = m.run({"status", "--json"}).out;
  return out.find("\"serves_apps\":true") != std::string::npos ||
         out.find("\"serves_apps\": true") != std::string::npos;
}

// The agent on the machine's root once it serves the apps; -1, with the agent ended, when it
// doesn't come to that.
inline pid_t start_serving(const AppsMachine& m) {
  if (m.serve == 0) {
    ADD_FAILURE() << "no two free ports for the agent and the Claude gateway";
    return -1;
  }
  install_engine(m.root, "");
  const pid_t pid = m.start();
  Reaper reaper{pid};
  if (!eventually([&] { return serves_apps(m); }, std::chrono::seconds(30))) {
    ADD_FAILURE() << "no app served: " << slurp(vurn_core::logs_dir(m.root) / "agent.log");
    return -1;
  }
  reaper.pid = -1;
  return pid;
}

// The agent on the machine's root with Claude connected and its gateway listening (so that a
// disconnect stops it); -1, with the agent ended, when it doesn't come to that.
inline pid_t start_with_claude_connected(const AppsMachine& m) {
  const pid_t pid = start_serving(m);
  if (pid <= 0) return -1;
  Reaper reaper{pid};
  const auto connected = m.run({"connect", "claude"});
  if (connected.code != 0 || !eventually([&] { return !http_get(m.gateway, "/v1/models").empty(); })) {
    ADD_FAILURE() << "Claude not connected: " << connected.err;
    return -1;
  }
  reaper.pid = -1;
  return pid;
}

// That agent on a machine of its own, ended with the test; its `pid` is -1 when it didn't start.
struct ClaudeConnected {
  TempDir dir;
  AppsMachine m{dir.path()};
  pid_t pid = start_with_claude_connected(m);
  Reaper reaper{pid};
};

// The agent's release, as the stand-in store serves it: a program that says it is 2.6.0 and, for
// `run`, is the agent built here.
inline std::string release_running_this_agent() {
  return std::string("#!/bin/sh\nif [ \"$1\" = --version ]; then echo \"tessaryn 2.6.0\"; exit 0; fi\nexec ") +
         vurn_test::built::tessaryn() + " \"$@\"\n";
}

// How many times the agent on `root` started, by its log.
inline std::size_t starts_logged(const std::filesystem::path& root) {
  const std::string log = slurp(vurn_core::logs_dir(root) / "agent.log");
  std::size_t n = 0;
  for (auto at = log.find("tessaryn daemon starting"); at != std::string::npos;
       at = log.find("tessaryn daemon starting", at + 1))
    ++n;
  return n;
}

}  // namespace vurn_test
