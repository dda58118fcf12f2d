// The guard of `run`: no agent means go at once; an agent that keeps answering is refused at the
// 5 s deadline, polled every 250 ms on the manual clock.

#include <sys/socket.h>
#include <sys/un.h>

#include "core/daemon/guard.hpp"
#include "core/daemon/ipc/server.hpp"
#include "core/daemon/status/publish.hpp"
#include "core/foundation/root.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/daemon/control_server.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;

TEST(RunGuard, NoAgentOrAStaleSocketMeansGo) {
  rt::Runtime r{rt::RuntimeOptions{1, 0}};
  rt::ManualClock clock;
  TempDir dir;
  fs::create_directories(vc::state_dir(dir.path()));
  auto none = rt::block_on(
      r, dm::wait_for_other_agent_exit(dir.path(), std::chrono::seconds(5), std::chrono::seconds(5), clock, {}));
  EXPECT_TRUE(none);
  // A socket file nobody listens on: the connection is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, vc::control_socket_path(dir.path()).c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  auto stale = rt::block_on(
      r, dm::wait_for_other_agent_exit(dir.path(), std::chrono::seconds(5), std::chrono::seconds(5), clock, {}));
  EXPECT_TRUE(stale);
}

TEST(RunGuard, AnAgentThatKeepsAnsweringIsRefusedAtTheDeadline) {
  rt::Runtime r{rt::RuntimeOptions{2, 0}};
  rt::ManualClock clock;
  TempDir dir;
  fs::create_directories(vc::state_dir(dir.path()));
  auto [status_tx, status_rx] =
      rt::watch(vc::daemon::status::initial_status_snapshot(vurn_core::facts::kDefaultServePort));
  auto [req_tx, req_rx] = rt::channel<dm::AgentRequest>(8);
  (void)serve_control_socket(r, dir.path(), status_rx, req_tx, clock);  // runs on its own
  ASSERT_TRUE(eventually([&] { return fs::exists(vc::control_socket_path(dir.path())); }));
  auto guard = rt::spawn(
      r, dm::wait_for_other_agent_exit(dir.path(), std::chrono::seconds(5), std::chrono::seconds(5), clock, {}));
  int polls = 0;
  while (!guard.is_finished() && polls < 40) {
    // Only the pause between calls moves time; a call in flight has its 5 s limit armed.
    if (!clock.wait_for_timer_within(dm::kOtherAgentPoll, std::chrono::milliseconds(200))) continue;
    clock.advance(dm::kOtherAgentPoll);
    ++polls;
  }
  auto result = rt::block_on(r, guard.join());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().text(),
            "Tessaryn Vurn is already running on this computer; `tessaryn status` shows it. A second copy would sign in "
            "as this device too");
  // One call every 250 ms until 5 s have passed (a last step may land while the final call runs).
  EXPECT_GE(polls, 20);
  EXPECT_LE(polls, 21);
}

}  // namespace
