#include "core/lifecycle/model_runtime.hpp"

#include <gtest/gtest.h>

#include "core/engines/llm/engine.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using vurn_core::engines::EngineEvent;
using vurn_core::engines::EngineModelState;
using namespace vurn_core::lifecycle::model_runtime;
using vurn_core::status::ModelState;
namespace vlog = vurn_core::log;

bool nothing_asked(const EngineEventOutcome& o) { return std::holds_alternative<EngineEventOutcome::None>(o.what); }

EngineEvent states(std::vector<std::pair<std::string, EngineModelState>> s) {
  return EngineEvent{EngineEvent::ModelStates{std::move(s)}};
}
EngineEvent failed(std::string alias, std::string error) {
  return EngineEvent{EngineEvent::ModelFailed{std::move(alias), std::move(error)}};
}
LoadInput listed(std::string id, std::string alias) { return LoadInput{id, alias, std::nullopt, true}; }

TEST(RecordEngineEvent, LoadFailureReportedOnlyWhenTextChanges) {
  RuntimeMaps m = new_runtime_maps({});
  auto first = record_engine_event(m, failed("chat", "out of memory"));
  ASSERT_TRUE(std::holds_alternative<EngineEventOutcome::LoadFailed>(first.what));
  EXPECT_EQ(std::get<EngineEventOutcome::LoadFailed>(first.what),
            (EngineEventOutcome::LoadFailed{"chat", "out of memory"}));
  m.new_failures.clear();
  EXPECT_TRUE(nothing_asked(record_engine_event(m, failed("chat", "out of memory"))));
  EXPECT_TRUE(m.new_failures.contains("chat")) << "a repeat still marks a fresh failure";
  EXPECT_FALSE(nothing_asked(record_engine_event(m, failed("chat", "port in use"))));
  EXPECT_EQ(m.load_errors.at("chat"), "port in use");
}

TEST(RecordEngineEvent, LayerSplitOutcomes) {
  struct Case { std::uint32_t on_gpu, total; bool partly; };
  for (auto c : {Case{33, 33, false}, Case{34, 33, false}, Case{32, 33, true}, Case{0, 1, true}}) {
    RuntimeMaps m;
    auto out = record_engine_event(m, EngineEvent{EngineEvent::PartlyOnCpu{"chat", c.on_gpu, c.total}});
    EXPECT_EQ(std::holds_alternative<EngineEventOutcome::PartlyOnCpu>(out.what), c.partly)
        << c.on_gpu << "/" << c.total;
    EXPECT_EQ(m.gpu_layers.at("chat"), (GpuLayers{c.on_gpu, c.total}));
  }
}

TEST(RecordEngineEvent, GpuBuildFailureRestartsNamedEngineAndStreamLossForgetsStates) {
  RuntimeMaps m;
  record_engine_event(m, states({{"chat", EngineModelState::Ready}}));
  m.load_states["p1"] = LoadStateEntry{"chat", std::nullopt, 5.0, ModelState::Loaded};
  auto out = record_engine_event(m, EngineEvent{EngineEvent::GpuBuildFailed{"chat", "no cuda", "llm"}});
  EXPECT_EQ(std::get<EngineEventOutcome::RestartEngine>(out.what).engine, "llm");
  EXPECT_TRUE(m.load_errors.empty()) << "a build failure records nothing";
  EXPECT_TRUE(nothing_asked(record_engine_event(m, EngineEvent{EngineEvent::StreamLost{}})));
  EXPECT_TRUE(m.engine_states.empty());
  EXPECT_EQ(m.load_states.size(), 1u) << "collected states stay until the next collection";
}

TEST(RecordEngineEvent, ModelStatesReplaceTheWholeReportLaterPairWins) {
  RuntimeMaps m;
  record_engine_event(m, states({{"a", EngineModelState::Ready}, {"b", EngineModelState::Starting}}));
  record_engine_event(m, states({{"b", EngineModelState::Starting}, {"b", EngineModelState::Stopped}}));
  EXPECT_FALSE(m.engine_states.contains("a"));
  EXPECT_EQ(m.engine_states.at("b"), 0);
  record_engine_event(m, EngineEvent{EngineEvent::ModelTools{"b", true}});
  record_engine_event(m, EngineEvent{EngineEvent::ModelTools{"b", false}});
  EXPECT_FALSE(m.tool_support.at("b"));
}

// One collection step: the engine report (or none), the input, what must come out.
struct Step {
  std::optional<EngineModelState> code;  // none: model not in the report
  bool listed;
  std::optional<std::string> error;
  double now;
  ModelState state;
  std::optional<std::string> load_error;
  double since;
  bool changed;
};

