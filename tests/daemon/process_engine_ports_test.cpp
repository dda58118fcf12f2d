// `tessaryn run` as a process while another account (uid 65534) listens on a port of the agent's
// engines: a model's port while the model isn't loaded, or the port of the model-swapping proxy or
// of the speech-to-text server after that server died. That account is sent no prompt and no
// engine key, and the client gets the agent's refusal, never the other account's answer; the model
// then serves from a port of its own again.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

#include <unistd.h>

#include "core/engines/llm/config.hpp"
#include "core/engines/llm/engine.hpp"
#include "core/engines/stt.hpp"
#include "core/foundation/root.hpp"
#include "core/store/claim.hpp"
#include "tests/daemon/run_process.hpp"
#include "tests/support/fake_engines.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/squatter.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;
namespace llm = vurn_core::engines::llm;
namespace stt = vurn_core::engines::stt;

constexpr const char* kPrompt = "the owner's own words 7d1c";

std::string chat() {
  return http_post(g_port, "/v1/chat/completions",
                   std::string(R"({"model":"chat","max_tokens":8,"messages":[{"role":"user","content":")") +
                       kPrompt + R"("}]})");
}

// A WAV upload to the serving port's speech-to-text route, the prompt in its audio.
std::string transcribe() { return http_transcribe(g_port, kPrompt); }

// The port the engine's configuration gives the model "chat", when it gives one.
std::optional<std::uint16_t> chat_port(const fs::path& root) {
  const auto models = llm::config::read_swap_config_models(root);
  const auto* chat = models ? models->find("chat") : nullptr;
  return chat ? llm::config::proxy_port(*chat) : std::nullopt;
}

// The agent serving the stand-in engine's "chat", its models' ports counted from a base outside the
// ephemeral range, and with `speech_port` the stand-in speech-to-text server's "speech" there too;
// -1, with the agent ended, when it doesn't serve.
pid_t start_engine_agent(const fs::path& root, std::uint16_t speech_port = 0) {
  const std::uint16_t base = free_port_run(4);
  if (base == 0) return -1;
  if (speech_port == 0) {
    install_engine(root, "");
  } else {
    vc::state::desired::DesiredState desired;
    desired.pipelines.push_back({language_model("p1", "chat.gguf", "chat"), false, false});
    desired.pipelines.push_back({transcriber("p2", "speech.bin", "speech", speech_port), false, false});
    install_engine(root, "", "", desired);
    install_fake_engine(stt::whisper_server_program(root));
    put(vc::store::speech_engine_dir(root) / ".artifact-sha256", "00");
    put(vc::store::speech_engine_dir(root) / ".artifact-build", "linux-x64-cpu");
  }
  const pid_t pid = start_agent(root, 0, nullptr, -1, {{"TESSARYN_LLAMA_SERVER_BASE_PORT", std::to_string(base)}});
  Reaper reaper{pid};
  if (pid > 0 && eventually([&] { return http_get(g_port, "/healthz").starts_with("HTTP/1.1 200"); }) &&
      eventually([&] { return !http_get(g_backend, "/health").empty(); }) &&
      eventually([&] { return chat_port(root).has_value(); })) {
    reaper.pid = -1;
    return pid;
  }
  return -1;
}

// What the other account was sent holds neither the prompt nor the engine key's header.
void expect_nothing_of_the_owners(const Squatter& squatter) {
  EXPECT_FALSE(squatter.was_sent(kPrompt)) << squatter.received();
  EXPECT_FALSE(squatter.was_sent("Bearer ")) << squatter.received();
  EXPECT_FALSE(squatter.was_sent("Authorization")) << squatter.received();
}

