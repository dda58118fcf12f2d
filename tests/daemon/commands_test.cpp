// Brennix's commands from their JSON on the inbox to their effects on two installed models: the
// desired state saved, the engine worker's requests, the model statuses and the exact result JSON;
// identity placeholders that never carry the key.

#include <functional>

#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/lifecycle/model_files.hpp"
#include "tests/daemon/connected_agent.hpp"
#include "tests/support/pipelines.hpp"

namespace {

using namespace vurn_test;
using vurn_core::log::Capture;
using vurn_core::log::Level;
namespace fs = std::filesystem;

namespace d = vurn_core::state::desired;

// Connected, with two installed language models on disk: p1 served as "chat", p2 not served.
struct TwoModels : AgentHarness {
  explicit TwoModels(std::optional<std::string> work_error = std::nullopt) {
    d::DesiredState desired;
    desired.pipelines.push_back({language_model("p1", "m.gguf", "chat"), false, false});
    desired.pipelines.push_back({language_model("p2", "n.gguf", ""), false, false});
    EXPECT_TRUE(d::save_desired_state(desired, root()));
    for (const char* model : {"m.gguf", "n.gguf"}) {
      put(vurn_core::models_dir(root()) / model, std::string(64, 'x'));
      EXPECT_TRUE(vurn_core::lifecycle::model_files::write_size_marker(vurn_core::models_dir(root()) / model));
    }
    worker->work_error = std::move(work_error);
    write_session(session());
    start();
    EXPECT_TRUE(eventually([&] { return put_on("tavro/devices/d1/status").has_value(); }));
  }
  // The last put on `key`: the announcement at connect comes first.
  std::optional<std::string> last_put_on(const std::string& key) {
    std::optional<std::string> out;
    for (auto& p : zenoh.puts())
      if (p.key == key) out = p.payload;
    return out;
  }
  // The pipeline as saved in desired.json, or none.
  std::optional<d::PipelineEntry> saved(const std::string& id) {
    auto loaded = d::load_desired_state(root());
    EXPECT_TRUE(loaded);
    if (!loaded) return std::nullopt;
    for (auto& e : loaded->pipelines)
      if (e.pipeline_id() == id) return e;
    return std::nullopt;
  }
  // The pipeline in the last desired state handed to the engine worker.
  std::optional<d::PipelineEntry> applied(const std::string& id) {
    auto last = worker->last_applied();
    if (!last) return std::nullopt;
    for (auto& e : last->pipelines)
      if (e.pipeline_id() == id) return e;
    return std::nullopt;
  }
  std::optional<vurn_core::status::ModelView> view(const std::string& id) {
    for (const auto& m : status().models)
      if (m.pipeline_id == id) return m;
    return std::nullopt;
  }
};

std::string with_config(const std::string& type, const std::string& id, const vurn_core::json::Value& config) {
  return R"({"type":")" + type + R"(","id":"c","pipeline_id":")" + id + R"(","config":)" +
         vurn_core::json::write_compact(config) + "}";
}

// Each kind of Brennix command from its JSON on the inbox: the engine worker's request, the exact
// result, the model status put at once, and what the saved desired state, the state handed to
// the engines and the status snapshot show afterwards.
TEST(Commands, EveryKindFromTheInboxToItsEffects) {
  struct Case {
    const char* what;
    std::string json;
    const char* request;  // the engine worker's request it leads to
    std::string result;
    std::optional<std::pair<std::string, std::string>> model_status;  // pipeline, payload
    std::function<void(TwoModels&)> effects;
  };
  const Case cases[] = {
      {"start model", with_config("START_MODEL", "p2", lm_config("p2", "n.gguf", "two")), "reconcile",
       R"({"status":"completed","output":"model started"})", {{"p2", R"({"running":true,"pid":1})"}},
       [](TwoModels& h) {
         ASSERT_TRUE(h.saved("p2"));
         EXPECT_EQ(d::serving_alias(h.saved("p2")->pipeline), "two") << "the new configuration is saved";
         ASSERT_TRUE(h.applied("p2"));
         EXPECT_TRUE(h.applied("p2")->running);
         EXPECT_TRUE(eventually([&] { return h.view("p2") && h.view("p2")->serving && h.view("p2")->alias == "two"; }));
       }},
      {"start inference", R"({"type":"START_MODEL_INFERENCE","id":"c","pipeline_id":"p2"})", "reconcile",
       R"({"status":"completed","output":"inference started"})", {{"p2", R"({"running":true,"pid":1})"}},
       [](TwoModels& h) {
         ASSERT_TRUE(h.applied("p2"));
         EXPECT_TRUE(h.applied("p2")->running);
       }},
      {"stop inference", R"({"type":"STOP_MODEL_INFERENCE","id":"c","pipeline_id":"p1"})", "reconcile",
       R"({"status":"completed","output":"inference stopped"})", {{"p1", R"({"running":false})"}},
       [](TwoModels& h) {
         ASSERT_TRUE(h.applied("p1"));
         EXPECT_FALSE(h.applied("p1")->running);
       }},
      {"start serving",
       R"({"type":"START_SERVING","id":"c","pipeline_id":"p2","port":8100,"model_display_name":"second"})",
       "reconcile", R"({"status":"completed","output":"serving started"})",
       {{"p2", R"({"serving":true,"pid":1,"serving_pid":1,"serving_port":8100,"serving_alias":"second"})"}},
       [](TwoModels& h) {
         ASSERT_TRUE(h.saved("p2"));
         EXPECT_EQ(d::serving_alias(h.saved("p2")->pipeline), "second");
         EXPECT_TRUE(eventually([&] { return h.view("p2") && h.view("p2")->serving && h.view("p2")->alias == "second"; }));
       }},
      {"stop serving", R"({"type":"STOP_SERVING","id":"c","pipeline_id":"p1"})", "reconcile",
       R"({"status":"completed","output":"serving stopped"})", {{"p1", R"({"serving":false})"}},
       [](TwoModels& h) {
         ASSERT_TRUE(h.saved("p1"));
         EXPECT_FALSE(h.saved("p1")->pipeline.has_serving());
         EXPECT_TRUE(eventually([&] { return h.view("p1") && !h.view("p1")->serving; }));
       }},
      {"uninstall", R"({"type":"UNINSTALL_MODEL","id":"c","pipeline_id":"p2"})", "uninstall",
       R"({"status":"completed","output":"model uninstalled"})",
       {{"p2", R"({"installed":false,"running":false,"serving":false})"}},
       [](TwoModels& h) {
         EXPECT_FALSE(h.saved("p2"));
         EXPECT_FALSE(fs::exists(vurn_core::models_dir(h.root()) / "n.gguf")) << "answered once the file is gone";
         EXPECT_TRUE(fs::exists(vurn_core::models_dir(h.root()) / "m.gguf"));
         EXPECT_TRUE(eventually([&] { return !h.view("p2"); }));
       }},
      {"update pipeline", with_config("UPDATE_PIPELINE", "p1", lm_config("p1", "m.gguf", "chat2")), "reconcile",
       R"({"status":"completed","output":"pipeline updated"})", std::nullopt,
       [](TwoModels& h) {
         ASSERT_TRUE(h.saved("p1"));
         EXPECT_EQ(d::serving_alias(h.saved("p1")->pipeline), "chat2");
         ASSERT_TRUE(h.applied("p1"));
         EXPECT_EQ(d::serving_alias(h.applied("p1")->pipeline), "chat2");
         EXPECT_TRUE(eventually([&] { return h.view("p1") && h.view("p1")->alias == "chat2"; }));
       }},
      // Answered when the staging reports, here as the stand-in staging does: it failed.
      {"agent update", R"({"type":"UPDATE_AGENT","id":"c"})", "update",
       R"({"status":"failed","output":"nothing staged"})", std::nullopt,
       [](TwoModels&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TwoModels h;
    ASSERT_TRUE(h.idle());
    const auto before = h.worker->count(c.request);
    h.inbox(c.json);
    ASSERT_TRUE(eventually([&] { return h.worker->count(c.request) > before; }));
    if (std::string(c.request) == "update") {
      using E = vurn_core::daemon::JobEvent;
      h.job(E{E::UpdateStaged{E::UpdateStaged::Failed{"nothing staged", std::nullopt}, "c"}});
    }
    std::optional<std::string> result;
    ASSERT_TRUE(eventually([&] { return (result = h.put_on(result_key("c"))).has_value(); }));
    EXPECT_EQ(*result, c.result);
    if (c.model_status) {
      EXPECT_EQ(h.last_put_on("tavro/devices/d1/models/" + c.model_status->first + "/status"), c.model_status->second);
    }
    c.effects(h);
    EXPECT_EQ(h.puts_with("/result").size(), 1u) << "one result";
    EXPECT_TRUE(eventually([&] { return h.worker->free_permits() == vurn_core::daemon::kChangePermits; }))
        << "the command's permit comes back";
    EXPECT_TRUE(h.stop());
  }
}

// Inference that the engines could not start: the command fails with their error, the pipeline is
// no longer running, and the engines are brought in line again.
TEST(Commands, InferenceThatDoesNotStartIsTurnedOffAgain) {
  vurn_core::log::Capture cap;
  TwoModels h("not enough memory for n.gguf");
  ASSERT_TRUE(h.idle());
  h.inbox(R"({"type":"START_MODEL_INFERENCE","id":"c","pipeline_id":"p2"})");
  std::optional<std::string> result;
  ASSERT_TRUE(eventually([&] { return (result = h.put_on(result_key("c"))).has_value(); }));
  EXPECT_EQ(*result, R"({"status":"failed","output":"not enough memory for n.gguf"})");
  EXPECT_EQ(cap.count(vurn_core::log::Level::Warn, "inference did not start"), 1u);
  auto status = h.last_put_on("tavro/devices/d1/models/p2/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find(R"("running":false)"), std::string::npos) << *status;
  ASSERT_TRUE(eventually([&] { auto p = h.applied("p2"); return p && !p->running; })) << "brought in line again";
  EXPECT_TRUE(h.stop());
}

// An empty command id that reaches the engines: its permit is held while the work waits and
// comes back once it is answered; its one result is not put anywhere.
TEST(Commands, AnEmptyCommandIdHoldsItsPermitUntilTheEnginesAnswer) {
  Capture cap;
  TwoModels h;
  ASSERT_TRUE(h.idle());
  h.worker->hold_requests = true;
  ASSERT_EQ(h.worker->free_permits(), vurn_core::daemon::kChangePermits);
  h.inbox(R"({"type":"STOP_MODEL_INFERENCE","id":"","pipeline_id":"p1"})");
  // The command's request among what the worker holds (the agent's own refreshes need no permit).
  auto is_the_command = [](const vurn_core::daemon::ReconcileItem& i) {
    const auto* r = std::get_if<vurn_core::daemon::ReconcileRequest::Reconcile>(&i.request.value);
    return r && r->context.cid == std::optional<std::string>("");
  };
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(h.worker->mu);
    return std::any_of(h.worker->held.begin(), h.worker->held.end(), is_the_command);
  }));
  EXPECT_EQ(h.worker->free_permits(), vurn_core::daemon::kChangePermits - 1);
  vurn_core::daemon::ReconcileItem item = [&] {
    std::lock_guard lk(h.worker->mu);
    h.worker->hold_requests = false;
    auto it = std::find_if(h.worker->held.begin(), h.worker->held.end(), is_the_command);
    auto out = std::move(*it);
    h.worker->held.erase(it);
    return out;
  }();
  const auto& reconcile = std::get<vurn_core::daemon::ReconcileRequest::Reconcile>(item.request.value);
  EXPECT_EQ(reconcile.context.cid, std::optional<std::string>(""));
  using E = vurn_core::daemon::JobEvent;
  h.job(E{E::WorkFinished{reconcile.context.output.value_or(""), reconcile.context.cid, std::nullopt, std::nullopt}});
  item = vurn_core::daemon::ReconcileItem{};  // the engines are done with it
  EXPECT_TRUE(eventually([&] { return h.worker->free_permits() == vurn_core::daemon::kChangePermits; }));
  ASSERT_TRUE(eventually([&] { return cap.count(Level::Warn, "command result not published: unusable command id") == 1; }))
      << "its one result";
  h.inbox(R"({"type":"STATUS","id":"after"})");
  ASSERT_TRUE(eventually([&] { return h.put_on(result_key("after")).has_value(); }));
  EXPECT_EQ(cap.count(Level::Warn, "command result not published: unusable command id"), 1u);
  EXPECT_EQ(cap.count(Level::Info, "command: stop inference p1"), 1u);
  EXPECT_EQ(h.puts_with("/result").size(), 1u) << "only the second command's result";
  EXPECT_TRUE(h.stop());
}

// Identity placeholders in a command from the inbox: the device's id, name and API address are
// filled in; the API key stays a placeholder outside an agent configuration's transport, so it
// never reaches the desired state.
TEST(Commands, IdentityPlaceholdersOutsideTheTransportNeverCarryTheKey) {
  Connected h;
  h.inbox(R"({"type":"DEPLOY_MODEL","id":"c","pipeline_id":"p1","model_name":"m.gguf","config":)" +
          vurn_core::json::write_compact(lm_config(
              "p1", "m.gguf", "${identity.device_id}-${identity.device_name}-${identity.api_key}-${api_url}")) +
          "}");
  ASSERT_TRUE(eventually([&] { return h.download_count() == 1; }));
  auto saved = vurn_core::state::desired::load_desired_state(h.root());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->pipelines.size(), 1u);
  EXPECT_EQ(vurn_core::state::desired::serving_alias(saved->pipelines[0].pipeline),
            "d1-box-${identity.api_key}-https://api.test/api/v1");
  EXPECT_EQ(h.desired_text().find("key-secret"), std::string::npos);
  EXPECT_TRUE(h.stop());
}

}  // namespace
