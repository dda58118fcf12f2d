// `tessaryn run` as a process: it starts on a temporary root, answers on its control socket,
// ends with exit code 0 on SIGTERM after its ordered shutdown (also when its engine ignores
// SIGTERM, leaving no engine process behind), and a killed run leaves the running marker for the
// next start to find.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/daemon/ipc/server.hpp"
#include "core/engines/llm/builds.hpp"
#include "core/engines/llm/engine.hpp"
#include "core/foundation/root.hpp"
#include "core/foundation/version.hpp"
#include "core/lifecycle/model_files.hpp"
#include "core/state/desired.hpp"
#include "core/status/problem_words.hpp"
#include "tests/cli/program_run.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/daemon/browser_pages.hpp"
#include "tests/support/built.hpp"
#include "tests/support/fake_apps.hpp"
#include "tests/support/fake_engines.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;

// A plain HTTP GET to 127.0.0.1:port: the whole answer, or empty when nothing answered.
std::string http_get(std::uint16_t port, const std::string& path) {
  return raw_http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 2);
}

// A POST with a JSON content type: the whole answer, empty when nothing answered within 20 s.
std::string http_post(std::uint16_t port, const std::string& path, const std::string& body) {
  return raw_http_exchange(port,
                           "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body,
                           20);
}

std::uint16_t g_port = 0;
std::uint16_t g_backend = 0;

