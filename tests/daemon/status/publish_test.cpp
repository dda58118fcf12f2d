/*
 * Checks how the agent's records become the status snapshot that others read. Each StatusBuild
 * test fills in records by hand, builds one view from them (a model, the route, the health
 * conditions or the whole snapshot) and compares it with what a reader should see. Publishing is
 * tested on top of that: a changed snapshot goes to both a watch channel and a file, an unchanged
 * one to neither. Two plain tests cover reading the host name from a raw buffer and the snapshot
 * the channels hold before anything is published.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "tests/daemon/records.hpp"
#include "tests/support/watch_peek.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/daemon/channels.hpp"
#include "core/status/json.hpp"
#include "core/daemon/status/publish.hpp"
#include "core/foundation/root.hpp"
#include "core/telemetry/health.hpp"

namespace {

using namespace vurn_core;
using namespace vurn_core::daemon;
using namespace vurn_core::daemon::status;
using namespace vurn_core::status;
using vurn_core::engines::EngineHealth;
namespace desired = vurn_core::state::desired;
using desired::Pipeline;
using desired::PipelineEntry;
using policy::BackupDestination;
using policy::Destination;
using policy::RoutingPolicyDocument;

// An alias is what makes the pipeline a serving one; with nullopt the model is merely present on
// the device. A set n_ctx stands for a context chosen by the control.
PipelineEntry lm(std::string id, std::string model, std::optional<std::string> alias, bool installed = true,
                 std::optional<std::uint32_t> n_ctx = std::nullopt) {
  Pipeline::LanguageModel p{id, model, {}, std::nullopt};
  p.engine.n_ctx = n_ctx;
  if (alias) p.serving = desired::Serving{*alias, {}};
  return PipelineEntry{Pipeline{p}, installed, false};
}
PipelineEntry stt(std::string id, std::optional<std::string> alias, std::optional<std::uint16_t> port = std::nullopt) {
  Pipeline::AudioTranscriber p{id, id + ".bin", {}, std::nullopt};
  if (alias) p.serving = desired::SttServing{*alias, {}, port};
  return PipelineEntry{Pipeline{p}, true, false};
}
// The running flag is the entry's third field, which the other helpers leave false.
PipelineEntry classifier(std::string id, bool running) {
  return PipelineEntry{Pipeline{Pipeline::ImageClassifier{id, id + ".onnx"}}, true, running};
}
BackupDestination device_backup(std::optional<std::string> pipeline, std::string model) {
  return BackupDestination{BackupDestination::Device{std::move(pipeline), std::move(model), std::nullopt}};
}
BackupDestination key_backup(std::string provider, std::string model) {
  return BackupDestination{BackupDestination::Key{"k", std::move(provider), std::move(model), std::nullopt}};
}
// Leaves the override and the rules unset; tests that need them add them to the returned document.
RoutingPolicyDocument policy(Destination def, std::vector<BackupDestination> backups = {}) {
  RoutingPolicyDocument p;
  p.policy_id = "pol";
  p.revision = "r1";
  p.default_ = std::move(def);
  p.default_backups = std::move(backups);
  return p;
}
Destination key_dest(std::string provider, std::string model) {
  return Destination{Destination::Key{"k", std::move(provider), std::move(model)}};
}

class StatusBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_data_layout(dir.path()));
  }
  // The content is filler, since the code under test looks at the file's size.
  void model_file(const std::string& name, std::size_t size) {
    std::ofstream(models_dir(dir.path()) / name) << std::string(size, 'x');
  }
  // Works out the backup index and the ports afresh on each call, so a test may change st and call
  // again to see the effect. An unknown id records a failure and returns an empty view instead of
  // ending the test.
  ModelView view_of(const std::string& id) {
    const auto backups = backup_alias_index(st.desired);
    for (const auto& e : st.desired.pipelines) {
      if (e.pipeline_id() == id)
        return build_model_view(e, st.status(), backups, dir.path(), PublishContext{dir.path()}.serving_ports);
    }
    ADD_FAILURE() << "no pipeline " << id;
    return {};
  }
  vurn_test::TempDir dir;
  vurn_test::AgentRecords st;
};

TEST_F(StatusBuild, ModelViewOfServedLanguageModel) {
  model_file("chat.gguf", 1234);
  st.desired.pipelines = {lm("p1", "chat.gguf", "chat")};
  auto v = view_of("p1");
  EXPECT_EQ(v.alias, "chat");
  EXPECT_TRUE(v.serving);
  // Nothing in the records names a port, so 8100 comes from the serving ports of a default
  // context.
  EXPECT_EQ(v.port, 8100);
  // With no load record yet, a serving model counts as starting and has no time to show for it.
  EXPECT_EQ(v.state, ModelState::Starting);
  EXPECT_FALSE(v.state_since);
  EXPECT_EQ(v.settings, ModelSettings{});
  EXPECT_EQ(v.context_source, "auto");
  EXPECT_EQ(v.size_bytes, 1234u);
  EXPECT_FALSE(v.inference);

  st.model_settings["p1"] = ModelSettings{std::nullopt, true, false};
  st.desired.pipelines = {lm("p1", "chat.gguf", "chat", true, 4096)};
  EXPECT_EQ(view_of("p1").context_source, "control") << "settings without a context leave the control's";
  // Both sides now name a context, 4096 from the control and 8192 from the device's settings, and
  // the device's wins.
  st.model_settings["p1"] = ModelSettings{8192, false, false};
  EXPECT_EQ(view_of("p1").context_source, "device");

  // Load bookkeeping, keyed by serving name for the engine-side maps.
  st.models.runtime.load_states["p1"] = {"chat", std::nullopt, 100.5, ModelState::Loading};
  st.models.runtime.load_times["chat"] = 12.5;
  st.models.runtime.gpu_layers["chat"] = {20, 33};
  st.models.runtime.tool_support["chat"] = true;
  // The context of 8192 has to come from the second engine, because the first reports none for
  // chat. The budget is found on the first, giving 7 and not 9.
  st.models.engine_statuses = {EngineHealth{.kind = "stt", .budgets = {{"chat", 7}}},
                        EngineHealth{.kind = "llm", .contexts = {{"chat", 8192}}, .budgets = {{"chat", 9}}}};
  v = view_of("p1");
  EXPECT_EQ(v.load_expected_secs, 12.5);
  // The expected load time and the GPU layers take turns: the time shows while the model loads,
  // the layers once it is loaded. Both are in the records throughout.
  EXPECT_FALSE(v.layers_on_gpu);
  EXPECT_EQ(v.state_since, 100.5);
  EXPECT_EQ(v.context, 8192u);
  EXPECT_EQ(v.context_budget, 7u) << "the budget search starts again at the first engine";
  EXPECT_EQ(v.tools, true);
  st.models.runtime.load_states["p1"].state = ModelState::Loaded;
  v = view_of("p1");
  EXPECT_FALSE(v.load_expected_secs);
  EXPECT_EQ(v.layers_on_gpu, 20u);
  EXPECT_EQ(v.layers, 33u);
}

TEST_F(StatusBuild, ModelViewAliasesAndPorts) {
  auto pol = policy(Destination{Destination::Device{}}, {device_backup("p2", "fast")});
  st.desired.routing_policy = pol;
  st.desired.pipelines = {lm("p1", "a.gguf", "chat"), lm("p2", "b.gguf", std::nullopt), lm("p3", "c.gguf", std::nullopt),
                          stt("s2", "whisper-b", 9001), stt("s1", "whisper-a", 9000), classifier("c1", true)};
  // A stopped pipeline keeps the name it last served under, so its view can still show "old"
  // without a state.
  st.desired.stopped["p3"] = desired::StoppedServing{"old", {}, std::nullopt};
  // The alias comes from the policy's backup entry, as p2 has no serving of its own. Being a
  // backup is also what gives it a state, unlike the stopped p3.
  auto backup = view_of("p2");
  EXPECT_EQ(backup.alias, "fast");
  EXPECT_FALSE(backup.serving);
  EXPECT_TRUE(backup.backup);
  EXPECT_FALSE(backup.port);
  EXPECT_EQ(backup.state, ModelState::Starting);
  EXPECT_TRUE(backup.settings);
  auto stopped = view_of("p3");
  EXPECT_EQ(stopped.alias, "old");
  EXPECT_FALSE(stopped.state);
  EXPECT_FALSE(stopped.backup);
  // Speech-to-text serves one model at a time. s1 is chosen although s2 comes first in the list,
  // and s2 then shows neither the alias nor the port its serving names.
  auto waiting = view_of("s2");
  EXPECT_FALSE(waiting.serving);
  EXPECT_FALSE(waiting.port);
  EXPECT_FALSE(waiting.alias);
  EXPECT_FALSE(waiting.settings);
  auto chosen = view_of("s1");
  EXPECT_TRUE(chosen.serving);
  EXPECT_EQ(chosen.port, 9000);
  EXPECT_FALSE(chosen.context_source);
  // A classifier has no serving record, yet it counts as serving here; its running flag appears as
  // inference.
  auto c = view_of("c1");
  EXPECT_TRUE(c.serving);
  EXPECT_FALSE(c.port);
  EXPECT_EQ(c.inference, true);
  EXPECT_FALSE(c.settings);
  // Catalogue names are looked up by pipeline id. Without one the field stays empty, and the view
  // does not fall back to the id or the alias.
  st.catalogue.names["c1"] = "Cats";
  EXPECT_EQ(view_of("c1").display_name, "Cats");
  EXPECT_FALSE(view_of("p1").display_name);
}

TEST_F(StatusBuild, DownloadProgressAndFailures) {
  st.desired.pipelines = {lm("p1", "a.gguf", "chat", false)};
  // The expected values show the rounding. 1234567 bytes/s is shown as 1200000 and 150000 as
  // 200000, so rates go to the nearest 100000. Ten million bytes at the first rate take about 8.1
  // s, shown as 10, and just over 1 s is shown as 5. A rate of 0.5 gives neither number, while a
  // finished download at 1.0 gives a rate of 0 and no time left.
  struct Case {
    double rate;
    std::uint64_t done, total;
    std::optional<std::uint64_t> bps, eta;
  };
  for (const auto& c : {Case{1234567, 0, 10000000, 1200000, 10}, Case{0.5, 0, 100, std::nullopt, std::nullopt},
                        Case{1.0, 10, 10, 0, std::nullopt}, Case{150000, 0, 150001, 200000, 5}}) {
    // The record's 7 is passed through as the percentage and not worked out from the byte counts,
    // which would give 0 or 100 here.
    st.models.downloads.download_progress["p1"] = DownloadProgressRecord{c.done, c.total, c.rate, 7, std::nullopt, 0};
    auto v = view_of("p1");
    ASSERT_TRUE(v.progress);
    EXPECT_EQ(*v.progress, (ProgressView{"downloading", 7, c.bps, c.eta})) << c.rate;
  }
  st.models.downloads.download_failures["p1"] = "disk full";
  // The second value is the one that reaches the view as retry_at.
  st.models.downloads.resume_downloads_at = ResumeAt{{}, 1700000000};
  EXPECT_FALSE(view_of("p1").download_error) << "a running download hides the last failure";
  st.models.downloads.download_progress.clear();
  auto v = view_of("p1");
  EXPECT_FALSE(v.progress);
  EXPECT_EQ(v.download_error, "disk full");
  EXPECT_EQ(v.retry_at, 1700000000u);
}

TEST_F(StatusBuild, LoadErrorsAreCleanedAsBrennixGetsThem) {
  // Builds the message from this process's own home folder, so that the path in it really lies
  // under that folder.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
  st.desired.pipelines = {lm("p1", "a.gguf", "chat", true)};
  st.models.runtime.load_states["p1"] = {
      "chat", "failed to open " + home + "/models/a.gguf: token=sk-live-123456789 out of memory", 5, ModelState::Failed};
  auto v = view_of("p1");
  ASSERT_TRUE(v.load_error);
  EXPECT_EQ(v.load_error->find(home + "/"), std::string::npos) << "the home folder stays out: " << *v.load_error;
  EXPECT_EQ(v.load_error->find("sk-live-123456789"), std::string::npos) << *v.load_error;
  // The cause must survive the cleaning, so dropping the whole message would not pass.
  EXPECT_NE(v.load_error->find("out of memory"), std::string::npos) << *v.load_error;
}

TEST_F(StatusBuild, RouteViews) {
  // The same state is reused down the whole test, with settings piled on. The peer route set below
  // is still there when a policy arrives, which shows that the policy takes precedence over it.
  desired::DesiredState d;
  EXPECT_FALSE(build_route_view(d, std::nullopt)) << "fixed local route";
  // A refusal gives a view without steps, unlike the fixed local route, which gives no view at
  // all.
  d.routing_refused = policy::RoutingRefusal{"r0", "bad"};
  auto refused = build_route_view(d, std::nullopt);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->steps.empty());
  EXPECT_TRUE(refused->refused);
  d.routing_refused.reset();
  d.routing = policy::Route{policy::Route::Cloud{"openai", "gpt-4o"}};
  EXPECT_EQ(build_route_view(d, std::nullopt)->steps.at(0),
            (RouteStep{"cloud", "gpt-4o", "OpenAI", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // A provider without a known display name is shown by its id, where "openai" above became
  // "OpenAI".
  d.routing = policy::Route{policy::Route::Cloud{"acme", "m"}};
  EXPECT_EQ(build_route_view(d, std::nullopt)->steps.at(0).provider, "acme");
  d.routing = policy::Route{policy::Route::Peer{"10.0.0.2:8100"}};
  EXPECT_EQ(build_route_view(d, std::nullopt)->steps.at(0), (RouteStep{.kind = "peer", .endpoint = "10.0.0.2:8100"}));

  // Eight backups, the second without a model: the default and four more, from the first five only.
  std::vector<BackupDestination> backups;
  for (int i = 0; i < 8; ++i) backups.push_back(key_backup("openai", i == 1 ? "" : "m" + std::to_string(i)));
  d.routing_policy = policy(key_dest("openai", "gpt"), backups);
  auto r = build_route_view(d, std::nullopt);
  ASSERT_EQ(r->steps.size(), 5u);
  // The steps are gpt, m0, m2, m3 and m4. The nameless second backup still uses up one of the five
  // places, so m5 does not move up to replace it.
  EXPECT_EQ(r->steps[4].model, "m4");
  EXPECT_FALSE(r->rules);
  EXPECT_EQ(r->revision, "r1");

  // An override replaces the default and its backups alike, leaving one step that is marked as
  // fixed.
  d.routing_policy->override_ = Destination{Destination::Peer{"d2", "m", std::string("10.0.0.3:8100")}};
  r = build_route_view(d, std::nullopt);
  ASSERT_EQ(r->steps.size(), 1u);
  EXPECT_TRUE(r->fixed);
  EXPECT_EQ(r->steps[0], (RouteStep{.kind = "peer", .model = "m", .endpoint = "10.0.0.3:8100"}));

  // A device default names the local model only when exactly one serves.
  d.routing_policy = policy(Destination{Destination::Device{}}, {device_backup("p2", "fast"), device_backup(std::nullopt, "x")});
  // p1 is the one model with a serving, so the default step can name chat. p2 counts as a backup
  // only, and a backup without a pipeline keeps its model but has no id to show.
  d.pipelines = {lm("p1", "a.gguf", "chat"), lm("p2", "b.gguf", std::nullopt)};
  r = build_route_view(d, std::nullopt);
  ASSERT_EQ(r->steps.size(), 3u);
  EXPECT_EQ(r->steps[0], (RouteStep{.kind = "local", .model = "chat"}));
  EXPECT_EQ(r->steps[1], (RouteStep{.kind = "local", .model = "fast", .pipeline_id = "p2"}));
  EXPECT_EQ(r->steps[2], (RouteStep{.kind = "local", .model = "x"}));
  d.pipelines.push_back(lm("p3", "c.gguf", "other"));
  EXPECT_FALSE(build_route_view(d, std::nullopt)->steps[0].model);

  // Marks go by position; a rule in force shows its destination instead.
  LiveRouteMarks marks{false, std::nullopt, {StepState::Failing}, {PeerTrouble::Refused}, std::nullopt};
  // There are three steps but one mark in each list, so the steps after the first stay unmarked.
  r = build_route_view(d, marks);
  EXPECT_EQ(r->steps[0].now, StepState::Failing);
  EXPECT_EQ(r->steps[0].trouble, PeerTrouble::Refused);
  EXPECT_FALSE(r->steps[1].now);
  // The first mark now describes the rule's destination, so it must not appear on step 0 as well.
  marks = LiveRouteMarks{true, key_dest("anthropic", "claude"), {StepState::InUse}, {}, std::nullopt};
  r = build_route_view(d, marks);
  EXPECT_FALSE(r->steps[0].now);
  ASSERT_TRUE(r->by_rule);
  EXPECT_EQ(r->by_rule->now, StepState::InUse);
  EXPECT_EQ(r->by_rule->provider, "Anthropic");
}

TEST_F(StatusBuild, HealthConditions) {
  // The projector file lies beside the model under the same stem, and its 500 bytes count towards
  // the model's size, making 1500.
  model_file("big.gguf", 1000);
  model_file("big.mmproj.gguf", 500);
  st.desired.pipelines = {lm("p1", "big.gguf", "chat", true, 4096)};
  st.models.runtime.load_states["p1"] = {"chat", std::nullopt, 1, ModelState::Loaded};
  st.models.runtime.gpu_layers["chat"] = {20, 33};
  const std::string head = "chat runs partly on the CPU, much slower (20 of 33 layers on the GPU): ";
  const std::string ctx = "its context is too large to fit beside it on the GPU; a smaller one, or Auto, fits more";
  EXPECT_EQ(collect_health_conditions(st.status(), dir.path()), std::vector<std::string>{head + ctx}) << "no GPU probe";
  vurn_core::runtime::ManualClock clock;
  // Until now there was no engine context and so no known GPU size, which left the set context as
  // the reason to give.
  st.serving.engines = std::make_shared<vurn_core::engines::EngineContext>(clock);
  // 1400 bytes would hold the model file alone; it is the projector that makes it too big.
  st.serving.engines->gpu().store_probed_gpus(std::vector<GpuView>{{"CUDA0", "g", 1400, 0}});
  EXPECT_EQ(collect_health_conditions(st.status(), dir.path()),
            std::vector<std::string>{head + "the model is bigger than the GPU's memory"}) << "1500 bytes with the projector";
  // Exactly 1500 is enough, so the size is no longer to blame and the reason falls back to the
  // context of 4096.
  st.serving.engines->gpu().store_probed_gpus(std::vector<GpuView>{{"CUDA0", "g", 1500, 0}});
  EXPECT_EQ(collect_health_conditions(st.status(), dir.path()), std::vector<std::string>{head + ctx});
  // Without a chosen context neither earlier reason applies, and the last one is left.
  st.desired.pipelines = {lm("p1", "big.gguf", "chat")};
  EXPECT_EQ(collect_health_conditions(st.status(), dir.path()),
            std::vector<std::string>{head + "another app may be using GPU memory; Vurn plans again once the model unloads"});
  // With 33 of 33 layers on the GPU nothing runs on the CPU, so there is nothing to report.
  st.models.runtime.gpu_layers["chat"] = {33, 33};
  EXPECT_TRUE(collect_health_conditions(st.status(), dir.path()).empty());

  // The middle entry is the one that serves; the lines for the others keep the order of the list.
  st.desired.pipelines = {stt("b", "wb"), stt("a", "wa"), stt("c", "wc")};
  EXPECT_EQ(collect_health_conditions(st.status(), dir.path()),
            (std::vector<std::string>{
                "wb isn't serving: speech-to-text serves one model at a time, and wa is serving",
                "wc isn't serving: speech-to-text serves one model at a time, and wa is serving"}));

  st.desired.pipelines.clear();
  // One byte below 500 MiB (524288000). The message counts in decimal megabytes, hence 524.
  st.inputs.free_disk_bytes = 524287999;
  EXPECT_EQ(collect_health_conditions(st.status(), dir.path()),
            std::vector<std::string>{"only 524 MB free on the disk Vurn uses"});
  // Exactly at the limit there is no disk warning. Of the two stopped engines just the llm one is
  // reported, because the stt engine has no models that would need it.
  st.inputs.free_disk_bytes = 524288000;
  st.models.engine_statuses = {EngineHealth{.kind = "llm", .running = false, .models = {"chat"}},
                        EngineHealth{.kind = "stt", .running = false}};
  EXPECT_EQ(collect_health_conditions(st.status(), dir.path()), std::vector<std::string>{"the llm engine isn't running"});
  // A download in progress silences the stopped engine, even though its key matches no pipeline.
  st.models.downloads.download_progress["x"] = {};
  EXPECT_TRUE(collect_health_conditions(st.status(), dir.path()).empty());
}

TEST_F(StatusBuild, PhaseAndServingVia) {
  state::session::Session session;
  session.identity.device_id = "d1";
  // The setup runs after a session has been put in place, so a case describes just its difference
  // from a device that is set up and idle.
  struct Case {
    std::string name;
    std::function<void(vurn_test::AgentRecords&)> setup;
    Phase phase;
    std::optional<std::string> via;
  };
  // Several cases set up two things at once to pin which one wins. A missing session or an unknown
  // device beats whatever could serve, and a download beats a classifier. A classifier counts as
  // serving even when it is not running, and a cloud route needs no pipeline, while a plain peer
  // route leaves the phase idle.
  const std::vector<Case> cases = {
      {"no session", [](vurn_test::AgentRecords& s) { s.device.session.reset(); s.desired.pipelines = {classifier("c", true)}; },
       Phase::NeedsSetup, std::nullopt},
      {"download", [](vurn_test::AgentRecords& s) { s.desired.pipelines = {classifier("c", true)}; s.models.downloads.download_progress["p"] = {}; },
       Phase::Deploying, std::nullopt},
      {"classifier", [](vurn_test::AgentRecords& s) { s.desired.pipelines = {classifier("c", false)}; }, Phase::Serving, std::nullopt},
      {"model without serving", [](vurn_test::AgentRecords& s) { s.desired.pipelines = {lm("p", "a.gguf", std::nullopt)}; },
       Phase::Idle, std::nullopt},
      {"cloud route", [](vurn_test::AgentRecords& s) { s.desired.routing.value = policy::Route::Cloud{"openai", "gpt-4o"}; },
       Phase::Serving, "gpt-4o"},
      {"peer route", [](vurn_test::AgentRecords& s) { s.desired.routing.value = policy::Route::Peer{"x:1"}; },
       Phase::Idle, std::nullopt},
      {"policy peer with rules",
       [](vurn_test::AgentRecords& s) {
         s.desired.routing_policy = policy(Destination{Destination::Peer{"d2", "qwen", std::string("x:1")}});
         s.desired.routing_policy->rules.emplace_back();
       },
       Phase::Serving, "qwen on a peer (routed by policy)"},
      {"device unknown",
       [](vurn_test::AgentRecords& s) {
         s.device.unknown = true;
         s.desired.routing.value = policy::Route::Cloud{"openai", "gpt-4o"};
       },
       Phase::NeedsSetup, std::nullopt},
  };
  for (const auto& c : cases) {
    // Fresh records for each case, so nothing one setup changes reaches the next.
    vurn_test::AgentRecords s;
    s.device.session = session;
    c.setup(s);
    // Building a snapshot needs no status channel, so the context may hold a null pointer;
    // publishing is what uses it.
    auto snap = build_status_snapshot(PublishContext{dir.path(), nullptr, false}, s.status(), true);
    EXPECT_EQ(snap.phase, c.phase) << c.name;
    EXPECT_EQ(snap.serving_via, c.via) << c.name;
    EXPECT_EQ(snap.edition, "desktop");
    EXPECT_TRUE(snap.transport_connected);
  }
}

TEST_F(StatusBuild, RemovedFromControlNeedsTheInstalledProgram) {
  st.device.session.emplace();
  st.device.session->identity.device_id = "d1";
  st.device.session->identity.device_name = "desk";
  // The last field selects the headless edition, checked at the end of this test.
  PublishContext ctx{dir.path(), nullptr, true};
  auto s = build_status_snapshot(ctx, st.status(), false);
  EXPECT_EQ(s.device, (DeviceView{"d1", "desk"}));
  EXPECT_FALSE(s.removed_from_control);
  st.device.unknown = true;
  // Being unknown to the control is not enough while the program's file is absent from the data
  // folder.
  EXPECT_FALSE(build_status_snapshot(ctx, st.status(), false).removed_from_control);
  // The test sets no execute permission and writes just two bytes: a file under this name is
  // enough.
  std::ofstream(dir.path() / "tessaryn") << "#!";
  EXPECT_TRUE(build_status_snapshot(ctx, st.status(), false).removed_from_control);
  // The device is still marked unknown and the file is still there, but without a session there is
  // nothing to have been removed.
  st.device.session.reset();
  s = build_status_snapshot(ctx, st.status(), false);
  EXPECT_FALSE(s.removed_from_control);
  EXPECT_FALSE(s.device);
  EXPECT_EQ(s.edition, "headless");
}

TEST_F(StatusBuild, PublishesOnlyChangedSnapshots) {
  // The context below points into these channels, so they have to outlive it.
  auto ch = new_daemon_channels(dir.path(), false);
  PublishContext ctx{dir.path(), &ch.context.status_tx, false};
  const auto file = status_file_path(dir.path());
  st.desired.pipelines = {lm("p1", "a.gguf", "chat")};
  st.models.runtime.load_states["p1"] = {"chat", std::nullopt, 10.0, ModelState::Loading};
  EXPECT_TRUE(publish_status(ctx, st.status(), false));
  // The first value is then marked as seen. Without that, the later check that nothing new arrived
  // would trip over this one.
  EXPECT_TRUE(vurn_test::has_unseen(ch.status_rx));
  (void)ch.status_rx.borrow_and_update();
  ASSERT_TRUE(std::filesystem::exists(file));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto back = read_status_snapshot(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, ch.status_rx.borrow());
  EXPECT_NE(text.back(), '\n');

  // Removing the file makes a second write visible. It also shows that a change is judged against
  // the last snapshot and not against what is on disk.
  std::filesystem::remove(file);
  EXPECT_FALSE(publish_status(ctx, st.status(), false));
  EXPECT_FALSE(std::filesystem::exists(file)) << "an unchanged snapshot writes nothing";
  EXPECT_FALSE(vurn_test::has_unseen(ch.status_rx));

  // The start time alone differs, by half a second, and that is enough for a new snapshot.
  st.models.runtime.load_states["p1"].since = 10.5;
  EXPECT_TRUE(publish_status(ctx, st.status(), false));
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(vurn_test::has_unseen(ch.status_rx));
}

TEST(Hostname, BufferRules) {
  char buf[256] = {};
  EXPECT_FALSE(hostname_from_buffer(buf));
  // Copies no terminator; the zeros already in the buffer end the name.
  std::memcpy(buf, "box", 3);
  EXPECT_EQ(hostname_from_buffer(buf), "box");
  // With no zero byte left, the length must stop at the buffer's end instead of running past it.
  std::memset(buf, 'a', sizeof(buf));
  EXPECT_EQ(hostname_from_buffer(buf), std::string(256, 'a'));
  // The byte 0xff never occurs in UTF-8, and one such byte rejects the whole name.
  buf[0] = '\xff';
  EXPECT_FALSE(hostname_from_buffer(buf));
}

TEST(InitialSnapshot, Values) {
  // As the agent's channels are opened with the settings the program's start read.
  vurn_test::TempDir dir;
  vurn_core::facts::Settings settings;
  settings.serve_port = 9100;
  auto channels = vurn_core::daemon::new_daemon_channels(dir.path(), true, {}, settings);
  // Read before anything is published, so these are the values the channels were opened with. The
  // port is the 9100 from the settings, and the GPUs and the route are absent because nothing has
  // looked for them yet.
  const auto s = channels.status_rx.borrow();
  EXPECT_EQ(s.version, "2.5.3");
  EXPECT_EQ(s.edition, "headless");
  EXPECT_EQ(s.phase, Phase::NeedsSetup);
  EXPECT_EQ(s.serve_port, 9100);
  EXPECT_EQ(s.connect_revision, 0u);
  EXPECT_EQ(s.health, telemetry::health::Health{});
  EXPECT_FALSE(s.gpus);
  EXPECT_FALSE(s.route);
}

}  // namespace
