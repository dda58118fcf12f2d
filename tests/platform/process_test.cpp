// The self-update across processes: the boot guard of a program of another version started four
// times, the hand-over with every descriptor closed, file operations cut short at each step, and
// `tessaryn run` staging, promoting and executing a release end to end.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include "core/daemon/ipc/server.hpp"
#include "core/foundation/root.hpp"
#include "core/foundation/version.hpp"
#include "core/platform/data_folder.hpp"
#include "core/platform/service.hpp"
#include "core/platform/update.hpp"
#include "core/runtime/child.hpp"
#include "core/runtime/process.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/cli/program_run.hpp"
#include "tests/support/built.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_brennix.hpp"
#include "tests/support/fake_store.hpp"
#include "tests/support/files.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;
namespace rt = vurn_core::runtime;
namespace up = vurn_core::platform::update;
using Env = std::vector<std::pair<std::string, std::string>>;

// Runs a program to its end; its exit code (128 + the signal when one ended it, -1 when it did not
// start).
int run(const std::string& program, std::vector<std::string> args, const Env& env = {}) {
  rt::ChildCommand c;
  c.program = program;
  c.args = std::move(args);
  c.env = env;
  auto child = rt::spawn_child(c);
  if (!child) return -1;
  auto status = child->wait_blocking();
  if (!status) return -1;
  return status->exited ? status->code : 128 + status->signal;
}