// Ends an agent a failed test left running.
struct Reaper {
  pid_t pid = -1;
  ~Reaper() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

namespace llm = vurn_core::engines::llm;

// The stand-in engine programs installed as the language-model engine's build (the store is never
// asked: its address answers nothing), with one served model that is on disk ("chat", from
// chat.gguf), or with the pipelines of `desired` with their models on disk.
void install_engine(const fs::path& root, const std::string& swap_modes, const std::string& server_modes = "",
                    std::optional<vc::state::desired::DesiredState> desired = std::nullopt) {
  install_fake_engine(llm::swap_program(root), swap_modes);
  install_fake_engine(llm::model_server_program(root), server_modes);
  for (const auto& folder : {llm::builds::llm_engine_dir(root), llm::builds::llama_build_dir(root)}) {
    put(folder / ".artifact-sha256", "00");
    put(folder / ".artifact-build", "linux-x64-cpu");
  }
  if (!desired) {
    desired.emplace();
    desired->pipelines.push_back({language_model("p1", "chat.gguf", "chat"), false, false});
  }
  for (const auto& entry : desired->pipelines) {
    const auto model = vc::models_dir(root) / entry.pipeline.model_name();
    put(model, "GGUF");
    ASSERT_TRUE(vc::lifecycle::model_files::write_size_marker(model));
  }
  ASSERT_TRUE(vc::state::desired::save_desired_state(*desired, root));
}

// Every engine process that ran under `root`, and whether it still runs.
std::vector<pid_t> engine_pids(const fs::path& root) {
  auto out = fake_engine_pids(llm::swap_program(root));
  for (pid_t p : fake_engine_pids(llm::model_server_program(root))) out.push_back(p);
  return out;
}
bool any_alive(const std::vector<pid_t>& pids) {
  return std::any_of(pids.begin(), pids.end(), [](pid_t p) { return process_alive(p); });
}

// `tessaryn run` on `port` (0: a free one), or on the text `port_text` when given; its standard
// error into `stderr_fd` when given; the variables `extra` on top.
pid_t start_agent(const fs::path& root, std::uint16_t port = 0, const char* port_text = nullptr,
                  int stderr_fd = -1, const ProgramEnv& extra = {}) {
  g_port = port != 0 ? port : free_port();
  g_backend = free_port();
  const std::string backend = std::to_string(g_backend);
  const std::string servers = std::to_string(free_port());
  // A home of its own: the agent refreshes the user's service files at start.
  const std::string home = (root / "home").string(), config = (root / "home" / ".config").string(),
                    data = (root / "home" / ".local" / "share").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (stderr_fd >= 0) ::dup2(stderr_fd, 2);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("TESSARYN_LLM_BACKEND_PORT", backend.c_str(), 1);
    ::setenv("TESSARYN_LLAMA_SERVER_BASE_PORT", servers.c_str(), 1);
    ::setenv("TESSARYN_ARTIFACT_BASE", "http://127.0.0.1:9", 1);
    ::setenv("TESSARYN_ENGINE_BUILD", "cpu", 1);
    ::setenv("TESSARYN_SERVE_PORT", port_text ? port_text : std::to_string(g_port).c_str(), 1);
    ::setenv("TESSARYN_ROOT", root.c_str(), 1);
    ::setenv("TESSARYN_API_BASE", "http://127.0.0.1:9", 1);
    for (const auto& [name, value] : extra) ::setenv(name.c_str(), value.c_str(), 1);
    ::execl(vurn_test::built::tessaryn(), vurn_test::built::tessaryn(), "run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

bool answers(const fs::path& root) {
  rt::Runtime r{rt::RuntimeOptions{1, 0}};
  auto reply = rt::block_on(r, vc::daemon::ipc::call_control_socket(root, vc::status::ipc::Request{}));
  return reply && std::holds_alternative<vc::status::StatusSnapshot>(reply->value);
}

int wait_exit(pid_t pid) {
  int status = 0;
  // The shutdown's own bounds (10 s for the engines) plus room for a loaded machine.
  if (eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20))) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST(RunProcess, StartsServesHealthzAndStopsInOrderOnSigterm) {
  TempDir dir;
  const pid_t pid = start_agent(dir.path());
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  ASSERT_TRUE(eventually([&] { return http_get(g_port, "/healthz").starts_with("HTTP/1.1 200"); }));
  EXPECT_TRUE(answers(dir.path()));
  // It started itself again for a deeper allocator cache and kept its own name: ps, pgrep and a
  // system monitor show it as tessaryn, not as the "exe" of /proc/self/exe.
  std::string name;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
  EXPECT_EQ(name, "tessaryn");
  const auto models = http_get(g_port, "/v1/models");
  EXPECT_TRUE(models.starts_with("HTTP/1.1 200")) << models;
  EXPECT_NE(models.find("\"data\":[]"), std::string::npos) << models;
  EXPECT_TRUE(fs::exists(vc::state_dir(dir.path()) / "running"));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_FALSE(fs::exists(vc::state_dir(dir.path()) / "running"));
  const auto log = slurp(vc::logs_dir(dir.path()) / "agent.log");
  EXPECT_NE(log.find("tessaryn daemon starting"), std::string::npos);
  EXPECT_NE(log.find("not onboarded; run: "), std::string::npos);
  EXPECT_NE(log.find("terminate received; shutting down"), std::string::npos);
}

// `tessaryn run` with the stand-in engine installed (its model server in `server_modes`), once its
// serving proxy and its model-swapping proxy answer (anything, even 401 without its key); -1,
// with the agent ended, when they do not.
pid_t start_serving_agent(const fs::path& root, const std::string& server_modes = "",
                          std::optional<vc::state::desired::DesiredState> desired = std::nullopt) {
  install_engine(root, "", server_modes, std::move(desired));
  const pid_t pid = start_agent(root);
  Reaper reaper{pid};
  if (pid > 0 && eventually([&] { return http_get(g_port, "/healthz").starts_with("HTTP/1.1 200"); }) &&
      eventually([&] { return !http_get(g_backend, "/health").empty(); })) {
    reaper.pid = -1;
    return pid;
  }
  ADD_FAILURE() << "the agent or its engine did not answer: " << slurp(vc::logs_dir(root) / "agent.log");
  return -1;
}

// Browser pages at the running program: the workspace's and those the served models list are
// answered with their CORS headers, as this computer's own pages are; any other page is refused.
TEST(RunProcess, OnlyTheDeploymentsPagesAndThisComputersOwnAreAnswered) {
  TempDir dir;
  const pid_t pid = start_serving_agent(dir.path(), "", pages_desired());
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  for (const auto& c : page_cases()) expect_page_answers(g_port, c);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
}

// With no user unit installed, the start's question to systemctl is answered "not-found" with exit
// status 1, as systemctl answers it: a "no", not a failure. The agent stays healthy and warns of
// nothing.
TEST(RunProcess, AServiceThatIsNotInstalledIsAnAnswerAndNoFailure) {
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path asked = dir.path() / "asked";
  put(bin / "systemctl",
      "#!/bin/sh\necho \"$*\" >> '" + asked.string() +
          "'\ncase \"$*\" in *is-enabled*)\n  echo not-found\n"
          "  echo 'Failed to get unit file state for tessaryn.service: No such file or directory' >&2\n"
          ";;\nesac\nexit 1\n");
  fs::permissions(bin / "systemctl", static_cast<fs::perms>(0755));
  const char* path = std::getenv("PATH");
  ScopedEnv on_path("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  const pid_t pid = start_agent(dir.path());
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  ASSERT_TRUE(eventually([&] { return http_get(g_port, "/healthz").starts_with("HTTP/1.1 200"); }));
  ASSERT_TRUE(
      eventually([&] { return slurp(asked).find("--user is-enabled tessaryn.service") != std::string::npos; }));
  rt::Runtime r{rt::RuntimeOptions{1, 0}};
  auto reply = rt::block_on(r, vc::daemon::ipc::call_control_socket(dir.path(), vc::status::ipc::Request{}));
  ASSERT_TRUE(reply);
  const auto* snapshot = std::get_if<vc::status::StatusSnapshot>(&reply->value);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->health.verdict, vc::telemetry::health::Verdict::Healthy);
  EXPECT_TRUE(snapshot->health.recent.empty()) << snapshot->health.recent.front().message;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
  const auto log = slurp(vc::logs_dir(dir.path()) / "agent.log");
  EXPECT_EQ(log.find("program failed"), std::string::npos) << log;
  // No warning of the start's own (the line on running without a display is another matter).
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("no display;") != std::string::npos) continue;
    EXPECT_EQ(line.find(" WARN "), std::string::npos) << line;
  }
}