void run_steps(RuntimeMaps& m, const std::vector<Step>& steps) {
  int i = 0;
  for (const auto& s : steps) {
    std::vector<std::pair<std::string, EngineModelState>> report;
    if (s.code) report.emplace_back("chat", *s.code);
    record_engine_event(m, states(report));
    auto changed = collect_model_load_states(m, {LoadInput{"p1", "chat", s.error, s.listed}}, s.now);
    const auto& e = m.load_states.at("p1");
    EXPECT_EQ(e.state, s.state) << "step " << i;
    EXPECT_EQ(e.load_error, s.load_error) << "step " << i;
    EXPECT_DOUBLE_EQ(e.since, s.since) << "step " << i;
    EXPECT_EQ(!changed.empty(), s.changed) << "step " << i;
    ++i;
  }
}

TEST(CollectLoadStates, LifecycleTable) {
  using S = EngineModelState;
  RuntimeMaps m;
  run_steps(m, {
      // unlisted, no reason: starting, new entry
      {std::nullopt, false, std::nullopt, 10, ModelState::Starting, std::nullopt, 10, true},
      // same again: nothing changes
      {std::nullopt, false, std::nullopt, 11, ModelState::Starting, std::nullopt, 10, false},
      // listed but not in the report: Starting becomes Idle
      {std::nullopt, true, std::nullopt, 12, ModelState::Idle, std::nullopt, 12, true},
      {S::Starting, true, std::nullopt, 20, ModelState::Loading, std::nullopt, 20, true},
      {S::Ready, true, std::nullopt, 27.5, ModelState::Loaded, std::nullopt, 27.5, true},
      // left out of the report while listed: keeps Loaded
      {std::nullopt, true, std::nullopt, 30, ModelState::Loaded, std::nullopt, 27.5, false},
      // stopped without a recorded failure: idle
      {S::Stopped, true, std::nullopt, 40, ModelState::Idle, std::nullopt, 40, true},
      // unknown code leaves the state as it is
      {S::Stopping, true, std::nullopt, 41, ModelState::Idle, std::nullopt, 40, false},
      // unlisted with a reason: failed with that reason
      {std::nullopt, false, std::string("no room"), 50, ModelState::Failed, std::string("no room"), 50, true},
  });
  EXPECT_DOUBLE_EQ(m.load_times.at("chat"), 7.5) << "load times are keyed by serving name";
  EXPECT_TRUE(m.load_times_changed);
}

TEST(CollectLoadStates, RepeatedFailureRestartsSince) {
  using S = EngineModelState;
  RuntimeMaps m;
  record_engine_event(m, failed("chat", "boom"));
  run_steps(m, {{S::Stopped, true, std::nullopt, 10, ModelState::Failed, std::string("boom"), 10, true},
                {S::Stopped, true, std::nullopt, 11, ModelState::Failed, std::string("boom"), 10, false}});
  EXPECT_TRUE(nothing_asked(record_engine_event(m, failed("chat", "boom"))));
  run_steps(m, {{S::Stopped, true, std::nullopt, 12, ModelState::Failed, std::string("boom"), 12, true}});
  EXPECT_TRUE(m.new_failures.empty());
  // Loading again clears the recorded failure.
  run_steps(m, {{S::Starting, true, std::nullopt, 13, ModelState::Loading, std::nullopt, 13, true},
                {S::Stopped, true, std::nullopt, 14, ModelState::Idle, std::nullopt, 14, true}});
}

