// The agent with the real reconciler and the stand-in engine programs: a serving change from
// Brennix is answered once the engines applied it, and the shutdown leaves no engine process.

#include "tests/daemon/agent_harness.hpp"
#include "tests/support/fake_engines.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/port_hold.hpp"
#include "core/lifecycle/engine_worker.hpp"
#include "core/lifecycle/model_files.hpp"
#include "core/engines/llm/backend.hpp"
#include "core/engines/llm/engine.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"

namespace {

using namespace vurn_test;
namespace llm = vurn_core::engines::llm;

// The stand-in engine programs under `root` on ports of their own, and one model on disk.
struct StandInEngine {
  explicit StandInEngine(const std::filesystem::path& root) {
    install_fake_engine(llm::swap_program(root));
    install_fake_engine(llm::model_server_program(root));
    const auto model = vurn_core::models_dir(root) / "chat.gguf";
    put(model, "GGUF");
    EXPECT_TRUE(vurn_core::lifecycle::model_files::write_size_marker(model));
  }
  // Ports of their own, as the settings name them.
  vurn_core::facts::Settings settings = [] {
    vurn_core::facts::Settings s;
    s.llm_backend_port = free_port_run(1);
    s.llm_backend_port_fixed = true;
    s.llama_server_base_port = free_port_run(kModelServerPorts);
    return s;
  }();
  vurn_core::engines::EngineContextOptions context_options() const {
    vurn_core::engines::EngineContextOptions o;
    o.ports = {settings.llm_backend_port, settings.llm_backend_port_fixed, settings.llama_server_base_port,
               settings.llama_server_max_port};
    return o;
  }
};

TEST(AgentWithEngines, ACommandIsAnsweredAfterTheApplyAndShutdownLeavesNoEngine) {
  AgentHarness h;
  StandInEngine engine(h.root());
  h.settings = engine.settings;
  vurn_core::state::desired::DesiredState d;
  d.pipelines.push_back({language_model("p1", "chat.gguf", "chat"), false, false});
  ASSERT_TRUE(vurn_core::state::desired::save_desired_state(d, h.root()));
  h.deps.start_engine_worker = [](const boost::asio::any_io_executor& ex, const std::filesystem::path& root,
                                  rt::Sender<dm::ClassifierDetection> classifier_tx, rt::Sender<vurn_core::engines::EngineEvent> engine_tx,
                                  std::shared_ptr<vurn_core::engines::EngineContext> engines) {
    vurn_core::lifecycle::engine_set::EngineSetOptions options;
    // The builds are in place; nothing is fetched from a store.
    options.llm.choose_build = [](std::filesystem::path, std::shared_ptr<vurn_core::http::Client>)
        -> rt::Task<vc::Result<std::optional<std::string>, vc::CoreError>> { co_return std::optional<std::string>("cpu"); };
    return vurn_core::lifecycle::start_engine_reconciler(ex, root, rt::Clock::system(), std::move(classifier_tx),
                                                      std::move(engine_tx), std::move(engines), std::move(options));
  };
  h.write_session(h.session());
  h.start();
  ASSERT_TRUE(eventually([&] { return !fake_engine_runs(llm::swap_program(h.root())).empty(); })) << "engines come up at start";
  h.inbox(R"({"type":"STOP_MODEL_INFERENCE","id":"s1","pipeline_id":"p1"})");
  std::optional<std::string> result;
  ASSERT_TRUE(eventually([&] { return (result = h.put_on("tavro/devices/d1/commands/s1/result")).has_value(); }));
  EXPECT_EQ(*result, R"({"status":"completed","output":"inference stopped"})");
  EXPECT_TRUE(h.stop());
  for (const auto& program : {llm::swap_program(h.root()), llm::model_server_program(h.root())}) {
    for (const auto& run : fake_engine_runs(program)) {
      EXPECT_FALSE(process_alive(static_cast<pid_t>(std::stol(run)))) << program << " " << run;
    }
  }
}

}  // namespace