// A copy of `program` with `tag` after its bytes (an ELF program ignores what follows it), so
// that two copies of one program tell apart.
void install_copy(const fs::path& program, const fs::path& at, const std::string& tag = {}) {
  put(at, slurp(program) + tag);
  fs::permissions(at, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

bool ends_with(const std::string& s, const std::string& tail) { return s.size() >= tail.size() && s.ends_with(tail); }

// The environment of an agent on `root` whose home and XDG folders lie beside it and whose
// neighbours are all on this computer.
Env agent_env(const fs::path& dir, const fs::path& root, const std::string& api_base, const std::string& release_base) {
  return {{"HOME", (dir / "home").native()},
          {"XDG_CONFIG_HOME", (dir / "home" / ".config").native()},
          {"XDG_DATA_HOME", (dir / "home" / ".local" / "share").native()},
          {"TESSARYN_ROOT", root.native()},
          {"TESSARYN_API_BASE", api_base},
          {"TESSARYN_ARTIFACT_BASE", "http://127.0.0.1:9"},
          {"TESSARYN_RELEASE_BASE", release_base},
          {"TESSARYN_ENGINE_BUILD", "cpu"},
          {"TESSARYN_SERVE_PORT", std::to_string(free_port_run(1))},
          {"TESSARYN_LLM_BACKEND_PORT", std::to_string(free_port_run(1))},
          {"TESSARYN_LLAMA_SERVER_BASE_PORT", std::to_string(free_port_run(kModelServerPorts))},
          // Looked at every round: one of its own, which no other agent's look makes seem taken.
          {"TESSARYN_CLAUDE_GATEWAY_PORT", std::to_string(free_port_run(1))}};
}

// Ends a child a failed test left running.
struct Reaper {
  rt::Child& child;
  ~Reaper() {
    if (!child.reaped()) {
      child.signal(SIGKILL);
      (void)child.wait_blocking();
    }
  }
};

// `<program> run` on `root` against the stand-ins of Brennix and the release store, the update
// check asked of Brennix.
std::optional<rt::Child> start_agent(const std::string& program, const fs::path& dir, const fs::path& root,
                                     const std::string& api_base, const std::string& release_base) {
  rt::ChildCommand c;
  c.program = program;
  c.args = {"run"};
  c.env = agent_env(dir, root, api_base, release_base);
  c.env.emplace_back("TESSARYN_VERSION_CHECK_URL", "");
  auto child = rt::spawn_child(c);
  if (!child) return std::nullopt;
  return std::move(*child);
}

bool answers(const fs::path& root) {
  rt::Runtime r{rt::RuntimeOptions{1, 0}};
  auto reply = rt::block_on(r, vurn_core::daemon::ipc::call_control_socket(root, vurn_core::status::ipc::Request{}));
  return reply.has_value();
}


TEST(UpdateProcess, TheFourthUnconfirmedStartRestoresAndRunsThePreviousProgram) {
  TempDir dir;
  const fs::path root = dir.path();
  install_copy(vurn_test::built::update_probe(), vurn_core::root_binary_path(root), "\nnew");
  install_copy(vurn_test::built::update_probe(), vurn_core::previous_binary_path(root), "\nprevious");
  ASSERT_TRUE(up::save_update_record(root, up::UpdateRecord{"2.5.3", "2.6.0", up::UpdatePhase::Pending, 0}));
  const std::string installed = vurn_core::root_binary_path(root).native();
  for (std::uint32_t start = 1; start <= 3; ++start) {
    EXPECT_EQ(run(installed, {"guard"}), 1) << "start " << start << " fails before its confirmation";
    EXPECT_EQ(up::load_update_record(root)->attempts, start);
  }
  EXPECT_EQ(run(installed, {"guard"}), 0) << "the process became the previous program, which ran `run`";
  EXPECT_EQ(slurp(root / "ran-run"), "run fds=") << "it started with every descriptor closed, 0 to 2 included";
  EXPECT_EQ(up::load_update_record(root), (up::UpdateRecord{"2.5.3", "2.6.0", up::UpdatePhase::RolledBack, 4}));
  EXPECT_TRUE(ends_with(slurp(vurn_core::root_binary_path(root)), "\nprevious"));
  EXPECT_TRUE(ends_with(slurp(up::staged_binary_path(root)), "\nnew"));
}

// `tessaryn run` of a pending update that fails in its start-up (after its entry, before it is
// confirmed) is counted once per start, and its fourth start hands over to the previous program.
TEST(UpdateProcess, TheRealProgramCountsEachFailedStartOnceAndRollsBackOnTheFourth) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path installed = vurn_core::root_binary_path(root);
  install_copy(vurn_test::built::tessaryn(), installed);
  install_copy(vurn_test::built::update_probe(), vurn_core::previous_binary_path(root), "\nprevious");
  const std::string running(vurn_core::agent_version());
  ASSERT_TRUE(up::save_update_record(root, up::UpdateRecord{"2.5.3", running, up::UpdatePhase::Pending, 0}));
  put(vurn_core::state_dir(root) / "test-crash", running + "\n");
  const Env env = agent_env(dir.path(), root, "http://127.0.0.1:9", "http://127.0.0.1:9");
  for (std::uint32_t start = 1; start <= 3; ++start) {
    EXPECT_EQ(run(installed.native(), {"run"}, env), 1) << "start " << start << " fails in its start-up";
    EXPECT_EQ(up::load_update_record(root)->attempts, start) << "counted once";
  }
  EXPECT_EQ(run(installed.native(), {"run"}, env), 0) << "the previous program took over and ran `run`";
  EXPECT_TRUE(fs::exists(root / "ran-run"));
  EXPECT_TRUE(ends_with(slurp(installed), "\nprevious"));
  EXPECT_EQ(up::load_update_record(root)->phase, up::UpdatePhase::RolledBack);
}

// Runs `program args` with the environment `env` alone and a listening socket handed to it as
// the last copy of the agent hands one over: open as descriptor 5 and named in the variable; its
// exit code (-1 when it did not start or end).
int run_handed(const std::string& program, const std::vector<std::string>& args, Env env, int listening) {
  env.emplace_back("TESSARYN_LISTEN_FDS", "5");
  env.emplace_back("PATH", "/usr/bin:/bin");
  std::vector<std::string> texts;
  for (const auto& [name, value] : env) texts.push_back(std::string(name).append("=").append(value));
  std::vector<char*> envp, argv{const_cast<char*>(program.c_str())};
  for (auto& t : texts) envp.push_back(t.data());
  envp.push_back(nullptr);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(listening, 5);  // without close-on-exec
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 ||
      !vurn_test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60)))
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One roll-back of a start that was handed a listening socket, to a restored program that takes
// listeners or doesn't.
void roll_back_handing_over(bool takes) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  install_copy(vurn_test::built::tessaryn(), vurn_core::root_binary_path(root));
  install_copy(vurn_test::built::update_probe(), vurn_core::previous_binary_path(root),
               takes ? "\nprevious" : "\nolder");
  const std::string running(vurn_core::agent_version());
  ASSERT_TRUE(up::save_update_record(root, up::UpdateRecord{"2.5.3", running, up::UpdatePhase::Pending, 3}));
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listening, 16), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(listening, &st), 0);
  const int code = run_handed(vurn_core::root_binary_path(root).native(), {"run"},
                              agent_env(dir.path(), root, "http://127.0.0.1:9", "http://127.0.0.1:9"), listening);
  ::close(listening);
  EXPECT_EQ(code, 0) << "the previous program took over and ran `run`";
  EXPECT_EQ(up::load_update_record(root)->phase, up::UpdatePhase::RolledBack);
  const std::string ran = slurp(root / "ran-run");
  if (!takes) {
    EXPECT_EQ(ran, "run fds=") << "nothing handed over, nothing left open";
    return;
  }
  const auto handed = ran.find(" handed=");
  ASSERT_NE(handed, std::string::npos) << ran;
  const std::string fd = ran.substr(handed + 8, ran.find(' ', handed + 1) - handed - 8);
  const std::string expected =
      "run fds=" + fd + " handed=" + fd + " as=socket:[" + std::to_string(st.st_ino) + "]";
  ASSERT_TRUE(ran.starts_with(expected + " note=")) << ran;
  const std::string note = ran.substr(expected.size() + 6);
  EXPECT_TRUE(!note.empty() && note.find_first_not_of("0123456789") == std::string::npos) << ran;
}

