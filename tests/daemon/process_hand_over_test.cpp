// `tessaryn run` started with listening sockets named in TESSARYN_LISTEN_FDS that are not all the
// agent's own: it takes on only a listener of its own network namespace, made by its own account,
// at exactly the address it asks for; it binds its own in place of any other (one on every address
// of its port included), and by the end of its start nothing named is left open.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "core/facts/port_holder.hpp"
#include "core/foundation/root.hpp"
#include "tests/daemon/run_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/squatter.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;

// Makes the listener a case names, names it in TESSARYN_LISTEN_FDS and becomes the program after
// its arguments. A listener of another network namespace or of another account is made by a
// process of its own (under `unshare -n`, or as uid 65534) and sent back over a socket pair; the
// other account's goes on accepting on it, writing "got" for every connection, until the agent
// has gone.
constexpr const char* kLauncher = R"(import os, socket, subprocess, sys
case, port, spare, log = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
program = sys.argv[5:]
maker = """import os, socket, sys
s = socket.socket(socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
back = socket.socket(fileno=int(sys.argv[2]))
socket.send_fds(back, [b"l"], [s.fileno()])
back.close()
if sys.argv[3] == "stay":
    parent = os.getppid()
    s.settimeout(0.05)
    while os.getppid() == parent:
        try:
            c, _ = s.accept()
            print("got", flush=True)
            c.close()
        except OSError:
            pass
"""
def made_by(prefix, stay):
    a, b = socket.socketpair()
    subprocess.Popen(prefix + ["/usr/bin/python3", "-c", maker, str(port), str(b.fileno()), stay],
                     pass_fds=[b.fileno()], stdout=open(log, "a"))
    b.close()
    _, fds, _, _ = socket.recv_fds(a, 16, 1)
    return fds[0]
def own(host, at):
    s = socket.socket(socket.AF_INET)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, at))
    s.listen(16)
    return s.detach()
if case == "own":
    fd = own("127.0.0.1", port)
elif case == "every address":
    fd = own("0.0.0.0", port)
elif case == "not asked for":
    fd = own("127.0.0.1", spare)
elif case == "another namespace":
    fd = made_by(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"'], "go")
else:
    fd = made_by(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"], "stay")
os.set_inheritable(fd, True)
os.environ["TESSARYN_LISTEN_FDS"] = str(fd)
os.execv(program[0], program)
)";

// Whether 127.0.0.1:port answers /healthz as the agent does.
bool agent_answers(std::uint16_t port) { return http_get(port, "/healthz").starts_with("HTTP/1.1 200"); }

TEST(HandOverProcess, OnlyAListenerOfTheAgentsOwnIsTakenOnAndNoOtherIsLeftOpen) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  struct Case {
    const char* name;
    bool serves;  // the agent serves its port (it binds its own when it takes nothing on)
  };
  const std::vector<Case> cases = {{"own", true},
                                   {"every address", true},
                                   {"not asked for", true},
                                   {"another namespace", true},
                                   {"another account", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir.path() / "root";
    const std::uint16_t port = free_port_run(1), spare = free_port_run(1);
    const fs::path other_log = dir.path() / "other.log";
    const pid_t pid = start_agent(root, port, nullptr, -1, {},
                                  {"/usr/bin/python3", "-c", kLauncher, c.name, std::to_string(port),
                                   std::to_string(spare), other_log.string()});
    Reaper reaper{pid};
    ASSERT_TRUE(eventually([&] { return answers(root); }, std::chrono::seconds(30)))
        << slurp(vurn_core::logs_dir(root) / "agent.log");
    if (c.serves) {
      EXPECT_TRUE(eventually([&] { return agent_answers(port); }, std::chrono::seconds(20)))
          << "served in this namespace: " << slurp(vurn_core::logs_dir(root) / "agent.log");
    } else {
      // The other account's listener is its own: the agent neither accepts on it nor says it serves.
      EXPECT_TRUE(eventually([&] { return vurn_core::facts::loopback_port_holders(port).by_another_account(); }));
      EXPECT_TRUE(eventually([&] {
        const std::string json = run_tessaryn({"--root", root.string(), "status", "--json"}, {}, root).out;
        return json.find("port " + std::to_string(port)) != std::string::npos;
      })) << "the status names the port it can't serve";
      for (int i = 0; i < 5; ++i) EXPECT_FALSE(agent_answers(port)) << "no request is the agent's there";
      EXPECT_TRUE(eventually([&] { return slurp(other_log).find("got") != std::string::npos; }));
    }
    EXPECT_TRUE(eventually([&] { return vurn_core::facts::loopback_port_holders(spare).free(); }))
        << "nothing named is left open once the agent has started";
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
    reaper.pid = -1;
  }
}

}  // namespace
