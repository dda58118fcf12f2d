// The models' load states in the running agent: engine reports become model statuses under the
// served name, and the GPU memory is read again once, after loading has settled.

#include "tests/daemon/agent_harness.hpp"
#include "tests/support/pipelines.hpp"
#include "core/daemon/model_files.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"

namespace {

using namespace vurn_test;
using vurn_core::daemon::EngineEvent;
using vurn_core::daemon::EngineModelState;

struct Served : AgentHarness {
  Served() {
    write_session(session());
    vurn_core::state::desired::DesiredState desired;
    desired.pipelines.push_back({language_model("p1", "m.gguf", "chat"), false, false});
    EXPECT_TRUE(vurn_core::state::desired::save_desired_state(desired, root()));
    put(vurn_core::models_dir(root()) / "m.gguf", std::string(4096, 'x'));
    EXPECT_TRUE(vurn_core::daemon::model_files::write_size_marker(vurn_core::models_dir(root()) / "m.gguf"));
  }
  void model_state(EngineModelState s) { engine_event(EngineEvent{EngineEvent::ModelStates{{{"chat", s}}}}); }
  // The load states published under the served name, in order.
  std::vector<std::string> load_states() {
    std::vector<std::string> out;
    for (auto& p : puts_with("tavro/devices/d1/models/chat/status")) {
      auto v = vc::json::parse(p.payload);
      if (v && v->find("load_state")) out.push_back(std::string(v->find("load_state")->as_string()));
    }
    return out;
  }
};

TEST(LoadStates, EngineReportsArePublishedAndTheGpuIsReadAgainOnceLoadingSettles) {
  Served h;
  h.start();
  ASSERT_TRUE(eventually([&] { return h.zenoh.opened().size() == 1; }));
  h.job(dm::JobEvent{dm::JobEvent::EnginesChanged{{vc::daemon::status::EngineHealth{.kind = "llm", .running = true, .models = {"chat"}}}}});
  ASSERT_TRUE(eventually([&] { return h.load_states() == std::vector<std::string>{"idle"}; }));

  ASSERT_TRUE(eventually([&] { return h.worker->count("reconcile") == 1; })) << "the start's own reconcile";
  const std::size_t reconciles = 1;
  h.model_state(EngineModelState::Starting);
  h.model_state(EngineModelState::Ready);
  ASSERT_TRUE(eventually([&] { return h.load_states() == std::vector<std::string>{"idle", "loading", "loaded"}; }));
  EXPECT_EQ(h.worker->count("reconcile"), reconciles) << "no re-read while a model is loaded";

  h.model_state(EngineModelState::Stopped);
  ASSERT_TRUE(eventually([&] { return h.load_states().size() == 4; }));
  EXPECT_EQ(h.load_states().back(), "idle");
  // The re-read reports back, and a served language model is reconciled once more.
  ASSERT_TRUE(eventually([&] { return h.worker->count("reconcile") == reconciles + 1; }));
  h.engine_event(EngineEvent{EngineEvent::ModelTools{"chat", true}});
  h.model_state(EngineModelState::Stopped);
  ASSERT_TRUE(eventually([&] { return h.status().models.size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(h.worker->count("reconcile"), reconciles + 1) << "one re-read per settling";
  EXPECT_EQ(h.load_states().size(), 4u) << "unchanged records are not published again";
  EXPECT_TRUE(h.stop());
}

}  // namespace

namespace {

TEST(EngineEvents, AModelPortHeldByAnotherProgramRestartsTheEngineAtMostOnceIn30Seconds) {
  vurn_core::log::Capture cap;
  Served h;
  h.start();
  ASSERT_TRUE(eventually([&] { return h.worker->count("reconcile") >= 1; }));
  std::size_t failures = 0;
  struct Step {
    const char* what;
    rt::Duration advance;
    std::string error;
    std::size_t restarts;  // after the step
  };
  const Step steps[] = {
      {"held port", rt::Duration::zero(), "bind: address already in use", 1},
      {"again 29 s later", std::chrono::seconds(29), "couldn't bind HTTP server socket", 1},
      {"another cause", std::chrono::seconds(5), "out of memory", 1},
      {"held port 30 s after the restart", std::chrono::seconds(1), "Address already in use (port 8001)", 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.advance != rt::Duration::zero()) h.advance(s.advance);
    h.engine_event(EngineEvent{EngineEvent::ModelFailed{"chat", s.error}});
    ++failures;
    ASSERT_TRUE(eventually([&] { return cap.count(vurn_core::log::Level::Warn, "model failed to load") == failures; }));
    // A restart that should not happen shows up by the next step's count at the latest.
    EXPECT_TRUE(eventually([&] { return h.worker->count("restart llm") == s.restarts; }));
  }
  EXPECT_TRUE(h.stop());
  EXPECT_EQ(h.worker->count("restart llm"), 2u);
}

}  // namespace