// The fourth unconfirmed start of an update that was handed the agent's listening socket (an
// update's restart) rolls back handing the same socket on: the restored program is started with it
// open and named to it, and with nothing else but the note to the keeper that holds it too until
// that program serves, so that the port is never let go across the roll-back either. A restored
// program that doesn't take listeners is handed nothing at all.
TEST(UpdateProcess, ARollBackHandsTheListeningSocketItWasHandedToTheRestoredProgram) {
  for (const bool takes : {true, false}) {
    SCOPED_TRACE(takes ? "it takes them" : "an older program");
    roll_back_handing_over(takes);
  }
}

// The words of a unit's command line as systemd splits them: double quotes group, a backslash
// takes the next character as it is, and "%%" is "%".
std::vector<std::string> unit_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
      word += line[++i];
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// The values of `key` in a unit's text, in order.
std::vector<std::string> unit_values(const std::string& text, const std::string& key) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(key + "=")) out.push_back(line.substr(key.size() + 1));
  }
  return out;
}

// A new program that dies before its own code runs (as one missing a library does) never counts a
// start. What systemd does with the installed unit is played here: the service's command is
// started until the unit's start limit refuses it, then the failure handler's commands run in
// order until one fails ("-" ones may fail), with `systemctl` a stand-in that notes its arguments.
// The previous program (the real one) rolls back, and the service is started again; a handler
// with nothing to roll back leaves the service failed, and the log says why.
TEST(UpdateProcess, AProgramThatCrashesBeforeItsGuardIsRolledBackByTheUnitsFailureHandler) {
  namespace svc = vurn_core::platform::service;
  for (const bool headless : {true, false}) {
    SCOPED_TRACE(headless ? "headless unit" : "desktop unit");
    TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path installed = vurn_core::root_binary_path(root);
    const std::string crashing = "#!/bin/sh\necho start >> \"" + (dir.path() / "starts").native() + "\"\nkill -SEGV $$\n";
    put(installed, crashing);
    fs::permissions(installed, static_cast<fs::perms>(0755));
    // As the update's promotion leaves it: the program in place is recorded as the installed one.
    ASSERT_TRUE(vurn_core::platform::data_folder::record_installed_program(root));
    install_copy(vurn_test::built::tessaryn(), vurn_core::previous_binary_path(root));
    const std::string running(vurn_core::agent_version());
    ASSERT_TRUE(up::save_update_record(root, up::UpdateRecord{running, "2.6.0", up::UpdatePhase::Pending, 0}));
    const fs::path bin = dir.path() / "bin";
    put(bin / "systemctl", "#!/bin/sh\necho \"$*\" >> \"" + (dir.path() / "systemctl-calls").native() + "\"\n");
    fs::permissions(bin / "systemctl", static_cast<fs::perms>(0755));

    const std::string unit = svc::render_user_unit(headless, installed, root);
    const std::string handler = svc::render_roll_back_unit(root);
    ASSERT_EQ(unit_values(unit, "OnFailure"), std::vector<std::string>{std::string(svc::kRollBackUnitName)});
    const int burst = std::stoi(unit_values(unit, "StartLimitBurst").at(0));
    const int interval = std::stoi(unit_values(unit, "StartLimitIntervalSec").at(0));
    const int pause = std::stoi(unit_values(unit, "RestartSec").at(0));
    EXPECT_LE(burst, 4) << "no more starts than the guard gives a program that reaches it";
    EXPECT_LT((burst - 1) * pause, interval) << "quick failures reach the start limit";
    Env env = agent_env(dir.path(), root, "http://127.0.0.1:9", "http://127.0.0.1:9");
    env.emplace_back("PATH", bin.native() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    auto run_line = [&](const std::string& line) {
      auto words = unit_words(line);
      std::vector<std::string> args(words.begin() + 1, words.end());
      std::string program = words.front();
      if (!program.starts_with("/")) program = (bin / program).native();
      return run(program, args, env);
    };
    const auto exec_start = unit_values(unit, "ExecStart");
    ASSERT_EQ(exec_start.size(), 1u);
    for (int start = 0; start < burst; ++start) ASSERT_EQ(run_line(exec_start[0]), 128 + SIGSEGV);
    auto run_handler = [&] {
      for (const auto& line : unit_values(handler, "ExecStart")) {
        const bool may_fail = line.starts_with("-");
        const int code = run_line(may_fail ? line.substr(1) : line);
        if (code != 0 && !may_fail) return false;
      }
      return true;
    };
    EXPECT_TRUE(run_handler());
    EXPECT_EQ(slurp(installed), slurp(vurn_test::built::tessaryn())) << "the previous program is back";
    EXPECT_EQ(slurp(up::staged_binary_path(root)), crashing) << "the failing one is kept";
    EXPECT_EQ(up::load_update_record(root), (up::UpdateRecord{running, "2.6.0", up::UpdatePhase::RolledBack, 1}));
    EXPECT_EQ(slurp(dir.path() / "systemctl-calls"),
              "--user reset-failed tessaryn.service\n--user start --no-block tessaryn.service\n");
    // With nothing left to roll back (the restored program failing in its turn, with the failing
    // one kept aside, or no previous program at all) the handler fails and the service stays
    // failed: nothing starts it again.
    const std::string started_once = slurp(dir.path() / "systemctl-calls");
    install_copy(vurn_test::built::tessaryn(), vurn_core::previous_binary_path(root));
    EXPECT_FALSE(run_handler());
    fs::remove(vurn_core::previous_binary_path(root));
    EXPECT_FALSE(run_handler());
    EXPECT_EQ(slurp(installed), slurp(vurn_test::built::tessaryn()));
    EXPECT_EQ(up::load_update_record(root)->phase, up::UpdatePhase::RolledBack);
    EXPECT_EQ(slurp(dir.path() / "systemctl-calls"), started_once);
    const std::string log = slurp(vurn_core::logs_dir(root) / "agent.log");
    EXPECT_NE(log.find("ERROR tessaryn: the service kept failing to start and no update is there to roll back; it "
                       "stays stopped"),
              std::string::npos)
        << log;
  }
}

// The agent that the hand-over starts (its standard descriptors closed) has its input and output
// on the null device, so its log and its socket are never descriptor 0 or 1; its standard error
// appends to the log, so that what its start says there (a setting it can't take) is kept.
TEST(UpdateProcess, TheProgramHandedOverToOpensTheNullDeviceOnItsStandardDescriptors) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  install_copy(vurn_test::built::tessaryn(), vurn_core::root_binary_path(root));
  fs::create_directories(vurn_core::logs_dir(root));
  rt::ChildCommand c;
  c.program = vurn_test::built::update_probe();
  c.args = {"exec", root.native()};
  c.env = agent_env(dir.path(), root, "http://127.0.0.1:9", "http://127.0.0.1:9");
  for (auto& [name, value] : c.env) {
    if (name == "TESSARYN_LLM_BACKEND_PORT") value = "abc";
  }
  auto child = rt::spawn_child(c);
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  const Reaper reaper{*child};
  ASSERT_TRUE(vurn_test::eventually([&] { return answers(root); }, std::chrono::seconds(20)));
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  const fs::path log = vurn_core::logs_dir(root) / "agent.log";
  for (int fd = 0; fd <= 1; ++fd) EXPECT_EQ(fs::read_symlink(fds / std::to_string(fd)), "/dev/null") << fd;
  EXPECT_EQ(fs::read_symlink(fds / "2"), log);
  int log_fd = -1;
  for (const auto& e : fs::directory_iterator(fds)) {
    std::error_code ec;
    const int fd = std::stoi(e.path().filename());
    if (fd > 2 && fs::read_symlink(e.path(), ec) == log) log_fd = fd;
  }
  EXPECT_GE(log_fd, 3) << "the log's own file";
  EXPECT_NE(slurp(log).find("TESSARYN_LLM_BACKEND_PORT=abc isn't a port"), std::string::npos) << slurp(log);
  ::kill(pid, SIGTERM);
  auto status = child->wait_blocking();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
}

