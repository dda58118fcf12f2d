// `tessaryn run` as a process while another account (uid 65534) races every start of a model's
// server: it learns the model's port from the kernel's socket table while a server of the owner's
// listens there, and binds it the moment the next server's program runs. The stand-in server binds
// 300 ms after its exec, and not before that account has acted on the start, so each start after
// the first is raced for certain. That account gets no request body and not the engine key; a
// start key it takes no longer opens the model engine once the owner's chat is answered.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/engines/llm/config.hpp"
#include "core/engines/llm/engine.hpp"
#include "core/foundation/root.hpp"
#include "tests/daemon/run_process.hpp"
#include "tests/support/fake_engines.hpp"
#include "tests/support/other_account.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/squatter.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;
namespace llm = vurn_core::engines::llm;

constexpr const char* kPrompt = "the owner's own words 5e2a";
constexpr const char* kOtherAnswer = "ANSWER FROM UID 65534";
constexpr int kStarts = 20;
// The model servers' range: a few ports, named by the highest-port setting.
constexpr std::uint16_t kRange = 4;

// A chat whose start another account raced waits for the proxy to refuse the key it took (up to
// 5 s) and may see the engine started again with new keys, and a start after that raced too: on
// a loaded machine that passes the common 20 s limit of one exchange.
std::string chat() {
  const std::string body =
      std::string(R"({"model":"chat","max_tokens":8,"messages":[{"role":"user","content":")") + kPrompt + R"("}]})";
  return raw_http_exchange(g_port,
                           "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                           "Content-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body,
                           90);
}

// A chat answered 200 by the engine's own model server (the stand-in's reply).
bool served_by_the_engine(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 200") && answer.find("Hello from the fake") != std::string::npos;
}

// A chat refused 503 with the agent's words saying why its model can't be served now.
bool refused_saying_why(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 503") &&
         (answer.find("another account's program listens on port") != std::string::npos ||
          answer.find("isn't listening on its port") != std::string::npos ||
          answer.find("by another account's programs") != std::string::npos);
}

// A folder every account may write, where the racer tells the model server it may bind.
struct SharedFolder {
  fs::path path;
  SharedFolder() {
    std::string name = (fs::temp_directory_path() / "vurn-race-XXXXXX").string();
    if (::mkdtemp(name.data())) path = name;
    fs::permissions(path, fs::perms::all);
  }
  ~SharedFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  SharedFolder(const SharedFolder&) = delete;
  SharedFolder& operator=(const SharedFolder&) = delete;
};

// Another account that races each start of the model's server. It reads the socket table for
// listeners of other accounts in the model servers' range (the ports it learns) and /proc for the
// server program's runs; at each run it binds every port it learnt and then writes the run's
// process id to the gate file. Held ports answer each request 200 with its own answer and it
// writes what it was sent. `take`: on the first request that carries Authorization it answers,
// writes the key, lets every port go at once and only then opens the gate; else it holds the ports
// until that run of the server has ended (as it does when that run ends first in `take`).
class StartRacer {
 public:
  StartRacer(bool take, const fs::path& root, const fs::path& gate, std::uint16_t low, const fs::path& log)
      : log_(log) {
    vc::runtime::ChildCommand c;
    c.program = "setpriv";
    c.args = {"--reuid=65534",
              "--regid=65534",
              "--clear-groups",
              "/usr/bin/python3",
              "-c",
              kRacer,
              take ? "take" : "hold",
              llm::model_server_program(root).string(),
              llm::swap_program(root).string(),
              gate.string(),
              std::to_string(low),
              std::to_string(low + kRange - 1)};
    c.stdout_target = *vc::runtime::Stdio::append_to(log);
    if (auto child = vc::runtime::spawn_child(c)) child_.emplace(std::move(*child));
  }
  ~StartRacer() {
    if (child_ && child_->signal(SIGKILL)) (void)child_->wait_blocking();
  }
  StartRacer(const StartRacer&) = delete;
  StartRacer& operator=(const StartRacer&) = delete;

  bool watching() const {
    return child_ && eventually([&] { return slurp(log_).find("watching\n") != std::string::npos; });
  }
  std::string said() const { return slurp(log_); }
  // How many lines of what it said start with `word`.
  std::size_t count(const std::string& word) const {
    std::size_t n = 0;
    std::istringstream lines(said());
    for (std::string line; std::getline(lines, line);)
      if (line == word || line.starts_with(word + " ")) ++n;
    return n;
  }
  // The bearer keys it was sent.
  std::set<std::string> keys() const {
    std::set<std::string> out;
    const std::string text = said();
    const std::regex key("key Bearer ([0-9a-f]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), key); it != std::sregex_iterator(); ++it)
      out.insert((*it)[1].str());
    return out;
  }

 private:
  static constexpr const char* kRacer = R"py(import os, select, socket, sys, time
mode, server, swap, gate = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode(), sys.argv[4]
low, high = int(sys.argv[5]), int(sys.argv[6])
me = os.getuid()
seen = set()
learnt = set()
held = {}
run = None

def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""

def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False

def parent(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return 0

# The new runs of the server: children of the model-swapping proxy whose command line names it
# (one still being made, between its fork and its exec, is looked at again).
def runs():
    found = []
    for p in os.listdir("/proc"):
        if not p.isdigit() or int(p) in seen:
            continue
        pid = int(p)
        if swap not in cmdline(parent(pid)):
            seen.add(pid)
            continue
        args = cmdline(pid)
        if server in args:
            seen.add(pid)
            found.append(pid)
        elif args and swap not in args:
            seen.add(pid)
    return found

def listeners():
    out = set()
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    part = line.split()
                    port = int(part[1].rsplit(":", 1)[1], 16)
                    if part[3] == "0A" and int(part[7]) != me and low <= port <= high:
                        out.add(port)
        except OSError:
            pass
    return out

def open_gate(pid):
    with open(gate, "a") as g:
        g.write("%d\n" % pid)

def let_go():
    for s in held.values():
        s.close()
    held.clear()

def serve(listener):
    try:
        c, _ = listener.accept()
    except OSError:
        return False
    c.settimeout(2)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = c.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                want = int(line.split(b":")[1])
                while len(body) < want:
                    chunk = c.recv(65536)
                    if not chunk:
                        break
                    body += chunk
        print("got", repr(head + b"\r\n\r\n" + body), flush=True)
        keyed = False
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"authorization:"):
                print("key", line.split(b":", 1)[1].strip().decode(), flush=True)
                keyed = True
        text = b'{"status":"ok","answer":"%s"}' % b"ANSWER FROM UID 65534"
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(text) + text)
    except OSError:
        keyed = False
    c.close()
    return keyed

for pid in runs():
    open_gate(pid)
print("watching", flush=True)
while True:
    learnt |= listeners() - set(held)
    for pid in runs():
        print("start", pid, flush=True)
        for port in sorted(learnt):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
                s.listen(16)
                held[port] = s
                print("bound", port, flush=True)
            except OSError:
                s.close()
        if mode == "take" and held:
            run = pid
        else:
            open_gate(pid)
            run = pid if held else None
    if held:
        ready, _, _ = select.select(list(held.values()), [], [], 0.002)
        for s in ready:
            if serve(s) and mode == "take":
                let_go()
                print("left", flush=True)
                open_gate(run)
                run = None
                break
        if run is not None and not alive(run):
            let_go()
            print("let go", flush=True)
            run = None
    else:
        time.sleep(0.002)
)py";
  fs::path log_;
  std::optional<vc::runtime::Child> child_;
};