// Only a refusal for another account's program on the model's port is dropped, and only once the
// look no longer finds it: the model is then idle, with no error, also when the engine's report no
// longer names it. A later failure of another kind takes the mark off.
TEST(CollectLoadStates, ALiftedPortRefusalEndsTheFailure) {
  struct Case {
    const char* name;
    bool port_held;   // the failure's mark
    bool still_held;  // what the look says now
    bool reported;    // the engine's report still names the model
    bool later_other_failure;
    ModelState state;
  };
  const Case cases[] = {
      {"lifted, reported stopped", true, false, true, false, ModelState::Idle},
      {"lifted, no report", true, false, false, false, ModelState::Idle},
      {"still held", true, true, true, false, ModelState::Failed},
      {"another kind of failure", false, false, true, false, ModelState::Failed},
      {"a refusal, then another kind of failure", true, false, true, true, ModelState::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeMaps m = new_runtime_maps({});
    record_engine_event(m, states({{"chat", EngineModelState::Stopped}}));
    record_engine_event(m, EngineEvent{EngineEvent::ModelFailed{"chat", "refused", c.port_held}});
    if (c.later_other_failure) record_engine_event(m, failed("chat", "out of memory"));
    collect_model_load_states(m, {listed("p1", "chat")}, 1.0);
    ASSERT_EQ(m.load_states.at("p1").state, ModelState::Failed);
    if (!c.reported) record_engine_event(m, EngineEvent{EngineEvent::StreamLost{}});
    std::vector<std::string> asked;
    const bool dropped = drop_lifted_port_refusals(m, [&](const std::string& alias) {
      asked.push_back(alias);
      return c.still_held;
    });
    EXPECT_EQ(dropped, c.state == ModelState::Idle);
    const auto changed = collect_model_load_states(m, {listed("p1", "chat")}, 2.0);
    const auto& entry = m.load_states.at("p1");
    EXPECT_EQ(entry.state, c.state);
    EXPECT_EQ(changed.empty(), c.state == ModelState::Failed);
    if (c.state == ModelState::Idle) {
      EXPECT_FALSE(entry.load_error);
      EXPECT_FALSE(drop_lifted_port_refusals(m, [](const std::string&) { return false; })) << "dropped once";
    } else {
      EXPECT_TRUE(entry.load_error);
    }
    EXPECT_EQ(asked.size(), c.port_held && !c.later_other_failure ? 1u : 0u);
  }
}

TEST(CollectLoadStates, LoadTimeOnlyFromLoadingToLoaded) {
  using S = EngineModelState;
  struct Case { std::vector<S> codes; std::vector<double> times; std::optional<double> load_time; };
  const std::vector<Case> cases = {
      {{S::Ready}, {5}, std::nullopt},                          // first sighting already loaded
      {{S::Stopped, S::Ready}, {5, 9}, std::nullopt},           // idle -> loaded
      {{S::Starting, S::Ready}, {5, 9}, 4.0},                   // loading -> loaded
      {{S::Starting, S::Ready}, {5, 3}, 0.0},                   // clock went back: 0
  };
  for (const auto& c : cases) {
    RuntimeMaps m;
    for (std::size_t i = 0; i < c.codes.size(); ++i) {
      record_engine_event(m, states({{"chat", c.codes[i]}}));
      (void)collect_model_load_states(m, {listed("p1", "chat")}, c.times[i]);
    }
    if (c.load_time) {
      ASSERT_TRUE(m.load_times.contains("chat"));
      EXPECT_DOUBLE_EQ(m.load_times.at("chat"), *c.load_time);
    } else {
      EXPECT_FALSE(m.load_times.contains("chat"));
      EXPECT_FALSE(m.load_times_changed);
    }
  }
}

TEST(CollectLoadStates, GoingToLoadingForgetsLayerSplit) {
  RuntimeMaps m;
  record_engine_event(m, EngineEvent{EngineEvent::PartlyOnCpu{"chat", 10, 20}});
  record_engine_event(m, states({{"chat", EngineModelState::Starting}}));
  (void)collect_model_load_states(m, {listed("p1", "chat")}, 1);
  EXPECT_FALSE(m.gpu_layers.contains("chat"));
}

TEST(CollectLoadStates, DroppedPipelinesComeBackNew) {
  RuntimeMaps m;
  auto first = collect_model_load_states(m, {listed("p1", "a"), listed("p2", "b")}, 1);
  EXPECT_EQ(first, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_TRUE(collect_model_load_states(m, {listed("p2", "b")}, 2).empty());
  EXPECT_FALSE(m.load_states.contains("p1"));
  EXPECT_EQ(collect_model_load_states(m, {listed("p1", "a"), listed("p2", "b")}, 3),
            (std::vector<std::string>{"p1"}));
  EXPECT_DOUBLE_EQ(m.load_states.at("p1").since, 3);
  EXPECT_TRUE(collect_model_load_states(m, {}, 4).empty());
  EXPECT_TRUE(m.load_states.empty());
}

TEST(CollectLoadStates, AliasChangeIsAChange) {
  RuntimeMaps m;
  (void)collect_model_load_states(m, {listed("p1", "a")}, 1);
  EXPECT_EQ(collect_model_load_states(m, {listed("p1", "b")}, 1), (std::vector<std::string>{"p1"}));
  EXPECT_EQ(m.load_states.at("p1").alias, "b");
}

}  // namespace

namespace {

TEST(ApplyModelRuntime, LoadErrorsAreCleanedAndCut) {
  vurn_test::ScopedEnv home("HOME", "/home/ada");
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string c300(300, 'c');
  const std::pair<std::string, std::string> cases[] = {
      {c300, c300},
      {c300 + "d", c300 + ellipsis},
      {std::string(299, 'e') + "\xC3\xA9" + "f", std::string(299, 'e') + "\xC3\xA9" + ellipsis},
      {"  failed\n\tto   load\r\nmodel\xE2\x80\x83now  ", "failed to load model now"},
      {"cannot open /home/ada/models/m.gguf", "cannot open ~/models/m.gguf"},
      {"refused: token=abc123 at /home/ada", "refused: token=*** at ~"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_load_error(in), want) << in;
}

TEST(ApplyModelRuntime, CopiesStateSinceAndError) {
  vurn_core::transport::messages::ModelStatusMessage m;
  m.installed = true;
  m.load_error = "stale";
  auto out = apply_model_runtime(LoadStateEntry{"chat", std::nullopt, 12.5, ModelState::Loaded}, m);
  EXPECT_EQ(out.installed, true);
  EXPECT_EQ(out.load_state, "loaded");
  EXPECT_EQ(out.load_state_at, 12.5);
  EXPECT_EQ(out.load_error, std::nullopt);
  out = apply_model_runtime(LoadStateEntry{"chat", "out of\nmemory", 3.0, ModelState::Failed}, m);
  EXPECT_EQ(out.load_state, "failed");
  EXPECT_EQ(out.load_error, "out of memory");
}

TEST(UpdateLoadStates, InputsFromTheDesiredStateAndTheEngineRecord) {
  namespace d = vurn_core::state::desired;
  namespace policy = vurn_core::policy;
  using vurn_core::engines::EngineHealth;
  auto lm = [](std::string id, std::optional<std::string> alias, bool installed = true) {
    d::Pipeline::LanguageModel p{std::move(id), "m.gguf", {}, std::nullopt};
    if (alias) p.serving = d::Serving{*alias, {}};
    return d::PipelineEntry{d::Pipeline{std::move(p)}, installed, false};
  };
  d::DesiredState desired;
  desired.pipelines = {lm("p1", "chat"), lm("p2", std::nullopt), lm("p3", std::nullopt), lm("p4", "gone", false)};
  policy::RoutingPolicyDocument doc;
  doc.policy_id = "p";
  doc.revision = "1";
  doc.default_backups = {policy::BackupDestination{policy::BackupDestination::Device{"p2", "big", std::nullopt}}};
  desired.routing_policy = std::move(doc);

  auto llm = [](bool running, std::vector<std::string> models, std::map<std::string, std::string> left_out,
                std::optional<std::string> error) {
    EngineHealth h{.kind = "llm", .running = running, .models = std::move(models)};
    h.left_out = std::move(left_out);
    h.error = std::move(error);
    return h;
  };
  struct Case {
    const char* name;
    std::vector<EngineHealth> engines;
    ModelState chat, backup;
    std::optional<std::string> chat_error, backup_error;
  };
  const Case cases[] = {
      {"no engine record yet", {EngineHealth{.kind = "stt", .running = true, .models = {"chat"}}},
       ModelState::Starting, ModelState::Starting, {}, {}},
      {"both listed", {llm(true, {"chat", "big"}, {}, {})}, ModelState::Idle, ModelState::Idle, {}, {}},
      {"left out wins over the engine's error", {llm(true, {"chat", "big"}, {{"chat", "too big"}}, "engine trouble")},
       ModelState::Failed, ModelState::Idle, "too big", {}},
      {"not running: the engine's error for all", {llm(false, {"chat", "big"}, {}, "did not start")},
       ModelState::Failed, ModelState::Failed, "did not start", "did not start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeMaps m = new_runtime_maps({});
    const auto wall = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'250));
    vlog::Capture cap;
    auto changed = update_model_load_states(m, desired, c.engines, wall);
    EXPECT_EQ(cap.count(vlog::Level::Debug, "model load state"), 2u);
    cap.clear();
    EXPECT_EQ(changed, (std::vector<std::string>{"p1", "p2"})) << "served models first, then backups; p3 and p4 are no input";
    ASSERT_EQ(m.load_states.size(), 2u);
    EXPECT_EQ(m.load_states.at("p1").alias, "chat");
    EXPECT_EQ(m.load_states.at("p1").state, c.chat);
    EXPECT_EQ(m.load_states.at("p1").load_error, c.chat_error);
    EXPECT_EQ(m.load_states.at("p2").alias, "big") << "a backup under its backup name";
    EXPECT_EQ(m.load_states.at("p2").state, c.backup);
    EXPECT_EQ(m.load_states.at("p2").load_error, c.backup_error);
    EXPECT_DOUBLE_EQ(m.load_states.at("p1").since, 1'700'000'000.25);
    EXPECT_TRUE(update_model_load_states(m, desired, c.engines, wall + std::chrono::seconds(1)).empty())
        << "nothing changed";
    EXPECT_EQ(cap.count(vlog::Level::Debug, "model load state"), 0u);
  }
}

}  // namespace