// An agent asked over its socket to apply an update without an installed program to replace
// refuses before anything is downloaded, naming the missing program.
TEST(UpdateProcess, WithoutAnInstalledProgramTheAgentRefusesToUpdate) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  rt::Runtime runtime{rt::RuntimeOptions{2, 0}};
  FakeStore store(runtime);
  serve_release(store, Release{});
  FakeBrennix brennix(runtime.executor());
  brennix.answer("GET", "/devices/agent/latest-version", FakeBrennix::Reply{200, R"({"latest_version":"2.6.0"})"});
  auto child = start_agent(vurn_test::built::tessaryn(), dir.path(), root, brennix.base(), store.base());
  ASSERT_TRUE(child);
  const Reaper reaper{*child};
  ASSERT_TRUE(vurn_test::eventually([&] { return answers(root); }, std::chrono::seconds(20)));
  namespace ipc = vurn_core::status::ipc;
  auto apply = rt::block_on(
      runtime, vurn_core::daemon::ipc::call_control_socket(root, ipc::Request{ipc::Request::UpdateApply{}}));
  ASSERT_TRUE(apply) << apply.error().text();
  ASSERT_TRUE(apply->err_text());
  EXPECT_EQ(*apply->err_text(),
            "there is no installed program at " + vurn_core::root_binary_path(root).string() +
                " for an update to replace; install this copy with `tessaryn service install` first");
  ::kill(child->pid(), SIGTERM);
  auto status = child->wait_blocking();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_EQ(store.count("/v2.6.0/checksums.txt"), 0u) << "nothing was downloaded";
  EXPECT_FALSE(fs::exists(up::staged_binary_path(root)));
}

