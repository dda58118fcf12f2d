// `tessaryn run` beside the coding apps' stand-ins (the declarations say what each does).

#include "tests/daemon/apps_machine.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/foundation/root.hpp"
#include "tests/support/built.hpp"
#include "tests/support/eventually.hpp"

namespace vurn_test {

namespace fs = std::filesystem;
namespace vc = vurn_core;

bool serves_apps(const AppsMachine& m) {
  const std::string out = m.run({"status", "--json"}).out;
  return out.find("\"serves_apps\":true") != std::string::npos ||
         out.find("\"serves_apps\": true") != std::string::npos;
}

pid_t start_serving(const AppsMachine& m, const std::string& server_modes) {
  if (m.serve == 0) {
    ADD_FAILURE() << "no two free ports for the agent and the Claude gateway";
    return -1;
  }
  install_engine(m.root, "", server_modes);
  const pid_t pid = m.start();
  Reaper reaper{pid};
  if (!eventually([&] { return serves_apps(m); }, std::chrono::seconds(30))) {
    ADD_FAILURE() << "no app served: " << slurp(vc::logs_dir(m.root) / "agent.log");
    return -1;
  }
  reaper.pid = -1;
  return pid;
}

pid_t start_with_claude_connected(const AppsMachine& m, const std::string& server_modes) {
  const pid_t pid = start_serving(m, server_modes);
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

std::string release_running_this_agent() {
  return std::string("#!/bin/sh\nif [ \"$1\" = --version ]; then echo \"tessaryn 2.6.0\"; exit 0; fi\nexec ") +
         vurn_test::built::tessaryn() + " \"$@\"\n";
}

std::size_t starts_logged(const fs::path& root) {
  const std::string log = slurp(vc::logs_dir(root) / "agent.log");
  std::size_t n = 0;
  for (auto at = log.find("tessaryn daemon starting"); at != std::string::npos;
       at = log.find("tessaryn daemon starting", at + 1))
    ++n;
  return n;
}

}  // namespace vurn_test
