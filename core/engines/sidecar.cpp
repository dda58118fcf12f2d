#include "core/engines/sidecar.hpp"

#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace vurn_core::engines::sidecar {

namespace fs = std::filesystem;
namespace rt = vurn_core::runtime;

void open_sidecar_log(rt::ChildCommand& command, const fs::path& log,
                      std::optional<std::uint64_t> free_space) {
  if (free_space && *free_space < kMinFreeForLogs) {
    LOG_WARN("vurn_core::engines", "disk nearly full; this sidecar's output is not logged",
             {"log", log});
    command.stdout_target = rt::Stdio::null();
    command.stderr_target = rt::Stdio::null();
    return;
  }
  std::error_code ec;
  const auto size = fs::file_size(log, ec);
  if (!ec && size > kRotateAbove) {
    fs::path older = log;
    older += ".1";
    fs::remove(older, ec);
    fs::rename(log, older, ec);  // failures are ignored: the open goes on
  }
  auto out = rt::Stdio::append_to(log);
  if (!out) return;  // the child inherits the agent's output
  const int dup = ::fcntl(out->fd(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return;
  command.stdout_target = std::move(*out);
  command.stderr_target = rt::Stdio::from_fd(dup);
}

boost::asio::awaitable<Result<void, CoreError>> start_sidecar(Sidecar& sidecar, rt::ChildCommand command,
                                                              rt::Clock& clock) {
  co_await stop_sidecar(sidecar, clock);
  command.kill_on_drop = true;
  command.new_process_group = true;
  // An engine ends with the agent, also with one that was killed: asked as the agent's own stop
  // asks it (llama-swap then stops its model servers), so that none keeps its port.
  command.parent_death_signal = SIGTERM;
  command.death_signal_with_process = true;
  LOG_INFO("vurn_core::sidecar", "starting sidecar", {"engine", sidecar.name});
  auto child = rt::spawn_child(command);
  if (!child) co_return fail(std::move(child).error());
  sidecar.child.emplace(std::move(*child));
  co_return Result<void, CoreError>{};
}

bool reload_sidecar(Sidecar& sidecar) {
  if (!sidecar.child || sidecar.child->reaped() || sidecar.child->pid() <= 0) return false;
  if (::kill(sidecar.child->pid(), SIGHUP) != 0) return false;
  LOG_INFO("vurn_core::sidecar", "sidecar reloaded (SIGHUP)", {"engine", sidecar.name});
  return true;
}

bool sidecar_exited(Sidecar& sidecar) {
  if (!sidecar.child) return true;
  auto st = sidecar.child->try_wait();
  if (!st) return true;
  return st->has_value();
}

namespace {

// SIGKILL for every descendant of `pid` (breadth first), then for its process group. False when the
// group could not be signalled.
rt::Task<bool> kill_tree(pid_t pid) {
  auto collect = [pid]() -> std::vector<pid_t> {
    auto table = rt::process_table();
    if (!table) throw std::system_error(table.error().io_code());
    return rt::descendants_of(pid, *table);
  };
  std::vector<pid_t> descendants;
  try {
    descendants = co_await rt::spawn_blocking(collect);
  } catch (const std::system_error&) {
    descendants.clear();  // the collection failed: kill no descendants
  }
  for (pid_t d : descendants) ::kill(d, SIGKILL);
  co_return ::kill(-pid, SIGKILL) == 0;
}

}  // namespace

boost::asio::awaitable<void> stop_sidecar(Sidecar& sidecar, rt::Clock& clock) {
  if (!sidecar.child) co_return;
  rt::Child child = std::move(*sidecar.child);
  sidecar.child.reset();

  bool forced = true;
  if (!child.reaped() && child.pid() > 0) {
    if (::kill(child.pid(), SIGTERM) == 0) {
      auto exited = co_await child.wait_for(clock, kStopGrace);
      forced = !(exited && exited->has_value());
    }
    if (forced) {
      LOG_WARN("vurn_core::sidecar", "sidecar didn't exit when asked; killing it",
               {"engine", sidecar.name});
      ::kill(child.pid(), SIGSTOP);
      const bool group_killed = co_await kill_tree(child.pid());
      if (!group_killed) child.signal(SIGKILL);
    }
  } else if (child.pid() > 0) {
    child.signal(SIGKILL);
  }
  if (!child.reaped() && child.pid() > 0) (void)co_await child.wait(clock);
}

}  // namespace vurn_core::engines::sidecar