// `tessaryn update` and `tessaryn update --check` against the installed agent: each waits until
// the agent knows what became of it and says so in one line, a failure in words with the exact
// text after "details:"; a failed check is logged above DEBUG, so the status lists it.
TEST(UpdateCommand, SaysWhatBecameOfTheCheckOrTheUpdate) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  rt::Runtime runtime{rt::RuntimeOptions{2, 0}};
  std::optional<FakeBrennix> brennix(std::in_place, runtime.executor());
  std::optional<FakeStore> store(std::in_place, runtime);
  Release damaged;
  damaged.version = "2.6.1";
  damaged.wrong_sums = true;
  serve_release(*store, damaged);
  Release missing;
  missing.version = "2.6.2";
  missing.packages_missing = true;
  serve_release(*store, missing);
  Release untrue;  // its program says it is another version
  untrue.version = "2.6.4";
  untrue.program = release_program("2.7.0");
  serve_release(*store, untrue);
  Release sent_on;  // its packages redirect to a plain http address elsewhere
  sent_on.version = "2.6.5";
  serve_release(*store, sent_on);
  for (const char* package :
       {"tessaryn-vurn-desktop-linux-x64.AppImage", "tessaryn-vurn-headless-linux-x64.tar.gz"}) {
    store->serve(
        std::string("/v2.6.5/") + package,
        FakeStore::Reply{302, "not the package", FakeStore::Mode::Whole, 0, "http://downloads.example.com/p"});
  }
  serve_release(*store, Release{});
  install_copy(vurn_test::built::tessaryn(), vurn_core::root_binary_path(root));
  const up::UpdateRecord rolled_back{"2.5.3", "2.6.0", up::UpdatePhase::RolledBack, 4};
  ASSERT_TRUE(up::save_update_record(root, rolled_back));
  auto child =
      start_agent(vurn_core::root_binary_path(root).native(), dir.path(), root, brennix->base(), store->base());
  ASSERT_TRUE(child);
  const Reaper reaper{*child};
  ASSERT_TRUE(vurn_test::eventually([&] { return answers(root); }, std::chrono::seconds(20)));
  const ProgramEnv cli_env = {{"HOME", (dir.path() / "home").string()}};

  struct Case {
    const char* what;
    std::optional<std::string> latest;  // Brennix's answer; none: Brennix is gone
    bool check;
    bool store_gone;
    std::string out;
    std::string first_error_line;  // empty: it succeeds
    const char* details;           // a part of the exact text after "details:"
  };
  const Case cases[] = {
      {"a newer release is offered", "2.6.0", true, false,
       "update available: 2.6.0; `tessaryn update` applies it\n", "", nullptr},
      {"nothing newer to offer", "2.5.3", true, false, "no update available\n", "", nullptr},
      {"nothing newer to apply", "2.5.3", false, false, "no update available\n", "", nullptr},
      {"a package that doesn't match its sum", "2.6.1", false, false, "",
       "error: update to 2.6.1 failed: checksum mismatch; the download doesn't match the release's published "
       "checksum, "
       "so nothing was changed",
       "checksum mismatch for "},
      {"a release without packages", "2.6.2", false, false, "",
       "error: update to 2.6.2 failed: the release store has no package for this release; nothing was changed",
       "(404)"},
      {"a program that fails its trial run", "2.6.4", false, false, "",
       "error: update to 2.6.4 failed: the downloaded program didn't pass its trial run, so nothing was changed",
       "(reported: tessaryn 2.7.0)"},
      {"a package sent on to a plain http address", "2.6.5", false, false, "",
       "error: update to 2.6.5 failed: the release store sent the download on to an address Vurn doesn't follow "
       "(only https:// or this computer, a few times at most), so nothing was changed",
       "redirected (302) to http://downloads.example.com/p, which is neither https:// nor on this computer"},
      {"a release rolled back here before", "2.6.0", false, false, "",
       "error: update to 2.6.0 failed: it failed to start here before and was rolled back, so it isn't applied "
       "again",
       "update to 2.6.0 was rolled back on this device; not reapplying"},
      {"the release store unreachable", "2.6.3", false, true, "",
       "error: update to 2.6.3 failed: can't reach the release store; try again later", "http: "},
      {"Brennix unreachable", std::nullopt, true, true, "",
       "error: couldn't check for an update: can't reach Brennix to ask for the latest version; check this "
       "computer's "
       "connection and try again later",
       "http: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.latest) {
      brennix->answer("GET", "/devices/agent/latest-version",
                      FakeBrennix::Reply{200, "{\"latest_version\":\"" + *k.latest + "\"}"});
    } else {
      brennix.reset();
    }
    if (k.store_gone) store.reset();
    std::vector<std::string> args = {"--root", root.string(), "update"};
    if (k.check) args.push_back("--check");
    const auto ran = run_tessaryn(args, cli_env, dir.path());
    EXPECT_EQ(ran.out, k.out);
    if (k.first_error_line.empty()) {
      EXPECT_EQ(ran.code, 0) << ran.err;
      EXPECT_EQ(ran.err, "");
      continue;
    }
    EXPECT_EQ(ran.code, 1);
    const auto lines = ran.err.find('\n');
    EXPECT_EQ(ran.err.substr(0, lines), k.first_error_line);
    const std::string rest = lines == std::string::npos ? std::string() : ran.err.substr(lines + 1);
    EXPECT_TRUE(rest.starts_with("details: ") && rest.find(k.details) != std::string::npos &&
                rest.ends_with("\n") && rest.find('\n') == rest.size() - 1)
        << ran.err;
  }
  std::string shown;
  EXPECT_TRUE(vurn_test::eventually([&] {
    shown = run_tessaryn({"--root", root.string(), "status"}, cli_env, dir.path()).out;
    return shown.find("Update check failed: ") != std::string::npos;
  })) << shown;
  ::kill(child->pid(), SIGTERM);
  auto ended = child->wait_blocking();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success()) << ended->describe();
  const std::string log = slurp(vurn_core::logs_dir(root) / "agent.log");
  EXPECT_NE(log.find(" WARN vurn_core::daemon: update check failed"), std::string::npos) << log;
  EXPECT_EQ(up::load_update_record(root), rolled_back) << "nothing was staged";
}

