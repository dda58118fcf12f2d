// The engine room end to end: a desired state with one language model and one speech model goes
// through the reconciler into running stand-in engines, a chat completion reaches the model server
// through the proxy's port, and removing the pipelines stops every engine process.

#include <gtest/gtest.h>

#include "tests/support/fake_engines.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/lifecycle/engine_set.hpp"
#include "core/daemon/channels.hpp"
#include "core/lifecycle/reconciler.hpp"
#include "core/engines/llm/backend.hpp"
#include "core/engines/llm/engine.hpp"
#include "core/engines/stt.hpp"
#include "core/http/client.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"

namespace rt = vurn_core::runtime;
namespace d = vurn_core::state::desired;
namespace llm = vurn_core::engines::llm;
namespace stt = vurn_core::engines::stt;
namespace http = vurn_core::http;
namespace rec = vurn_core::lifecycle::reconciler;
namespace es = vurn_core::lifecycle::engine_set;
using namespace std::chrono_literals;
using vurn_core::CoreError;
using vurn_core::Result;
using vurn_core::daemon::ReconcileContext;
using vurn_core::engines::EngineEvent;
using vurn_core::daemon::JobEvent;
using vurn_core::daemon::ReconcileRequest;
using vurn_test::free_port_run;

namespace {

// A POST to 127.0.0.1:port; the status and body, or status 0 when nothing answered.
rt::Task<std::pair<int, std::string>> post(std::uint16_t port, std::string path, std::string type, std::string body,
                                           std::optional<std::string> key) {
  http::ClientOptions o;
  o.proxies_from_env = false;
  http::Client client(co_await boost::asio::this_coro::executor, vurn_core::runtime::Clock::system(), o);
  for (int attempt = 0; attempt < 300; ++attempt) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.headers.set("Content-Type", type);
    if (key) req.headers.set("Authorization", "Bearer " + *key);
    req.body = body;
    req.total_timeout = 10s;
    auto r = co_await client.send(std::move(req));
    if (r) {
      auto text = co_await r->read_all(1 << 20);
      co_return std::pair(r->status(), text ? *text : "");
    }
    co_await rt::sleep_for(rt::Clock::system(), 10ms);  // the speech server may still be starting
  }
  co_return std::pair(0, std::string());
}

}  // namespace

