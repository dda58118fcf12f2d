// The route view over a routing plan, the breaker and the peer trouble table; the route in use and
// the model-name table; the model-file record of a pipeline; the loop's two helpers.

#include "tests/serve/fixture.hpp"

#include "core/routing/describe.hpp"
#include "core/serve/route_view.hpp"

namespace serve_test {
namespace {

class RouteView : public ServeTest {};

TEST_F(RouteView, StepsByBreakerAndResolution) {
  route(R"("default":)" + key_dest() + R"(,"default_backups":[)" + key_dest("openai", "m2", "missing") + "," +
        peer_dest("http://10.0.0.9:8100") + R"(,{"kind":"device","model":"m1"}])");
  const auto keys_now = proxy.ctx->placement.route_keys->load();
  // The first step held off; the second does not resolve (no key).
  auto plan = routing::current_plan(*proxy.ctx->placement.routing, clock.now());
  ASSERT_TRUE(plan);
  auto first = routing::resolve_placement(*keys_now, plan->rule_id, 0, plan->entries[0]);
  ASSERT_TRUE(first);
  for (int i = 0; i < 3; ++i) {
    proxy.ctx->placement.breaker->record_failure(routing::destination_key(*first), std::nullopt,
                                                 serve::FailureClass::Outage, false, clock.now());
  }
  serve::remember_peer_failure_kind(proxy.ctx->placement.peer_troubles, "http://10.0.0.9:8100",
                                    serve::PeerTrouble::Refused);
  auto view = serve::current_route_view(*proxy.ctx, *keys_now, true, clock.now());
  ASSERT_TRUE(view);
  using serve::StepNow;
  EXPECT_EQ(view->now, (std::vector<StepNow>{StepNow::Failing, StepNow::Unavailable, StepNow::InUse, StepNow::Ready}));
  EXPECT_EQ(view->trouble[2], serve::PeerTrouble::Refused);
  ASSERT_TRUE(view->in_use);
  EXPECT_EQ(view->in_use->position, 2);

  auto [in_use, names] = serve::breaker_status_for_telemetry({{"m1", "Model One", std::nullopt}}, view);
  ASSERT_TRUE(in_use);
  EXPECT_EQ(in_use->destination, "peer");
  EXPECT_EQ(in_use->step, 3);
  EXPECT_EQ(names.at("m1"), "Model One");

  // Without a model serving here the local step is unavailable.
  auto off = serve::current_route_view(*proxy.ctx, *keys_now, false, clock.now());
  EXPECT_EQ(off->now[3], StepNow::Unavailable);
  // No policy: no view.
  proxy.ctx->placement.routing->lock()->remove_policy();
  EXPECT_FALSE(serve::current_route_view(*proxy.ctx, *keys_now, true, clock.now()));
}

TEST(ModelFilePath, FromSettingsAndPipeline) {
  namespace desired = vurn_core::state::desired;
  desired::Pipeline llm{desired::Pipeline::LanguageModel{"p1", "m.gguf", {}, std::nullopt}};
  std::get<desired::Pipeline::LanguageModel>(llm.value).engine.n_ctx = 8192;
  vurn_core::state::model_settings::ModelSettingsMap settings;
  auto plain = serve::resolve_model_file_path(llm, "/root", settings);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->path, std::filesystem::path("/root/models/m.gguf"));
  EXPECT_EQ(plain->context, 8192u);
  EXPECT_FALSE(plain->fit_more_context);
  settings["p1"].context = 32768;
  settings["p1"].fit_more_context = true;
  auto set = serve::resolve_model_file_path(llm, "/root", settings);
  EXPECT_EQ(set->context, 32768u);
  EXPECT_TRUE(set->fit_more_context);
  for (const char* bad : {"../m.gguf", "a/b", "", "..", "a\\b"}) {
    std::get<desired::Pipeline::LanguageModel>(llm.value).model_name = bad;
    EXPECT_FALSE(serve::resolve_model_file_path(llm, "/root", settings)) << bad;
  }
  desired::Pipeline stt{desired::Pipeline::AudioTranscriber{"p2", "w.bin", {}, std::nullopt}};
  EXPECT_FALSE(serve::resolve_model_file_path(stt, "/root", settings));
}

TEST(AgentHelpers, NewRequestSignalsKnowNothingYet) {
  runtime::ManualClock clock;
  clock.advance(42s);
  const auto s = serve::new_request_signals(clock);
  EXPECT_FALSE(s.time_to_first_token_ms || s.model || s.pipeline || s.endpoint);
  EXPECT_EQ(s.tokens_per_second, 0.0f);
  for (auto at : {s.tokens_per_second_at, s.time_to_first_token_at, s.finished_at}) EXPECT_EQ(at, clock.now());
}

}  // namespace
}  // namespace serve_test