// ---- kill tests -----------------------------------------------------------------------------------

// Runs the probe with `args`, ended at its `n`th file operation; true when it ran to its end.
bool run_cut_at(int n, std::vector<std::string> args,
                const std::string& program = vurn_test::built::update_probe()) {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  const int code = run(program, std::move(args),
                       {{"LD_PRELOAD", vurn_test::built::kill_at()},
                        {"VURN_KILL_AT", std::to_string(n)},
                        {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}});
  EXPECT_TRUE(code == 0 || code == 77) << "step " << n << ": exit " << code;
  return code == 0;
}

std::string script(const std::string& says) { return "#!/bin/sh\necho " + says + "\n"; }

// The installed program is one of the two whole and runs.
void expect_one_installed(const fs::path& root, int n) {
  const fs::path installed = vurn_core::root_binary_path(root);
  const std::string text = slurp(installed);
  ASSERT_TRUE(text == script("old") || text == script("new")) << "step " << n << ": '" << text << "'";
  auto out = vurn_core::runtime::process::run_with_timeout(vurn_core::runtime::process::Command(installed.native()), std::chrono::seconds(10),
                                                                 vurn_core::runtime::Clock::system());
  ASSERT_TRUE(out) << "step " << n;
  EXPECT_EQ(out->stdout, text == script("old") ? "old\n" : "new\n") << "step " << n << ": the next start runs it";
}

void set_up_programs(const fs::path& root, const std::string& installed, const std::string& other, const fs::path& at) {
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "previous");
  put(vurn_core::root_binary_path(root), installed);
  put(at, other);
  for (const auto& p : {vurn_core::root_binary_path(root), at}) fs::permissions(p, static_cast<fs::perms>(0755));
}

TEST(UpdateKill, PromotionCutShortAtAnyStepLeavesAWholeProgramInstalled) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  int n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 200);
    set_up_programs(root, script("old"), script("new"), up::staged_binary_path(root));
    const bool done = run_cut_at(n, {"promote", root.native()});
    expect_one_installed(root, n);
    if (done) break;
  }
  EXPECT_GT(n, 3) << "the promotion has steps to cut";
  EXPECT_EQ(slurp(vurn_core::root_binary_path(root)), script("new"));
  EXPECT_EQ(slurp(vurn_core::previous_binary_path(root)), script("old"));
}

