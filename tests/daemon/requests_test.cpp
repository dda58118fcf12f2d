// Requests through the real control socket, end to end: serving on and off, model settings, a
// removal answered once its files are gone, a reload that picks up a new session, and shutdown.

#include "agent_harness.hpp"
#include "vurn_core/daemon/ipc/server.hpp"
#include "vurn_core/daemon/model_files.hpp"
#include "vurn_core/root.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;
namespace ipc = vurn_core::daemon::ipc;

struct WithSocket : AgentHarness {
  WithSocket() {
    deps.control_socket = true;
    api = std::make_shared<FakeControlApi>(vurn_core::control::Identity{"d1", "key-secret", "http://127.0.0.1:9", std::nullopt, std::nullopt},
                                           "http://127.0.0.1:9");
    {
      auto lk = api->lock();
      api->scripts().uninstalled = {vurn_core::Result<void, vurn_core::CoreError>{}};
    }
    // One installed language model, served as "chat".
    vurn_core::state::desired::DesiredState d;
    auto p = vurn_core::state::desired::deserialize_pipeline(lm_config("p1", "m.gguf", "chat"));
    EXPECT_TRUE(p);
    d.pipelines.push_back({*p, false, false});
    EXPECT_TRUE(vurn_core::state::desired::save_desired_state(d, root()));
    put(vurn_core::models_dir(root()) / "m.gguf", std::string(4096, 'x'));
    EXPECT_TRUE(vurn_core::daemon::model_files::write_size_marker(vurn_core::models_dir(root()) / "m.gguf"));
    start();
    EXPECT_TRUE(soon([&] { return fs::exists(vurn_core::control_socket_path(root())); }));
  }
  ipc::Reply ask(ipc::Request r) {
    rt::Runtime client{rt::RuntimeOptions{1, 0}};
    auto reply = rt::block_on(client, ipc::call_control_socket(root(), std::move(r)));
    EXPECT_TRUE(reply) << reply.error().text();
    return reply ? *reply : ipc::Reply::err("no reply");
  }
  const vurn_core::daemon::status::ModelView* view(const std::string& id) {
    snapshot = status();
    for (const auto& m : snapshot.models)
      if (m.pipeline_id == id) return &m;
    return nullptr;
  }
  vurn_core::daemon::status::StatusSnapshot snapshot;
};

TEST(ControlSocketRequests, ServingOffAndOnAreConfirmedThroughTheStatus) {
  WithSocket h;
  ASSERT_TRUE(soon([&] { auto* v = h.view("p1"); return v && v->installed && v->serving; }));
  EXPECT_EQ(h.ask(ipc::Request{ipc::Request::SetServing{"p1", false}}), ipc::Reply::ok());
  ASSERT_NE(h.view("p1"), nullptr);
  EXPECT_FALSE(h.view("p1")->serving);
  EXPECT_EQ(h.ask(ipc::Request{ipc::Request::SetServing{"p1", true}}), ipc::Reply::ok());
  EXPECT_TRUE(h.view("p1")->serving);
  EXPECT_EQ(h.view("p1")->alias, "chat") << "the stopped alias comes back";
  EXPECT_GE(h.worker->count("reconcile"), 3u) << "one at start, one per change";
  EXPECT_EQ(h.ask(ipc::Request{ipc::Request::Shutdown{}}), ipc::Reply::ok());
  EXPECT_TRUE(h.join());
}

TEST(ControlSocketRequests, ModelSettingsAreSavedAndShown) {
  WithSocket h;
  vurn_core::state::model_settings::ModelSettings s;
  s.context = 8192;
  EXPECT_EQ(h.ask(ipc::Request{ipc::Request::SetModelSettings{"p1", s}}), ipc::Reply::ok());
  EXPECT_NE(slurp(vurn_core::state::model_settings::model_settings_path(h.root())).find("8192"), std::string::npos);
  EXPECT_TRUE(h.stop());
}

TEST(ControlSocketRequests, ARemovalIsAnsweredOnceItsFilesAreGone) {
  WithSocket h;
  EXPECT_EQ(h.ask(ipc::Request{ipc::Request::RemoveModel{"p1"}}), ipc::Reply::ok());
  EXPECT_FALSE(fs::exists(vurn_core::models_dir(h.root()) / "m.gguf"));
  EXPECT_EQ(h.worker->count("uninstall"), 1u);
  EXPECT_TRUE(soon([&] {
    auto calls = h.api->calls();
    return std::find(calls.begin(), calls.end(), "report_uninstalled p1") != calls.end();
  })) << "Brennix's API is told";
  EXPECT_EQ(h.view("p1"), nullptr);
  EXPECT_TRUE(h.stop());
}

TEST(ControlSocketRequests, ReloadTakesOverANewSessionAndConnects) {
  WithSocket h;
  EXPECT_TRUE(h.zenoh.opened().empty());
  h.write_session(h.session());
  EXPECT_EQ(h.ask(ipc::Request{ipc::Request::Reload{}}), ipc::Reply::ok());
  ASSERT_TRUE(soon([&] { return h.put_on("tavro/devices/d1/status").has_value(); }));
  EXPECT_TRUE(soon([&] { return h.put_on("tavro/devices/d1/models/p1/status").has_value(); }))
      << "one model status per pipeline on connect";
  EXPECT_TRUE(h.stop());
}

}  // namespace