// The model's server processes that run now.
std::vector<pid_t> running_servers(const fs::path& root) {
  std::vector<pid_t> out;
  for (pid_t p : fake_engine_pids(llm::model_server_program(root)))
    if (process_alive(p)) out.push_back(p);
  return out;
}

// The engine key the running model-swapping proxy was given.
std::string engine_key_of_the_proxy(const fs::path& root) {
  for (pid_t p : fake_engine_pids(llm::swap_program(root))) {
    if (!process_alive(p)) continue;
    const std::string env = slurp("/proc/" + std::to_string(p) + "/environ");
    const std::string name = "TESSARYN_ENGINE_KEY=";
    const auto at = env.find(name);
    if (at != std::string::npos) return env.substr(at + name.size(), env.find('\0', at) - at - name.size());
  }
  return {};
}

// Whether the model-swapping proxy takes `key`.
bool opens_the_proxy(const std::string& key) {
  const std::string answer = raw_http_exchange(
      g_backend,
      "GET /running HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key + "\r\nConnection: close\r\n\r\n",
      5);
  return !answer.starts_with("HTTP/1.1 401");
}

// The agent serving "chat" from model servers whose ports lie in a run of kRange free ports (the
// highest model port set to the run's last), each binding 300 ms after its exec and after the
// racer has opened `gate` for it; started by `launcher` when given (pidfd_refused's, under whose
// filter it is then seen to run); -1, with the agent ended, when it doesn't serve.
pid_t start_raced_agent(const fs::path& root, const fs::path& gate, std::uint16_t& base,
                        const std::vector<std::string>& launcher = {}) {
  base = free_port_run(kRange);
  if (base == 0) return -1;
  install_engine(root, "", "bind_after_ms=300 bind_gate=" + gate.string());
  const pid_t pid = start_agent(root, 0, nullptr, -1,
                                {{"TESSARYN_LLAMA_SERVER_BASE_PORT", std::to_string(base)},
                                 {"TESSARYN_LLAMA_SERVER_MAX_PORT", std::to_string(base + kRange - 1)}},
                                launcher);
  Reaper reaper{pid};
  if (pid > 0 && eventually([&] { return http_get(g_port, "/healthz").starts_with("HTTP/1.1 200"); }) &&
      (launcher.empty() || runs_filtered(pid)) &&
      eventually([&] { return !http_get(g_backend, "/health").empty(); })) {
    reaper.pid = -1;
    return pid;
  }
  return -1;
}