// A model that isn't loaded leaves its port free; another account that takes it is sent nothing of
// the owner's, the client is told by the agent that the port is held, and the model is moved to a
// free port, where it answers again from the engine (whatever the other account's answer made of
// the model's state).
TEST(RunProcess, AnotherAccountOnAModelsPortGetsNoPromptAndNoKey) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  TempDir dir;
  const pid_t pid = start_engine_agent(dir.path());
  ASSERT_GT(pid, 0) << slurp(vc::logs_dir(dir.path()) / "agent.log");
  Reaper reaper{pid};
  const std::uint16_t port = *chat_port(dir.path());
  // The engine's configuration is the owner's alone.
  const auto perms = fs::status(llm::config::swap_config_path(dir.path())).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  Squatter squatter(port, dir.path() / "squatter.log", SquatterOptions{"127.0.0.1", true, true});
  ASSERT_TRUE(squatter.listening());
  const std::string refused = chat();
  EXPECT_EQ(refused.find(kSquatterAnswer), std::string::npos) << refused;
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_NE(refused.find("another account's program listens on port " + std::to_string(port)), std::string::npos)
      << refused;
  expect_nothing_of_the_owners(squatter);

  // Moved off the held port: answered by the engine's own model server.
  std::string answered;
  EXPECT_TRUE(eventually(
      [&] {
        answered = chat();
        return answered.starts_with("HTTP/1.1 200");
      },
      std::chrono::seconds(60)))
      << answered << slurp(vc::logs_dir(dir.path()) / "agent.log");
  EXPECT_EQ(answered.find(kSquatterAnswer), std::string::npos) << answered;
  EXPECT_NE(chat_port(dir.path()), port);
  expect_nothing_of_the_owners(squatter);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// An engine's server dies and another account takes its (pinned) port at once: the model-swapping
// proxy's, or the speech-to-text server's once it has transcribed. Neither the engine's watcher nor
// a request sends that account the engine key or the prompt, and the client's answer is the
// agent's own.
TEST(RunProcess, AnotherAccountOnTheEnginesPortGetsNoPromptAndNoKey) {
  if (!can_play_another_account()) GTEST_SKIP() << "needs root and setpriv to play a second account";
  struct Case {
    const char* name;
    bool speech;  // the speech-to-text server's port; else the model-swapping proxy's
  };
  for (const Case c : {Case{"the model-swapping proxy", false}, Case{"the speech-to-text server", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::uint16_t speech_port = c.speech ? free_port_run(1) : 0;
    const pid_t pid = start_engine_agent(dir.path(), speech_port);
    ASSERT_GT(pid, 0) << slurp(vc::logs_dir(dir.path()) / "agent.log");
    Reaper reaper{pid};
    const auto ask = c.speech ? transcribe : chat;
    if (c.speech) {
      ASSERT_TRUE(eventually([&] { return ask().starts_with("HTTP/1.1 200"); }, std::chrono::seconds(30)))
          << slurp(vc::logs_dir(dir.path()) / "agent.log");
    }
    const auto servers =
        fake_engine_pids(c.speech ? stt::whisper_server_program(dir.path()) : llm::swap_program(dir.path()));
    ASSERT_FALSE(servers.empty());
    // Bound the moment the server's listener is gone, and before the agent can start its server
    // again there: the agent is held still meanwhile, so that on a busy machine its own restart
    // can't win the port, which would leave the other account nothing to be sent.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    Squatter squatter(c.speech ? speech_port : g_backend, dir.path() / "squatter.log",
                      SquatterOptions{"127.0.0.1", true, true});
    for (pid_t p : servers) ::kill(p, SIGKILL);
    const bool taken = squatter.listening();
    ::kill(pid, SIGCONT);
    ASSERT_TRUE(taken);
    for (int i = 0; i < 3; ++i) {
      const std::string answer = ask();
      EXPECT_EQ(answer.find(kSquatterAnswer), std::string::npos) << answer;
      EXPECT_FALSE(answer.starts_with("HTTP/1.1 200")) << answer;
    }
    expect_nothing_of_the_owners(squatter);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
  }
}

}  // namespace