// With no engine build on disk and the model store not answering, the engine's first start and
// each repair after it fail the same way, the repairs within 30 s on the store's remembered answer.
// The model's row says one sentence the whole time, the one about the store.
TEST(RunProcess, AStoreThatDoesNotAnswerIsOneSentenceFromEveryAttempt) {
  TempDir dir;
  const auto model = vc::models_dir(dir.path()) / "chat.gguf";
  put(model, "GGUF");
  ASSERT_TRUE(vc::lifecycle::model_files::write_size_marker(model));
  vc::state::desired::DesiredState d;
  d.pipelines.push_back({language_model("p1", "chat.gguf", "chat"), false, false});
  ASSERT_TRUE(vc::state::desired::save_desired_state(d, dir.path()));
  const pid_t pid = start_agent(dir.path());
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  rt::Runtime r{rt::RuntimeOptions{1, 0}};
  std::set<std::string> said;
  auto look = [&] {
    auto reply = rt::block_on(r, vc::daemon::ipc::call_control_socket(dir.path(), vc::status::ipc::Request{}));
    const auto* s = reply ? std::get_if<vc::status::StatusSnapshot>(&reply->value) : nullptr;
    if (!s) return;
    const auto windows = vc::status::status_json_for_windows(*s);
    for (const auto& m : windows.find("models")->elements()) {
      if (const auto* p = m.find("load_problem")) said.insert(std::string(p->as_string()));
    }
  };
  const auto log = [&] { return slurp(vc::logs_dir(dir.path()) / "agent.log"); };
  // The first start, then two repairs (2 s and 4 s later).
  ASSERT_TRUE(eventually(
      [&] {
        look();
        const std::string text = log();
        const auto first = text.find("engine repair failed");
        return first != std::string::npos && text.find("engine repair failed", first + 1) != std::string::npos;
      },
      std::chrono::seconds(30), [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }))
      << log();
  look();
  EXPECT_NE(log().find("engine not reconciled"), std::string::npos);
  EXPECT_EQ(said, (std::set<std::string>{"Can't reach the model store; Vurn tries again in a minute."}));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
}

// A coding app's request through the serving proxy is noted in the connect folder's used.json
// under the app its User-Agent names.
TEST(RunProcess, AnAppsRequestThroughTheRouterIsNotedAsItsUse) {
  TempDir dir;
  const pid_t pid = start_serving_agent(dir.path());
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  const std::string body = R"({"model":"chat","messages":[{"role":"user","content":"hi"}]})";
  const auto served = raw_http_exchange(
      g_port, "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nUser-Agent: codex_cli_rs/0.9\r\n"
              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      20);
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200")) << served;
  const fs::path used = vc::state_dir(dir.path()) / "connect" / "used.json";
  EXPECT_TRUE(eventually([&] { return fs::exists(used) && slurp(used).find("\"codex\"") != std::string::npos; }));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
}

// The serving proxy takes the request limit the settings named as the agent started: a body
// declared one byte over 1 MiB is refused unread, one within it is served.
TEST(RunProcess, TheRequestLimitIsTheOneItStartedWith) {
  ScopedEnv limit("TESSARYN_MAX_REQUEST_MIB", "1");
  TempDir dir;
  const pid_t pid = start_serving_agent(dir.path());
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  const auto refused =
      raw_http_exchange(g_port,
                        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        "Content-Type: application/json\r\nContent-Length: 1048577\r\n\r\n",
                        20);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413")) << refused;
  EXPECT_NE(refused.find("the request is larger than Tessaryn Vurn takes (1 MiB)"), std::string::npos) << refused;
  const std::string text(1000 * 1000, 'a');
  const auto served = http_post(g_port, "/v1/chat/completions",
                                R"({"model":"chat","messages":[{"role":"user","content":")" + text + R"("}]})");
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200")) << served.substr(0, 300);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
}

// Bodies that are not a JSON object never reach the engine: two of them, which the engine would
// answer 500 and the breaker count against it, leave the local model serving the next request.
TEST(RunProcess, MalformedBodiesAreRefusedAndTheLocalModelStaysInUse) {
  TempDir dir;
  const pid_t pid = start_serving_agent(dir.path());
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  for (int i = 0; i < 2; ++i) {
    const auto refused = http_post(g_port, "/v1/chat/completions", R"({"model":"chat",)");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 400")) << refused;
    EXPECT_NE(refused.find(R"({"error":{"message":"the request body is not a JSON object","type":"invalid_request_error"}})"),
              std::string::npos)
        << refused;
  }
  const auto anthropic = http_post(g_port, "/v1/messages", "[1]");
  EXPECT_NE(anthropic.find(R"({"type":"error","error":{"type":"invalid_request_error","message":"the request body is not a JSON object"}})"),
            std::string::npos)
      << anthropic;
  const auto served = http_post(g_port, "/v1/chat/completions",
                                R"({"model":"chat","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200")) << served;
  EXPECT_NE(served.find("Hello from the fake"), std::string::npos) << served;
  const auto runs = fake_engine_runs(llm::model_server_program(dir.path()));
  EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](const std::string& r) { return r.find("--port") != std::string::npos; }),
            1)
      << "only the valid request started the model";
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(slurp(vc::logs_dir(dir.path()) / "agent.log").find("holding it off"), std::string::npos);
}