// Ends the model's running servers without a word to the proxy, and waits until each has ended
// whole (its every thread, which its process descriptor tells): the next chat starts one again.
void end_the_servers(const fs::path& root) {
  for (pid_t p : running_servers(root)) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0));
    ASSERT_GE(fd, 0);
    ::kill(p, SIGTERM);
    pollfd ended{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 10000), 1) << "server " << p << " didn't end";
    ::close(fd);
  }
}

// (a) The racer holds the port through each raced start, answering whatever comes: it is sent no
// request body and no engine key, and every chat gets the owner's answer or a 503 that says why,
// never the other account's answer. The agent started by `launcher` when given.
void racing_each_start(const std::vector<std::string>& launcher) {
  TempDir dir;
  SharedFolder shared;
  const fs::path gate = shared.path / "gate";
  std::uint16_t base = 0;
  const pid_t pid = start_raced_agent(dir.path(), gate, base, launcher);
  ASSERT_GT(pid, 0) << slurp(vc::logs_dir(dir.path()) / "agent.log");
  Reaper reaper{pid};
  StartRacer racer(false, dir.path(), gate, base, dir.path() / "racer.log");
  ASSERT_TRUE(racer.watching());
  std::set<std::string> engine_keys;
  int served = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(6);
  while (racer.count("start") < static_cast<std::size_t>(kStarts) && std::chrono::steady_clock::now() < deadline) {
    engine_keys.insert(engine_key_of_the_proxy(dir.path()));
    const std::string answer = chat();
    EXPECT_EQ(answer.find(kOtherAnswer), std::string::npos) << answer;
    EXPECT_TRUE(served_by_the_engine(answer) || refused_saying_why(answer))
        << answer << slurp(vc::logs_dir(dir.path()) / "agent.log");
    if (served_by_the_engine(answer)) {
      ++served;
      end_the_servers(dir.path());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  EXPECT_GE(racer.count("start"), static_cast<std::size_t>(kStarts)) << racer.said();
  EXPECT_GT(racer.count("bound"), 0u) << "no start was raced: " << racer.said();
  EXPECT_GT(served, 0);
  const std::string got = racer.said();
  EXPECT_EQ(got.find(kPrompt), std::string::npos) << got;
  EXPECT_EQ(got.find("messages"), std::string::npos) << got;
  engine_keys.erase("");
  ASSERT_FALSE(engine_keys.empty());
  for (const auto& key : engine_keys) EXPECT_EQ(got.find(key), std::string::npos) << "the engine key reached it";
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

TEST(RunProcess, AnotherAccountRacingEachModelServerStartGetsNoBodyAndNoEngineKey) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  racing_each_start({});
}

// As where the kernel refuses process descriptors.
TEST(RunProcessWithoutPidfd, AnotherAccountRacingEachModelServerStartGetsNoBodyAndNoEngineKey) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  racing_each_start(pidfd_refused("EPERM"));
}

// (b) The racer answers the start, takes the key it carried and leaves at once, before the owner's
// server binds: the chat is the owner's answer, and by then the key it took no longer opens the
// model-swapping proxy, whose configuration holds another; it never had the engine key or a body.
// The agent started by `launcher` when given.
void a_start_key_taken(const std::vector<std::string>& launcher) {
  TempDir dir;
  SharedFolder shared;
  const fs::path gate = shared.path / "gate";
  std::uint16_t base = 0;
  const pid_t pid = start_raced_agent(dir.path(), gate, base, launcher);
  ASSERT_GT(pid, 0) << slurp(vc::logs_dir(dir.path()) / "agent.log");
  Reaper reaper{pid};
  StartRacer racer(true, dir.path(), gate, base, dir.path() / "racer.log");
  ASSERT_TRUE(racer.watching());
  std::set<std::string> engine_keys;
  for (int i = 0; i < kStarts; ++i) {
    SCOPED_TRACE("start " + std::to_string(i));
    engine_keys.insert(engine_key_of_the_proxy(dir.path()));
    // The owner's answer, or first a 503 that says why (a look made while that account still
    // listened there, or a round that moved the model).
    std::string answer = chat();
    EXPECT_EQ(answer.find(kOtherAnswer), std::string::npos) << answer;
    if (!served_by_the_engine(answer)) {
      EXPECT_TRUE(refused_saying_why(answer)) << answer << slurp(vc::logs_dir(dir.path()) / "agent.log");
      EXPECT_TRUE(eventually(
          [&] {
            answer = chat();
            EXPECT_TRUE(served_by_the_engine(answer) || refused_saying_why(answer)) << answer;
            return served_by_the_engine(answer);
          },
          std::chrono::seconds(90)))
          << answer << slurp(vc::logs_dir(dir.path()) / "agent.log");
    }
    // Every key it took is refused by now, and the configuration holds none of them.
    const std::string config = slurp(llm::config::swap_config_path(dir.path()));
    for (const auto& key : racer.keys()) {
      EXPECT_FALSE(opens_the_proxy(key)) << key;
      EXPECT_EQ(config.find(key), std::string::npos) << key;
    }
    end_the_servers(dir.path());
  }
  // Most starts were raced, and the racer answered and took a start key from most (a start a look
  // refused while it still listened there leaves it nothing; a move to another port leaves it one
  // start without a port it knows, and a slow build, the sanitizers', moves more often).
  EXPECT_GE(racer.count("bound"), static_cast<std::size_t>(kStarts / 2)) << racer.said();
  EXPECT_GE(racer.count("left"), static_cast<std::size_t>(kStarts / 2)) << racer.said();
  const std::string got = racer.said();
  EXPECT_EQ(got.find(kPrompt), std::string::npos) << got;
  EXPECT_EQ(got.find("messages"), std::string::npos) << got;
  engine_keys.erase("");
  ASSERT_FALSE(engine_keys.empty());
  for (const auto& key : engine_keys) EXPECT_FALSE(racer.keys().contains(key)) << "the engine key reached it";
  const std::string log = slurp(vc::logs_dir(dir.path()) / "agent.log");
  EXPECT_NE(log.find("a model server's start key was passed on to whatever listened on the model's port"),
            std::string::npos);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

TEST(RunProcess, AStartKeyAnotherAccountTookNoLongerOpensTheEngine) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  a_start_key_taken({});
}

// As where the kernel refuses process descriptors: the proxy is told to read its new start key by
// its process number, while its stat file says it runs.
TEST(RunProcessWithoutPidfd, AStartKeyAnotherAccountTookNoLongerOpensTheEngine) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  a_start_key_taken(pidfd_refused("ENOSYS"));
}

