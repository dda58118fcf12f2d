#include "app/src/keep_listeners.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "app/src/connect_steps.hpp"
#include "core/connect/connect_folder.hpp"
#include "core/connect/paused.hpp"
#include "core/foundation/log.hpp"
#include "core/platform/listener_keeper.hpp"
#include "core/runtime/runtime.hpp"

namespace tessaryn {

namespace {

namespace cn = vc::connect;
namespace keeper = vc::platform::listener_keeper;

constexpr const char* kTarget = "tessaryn";
// As long as the agent's own put-back at a stop may take.
constexpr std::chrono::seconds kPutBackLimit{7};

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  return set;
}

// The apps put back, each said in the log, before the ports are let go.
boost::asio::awaitable<void> put_apps_back(CliContext& ctx) {
  const connect_cli::CliApps apps(ctx, connect_cli::offline_api(ctx));
  const auto dir = cn::connect_state_dir(ctx.root);
  Result<std::vector<cn::Paused>, CoreError> put{std::vector<cn::Paused>{}};
  try {
    put = co_await vc::runtime::spawn_blocking([&] {
      cn::UntickedFolders unticked;
      return cn::untick_apps_for_shutdown(cn::JobContext::until(ctx.clock.now() + kPutBackLimit, ctx.clock),
                                          apps.registry, dir, unticked);
    });
  } catch (const std::exception& e) {
    put = vc::fail(CoreError::other(e.what()));
  }
  if (!put) {
    LOG_WARN(kTarget, "connected apps not unticked", {"error", put.error().text()});
    co_return;
  }
  for (const auto& app : *put) LOG_INFO(kTarget, "unticked until Vurn serves again", {"tool", app.tool});
}

}  // namespace

bool detach_listener_keeper() {
  const pid_t pid = ::fork();
  if (pid != 0) ::_exit(pid > 0 ? 0 : 1);
  ::setsid();
  const sigset_t stops = stop_signals();
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  return true;
}

boost::asio::awaitable<CommandResult> run_keep_listeners_command(CliContext& ctx) {
  constexpr int note = STDIN_FILENO;
  const sigset_t stops = stop_signals();
  const int stop_fd = ::signalfd(-1, &stops, SFD_CLOEXEC);
  const std::vector<int> kept =
      co_await vc::runtime::spawn_blocking([] { return keeper::take_kept_listeners(note); });
  keeper::KeeperEnd end = keeper::KeeperEnd::Gone;
  if (!kept.empty()) {
    end = co_await vc::runtime::spawn_blocking([stop_fd] { return keeper::wait_for_serving(note, stop_fd); });
  }
  if (!kept.empty() && end == keeper::KeeperEnd::Gone) {
    LOG_WARN(
        kTarget,
        "the updated program isn't serving the apps' ports; the apps are put back before the ports are let go");
    co_await put_apps_back(ctx);
  }
  for (const int fd : kept) ::close(fd);
  if (stop_fd >= 0) ::close(stop_fd);
  co_return CommandResult{};
}

}  // namespace tessaryn