// A Responses client (Codex) and a Messages client (Claude Code) reach this computer's model server
// through the agent, each answered in its own dialect, whole and streamed.
TEST(RunProcess, ResponsesAndMessagesRequestsAreAnsweredByTheModelServerInTheirOwnDialects) {
  TempDir dir;
  const pid_t pid = start_serving_agent(dir.path());
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  struct Case {
    const char* path;
    std::string body;
    std::vector<std::string> holds;
  };
  const Case cases[] = {
      {"/v1/responses",
       R"({"model":"chat","input":"hi"})",
       {R"("object":"response")", R"("text":"Hello from the fake")", R"("input_tokens":8)"}},
      {"/v1/responses",
       R"({"model":"chat","input":"hi","stream":true})",
       {"event: response.created", R"("delta":"Hello")", "event: response.completed"}},
      {"/v1/messages",
       R"({"model":"chat","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})",
       {R"("type":"message")", R"("text":"Hello from the fake")", R"("stop_reason":"end_turn")"}},
      {"/v1/messages",
       R"({"model":"chat","max_tokens":8,"stream":true,"messages":[{"role":"user","content":"hi"}]})",
       {"event: message_start", R"("text":"Hello")", "event: message_stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto served = http_post(g_port, c.path, c.body);
    EXPECT_TRUE(served.starts_with("HTTP/1.1 200")) << served;
    EXPECT_NE(served.find("x-tessaryn-destination: local"), std::string::npos) << served;
    for (const std::string& part : c.holds)
      EXPECT_NE(served.find(part), std::string::npos) << part << " in " << served;
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
}

// Tools whose schemas hold limits the engine's grammar compiler refuses (two thousand and more,
// a pattern counting to five thousand) are served on every route: the agent sends the engine what
// it compiles.
TEST(RunProcess, ToolSchemasTheEngineCannotCompileAreFittedOnEveryRoute) {
  TempDir dir;
  const pid_t pid = start_serving_agent(dir.path());
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  const std::string schema =
      R"({"type":"object","properties":{"text":{"type":"string","minLength":2000,"maxLength":2000},)"
      R"("code":{"type":"string","pattern":"^a{0,5000}$"},"tags":{"type":"array","items":{"type":"string","maxLength":256},"maxItems":1998},)"
      R"("rows":{"type":"array","minItems":2001}}})";
  const std::pair<const char*, std::string> requests[] = {
      {"/v1/chat/completions",
       R"({"model":"chat","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"f","parameters":)" +
           schema + "}}]}"},
      {"/v1/responses",
       R"({"model":"chat","input":"hi","tools":[{"type":"function","name":"f","parameters":)" + schema + "}]}"},
      {"/v1/messages",
       R"({"model":"chat","max_tokens":8,"messages":[{"role":"user","content":"hi"}],"tools":[{"name":"f","input_schema":)" +
           schema + "}]}"},
  };
  for (const auto& [path, body] : requests) {
    const auto served = http_post(g_port, path, body);
    EXPECT_TRUE(served.starts_with("HTTP/1.1 200")) << path << ": " << served;
    EXPECT_NE(served.find("Hello from the fake"), std::string::npos) << path << ": " << served;
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
}

// A stream that the agent's shutdown cuts off is logged as such, not as one the app abandoned.
TEST(RunProcess, AStreamCutOffByTheShutdownIsLoggedAsSuch) {
  TempDir dir;
  const pid_t pid = start_serving_agent(dir.path(), "hold_stream");
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(g_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  const std::string body = R"({"model":"chat","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  while (got.find("Hello") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
  ::close(fd);
  const auto log = slurp(vc::logs_dir(dir.path()) / "agent.log");
  EXPECT_NE(log.find("reply cut off: the agent is shutting down"), std::string::npos) << log;
  EXPECT_EQ(log.find("reply abandoned by the app"), std::string::npos) << log;
}

// The data folders come first, owner-only: the logs folder is not made before them with the
// default mode, and folders an earlier run left open are closed to others.
TEST(RunProcess, StateAndLogsAreOwnerOnly) {
  TempDir dir;
  for (const char* folder : {"state", "logs"}) {
    fs::create_directories(dir.path() / folder);
    fs::permissions(dir.path() / folder, fs::perms(0755));
  }
  TempDir fresh;
  for (const fs::path& root : {dir.path(), fresh.path()}) {
    SCOPED_TRACE(root.string());
    const pid_t pid = start_agent(root);
    ASSERT_GT(pid, 0);
    Reaper reaper{pid};
    ASSERT_TRUE(eventually([&] { return answers(root); }));
    for (const char* folder : {"state", "logs"}) {
      EXPECT_EQ(static_cast<unsigned>(fs::status(root / folder).permissions() & fs::perms::mask), 0700u) << folder;
    }
    EXPECT_EQ(static_cast<unsigned>(fs::status(vc::logs_dir(root) / "agent.log").permissions() & fs::perms::mask),
              0600u);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
  }
}

TEST(RunProcess, AnEngineThatIgnoresSigtermIsEndedAndNoProcessIsLeft) {
  TempDir dir;
  install_engine(dir.path(), "ignore_term grandchild");
  const pid_t pid = start_agent(dir.path());
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  ASSERT_TRUE(eventually([&] { return http_get(g_port, "/healthz").starts_with("HTTP/1.1 200"); }));
  ASSERT_TRUE(wait_for_runs(llm::swap_program(dir.path()), 1)) << slurp(vc::logs_dir(dir.path()) / "agent.log");
  pid_t grandchild = -1;
  ASSERT_TRUE(eventually([&] {
    std::ifstream(llm::swap_program(dir.path()).string() + ".grandchild") >> grandchild;
    return grandchild > 0;
  }));
  const auto pids = engine_pids(dir.path());
  ASSERT_TRUE(any_alive(pids));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
  // A process the agent killed without waiting for it ends once it next runs, which on a loaded
  // machine may come a moment after the agent's exit; one never killed would sleep on.
  EXPECT_TRUE(eventually([&] { return !any_alive(pids); })) << "the engine that ignored SIGTERM is ended";
  EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); })) << "and what it started outside its group";
  EXPECT_FALSE(fs::exists(vc::state_dir(dir.path()) / "running"));
}

TEST(RunProcess, AKilledRunLeavesItsMarkerAndTheNextRunStarts) {
  TempDir dir;
  pid_t pid = start_agent(dir.path());
  ASSERT_TRUE(eventually([&] { return answers(dir.path()); }));
  ::kill(pid, SIGKILL);
  EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
  EXPECT_TRUE(fs::exists(vc::state_dir(dir.path()) / "running")) << "a crash leaves the marker";
  pid = start_agent(dir.path());
  ASSERT_TRUE(eventually([&] { return answers(dir.path()); })) << "the stale socket and marker do not stop it";
  ::kill(pid, SIGINT);
  EXPECT_EQ(wait_exit(pid), 0);
}

