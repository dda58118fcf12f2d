// The `tessaryn` executable. `run` is the user service's entry: it waits for another agent to go
// away, then hosts the agent in this process until a signal, a shutdown request or the end of the
// OS session ends it. The desktop shell and the other commands come later.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/daemon/channels.hpp"
#include "core/daemon/guard.hpp"
#include "core/daemon/mod.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/runtime/runtime.hpp"
#include "core/telemetry/log_forward.hpp"
#include "core/foundation/version.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vurn_core;

constexpr std::chrono::seconds kOtherAgentWait{5};
constexpr std::chrono::seconds kStatusCallLimit{5};

int usage(std::string_view what) {
  std::fprintf(stderr, "error: %.*s\n\nUsage: tessaryn [--root <path>] run\n       tessaryn --version\n",
               static_cast<int>(what.size()), what.data());
  return 2;
}

int print_error(const CoreError& e) {
  std::fprintf(stderr, "error: %s\n", e.text().c_str());
  return 1;
}

// The file sink for the agent's log, or the console with a warning when it cannot be opened; the
// agent's own events are also forwarded to Brennix (masked) and its warnings and errors noted as
// health problems.
void set_up_agent_logging(const fs::path& root) {
  if (!log::set_filter(log::filter_from_environment())) log::set_filter("info");
  log::set_observer(telemetry::log_forward::forward_log_event);
  // The data folders first, with their modes: the log folder is owner-only, like its file. A
  // failure here is the agent's to report once it starts; the log then goes to the console.
  (void)ensure_data_layout(root);
  auto file = log::use_file(logs_dir(root) / "agent.log");
  if (!file) {
    log::use_console();
    LOG_WARN("tessaryn", "agent.log can't be opened; logging to the console only", {"error", file.error()});
  }
}

int run_service(const fs::path& root) {
  set_up_agent_logging(root);
  {
    runtime::Runtime guard_rt;
    auto waited = runtime::block_on(guard_rt, daemon::wait_for_other_agent_exit(root, kOtherAgentWait, kStatusCallLimit));
    if (!waited) return print_error(waited.error());
  }
  // Hosts the agent without windows, as the desktop application does: the user interface's ends
  // stay here for the whole run.
  auto channels = daemon::new_daemon_channels(root, false);
  runtime::Runtime rt;
  auto result = runtime::block_on(rt, daemon::run_daemon(std::move(channels.context)));
  if (!result) {
    LOG_ERROR("tessaryn::ui", "daemon failed", {"error", result.error()});
    log::flush();
    return 1;
  }
  log::flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> root_arg;
  std::optional<std::string> command;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-V") {
      std::printf("tessaryn %s\n", VURN_VERSION);
      return 0;
    }
    if (arg == "--root") {
      if (i + 1 >= argc) return usage("--root needs a path");
      root_arg = argv[++i];
    } else if (arg.starts_with("--root=")) {
      root_arg = std::string(arg.substr(7));
    } else if (!command) {
      command = std::string(arg);
    } else {
      return usage("unexpected argument '" + std::string(arg) + "'");
    }
  }
  if (root_arg) ::setenv("TESSARYN_ROOT", root_arg->c_str(), 1);
  const fs::path root = data_root();
  if (command && *command == "run") return run_service(root);
  if (!command) return usage("the desktop application is not part of this build yet; start the agent with `tessaryn run`");
  return usage("unknown command '" + *command + "'");
}