TEST(EnginesEndToEnd, DesiredPipelinesBecomeRunningEnginesAndGoAway) {
  vurn_test::TempDir dir;
  const auto root = dir.path();
  // Named to the engine programs before they start.
  const std::uint16_t backend = free_port_run(1);
  const std::uint16_t speech_port = free_port_run(1);
  vurn_test::install_fake_engine(llm::swap_program(root));
  vurn_test::install_fake_engine(llm::model_server_program(root));
  vurn_test::install_fake_engine(stt::whisper_server_program(root));
  std::filesystem::create_directories(root / "logs");
  vurn_test::put(root / "models" / "chat.gguf", "GGUF");
  vurn_test::put(root / "models" / "ggml-base.bin", "whisper");

  rt::Runtime runtime;
  rec::ReconcilerConfig config;
  config.root = root;
  config.executor = runtime.executor();
  config.clock = &rt::Clock::system();
  rt::Receiver<vurn_core::daemon::ReconcileItem> rx;
  rec::ReconcilerHandle handle = rec::reconciler_queues(config, rx);
  auto [engine_tx, engine_rx] = rt::channel<EngineEvent>(vurn_core::daemon::kEventQueueCapacity);
  es::EngineSetOptions options;
  vurn_core::engines::EngineContextOptions context_options;
  context_options.ports = {.backend_port = backend,
                           .backend_port_fixed = true,
                           .model_base_port = free_port_run(vurn_test::kModelServerPorts)};
  auto engines =
      std::make_shared<vurn_core::engines::EngineContext>(rt::Clock::system(), std::move(context_options));
  options.llm.engines = engines;
  // The builds are in place already; nothing is fetched from a store.
  options.llm.choose_build = [](std::filesystem::path, std::shared_ptr<http::Client>)
      -> rt::Task<Result<std::optional<std::string>, CoreError>> { co_return std::optional<std::string>("cpu"); };
  options.stt.fetch_build = [](std::filesystem::path, std::shared_ptr<http::Client>) -> vurn_core::engines::EngineJob {
    co_return Result<void, CoreError>{};
  };
  config.engines = es::make_engine_set(std::move(engine_tx), rt::Clock::system(), std::move(options));
  auto task = rt::spawn(runtime, rec::run_reconciler(std::move(config), std::move(rx)));

  // Waits for the WorkFinished of `output`; its error.
  auto finished = [&](const std::string& output) {
    return rt::block_on(runtime, [&]() -> rt::Task<std::optional<std::optional<std::string>>> {
      for (;;) {
        auto ev = co_await rt::timeout(rt::Clock::system(), 20s, handle.job_events_rx.recv());
        if (!ev || !*ev) co_return std::nullopt;
        if (auto* f = std::get_if<JobEvent::WorkFinished>(&(*ev)->value); f && f->output == output) co_return f->error;
      }
    }());
  };

  d::DesiredState desired;
  desired.pipelines.push_back(vurn_test::installed(vurn_test::language_model("p1", "chat.gguf", "chat")));
  desired.pipelines.push_back(vurn_test::installed(vurn_test::transcriber("p2", "ggml-base.bin", "speech", speech_port)));
  // Requests that report carry a change permit, as the agent's sender gives them.
  auto permits = rt::Semaphore::create(vurn_core::daemon::kChangePermits);
  auto send = [&](ReconcileRequest r, bool permit) {
    return handle.requests.tx.send(
        vurn_core::daemon::ReconcileItem{std::move(r), permit ? permits->try_acquire() : std::nullopt});
  };
  ASSERT_TRUE(send(ReconcileRequest{ReconcileRequest::Reconcile{desired, ReconcileContext{"deploy", "cmd-1", {}}, {}}}, true));
  auto deployed = finished("deploy");
  ASSERT_TRUE(deployed);
  EXPECT_EQ(*deployed, std::nullopt);

  // A chat completion through the proxy's port reaches the model server.
  auto chat = rt::block_on(runtime, post(backend, "/v1/chat/completions", "application/json",
                                         R"({"model":"chat","messages":[{"role":"user","content":"hi"}]})",
                                         *engines->engine_key()));
  EXPECT_EQ(chat.first, 200);
  EXPECT_NE(chat.second.find("Hello from the fake"), std::string::npos);
  // The speech server transcribes.
  auto speech = rt::block_on(
      runtime, post(speech_port, "/inference", "multipart/form-data; boundary=b",
                    "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\nRIFF\r\n--b--\r\n",
                    std::nullopt));
  EXPECT_EQ(speech.first, 200);

  // One process of each program serves (the model server's device listing for the memory probe
  // has ended by itself).
  std::vector<pid_t> pids;
  for (const auto& program : {llm::swap_program(root), llm::model_server_program(root), stt::whisper_server_program(root)}) {
    std::size_t serving = 0;
    for (const auto& run : vurn_test::fake_engine_runs(program)) {
      if (run.ends_with(" --list-devices")) continue;
      ++serving;
      pids.push_back(static_cast<pid_t>(std::stol(run)));
    }
    EXPECT_EQ(serving, 1u) << program;
  }
  for (pid_t pid : pids) EXPECT_TRUE(vurn_test::process_alive(pid)) << pid;

  // Removing the pipelines stops every engine process.
  ASSERT_TRUE(send(ReconcileRequest{ReconcileRequest::Reconcile{d::DesiredState{}, ReconcileContext{"remove", "cmd-2", {}}, {}}},
                   true));
  auto removed = finished("remove");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, std::nullopt);
  for (pid_t pid : pids) EXPECT_FALSE(vurn_test::process_alive(pid)) << pid;

  auto [reply_tx, reply_rx] = rt::oneshot<std::monostate>();
  ASSERT_TRUE(send(ReconcileRequest{ReconcileRequest::StopAll{std::move(reply_tx)}}, false));
  rt::block_on(runtime, [&]() -> rt::Task<void> {
    EXPECT_TRUE(co_await reply_rx.recv());
    (void)co_await task.join();
  }());
}