// A start after a kill knows the run did not end through its shutdown: with a download left
// unfinished it counts the restart in the downloads' resume record, which a start after a clean
// end leaves alone. The engines of the killed run do not outlive it.
TEST(RunProcess, TheStartAfterAKillFindsTheRunUnclean) {
  TempDir dir;
  install_engine(dir.path(), "ignore_term");
  {
    auto d = vc::state::desired::load_desired_state(dir.path());
    ASSERT_TRUE(d);
    d->pipelines.push_back({language_model("p2", "absent.gguf", ""), false, false});
    ASSERT_TRUE(vc::state::desired::save_desired_state(*d, dir.path()));
  }
  vc::state::session::Session session;
  session.identity = {"d1", "key-secret", "http://127.0.0.1:9", std::string("box"), std::nullopt};
  session.transport = {"zenoh", {"tcp/127.0.0.1:" + std::to_string(free_port())}, "", ""};
  ASSERT_TRUE(vc::state::session::write_session(session, dir.path()));
  const auto resumed = vc::state_dir(dir.path()) / "downloads-resumed";

  pid_t pid = start_agent(dir.path());
  Reaper first{pid};
  ASSERT_TRUE(eventually([&] { return answers(dir.path()); }));
  ASSERT_TRUE(wait_for_runs(llm::swap_program(dir.path()), 1));
  EXPECT_FALSE(fs::exists(resumed)) << "the first start is a clean one";
  const auto left = engine_pids(dir.path());
  ::kill(pid, SIGKILL);
  EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
  EXPECT_TRUE(any_alive(left)) << "a killed agent ends nothing";

  pid = start_agent(dir.path());
  Reaper second{pid};
  ASSERT_TRUE(eventually([&] { return answers(dir.path()); }));
  EXPECT_TRUE(eventually([&] { return fs::exists(resumed); })) << "the restart after the kill is counted";
  EXPECT_TRUE(eventually([&] { return !any_alive(left); })) << "the next start ends the engines it left"
                                                     << slurp(vc::logs_dir(dir.path()) / "agent.log");
  EXPECT_TRUE(eventually([&] { return !any_alive(left); }, std::chrono::seconds(20))) << "the next start ends the engines left";
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// The engines of a killed agent hold none of its descriptors: its API port is free at once, and the
// next start on the same port answers /v1/models within 5 s.
TEST(RunProcess, AKilledAgentsEnginesKeepNoneOfItsPorts) {
  TempDir dir;
  install_engine(dir.path(), "ignore_term");
  pid_t pid = start_agent(dir.path());
  Reaper first{pid};
  ASSERT_TRUE(eventually([&] { return http_get(g_port, "/healthz").starts_with("HTTP/1.1 200"); }));
  ASSERT_TRUE(wait_for_runs(llm::swap_program(dir.path()), 1));
  ASSERT_TRUE(eventually([&] { return !http_get(g_backend, "/health").empty(); }));
  const std::uint16_t port = g_port;
  const auto left = engine_pids(dir.path());
  ::kill(pid, SIGKILL);
  EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
  ASSERT_TRUE(any_alive(left)) << "the engines outlive the kill";
  // Nobody listens there any more (a bind test would meet the closed connections' TIME_WAIT).
  auto listened = [](std::uint16_t p) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return connected;
  };
  EXPECT_FALSE(listened(port)) << "an engine kept the agent's listening socket";

  pid = start_agent(dir.path(), port);
  Reaper second{pid};
  EXPECT_TRUE(eventually([&] { return http_get(port, "/v1/models").starts_with("HTTP/1.1 200"); }, std::chrono::seconds(5)))
      << slurp(vc::logs_dir(dir.path()) / "agent.log");
  EXPECT_TRUE(eventually([&] { return !any_alive(left); }, std::chrono::seconds(20))) << "the next start ends the engines left";
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// With its port held by another program the agent runs on, and `tessaryn status` says the API
// does not serve and why, instead of an address where the other program answers.
TEST(RunProcess, StatusSaysTheLocalApiIsNotServingWhileItsPortIsTaken) {
  TempDir dir;
  PortHold other;
  ASSERT_TRUE(other.held());
  const pid_t pid = start_agent(dir.path(), other.port());
  Reaper reaper{pid};
  ASSERT_TRUE(eventually([&] { return answers(dir.path()); }));
  const ProgramEnv env = {{"TESSARYN_ROOT", dir.path().string()}, {"TESSARYN_SERVE_PORT", std::to_string(other.port())}};
  const std::string busy = "  local API: not serving (port " + std::to_string(other.port()) + " is in use";
  ProgramRan ran;
  EXPECT_TRUE(eventually([&] {
    ran = run_tessaryn({"status"}, env, dir.path());
    return ran.out.find(busy + ")\n") != std::string::npos;
  }, std::chrono::seconds(20))) << ran.out << ran.err;
  EXPECT_EQ(ran.out.find("http://localhost:"), std::string::npos) << ran.out;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// A development run (scripts/run) shows on its terminal the agent's own log lines as they are
// logged, as the log file has them; a command that logs to the same file meanwhile is not shown.
TEST(RunProcess, ADevelopmentRunShowsItsOwnLogLinesOnItsStandardError) {
  TempDir dir;
  const fs::path err = dir.path() / "stderr.txt";
  const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  pid_t pid = -1;
  {
    ScopedEnv dev("TESSARYN_DEV_RUN", "1");
    pid = start_agent(dir.path(), 0, nullptr, fd);
  }
  ::close(fd);
  Reaper reaper{pid};
  ASSERT_TRUE(eventually([&] { return http_get(g_port, "/healthz").starts_with("HTTP/1.1 200"); }));
  const ProgramEnv env = {{"TESSARYN_ROOT", dir.path().string()},
                          {"TESSARYN_SERVE_PORT", "nope"},
                          {"HOME", (dir.path() / "home").string()}};
  (void)run_tessaryn({"connect", "--list"}, env, dir.path());  // logs its warning to agent.log
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  const std::string shown = slurp(err);
  const std::string log = slurp(vc::logs_dir(dir.path()) / "agent.log");
  EXPECT_NE(shown.find("tessaryn daemon starting"), std::string::npos) << shown;
  EXPECT_NE(shown.find("terminate received; shutting down"), std::string::npos) << shown;
  EXPECT_NE(log.find("invalid port override"), std::string::npos) << log;
  EXPECT_EQ(shown.find("invalid port override"), std::string::npos) << shown;
}

// The coding apps' stand-ins and their home, and the two ports the apps are given, for the agent
// and the commands alike.
struct AppsMachine {
  FakeApps apps;
  fs::path root;
  std::uint16_t serve = free_port_run(2);
  std::uint16_t gateway = static_cast<std::uint16_t>(serve + 1);
  ProgramEnv env;
  fs::path opencode = apps.home() / ".config" / "opencode" / "opencode.json";
  fs::path claude = apps.home() / ".claude" / "settings.json";

  explicit AppsMachine(fs::path r) : root(std::move(r)) {
    apps.opencode_answers("opencode v1.4.2");
    apps.claude_answers("[]");
    const fs::path home = apps.home();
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
  static bool names(const fs::path& file, std::uint16_t port) {
    return fs::exists(file) && slurp(file).find("127.0.0.1:" + std::to_string(port)) != std::string::npos;
  }
};

// Whether the agent on the machine's root serves apps by its status.
bool serves_apps(const AppsMachine& m) {
  const std::string out = m.run({"status", "--json"}).out;
  return out.find("\"serves_apps\":true") != std::string::npos ||
         out.find("\"serves_apps\": true") != std::string::npos;
}

// Another account's listener on 127.0.0.1 at `port`, writing down every piece of bytes it is sent.
class Squatter {
 public:
  Squatter(std::uint16_t port, const fs::path& log) : log_(log) {
    rt::ChildCommand c;
    c.program = "setpriv";
    c.args = {"--reuid=65534", "--regid=65534",     "--clear-groups", "/usr/bin/python3", "-c",
              kListener,       std::to_string(port)};
    c.stdout_target = *rt::Stdio::append_to(log);
    if (auto child = rt::spawn_child(c)) child_.emplace(std::move(*child));
  }
  ~Squatter() {
    if (child_ && child_->signal(SIGKILL)) (void)child_->wait_blocking();
  }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;

  bool listening() const {
    return child_ && eventually([&] { return slurp(log_).starts_with("listening\n"); });
  }
  // What it was sent: one "got <n>" line for each piece.
  std::string received() const { return slurp(log_).substr(std::string("listening\n").size()); }

 private:
  static constexpr const char* kListener = R"(import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(1)
    try:
        while True:
            d = c.recv(65536)
            if not d:
                break
            print("got", len(d), flush=True)
    except OSError:
        pass
    c.close()
)";
  fs::path log_;
  std::optional<rt::Child> child_;
};

// A model whose file doesn't say its context serves the apps all the same once the engine runs
// it: the status says so and that the context is unknown, and the app is connected with its own
// default for it, told so, rather than asked to try again later.
TEST(RunProcess, AModelWhoseContextCantBeReadServesTheApps) {
  TempDir dir;
  AppsMachine m(dir.path());
  install_engine(m.root, "");
  const pid_t pid = m.start();
  Reaper reaper{pid};
  ASSERT_TRUE(eventually([&] { return serves_apps(m); }, std::chrono::seconds(30)))
      << slurp(vc::logs_dir(m.root) / "agent.log");
  const auto status = m.run({"status"});
  EXPECT_NE(status.out.find("context unknown"), std::string::npos) << status.out;
  const auto connected = m.run({"connect", "opencode"});
  EXPECT_EQ(connected.code, 0) << connected.err;
  EXPECT_NE(connected.err.find("chat's context size is unknown; OpenCode assumes 32K."), std::string::npos)
      << connected.err;
  EXPECT_TRUE(AppsMachine::names(m.opencode, m.serve));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// Another account holds a port the apps were pointed at when the agent starts: the serving port
// (then every app), or the Claude gateway's alone (then the Claude apps). No app is left or put
// pointed at the held port, a connect is refused saying why, the other account is sent nothing,
// and with only the gateway's port held OpenCode connects as ever.
TEST(RunProcess, AppsAreNeverPointedAtAPortAnotherAccountHolds) {
  if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null") != 0) {
    GTEST_SKIP() << "needs root and setpriv to play a second account";
  }
  struct Case {
    const char* name;
    bool serve_port;  // held: the serving port; else the gateway's
  };
  for (const Case c : {Case{"the serving port", true}, Case{"the Claude gateway's port", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    AppsMachine m(dir.path());
    ASSERT_NE(m.serve, 0);
    install_engine(m.root, "");
    // Both apps connected by an agent that then is killed, so that they stay pointed at it.
    {
      const pid_t pid = m.start();
      Reaper reaper{pid};
      ASSERT_TRUE(eventually([&] { return serves_apps(m); }, std::chrono::seconds(30)));
      for (const char* app : {"opencode", "claude"}) {
        const auto connected = m.run({"connect", app});
        ASSERT_EQ(connected.code, 0) << app << ": " << connected.err;
      }
      ASSERT_TRUE(AppsMachine::names(m.opencode, m.serve));
      ASSERT_TRUE(AppsMachine::names(m.claude, m.gateway));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      reaper.pid = -1;
    }
    const std::uint16_t held = c.serve_port ? m.serve : m.gateway;
    Squatter squatter(held, dir.path() / "squatter.log");
    ASSERT_TRUE(squatter.listening());

    const pid_t pid = m.start();
    Reaper reaper{pid};
    ASSERT_TRUE(eventually([&] { return answers(m.root); }));
    // A Claude app's request to the agent's gateway, while it listens, is answered by the agent
    // itself (through its serving proxy's own listener) or refused, and never passed to the other
    // account on the serving port.
    if (c.serve_port &&
        eventually([&] { return !http_get(m.gateway, "/v1/models").empty(); }, std::chrono::seconds(10))) {
      const auto answer =
          http_post(m.gateway, "/v1/messages",
                    R"({"model":"chat","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})");
      EXPECT_EQ(squatter.received(), "") << answer;
    }
    const std::string log = (vc::logs_dir(m.root) / "agent.log").string();
    EXPECT_TRUE(
        eventually([&] { return !AppsMachine::names(m.claude, held) && !AppsMachine::names(m.opencode, held); },
                   std::chrono::seconds(40)))
        << slurp(log);
    const std::string refusal = "error: port " + std::to_string(held) + " is held by another program; ";
    const auto claude = m.run({"connect", "claude"});
    EXPECT_EQ(claude.code, 1);
    EXPECT_TRUE(claude.err.starts_with(refusal)) << claude.err;
    const auto opencode = m.run({"connect", "opencode"});
    if (c.serve_port) {
      EXPECT_EQ(opencode.code, 1);
      EXPECT_TRUE(opencode.err.starts_with(refusal)) << opencode.err;
      EXPECT_FALSE(serves_apps(m));
    } else {
      EXPECT_EQ(opencode.code, 0) << opencode.err;
      EXPECT_TRUE(AppsMachine::names(m.opencode, m.serve));
    }
    EXPECT_FALSE(AppsMachine::names(m.claude, held));
    EXPECT_FALSE(AppsMachine::names(m.opencode, held));
    EXPECT_EQ(squatter.received(), "");
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
  }
}

TEST(RunProcess, TheCrashTestHookEndsRunWithDaemonFailed) {
  TempDir dir;
  put(vc::state_dir(dir.path()) / "test-crash", std::string(vc::agent_version()) + "\n");
  const pid_t pid = start_agent(dir.path());
  EXPECT_EQ(wait_exit(pid), 1);
  const auto log = slurp(vc::logs_dir(dir.path()) / "agent.log");
  EXPECT_NE(log.find("ERROR tessaryn::ui: daemon failed error=\"test-crash marker\""), std::string::npos) << log;
}

// A full disk at start (every write of bytes fails with ENOSPC): a desired.json that start-up
// leaves as it is isn't written again, so the agent starts and answers; one that start-up has to
// rewrite can't be saved, and the terminal says which file and why.
TEST(RunProcess, AFullDiskAtStartWritesOnlyAChangedDesiredStateAndSaysWhatFailed) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "a document to rewrite" : "an unchanged document");
    TempDir dir;
    const fs::path desired = vc::state::desired::desired_state_path(dir.path());
    const std::string text = vc::state::desired::render_desired_state(vc::state::desired::DesiredState{});
    put(desired, changed ? " " + text : text);
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const std::string asan = std::getenv("ASAN_OPTIONS") ? std::string(std::getenv("ASAN_OPTIONS")) + ":" : "";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(err[1], 2);
      ::setenv("LD_PRELOAD", vurn_test::built::kill_at(), 1);
      ::setenv("VURN_DISK_FULL", "1", 1);
      ::setenv("ASAN_OPTIONS", (asan + "verify_asan_link_order=0").c_str(), 1);
      ::setenv("HOME", (dir.path() / "home").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (dir.path() / "home" / ".config").c_str(), 1);
      ::setenv("TESSARYN_SERVE_PORT", std::to_string(free_port()).c_str(), 1);
      ::setenv("TESSARYN_ARTIFACT_BASE", "http://127.0.0.1:9", 1);
      ::setenv("TESSARYN_API_BASE", "http://127.0.0.1:9", 1);
      ::setenv("TESSARYN_ROOT", dir.path().c_str(), 1);
      ::execl(vurn_test::built::tessaryn(), vurn_test::built::tessaryn(), "run", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err[1]);
    Reaper reaper{pid};
    if (!changed) {
      EXPECT_TRUE(eventually([&] { return answers(dir.path()); })) << "the agent runs on a full disk";
      ::kill(pid, SIGTERM);
      EXPECT_EQ(wait_exit(pid), 0);
      EXPECT_EQ(slurp(desired), text);
    } else {
      EXPECT_EQ(wait_exit(pid), 1);
      EXPECT_EQ(slurp(desired), " " + text) << "the document is kept as it was";
    }
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    const std::string why = "desired.json couldn't be saved: the disk is full; free some space and start it again";
    if (changed) {
      EXPECT_NE(said.find("error: "), std::string::npos) << said;
      EXPECT_NE(said.find(why), std::string::npos) << said;
    } else {
      EXPECT_EQ(said.find(why), std::string::npos) << said;
    }
  }
}