TEST(UpdateKill, RollBackCutShortAtAnyStepLeavesAWholeProgramInstalled) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  int n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 200);
    set_up_programs(root, script("new"), script("old"), vurn_core::previous_binary_path(root));
    const bool done = run_cut_at(n, {"restore", root.native()});
    expect_one_installed(root, n);
    if (done) break;
  }
  EXPECT_EQ(slurp(vurn_core::root_binary_path(root)), script("old"));
  EXPECT_EQ(slurp(up::staged_binary_path(root)), script("new"));
}

// The fourth start of a failing update stopped at each file operation of its roll-back: the next
// start (of whichever program is installed then) ends with the old program installed, the record
// saying the update was rolled back, and later starts leave it so.
TEST(UpdateKill, ARollBackCutShortAtAnyStepIsFinishedByTheNextStart) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path installed = vurn_core::root_binary_path(root);
  int n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 200);
    std::error_code ec;
    fs::remove_all(root, ec);
    install_copy(vurn_test::built::update_probe(), installed, "\nnew");
    install_copy(vurn_test::built::update_probe(), vurn_core::previous_binary_path(root), "\nprevious");
    ASSERT_TRUE(up::save_update_record(root, up::UpdateRecord{"2.5.3", "2.6.0", up::UpdatePhase::Pending, 3}));
    // Finished: the process became the old program, which ran `run`.
    const bool done = run_cut_at(n, {"guard"}, installed.native());
    if (!done) {
      const int next = run(installed.native(), {"guard"});
      EXPECT_TRUE(next == 0 || next == 1) << "step " << n << ": the next start exits " << next;
    }
    SCOPED_TRACE("cut at step " + std::to_string(n));
    EXPECT_TRUE(ends_with(slurp(installed), "\nprevious")) << "the old program is installed";
    auto record = up::load_update_record(root);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->phase, up::UpdatePhase::RolledBack);
    EXPECT_EQ(record->to, "2.6.0");
    EXPECT_FALSE(fs::exists(vurn_core::previous_binary_path(root)));
    EXPECT_TRUE(ends_with(slurp(up::staged_binary_path(root)), "\nnew")) << "the failing one is kept";
    EXPECT_EQ(run(installed.native(), {"guard"}), 1) << "a later start of the old program hands nothing over";
    EXPECT_EQ(up::load_update_record(root)->phase, up::UpdatePhase::RolledBack);
    if (done) break;
  }
  EXPECT_GT(n, 5) << "the roll-back has steps to cut";
}

// A home as an earlier version left it, its files named by the former application identifier.
struct FormerIdHome {
  fs::path home;
  fs::path data() const { return home / ".local" / "share"; }
  fs::path entry(const char* id) const { return data() / "applications" / (std::string(id) + ".desktop"); }
  fs::path autostart(const char* id) const {
    return home / ".config" / "autostart" / (std::string(id) + ".desktop");
  }
  fs::path icon(const char* id) const {
    return data() / "icons/hicolor/512x512/apps" / (std::string(id) + ".png");
  }
  fs::path storage(const char* id) const { return data() / id; }
  static std::string menu_text(const char* icon) {
    return std::string(
               "[Desktop Entry]\nType=Application\nName=Tessaryn Vurn\nComment=Tessaryn Vurn device agent\n"
               "Exec=\"/opt/t/tessaryn\"\nIcon=") +
           icon + "\nTerminal=false\nStartupNotify=false\nCategories=Utility;\n";
  }
  void lay_out() const {
    std::error_code ec;
    fs::remove_all(home, ec);
    put(entry("io.tessaryn.desktop"), menu_text("io.tessaryn.desktop"));
    put(autostart("io.tessaryn.desktop"), vurn_core::platform::service::render_autostart_entry());
    put(icon("io.tessaryn.desktop"), "\x89PNG icon");
    put(storage("io.tessaryn.desktop") / "localstorage" / "site.sqlite", "a person's settings");
  }
};

