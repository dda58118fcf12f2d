// What the running agent tells coding apps of its models is what the status says of them: the
// agent's own offer (its reconnects and model-list updates) and `tessaryn connect`, which reads
// the status, give an app the context the engine runs, not the one the settings asked for; and the
// status says whether any app can be served now, for the Apps page.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/connect/apps/codex/codex.hpp"
#include "core/connect/rows.hpp"
#include "core/daemon/agent.hpp"
#include "core/daemon/state.hpp"
#include "core/daemon/status/publish.hpp"
#include "core/runtime/watch.hpp"
#include "core/status/json.hpp"
#include "tests/daemon/records.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace vc = vurn_core;
namespace cn = vurn_core::connect;
namespace dm = vurn_core::daemon;
namespace rt = vurn_core::runtime;
namespace sd = vurn_core::state::desired;

struct AppsOffer : ::testing::Test {
  AppsOffer() {
    sd::Pipeline::LanguageModel lm{"p1", "tiny.gguf", {}, sd::Serving{"tiny", {}}};
    lm.engine.n_ctx = 32768;  // asked for; the engine could give only 256
    st.desired.pipelines.push_back(sd::PipelineEntry{sd::Pipeline{lm}, true});
    st.apps.apps_tx = rt::watch<dm::AppRecordsPtr>(nullptr).first;
    st.apps.app_names_tx = rt::watch<dm::AppNamesPtr>(nullptr).first;
    vc::engines::EngineHealth llm;
    llm.kind = "llm";
    llm.running = true;
    llm.models = {"tiny"};
    llm.contexts = {{"tiny", 256}};
    st.models.engine_statuses = {llm};
    st.models.runtime.load_states["p1"] = vc::lifecycle::model_runtime::LoadStateEntry{"tiny", {}, 1.0,
                                                                                       vc::status::ModelState::Loaded};
    st.models.runtime.tool_support["tiny"] = true;
  }

  vc::status::StatusSnapshot snapshot() {
    dm::status::PublishContext pc{dir.path()};
    return dm::status::build_status_snapshot(pc, st.status(), false);
  }

  // The offer `tessaryn connect` makes from the agent's status.
  std::vector<cn::OfferedModel> command_line_offer() {
    const auto snapshot = this->snapshot();
    const cn::RoutingView routing{st.desired.routing, nullptr};
    return cn::describe_app_route(cn::served_model_views(snapshot, st.desired), routing);
  }

  vurn_test::TempDir dir;
  vurn_test::AgentRecords st;
};

TEST_F(AppsOffer, TheAgentAndTheCommandLineTellTheAppsTheRunningContext) {
  EXPECT_TRUE(dm::refresh_offered_models(st.apps, st.desired, st.device, st.models, st.catalogue, std::nullopt));
  const auto command_line = command_line_offer();
  ASSERT_EQ(st.apps.connected_tools.size(), 1u);
  ASSERT_EQ(command_line.size(), 1u);
  EXPECT_EQ(st.apps.connected_tools[0].context, std::optional<std::uint32_t>(256));
  EXPECT_EQ(st.apps.connected_tools[0].tools, std::optional<bool>(true));
  EXPECT_EQ(st.apps.connected_tools, command_line);

  // What Codex is told of it, from either offer.
  auto edits = cn::apps::codex::codex_connect_edits("http://127.0.0.1:8100/v1", st.apps.connected_tools,
                                                    std::nullopt, std::nullopt);
  ASSERT_TRUE(edits);
  EXPECT_EQ(edits->notes, (std::vector<std::string>{
                              "tiny has 256 tokens of context; Codex works best with 32K or more. Raise it in the "
                              "model's settings."}));

  // Before the engine says what it runs, neither offer names a context.
  st.models.engine_statuses.clear();
  (void)dm::refresh_offered_models(st.apps, st.desired, st.device, st.models, st.catalogue, std::nullopt);
  EXPECT_EQ(st.apps.connected_tools[0].context, std::nullopt);
  EXPECT_EQ(st.apps.connected_tools, command_line_offer());
}

TEST_F(AppsOffer, TheStatusSaysWhetherAnAppCanBeServedNow) {
  struct Case {
    const char* name;
    vc::status::ModelState state;
    bool engine_runs_it;
    bool serves;
  };
  const Case cases[] = {
      {"loaded", vc::status::ModelState::Loaded, true, true},
      {"parked until a request comes", vc::status::ModelState::Idle, true, true},
      {"its load failed", vc::status::ModelState::Failed, true, false},
      {"the engine doesn't run it yet", vc::status::ModelState::Starting, false, false},
  };
  for (const Case& c : cases) {
    st.models.runtime.load_states["p1"].state = c.state;
    if (!c.engine_runs_it) st.models.engine_statuses.clear();
    const auto s = snapshot();
    EXPECT_EQ(s.serves_apps, c.serves) << c.name;
    const std::string text = vc::status::to_pretty_json(s);
    EXPECT_EQ(text.find("\"serves_apps\": true") != std::string::npos, c.serves) << c.name << ": " << text;
    auto back = vc::status::read_status_snapshot(text);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->serves_apps, c.serves) << c.name;
  }
}

}  // namespace