// `tessaryn run` on `root` to its end: the exit code and what it said on standard error. Its
// serving port never answered /healthz when `never_served`.
struct RunEnd {
  int code = -1;
  std::string said;
  bool never_served = true;
};
RunEnd run_to_its_end(const fs::path& root) {
  int err[2];
  if (::pipe(err) != 0) return {};
  const pid_t pid = start_agent(root, 0, nullptr, err[1]);
  ::close(err[1]);
  Reaper reaper{pid};
  RunEnd end;
  int status = 0;
  const bool ended = eventually(
      [&] {
        if (http_get(g_port, "/healthz").starts_with("HTTP/1.1 200")) end.never_served = false;
        return ::waitpid(pid, &status, WNOHANG) == pid;
      },
      std::chrono::seconds(20));
  if (ended) end.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  char buf[4096];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) end.said.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  return end;
}

// A start that can't make its control socket (a path longer than a Unix socket address holds) ends
// with exit 1 and the reason on standard error; it never serves.
TEST(RunProcess, AStartWithoutItsControlSocketEndsSayingWhy) {
  TempDir dir;
  const fs::path root = dir.path() / std::string(110, 'r');
  const RunEnd end = run_to_its_end(root);
  EXPECT_EQ(end.code, 1) << end.said;
  EXPECT_TRUE(end.never_served);
  EXPECT_NE(end.said.find("error: " + vc::control_socket_path(root).string() +
                          " is too long a path for the control socket (107 bytes at most); start it with a "
                          "shorter data folder\n"),
            std::string::npos)
      << end.said;
  EXPECT_FALSE(fs::exists(vc::state_dir(root) / "running")) << "no marker of a run that never was";
}

