// The model commands against the in-memory agent and the fake Brennix: the serving refusals and
// confirmation waits on the manual clock, the settings and removal answers, the context choices
// of a model on disk, the catalogue and the deploy request's texts.

#include "app/src/ui/commands/models.hpp"
#include "core/engines/gpu.hpp"
#include "core/state/session.hpp"
#include "tests/support/files.hpp"
#include "tests/support/gguf_writer.hpp"
#include "tests/ui/commands_harness.hpp"

namespace vurn_test {
namespace {

using vurn_core::status::ModelView;
namespace fs = std::filesystem;

void publish_models(CommandHarness& h, std::vector<ModelView> models) {
  auto snap = h.agent.current();
  snap.models = std::move(models);
  h.agent.publish(std::move(snap));
}

TEST(ServingCommand, RefusalsChecksAndConfirmation) {
  CommandHarness h;
  publish_models(h, {model_view("absent", false), model_view("gone", true, std::nullopt), model_view("ok", true)});
  // Refused before anything is sent.
  EXPECT_EQ(CommandHarness::error_of(h.call("set_serving", R"({"pipelineId":"absent","serve":true})")),
            "The model isn't downloaded yet, so it can't serve.");
  EXPECT_EQ(CommandHarness::error_of(h.call("set_serving", R"({"pipelineId":"gone","serve":true})")),
            "The model's file is missing from this computer, so it can't serve; remove it and download it again.");
  EXPECT_EQ(h.agent.total(), 0u);
  EXPECT_TRUE(h.windows->calls().empty());
  // Stopping never checks; confirmed at once, then "status" is emitted.
  EXPECT_EQ(CommandHarness::json_of(h.call("set_serving", R"({"pipelineId":"absent","serve":false})")), "null");
  EXPECT_EQ(CommandHarness::json_of(h.call("set_serving", R"({"pipelineId":"ok","serve":true})")), "null");
  EXPECT_EQ(h.agent.count<AgentRequest::SetServing>(), 2u);
  EXPECT_EQ(h.windows->calls(), (std::vector<std::string>{"emit status", "emit status"}));
  EXPECT_NE(h.windows->payloads().back().find(R"("pipeline_id":"ok")"), std::string::npos);
  // A pipeline not in the status: sent, not confirmed within 5 s, the event emitted anyway.
  auto clock_before = h.clock.now();
  EXPECT_EQ(CommandHarness::error_of(h.call("set_serving", R"({"pipelineId":"other","serve":true})")),
            "Vurn didn't confirm the change. Its log says why.");
  EXPECT_GE(h.clock.now() - clock_before, std::chrono::seconds(5));
  EXPECT_TRUE(eventually([&] { return h.agent.count<AgentRequest::SetServing>() == 3; }));
  EXPECT_EQ(h.windows->calls().size(), 3u);
  // The agent's loop gone: the channel's text, nothing emitted.
  h.agent.stop();
  EXPECT_EQ(CommandHarness::error_of(h.call("set_serving", R"({"pipelineId":"ok","serve":false})")), "channel closed");
  EXPECT_EQ(h.windows->calls().size(), 3u);
}

TEST(SettingsCommand, ConfirmedOrNot) {
  CommandHarness h;
  auto m = model_view("m", true);
  m.settings = vc::state::model_settings::ModelSettings{8192, false, true};
  publish_models(h, {m});
  h.agent.set_script({.confirm_settings = false});
  // The same as the current ones: confirmed at once, though the agent changes nothing.
  EXPECT_EQ(CommandHarness::json_of(h.call("set_model_settings",
                                           R"({"pipelineId":"m","settings":{"context":8192,"keep_loaded":true}})")),
            "null");
  EXPECT_EQ(CommandHarness::error_of(h.call("set_model_settings", R"({"pipelineId":"m","settings":{"context":4096}})")),
            "Not saved: Vurn didn't confirm the new settings. Its log says why.");
  h.agent.set_script({});
  EXPECT_EQ(CommandHarness::json_of(h.call("set_model_settings", R"({"pipelineId":"m","settings":{}})")), "null");
  // A request confirmed from the status it already had may be answered before the agent took it.
  EXPECT_TRUE(eventually([&] { return h.agent.count<AgentRequest::SetModelSettings>() == 3; }));
  EXPECT_TRUE(h.windows->calls().empty()) << "settings emit no event";
}

TEST(RemoveCommand, TheAgentsAnswer) {
  CommandHarness h;
  EXPECT_EQ(CommandHarness::json_of(h.call("remove_model", R"({"pipelineId":"m"})")), "null");
  h.agent.set_script({.removal_error = std::string("the model is serving a request; try again")});
  EXPECT_EQ(CommandHarness::error_of(h.call("remove_model", R"({"pipelineId":"m"})")),
            "the model is serving a request; try again");
  h.agent.set_script({.drop_removal = true});
  EXPECT_EQ(CommandHarness::error_of(h.call("remove_model", R"({"pipelineId":"m"})")),
            "Vurn didn't confirm the removal; its log (agent.log) says why");
  EXPECT_EQ(CommandHarness::json_of(h.call("cancel_download", R"({"pipelineId":"m"})")), "null");
  ASSERT_TRUE(eventually([&] { return h.agent.count<AgentRequest::CancelDeploy>() == 1; }));
  EXPECT_EQ(h.agent.taken<AgentRequest::CancelDeploy>()[0].pipeline_id, "m");
  h.agent.stop();
  EXPECT_EQ(CommandHarness::error_of(h.call("cancel_download", R"({"pipelineId":"m"})")), "channel closed");
  EXPECT_EQ(CommandHarness::error_of(h.call("remove_model", R"({"pipelineId":"m"})")), "channel closed");
}

void write_model(const fs::path& path, std::optional<std::uint32_t> trained) {
  GgufWriter w;
  w.str("general.architecture", "m");
  if (trained) w.u32("m.context_length", *trained);
  w.u32("m.block_count", 1).u32("m.attention.head_count", 1).u32("m.attention.key_length", 32);
  w.write(path);
}

std::vector<std::uint64_t> step_tokens(const vc::json::Value& choices) {
  std::vector<std::uint64_t> out;
  for (const auto& s : choices.find("steps")->elements()) out.push_back(s.find("tokens")->as_u64());
  return out;
}

TEST(ContextChoices, StepsCurrentAndMemory) {
  TempDir dir;
  rt::ManualClock clock;
  vc::engines::gpu::GpuProbe probe(clock);
  using V = std::vector<std::uint64_t>;
  struct Case {
    std::optional<std::uint32_t> trained;
    V steps;
  } cases[] = {
      {4096, {4096}},
      {2048, {2048}},
      {40000, {4096, 8192, 16384, 32768, 40000}},
      {65536, {4096, 8192, 16384, 32768, 65536}},
      {std::nullopt, {4096, 8192, 16384, 32768, 65536}},
  };
  for (const auto& c : cases) {
    write_model(dir / "m.gguf", c.trained);
    auto out = ui::commands::compute_context_choices({dir / "m.gguf", std::nullopt, false, {}, 8ull << 30}, probe);
    ASSERT_TRUE(out);
    EXPECT_EQ(step_tokens(*out), c.steps);
    EXPECT_EQ(vc::json::write_compact(*out->find("trained")), c.trained ? std::to_string(*c.trained) : "null");
  }
  write_model(dir / "m.gguf", 65536);
  write_model(dir / "other.gguf", 65536);
  ui::commands::ContextInputs in{dir / "m.gguf", 8192, false, {{"o", dir / "other.gguf", 4096, true}}, 16ull << 30};
  auto out = ui::commands::compute_context_choices(in, probe);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->find("current")->is_null()) << "8192 is a step";
  EXPECT_EQ(out->find("weights")->as_u64(), fs::file_size(dir / "m.gguf"));
  EXPECT_EQ(out->find("ram")->as_u64(), 16ull << 30);
  EXPECT_EQ(out->find("slots")->as_u64(), 2u);
  EXPECT_TRUE(out->find("gpus")->is_null());
  // The other model: its file plus its cache at 4096 tokens at 8-bit precision.
  EXPECT_EQ(vc::json::write_compact(*out->find("others")),
            R"([{"pipeline_id":"o","bytes":)" + std::to_string(fs::file_size(dir / "other.gguf") + 4096ull * 128 / 32 * 17) +
                "}]");
  EXPECT_FALSE(out->find("auto")->is_null());
  // The keys in the page's order.
  std::vector<std::string> keys;
  for (const auto& m : out->members()) keys.push_back(std::string(m.name.as_string()));
  EXPECT_EQ(keys, (std::vector<std::string>{"trained", "steps", "weights", "current", "ram", "budget", "gpus", "slots",
                                            "others", "auto"}));
  in.context = 12000;
  out = ui::commands::compute_context_choices(in, probe);
  EXPECT_EQ(vc::json::write_compact(*out->find("current")),
            R"({"tokens":12000,"bytes":)" + std::to_string(12000ull * 128) + R"(,"compact_bytes":)" +
                std::to_string(12000ull * 128 / 32 * 17) + "}");
  // GPUs count with 1 GiB held back each, never below zero.
  probe.store_probed_gpus({{"CUDA0", "big", 8ull << 30, 3ull << 30}, {"CUDA1", "small", 1ull << 30, 1ull << 29}});
  out = ui::commands::compute_context_choices(in, probe);
  EXPECT_EQ(vc::json::write_compact(*out->find("gpus")), R"(["big","small"])");
  EXPECT_EQ(out->find("budget")->as_u64(), 2ull << 30);
  probe.store_probed_gpus({{"CUDA0", "tiny", 1ull << 30, 1ull << 30}});
  EXPECT_TRUE(ui::commands::compute_context_choices(in, probe)->find("gpus")->is_null());
  // Unreadable: none at all.
  put(dir / "broken.gguf", "not a model");
  EXPECT_EQ(ui::commands::compute_context_choices({dir / "broken.gguf", std::nullopt, false, {}, 0}, probe), std::nullopt);
}

TEST(ContextChoices, SlotsAndFits) {
  constexpr std::uint64_t G = 1ull << 30;
  EXPECT_EQ(ui::commands::memory_slots(16 * G - 1), 1u);
  EXPECT_EQ(ui::commands::memory_slots(16 * G), 2u);
  EXPECT_EQ(ui::commands::memory_slots(32 * G - 1), 2u);
  EXPECT_EQ(ui::commands::memory_slots(32 * G), 3u);
  EXPECT_TRUE(ui::commands::catalogue_fits(0, 0));
  EXPECT_FALSE(ui::commands::catalogue_fits(0, 1));
  EXPECT_TRUE(ui::commands::catalogue_fits(120, 100));
  EXPECT_FALSE(ui::commands::catalogue_fits(119, 100));
  EXPECT_TRUE(ui::commands::catalogue_fits(~0ull, ~0ull)) << "the sum saturates";
  EXPECT_FALSE(ui::commands::catalogue_fits(~0ull - 1, ~0ull - 10));
}

TEST(ContextChoicesCommand, ThroughTheStatus) {
  CommandHarness h;
  write_model(h.root() / "models" / "m.gguf", 16384);
  publish_models(h, {model_view("m", true), model_view("broken", true)});
  put(h.root() / "models" / "broken.gguf", "x");
  EXPECT_EQ(CommandHarness::error_of(h.call("model_context_choices", R"({"pipelineId":"nope"})")),
            "no model nope on this device");
  EXPECT_EQ(CommandHarness::json_of(h.call("model_context_choices", R"({"pipelineId":"broken"})")), "null");
  auto r = h.call("model_context_choices", R"({"pipelineId":"m"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(step_tokens(*r), (std::vector<std::uint64_t>{4096, 8192, 16384}));
}

// The fake Brennix behind a stored session.
struct CatalogueHarness : CommandHarness {
  rt::Runtime net{rt::RuntimeOptions{1, 0}};
  FakeBrennix brennix{net.executor()};
  CatalogueHarness() {
    vc::state::session::Session s;
    s.identity.device_id = "dev/1";
    s.identity.api_key = "dk";
    s.identity.api_url = brennix.base();
    EXPECT_TRUE(vc::state::session::write_session(s, root()));
  }
};

TEST(CatalogueCommand, ListingNamesAndFits) {
  CatalogueHarness h;
  h.brennix.answer("GET", "/agent/dev%2F1/available-models",
                   {200, R"({"models":[)"
                         R"({"model_id":"a","display_name":"A","model_type":"language_models","size_bytes":0,"filename_on_server":"a.gguf"},)"
                         R"({"model_id":"i","display_name":"I","model_type":"image_classifier","size_bytes":1,"filename_on_server":"i.bin"},)"
                         R"({"model_id":"w","display_name":"W","model_type":"audio_transcription","size_bytes":18446744073709551615,"filename_on_server":"w.bin"}]})"});
  auto r = h.call("catalog");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(vc::json::write_compact(*r),
            R"([{"model_id":"a","display_name":"A","size_bytes":0,"filename_on_server":"a.gguf","fits":true},)"
            R"({"model_id":"w","display_name":"W","size_bytes":18446744073709551615,"filename_on_server":"w.bin","fits":false}])");
  ASSERT_TRUE(eventually([&] { return h.agent.count<AgentRequest::CatalogueNames>() == 1; }));
  auto names = h.agent.taken<AgentRequest::CatalogueNames>();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].names, (std::map<std::string, std::string>{{"a", "A"}, {"i", "I"}, {"w", "W"}}));
}