// Moving the former identifier's files cut short at each step: each file is the old or the new,
// whole, never neither, and the run that ends leaves only the new ones.
TEST(UpdateKill, MovingTheFormerApplicationIdsFilesCutShortLeavesTheOldOrTheNew) {
  TempDir dir;
  const FormerIdHome h{dir.path() / "home"};
  const char* former = "io.tessaryn.desktop";
  const char* current = "io.tessaryn.Vurn";
  int n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 200);
    h.lay_out();
    const bool done = run_cut_at(n, {"move-id", h.home.native()});
    SCOPED_TRACE("cut at step " + std::to_string(n));
    const auto one_of = [](const fs::path& old_file, const fs::path& new_file, const std::string& old_text,
                           const std::string& new_text) {
      const bool old_whole = fs::exists(old_file) && slurp(old_file) == old_text;
      const bool new_whole = fs::exists(new_file) && slurp(new_file) == new_text;
      EXPECT_TRUE(old_whole || new_whole) << old_file << " / " << new_file;
      if (fs::exists(new_file)) EXPECT_EQ(slurp(new_file), new_text);
    };
    one_of(h.entry(former), h.entry(current), FormerIdHome::menu_text(former), FormerIdHome::menu_text(current));
    const std::string autostart = vurn_core::platform::service::render_autostart_entry();
    one_of(h.autostart(former), h.autostart(current), autostart, autostart);
    one_of(h.icon(former), h.icon(current), "\x89PNG icon", "\x89PNG icon");
    one_of(h.storage(former) / "localstorage" / "site.sqlite", h.storage(current) / "localstorage" / "site.sqlite",
           "a person's settings", "a person's settings");
    if (done) break;
  }
  EXPECT_GT(n, 4) << "the move has steps to cut";
  for (const auto& old_file : {h.entry(former), h.autostart(former), h.icon(former), h.storage(former)}) {
    EXPECT_FALSE(fs::exists(old_file)) << old_file;
  }
}

TEST(UpdateKill, AShellFileRewriteCutShortLeavesTheOldOrTheNewText) {
  TempDir dir;
  const fs::path home = dir.path() / "home", root = dir.path() / "root";
  const std::string before = "one\nexport PATH='/x':\"$PATH\"  # added by the tessaryn installer\ntwo\n";
  const std::string after = "one\ntwo\n";
  int n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 200);
    std::error_code ec;
    fs::remove_all(home, ec);
    put(home / ".bashrc", before);
    const bool done = run_cut_at(n, {"unprofile", root.native(), home.native()});
    const std::string text = slurp(home / ".bashrc");
    EXPECT_TRUE(text == before || text == after) << "step " << n << ": '" << text << "'";
    if (done) break;
  }
  EXPECT_EQ(slurp(home / ".bashrc"), after);
}

// ---- end to end -----------------------------------------------------------------------------------

// `tessaryn run` installed as root/tessaryn, asked by `tessaryn update` to apply an update: it stages
// the release Brennix names (" v2.6.0 ", as a sloppy answer might say it), shuts down, promotes it
// and becomes it, running `run`.
TEST(UpdateEndToEnd, TheAgentStagesPromotesAndBecomesTheNewVersion) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  rt::Runtime runtime{rt::RuntimeOptions{2, 0}};
  FakeBrennix brennix(runtime.executor());
  brennix.script("GET", "/devices/agent/latest-version", FakeBrennix::Reply{200, R"({"latest_version":" v2.6.0 "})"});
  FakeStore store(runtime);
  serve_release(store, Release{});
  const std::string old_program = slurp(vurn_test::built::tessaryn());
  install_copy(vurn_test::built::tessaryn(), vurn_core::root_binary_path(root));

  auto child =
      start_agent(vurn_core::root_binary_path(root).native(), dir.path(), root, brennix.base(), store.base());
  ASSERT_TRUE(child);
  const Reaper reaper{*child};
  ASSERT_TRUE(vurn_test::eventually([&] { return answers(root); }, std::chrono::seconds(20)));
  const auto asked =
      run_tessaryn({"--root", root.string(), "update"}, {{"HOME", (dir.path() / "home").string()}}, dir.path());
  EXPECT_EQ(asked.code, 0) << asked.err;
  EXPECT_EQ(asked.out, "updated to 2.6.0; restarting\n") << "answered once staged, before the restart";
  EXPECT_EQ(asked.err, "");
  ASSERT_TRUE(vurn_test::eventually([&] { return fs::exists(root / "ran-2.6.0"); }, std::chrono::seconds(60)))
      << slurp(vurn_core::logs_dir(root) / "agent.log");
  auto status = child->wait_blocking();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_EQ(slurp(root / "ran-2.6.0"), "run\n");
  EXPECT_EQ(slurp(vurn_core::root_binary_path(root)), release_program("2.6.0"));
  EXPECT_TRUE(slurp(vurn_core::previous_binary_path(root)) == old_program) << "the old program is kept";
  EXPECT_EQ(up::load_update_record(root), (up::UpdateRecord{"2.5.3", "2.6.0", up::UpdatePhase::Pending, 0}));
  EXPECT_EQ(store.count("/v2.6.0/checksums.txt"), 1u);
  const std::string log = slurp(vurn_core::logs_dir(root) / "agent.log");
  for (const char* line : {"staging update", "update staged; restarting to apply", "committing staged update"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

}  // namespace