// A data folder used before and then mounted read-only: the start can't write its running marker
// (nor its socket), so it ends with exit 1 and says why, rather than looking alive; a second start
// does the same instead of running beside a first.
TEST(RunProcess, AReadOnlyDataFolderEndsTheStartSayingWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "a read-only mount needs root";
  TempDir dir;
  const fs::path root = dir.path() / "root";
  const pid_t first = start_agent(root);
  {
    Reaper reaper{first};
    ASSERT_TRUE(eventually([&] { return answers(root); }));
    ::kill(first, SIGTERM);
    ASSERT_EQ(wait_exit(first), 0);
  }
  const std::string quoted = "'" + root.string() + "'";
  ASSERT_EQ(std::system(("mount --bind " + quoted + " " + quoted).c_str()), 0);
  struct Unmount {
    std::string quoted;
    ~Unmount() { (void)std::system(("umount " + quoted).c_str()); }
  } unmount{quoted};
  ASSERT_EQ(std::system(("mount -o remount,bind,ro " + quoted).c_str()), 0);
  for (int start = 0; start < 2; ++start) {
    const RunEnd end = run_to_its_end(root);
    EXPECT_EQ(end.code, 1) << end.said;
    EXPECT_TRUE(end.never_served);
    EXPECT_NE(end.said.find("error: Tessaryn Vurn can't write " + (vc::state_dir(root) / "running").string() +
                            ": the data folder is read-only; make " + root.string() +
                            " writable for this account and start it again\n"),
              std::string::npos)
        << end.said;
  }
}

