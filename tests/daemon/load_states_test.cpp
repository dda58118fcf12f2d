// The models' load states in the running agent: engine reports become model statuses under the
// served name, and the GPU memory is read again once, after loading has settled.

#include "tests/daemon/agent_harness.hpp"
#include "tests/support/pipelines.hpp"
#include "core/lifecycle/model_files.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"

namespace {

using namespace vurn_test;
using vurn_core::engines::EngineEvent;
using vurn_core::engines::EngineModelState;

struct Served : AgentHarness {
  Served() {
    write_session(session());
    vurn_core::state::desired::DesiredState desired;
    desired.pipelines.push_back({language_model("p1", "m.gguf", "chat"), false, false});
    EXPECT_TRUE(vurn_core::state::desired::save_desired_state(desired, root()));
    put(vurn_core::models_dir(root()) / "m.gguf", std::string(4096, 'x'));
    EXPECT_TRUE(vurn_core::lifecycle::model_files::write_size_marker(vurn_core::models_dir(root()) / "m.gguf"));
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
  h.job(dm::JobEvent{dm::JobEvent::EnginesChanged{{vc::engines::EngineHealth{.kind = "llm", .running = true, .models = {"chat"}}}}});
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

namespace {

// A load error can quote an API key and the user's home folder; what Brennix gets of it is masked,
// both when the error is new and when the agent connects with it already recorded.
TEST(LoadStates, ALoadErrorIsPublishedMaskedOnChangeAndOnConnect) {
  using namespace std::chrono_literals;
  ScopedEnv home("HOME", std::string("/home/tester"));
  const std::string error =
      "failed to load /home/tester/models/m.gguf with api_key=sk-live-abcdefghijklmnopqrstuvwx";
  auto masked = [](const std::string& payload) {
    return payload.find("sk-live-abcdefghijklmnopqrstuvwx") == std::string::npos &&
           payload.find("/home/tester") == std::string::npos && payload.find("~/models/m.gguf") != std::string::npos;
  };
  Served h;
  h.zenoh.fail_opens("no router");
  h.start();
  ASSERT_TRUE(eventually([&] { return h.worker->count("reconcile") >= 1; }));
  h.job(dm::JobEvent{dm::JobEvent::EnginesChanged{
      {vc::engines::EngineHealth{.kind = "llm", .running = true, .models = {"chat"}}}}});
  h.engine_event(EngineEvent{EngineEvent::ModelFailed{"chat", error}});
  h.model_state(EngineModelState::Stopped);
  ASSERT_TRUE(eventually([&] { return h.status().models.size() == 1 && h.status().models[0].load_error.has_value(); }))
      << "the failure is recorded before the connection comes";
  // The connection comes: the announcement carries the recorded error.
  h.zenoh.fail_opens(std::nullopt);
  h.advance(30s);
  ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d1/models/p1/status").has_value(); }));
  const auto announced = *h.put_on("tavro/devices/d1/models/p1/status");
  EXPECT_NE(announced.find("load_error"), std::string::npos) << announced;
  EXPECT_TRUE(masked(announced)) << announced;
  // A new error while connected.
  h.engine_event(EngineEvent{EngineEvent::ModelFailed{"chat", error + " again"}});
  h.model_state(EngineModelState::Stopped);
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : h.puts_with("/models/chat/status")) {
      if (p.payload.find("again") != std::string::npos) return true;
    }
    return false;
  }));
  for (const auto& p : h.puts_with("/status")) EXPECT_TRUE(p.payload.find("sk-live") == std::string::npos) << p.payload;
  for (const auto& p : h.puts_with("/models/chat/status")) {
    if (p.payload.find("load_error") != std::string::npos) EXPECT_TRUE(masked(p.payload)) << p.payload;
  }
  EXPECT_TRUE(h.stop());
}

}  // namespace
