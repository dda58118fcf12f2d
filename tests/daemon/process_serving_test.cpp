// `tessaryn run` as a process serving requests: browser pages, the stand-in engine's model server
// reached through the serving proxy in each API's dialect, the request limit and malformed bodies,
// a stream the shutdown cuts off, and the model's row while the model store does not answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/daemon/ipc/server.hpp"
#include "core/engines/llm/config.hpp"
#include "core/engines/llm/engine.hpp"
#include "core/foundation/root.hpp"
#include "core/lifecycle/model_files.hpp"
#include "core/state/desired.hpp"
#include "core/status/problem_words.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/daemon/browser_pages.hpp"
#include "tests/daemon/run_process.hpp"
#include "tests/support/fake_engines.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;
namespace llm = vurn_core::engines::llm;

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
  const auto served = raw_http_exchange(g_port,
                                        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
                                        "close\r\nUser-Agent: codex_cli_rs/0.9\r\n"
                                        "Content-Type: application/json\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body,
                                        20);
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200")) << served;
  const fs::path used = vc::state_dir(dir.path()) / "connect" / "used.json";
  EXPECT_TRUE(eventually([&] { return fs::exists(used) && slurp(used).find("\"codex\"") != std::string::npos; }));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid), 0);
}

// A start on a data folder whose disk has filled up since the last run serves its model: the
// engine's configuration, unchanged, is not written again (which the full disk would refuse), and
// is owner-only all the same.
TEST(RunProcess, AStartOnAFullDiskServesTheModelItServedBefore) {
  TempDir dir;
  FullDisk disk(dir.path() / "full", "64m");
  if (!disk.mounted) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const fs::path root = disk.at / "root";
  const std::string body = R"({"model":"chat","messages":[{"role":"user","content":"hi"}]})";
  const fs::path config = llm::config::swap_config_path(root);
  // Both starts on the same ports, as a computer's starts are: the engine's configuration stays
  // the same.
  const std::uint16_t serve = free_port_run(1);
  const ProgramEnv ports = {{"TESSARYN_LLM_BACKEND_PORT", std::to_string(free_port_run(1))},
                            {"TESSARYN_LLAMA_SERVER_BASE_PORT", std::to_string(free_port_run(kModelServerPorts))}};
  install_engine(root, "");
  const auto serves = [&](std::string& served) {
    return eventually(
        [&] { return (served = http_post(serve, "/v1/chat/completions", body)).starts_with("HTTP/1.1 200"); },
        std::chrono::seconds(30));
  };
  {
    const pid_t pid = start_agent(root, serve, nullptr, -1, ports);
    ASSERT_GT(pid, 0);
    Reaper reaper{pid};
    std::string served;
    ASSERT_TRUE(serves(served)) << served << slurp(vc::logs_dir(root) / "agent.log");
    ASSERT_TRUE(fs::exists(config));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid), 0);
  }
  const std::string before = slurp(config);
  ::chmod(config.c_str(), 0644);  // as an older agent left it
  disk.fill();
  const pid_t pid = start_agent(root, serve, nullptr, -1, ports);
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  std::string served;
  EXPECT_TRUE(serves(served)) << served;
  EXPECT_EQ(slurp(config), before);
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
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

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VURN_UNDER_ASAN 1
#endif
#endif

// The agent's resident memory, in KiB.
long resident_kib(pid_t pid) {
  const std::string status = slurp(fs::path("/proc") / std::to_string(pid) / "status");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// `[[],[],...]` of about `mib` MiB: three bytes of text an element, many times that once read.
std::string wide_array(std::size_t mib) {
  std::string out = "[";
  const std::size_t n = (mib << 20) / 3;
  out.reserve(n * 3 + 2);
  for (std::size_t i = 0; i < n; ++i) out += "[],";
  out += "[]]";
  return out;
}

// What a body's value built goes back to the system once the request is over, whatever its answer:
// a chat completion whose extra member is a wide array (answered) and bodies that are wide arrays
// alone (refused once read), built on the serving threads in turn, leave the agent near the memory
// it had before them. Under the address sanitizer the allocator is its own.
TEST(RunProcess, WhatAWideBodysValueBuiltGoesBackOnceItIsAnswered) {
#ifdef VURN_UNDER_ASAN
  GTEST_SKIP() << "the address sanitizer's allocator keeps freed memory by design";
#endif
  TempDir dir;
  const pid_t pid = start_serving_agent(dir.path());
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  const auto first =
      http_post(g_port, "/v1/chat/completions", R"({"model":"chat","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200")) << first.substr(0, 300);
  const long before = resident_kib(pid);
  ASSERT_GT(before, 0);
  const auto answered = http_post(g_port, "/v1/chat/completions",
                                  R"({"model":"chat","messages":[{"role":"user","content":"hi"}],"extra":)" +
                                      wide_array(9) + "}");
  EXPECT_TRUE(answered.starts_with("HTTP/1.1 200")) << answered.substr(0, 300);
  const std::string refused_body = wide_array(2);
  for (int i = 0; i < 12; ++i) {
    const auto refused = http_post(g_port, "/v1/chat/completions", refused_body);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 400")) << refused.substr(0, 300);
  }
  // Each of those values took over 100 MiB (the answered one) or 30 MiB (each refused one).
  EXPECT_LE(resident_kib(pid), before + 48 * 1024) << "before them: " << before << " KiB";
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
    EXPECT_NE(
        refused.find(
            R"({"error":{"message":"the request body is not a JSON object","type":"invalid_request_error"}})"),
        std::string::npos)
        << refused;
  }
  const auto anthropic = http_post(g_port, "/v1/messages", "[1]");
  EXPECT_NE(
      anthropic.find(
          R"({"type":"error","error":{"type":"invalid_request_error","message":"the request body is not a JSON object"}})"),
      std::string::npos)
      << anthropic;
  const auto served =
      http_post(g_port, "/v1/chat/completions", R"({"model":"chat","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200")) << served;
  EXPECT_NE(served.find("Hello from the fake"), std::string::npos) << served;
  const auto runs = fake_engine_runs(llm::model_server_program(dir.path()));
  EXPECT_EQ(std::count_if(runs.begin(), runs.end(),
                          [](const std::string& r) { return r.find("--alias") != std::string::npos; }),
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
// a pattern counting to five thousand) are served on every route, and so is a chat completion
// whose reply format holds one: the agent sends the engine what it compiles.
TEST(RunProcess, SchemasTheEngineCannotCompileAreFittedOnEveryRoute) {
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
      {"/v1/chat/completions",
       R"({"model":"chat","messages":[{"role":"user","content":"hi"}],"response_format":{"type":"json_schema","json_schema":{"name":"r","schema":)" +
           schema + "}}}"},
      {"/v1/chat/completions",
       R"({"model":"chat","messages":[{"role":"user","content":"hi"}],"response_format":{"type":"json_object","schema":)" +
           schema + "}}"},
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
  const std::string req =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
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

}  // namespace