// `tessaryn run` with a serving port that can't be taken says so on standard error as it starts,
// with the port it serves on instead, and runs; a port of 0 is a port, and nothing is said.
TEST(RunProcess, AServingPortThatIsNotAPortIsToldAsRunStarts) {
  struct Case {
    const char* value;
    bool told;
  };
  for (const Case c : {Case{"abc", true}, Case{"70000", true}, Case{"0", false}}) {
    SCOPED_TRACE(c.value);
    TempDir dir;
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t pid = start_agent(dir.path(), 0, c.value, err[1]);
    ::close(err[1]);
    Reaper reaper{pid};
    EXPECT_TRUE(eventually([&] { return answers(dir.path()); })) << "the agent runs";
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    const std::string line =
        std::string("TESSARYN_SERVE_PORT=") + c.value + " isn't a port (0 to 65535); 8100 is used\n";
    const auto at = said.find(line);
    EXPECT_EQ(at != std::string::npos, c.told) << said;
    if (at != std::string::npos) EXPECT_EQ(said.find(line, at + 1), std::string::npos) << "said once: " << said;
  }
}

// Each stop signal ends `tessaryn run` through the ordered shutdown, with its own line and exit
// code 0.
TEST(RunProcess, EachStopSignalEndsRunInOrder) {
  struct Case {
    int signal;
    const char* line;
  };
  for (const auto& c : {Case{SIGINT, "interrupt received; shutting down"}, Case{SIGTERM, "terminate received; shutting down"},
                        Case{SIGHUP, "hangup received; shutting down"}}) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    const pid_t pid = start_agent(dir.path());
    ASSERT_GT(pid, 0);
    Reaper reaper{pid};
    ASSERT_TRUE(eventually([&] { return answers(dir.path()); }));
    ASSERT_EQ(::kill(pid, c.signal), 0);
    EXPECT_EQ(wait_exit(pid), 0);
    const auto log = slurp(vc::logs_dir(dir.path()) / "agent.log");
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(vc::state_dir(dir.path()) / "running"));
    EXPECT_FALSE(answers(dir.path())) << "nothing answers on the control socket";
  }
}

}  // namespace