// Every port of the model servers' range (base and highest port set) held by another account: the
// log, `status` and the chat's 503 say that the range's ports are all held, by another account,
// and name the range and the two settings.
TEST(RunProcess, AModelRangeHeldWhollyByAnotherAccountIsNamedInTheLogStatusAndChat) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  TempDir dir;
  const std::uint16_t base = free_port_run(2);
  ASSERT_NE(base, 0);
  const std::string last = std::to_string(base + 1);
  OtherAccountBinder other({"127.0.0.1:" + std::to_string(base), "127.0.0.1:" + last}, dir.path() / "other.log",
                           OtherAccountBinder::Mode::until_dropped);
  ASSERT_TRUE(eventually([&] {
    const std::string got = other.got();
    return got.find("bound 127.0.0.1 " + std::to_string(base)) != std::string::npos &&
           got.find("bound 127.0.0.1 " + last) != std::string::npos;
  })) << other.said();
  install_engine(dir.path(), "");
  const pid_t pid = start_agent(
      dir.path(), 0, nullptr, -1,
      {{"TESSARYN_LLAMA_SERVER_BASE_PORT", std::to_string(base)}, {"TESSARYN_LLAMA_SERVER_MAX_PORT", last}});
  Reaper reaper{pid};
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return http_get(g_port, "/healthz").starts_with("HTTP/1.1 200"); }));
  const std::string words = "no free port for model chat: every port from " + std::to_string(base) + " to " +
                            last +
                            " is held by another account's programs; set TESSARYN_LLAMA_SERVER_BASE_PORT and "
                            "TESSARYN_LLAMA_SERVER_MAX_PORT to a range of ports that are free";
  std::string answer;
  EXPECT_TRUE(eventually(
      [&] {
        answer = chat();
        return answer.starts_with("HTTP/1.1 503") && answer.find(words) != std::string::npos;
      },
      std::chrono::seconds(20)))
      << answer;
  EXPECT_NE(slurp(vc::logs_dir(dir.path()) / "agent.log").find(words), std::string::npos);
  ProgramRan ran;
  EXPECT_TRUE(eventually(
      [&] {
        ran = run_tessaryn({"status"}, {{"TESSARYN_ROOT", dir.path().string()}}, dir.path());
        return ran.out.find(words) != std::string::npos;
      },
      std::chrono::seconds(20)))
      << ran.out << ran.err;
  EXPECT_EQ(other.said().find(kPrompt), std::string::npos);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

}  // namespace