TEST(CatalogueCommand, NotOnboarded) {
  CommandHarness h;
  EXPECT_EQ(CommandHarness::error_of(h.call("catalog")), "not onboarded");
  EXPECT_EQ(CommandHarness::error_of(h.call("request_deploy", R"({"modelId":"m"})")), "not onboarded");
}

TEST(DeployCommand, AnswersAndTexts) {
  CatalogueHarness h;
  const std::string path = "/agent/dev%2F1/models/org%2Fm/request-deploy";
  h.brennix.answer("POST", path, {200, R"({"status":"queued"})"});
  EXPECT_EQ(CommandHarness::json_of(h.call("request_deploy", R"({"modelId":"org/m"})")), "null");
  const auto seen = h.brennix.seen_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, path);
  EXPECT_EQ(seen[0].authorization, "Bearer dk");
  EXPECT_EQ(seen[0].content_length, "0");

  h.brennix.answer("POST", path, {200, R"({"status":"already_installed"})"});
  EXPECT_EQ(CommandHarness::error_of(h.call("request_deploy", R"({"modelId":"org/m"})")),
            "Brennix lists this model as on this device already, so it sent no download. Remove it from this device in "
            "Brennix first");
  publish_models(h, {model_view("org/m", true)});
  EXPECT_EQ(CommandHarness::json_of(h.call("request_deploy", R"({"modelId":"org/m"})")), "null");

  h.brennix.answer("POST", path, {409, R"({"detail":"the device is full"})"});
  EXPECT_EQ(CommandHarness::error_of(h.call("request_deploy", R"({"modelId":"org/m"})")),
            "Brennix refused the request: the device is full");
  h.brennix.answer("POST", path, {500, "upstream"});
  EXPECT_TRUE(CommandHarness::error_of(h.call("request_deploy", R"({"modelId":"org/m"})"))
                  .starts_with("Brennix couldn't take the request (control api: 500"))
      << CommandHarness::error_of(h.call("request_deploy", R"({"modelId":"org/m"})"));
}

TEST(DeployCommand, Unreachable) {
  CommandHarness h;
  vc::state::session::Session s;
  s.identity.device_id = "dev";
  s.identity.api_key = "dk";
  s.identity.api_url = "http://127.0.0.1:1";
  ASSERT_TRUE(vc::state::session::write_session(s, h.root()));
  EXPECT_EQ(CommandHarness::error_of(h.call("request_deploy", R"({"modelId":"m"})")),
            "The request didn't reach Brennix. Check this computer's connection");
}

}  // namespace
}  // namespace vurn_test