namespace {

// An update request holds its permit until its staging report is on the job event queue: with
// the queue full the report waits, and so does the permit. The engine worker holds the classifier
// queue's sender for its run.
TEST(AgentWithEngines, TheUpdatePermitComesBackAfterTheStagingReport) {
  using namespace vurn_test;
  namespace d = vurn_core::daemon;
  TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{2, 0}};
  auto [engine_tx, engine_rx] = rt::channel<vurn_core::engines::EngineEvent>(d::kEventQueueCapacity);
  auto [classifier_tx, classifier_rx] = rt::channel<d::ClassifierDetection>(d::kEventQueueCapacity);
  auto worker = vurn_core::lifecycle::start_engine_reconciler(runtime.executor(), dir.path(), rt::Clock::system(),
                                           std::move(classifier_tx), std::move(engine_tx),
                                           std::make_shared<vurn_core::engines::EngineContext>(rt::Clock::system()));
  rt::block_on(runtime, [&]() -> rt::Task<void> {
    for (std::size_t i = 0; i < d::kEventQueueCapacity; ++i) {
      co_await worker.job_events_tx.send(d::JobEvent{d::JobEvent::WorkFinished{"filler", std::nullopt, std::nullopt, std::nullopt}});
    }
  }());
  const auto& limiter = *worker.reconcile_tx.limiter;
  ASSERT_EQ(d::send_reconcile_request(worker.reconcile_tx, d::ReconcileRequest{d::ReconcileRequest::StageUpdate{
                                                               "u1", nullptr, false, {}}}),
            d::ReconcileSend::Queued);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(limiter.available(), d::kChangePermits - 1) << "the report has not gone out yet";
  std::optional<d::JobEvent::UpdateStaged> staged;
  rt::block_on(runtime, [&]() -> rt::Task<void> {
    for (;;) {
      auto e = co_await worker.job_events_rx.recv();
      if (!e) co_return;
      if (auto* s = std::get_if<d::JobEvent::UpdateStaged>(&e->value)) {
        staged = std::move(*s);
        co_return;
      }
    }
  }());
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->cid, "u1");
  ASSERT_TRUE(std::holds_alternative<d::JobEvent::UpdateStaged::Failed>(staged->result)) << "nothing is staged without a Brennix client";
  EXPECT_TRUE(eventually([&] { return limiter.available() == d::kChangePermits; }));
  // The classifier queue stays open while the reconciler runs, for its classifier engines.
  EXPECT_FALSE(classifier_rx.is_finished());
  auto [reply_tx, reply_rx] = rt::oneshot<std::monostate>();
  ASSERT_EQ(d::send_reconcile_request(worker.reconcile_tx,
                                      d::ReconcileRequest{d::ReconcileRequest::StopAll{std::move(reply_tx)}}),
            d::ReconcileSend::Queued);
  rt::block_on(runtime, [&]() -> rt::Task<void> { (void)co_await reply_rx.recv(); }());
  EXPECT_TRUE(eventually([&] { return classifier_rx.is_finished(); })) << "and closes once it has ended";
}

}  // namespace

namespace {

// The engines' sidecar logs follow the free space the agent measured: below 500 MiB the output is
// dropped with a warning; with room, or before any reading, it is logged.
TEST(AgentWithEngines, SidecarLogsFollowTheAgentsFreeSpaceReading) {
  using namespace vurn_test;
  namespace d = vurn_core::daemon;
  using vurn_core::log::Capture;
  using vurn_core::log::Level;
  struct Case {
    std::optional<std::uint64_t> reading;
    bool logged;
  };
  for (const auto& c : {Case{524'287'999, false}, Case{524'288'000, true}, Case{std::nullopt, true}}) {
    const std::string what = c.reading ? std::to_string(*c.reading) : "no reading";
    Capture cap;
    TempDir dir;
    StandInEngine engine(dir.path());
    std::filesystem::create_directories(vurn_core::logs_dir(dir.path()));
    auto engines =
        std::make_shared<vurn_core::engines::EngineContext>(rt::Clock::system(), engine.context_options());
    engines->note_free_disk_bytes(c.reading);
    rt::Runtime runtime{rt::RuntimeOptions{2, 0}};
    auto [engine_tx, engine_rx] = rt::channel<vurn_core::engines::EngineEvent>(d::kEventQueueCapacity);
    auto [classifier_tx, classifier_rx] = rt::channel<d::ClassifierDetection>(d::kEventQueueCapacity);
    vurn_core::lifecycle::engine_set::EngineSetOptions options;
    options.llm.choose_build = [](std::filesystem::path, std::shared_ptr<vurn_core::http::Client>)
        -> rt::Task<vc::Result<std::optional<std::string>, vc::CoreError>> { co_return std::optional<std::string>("cpu"); };
    auto worker = vurn_core::lifecycle::start_engine_reconciler(runtime.executor(), dir.path(), rt::Clock::system(),
                                             std::move(classifier_tx), std::move(engine_tx), engines,
                                             std::move(options));
    vurn_core::state::desired::DesiredState desired;
    desired.pipelines.push_back({language_model("p1", "chat.gguf", "chat"), true, true});
    ASSERT_EQ(d::send_reconcile_request(worker.reconcile_tx,
                                        d::ReconcileRequest{d::ReconcileRequest::Reconcile{
                                            desired, d::ReconcileContext{"", std::nullopt, std::nullopt}, std::nullopt}}),
              d::ReconcileSend::Queued);
    ASSERT_TRUE(wait_for_runs(llm::swap_program(dir.path()), 1)) << what;
    const auto log = vurn_core::logs_dir(dir.path()) / "llm.log";
    if (c.logged) {
      EXPECT_TRUE(eventually([&] { return slurp(log).find("llama-swap: listening") != std::string::npos; })) << what;
    } else {
      EXPECT_TRUE(eventually([&] { return cap.count(Level::Warn, "disk nearly full; this sidecar's output is not logged") == 1; }))
          << what;
    }
    auto [reply_tx, reply_rx] = rt::oneshot<std::monostate>();
    ASSERT_EQ(d::send_reconcile_request(worker.reconcile_tx,
                                        d::ReconcileRequest{d::ReconcileRequest::StopAll{std::move(reply_tx)}}),
              d::ReconcileSend::Queued);
    rt::block_on(runtime, [&]() -> rt::Task<void> { (void)co_await reply_rx.recv(); }());
    if (!c.logged) {
      EXPECT_EQ(slurp(log).find("llama-swap"), std::string::npos) << what << ": nothing of its output is kept";
    }
    EXPECT_EQ(cap.count(Level::Warn, "disk nearly full; this sidecar's output is not logged"), c.logged ? 0u : 1u) << what;
  }
}

}  // namespace
