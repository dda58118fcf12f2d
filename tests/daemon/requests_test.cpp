// Requests through the real control socket, end to end: serving on and off, model settings, a
// removal answered once its files are gone, a reload that picks up a new session, the status, the
// requests that are only passed on to the loop (each with its effect), and shutdown.

#include <functional>

#include "tests/daemon/records.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/support/pipelines.hpp"
#include "core/daemon/ipc/server.hpp"
#include "core/lifecycle/model_files.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;
namespace ipc = vurn_core::status::ipc;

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
    EXPECT_TRUE(vurn_core::lifecycle::model_files::write_size_marker(vurn_core::models_dir(root()) / "m.gguf"));
    start();
    EXPECT_TRUE(eventually([&] { return fs::exists(vurn_core::control_socket_path(root())); }));
  }
  ipc::Reply ask(ipc::Request r) {
    rt::Runtime client{rt::RuntimeOptions{1, 0}};
    auto reply = rt::block_on(client, vurn_core::daemon::ipc::call_control_socket(root(), std::move(r)));
    EXPECT_TRUE(reply) << reply.error().text();
    return reply ? *reply : ipc::Reply::err("no reply");
  }
  const vurn_core::status::ModelView* view(const std::string& id) {
    snapshot = status();
    for (const auto& m : snapshot.models)
      if (m.pipeline_id == id) return &m;
    return nullptr;
  }
  vurn_core::status::StatusSnapshot snapshot;
};

TEST(ControlSocketRequests, ServingOffAndOnAreConfirmedThroughTheStatus) {
  WithSocket h;
  ASSERT_TRUE(eventually([&] { auto* v = h.view("p1"); return v && v->installed && v->serving; }));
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
  EXPECT_TRUE(eventually([&] {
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
  ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d1/status").has_value(); }));
  EXPECT_TRUE(eventually([&] { return h.put_on("tavro/devices/d1/models/p1/status").has_value(); }))
      << "one model status per pipeline on connect";
  EXPECT_TRUE(h.stop());
}

TEST(LocalRequests, RefusalsAreLoggedAndRemovalsAnsweredUnderLocalIds) {
  vurn_core::log::Capture cap;
  using vurn_core::log::Level;
  AgentHarness h;
  h.write_session(h.session());
  namespace d = vurn_core::state::desired;
  d::DesiredState desired;
  desired.pipelines.push_back({language_model("p1", "m.gguf", "chat"), false, false});
  desired.pipelines.push_back({transcriber("s1", "t.bin", "speech"), false, false});
  ASSERT_TRUE(d::save_desired_state(desired, h.root()));
  for (const char* model : {"m.gguf", "t.bin"}) {
    put(vurn_core::models_dir(h.root()) / model, std::string(64, 'x'));
    ASSERT_TRUE(vurn_core::lifecycle::model_files::write_size_marker(vurn_core::models_dir(h.root()) / model));
  }
  h.start();
  ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d1/status").has_value(); }));
  std::uint64_t shown = 0;
  auto handled = [&] {  // every request sent before this one has been handled
    h.send(dm::AgentRequest{dm::AgentRequest::ShowWindow{}});
    ++shown;
    return eventually([&] { return h.channels->show_window_rx.borrow() == shown; });
  };
  vurn_core::state::model_settings::ModelSettings small;
  small.context = 512;
  struct Case {
    const char* what;
    dm::AgentRequest request;
    Level level;
    const char* message;
    const char* error;  // a fragment of the `error` field, when it has one
  };
  Case cases[] = {
      {"serving an unknown pipeline", {dm::AgentRequest::SetServing{"ghost", true}}, Level::Warn,
       "serve toggle for unknown pipeline", nullptr},
      {"settings for a transcriber", {dm::AgentRequest::SetModelSettings{"s1", {}}}, Level::Warn,
       "model settings for a model that isn't a language model on this device", nullptr},
      {"settings for an unknown pipeline", {dm::AgentRequest::SetModelSettings{"ghost", {}}}, Level::Warn,
       "model settings for a model that isn't a language model on this device", nullptr},
      {"a context below 1K", {dm::AgentRequest::SetModelSettings{"p1", small}}, Level::Warn,
       "model settings not saved", "context size 512 is outside 1K to 1024K"},
      {"loading an unknown model", {dm::AgentRequest::LoadModel{"ghost"}}, Level::Debug,
       "not loaded: it isn't serving", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = cap.count(c.level, c.message);
    h.send(std::move(c.request));
    ASSERT_TRUE(handled());
    const auto lines = cap.at(c.level, c.message);
    ASSERT_EQ(lines.size(), before + 1);
    if (c.error) {
      ASSERT_NE(lines.back().field("error"), nullptr);
      EXPECT_NE(lines.back().field("error")->find(c.error), std::string::npos) << *lines.back().field("error");
    }
  }
  EXPECT_FALSE(vurn_core::state::model_settings::load_model_settings(h.root()).contains("p1"))
      << "the refused settings are not saved";
  EXPECT_EQ(h.worker->count("load_ahead chat"), 0u);

  // Two removals of pipelines that do not exist: each answered with the refusal, under the
  // next local id, and published under it.
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto [tx, rx] = rt::oneshot<dm::RemovalOutcome>();
    h.send(dm::AgentRequest{dm::AgentRequest::RemoveModel{"ghost", std::move(tx)}});
    auto answer = rt::block_on(h.runtime, [](rt::OneshotReceiver<dm::RemovalOutcome> r) -> rt::Task<std::optional<dm::RemovalOutcome>> {
      co_return co_await r.recv();
    }(std::move(rx)));
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error().text(), "invalid command: unknown pipeline ghost");
  }
  // The answers come first; the results leave through the publisher's queue after them.
  ASSERT_TRUE(eventually([&] { return h.puts_with("/commands/local-remove-").size() == 2; }));
  for (const auto& p : h.puts_with("/commands/local-remove-")) ids.push_back(p.key);
  ASSERT_EQ(ids.size(), 2u);
  const auto number = [](const std::string& key) {
    const auto from = key.find("local-remove-") + std::string("local-remove-").size();
    return std::stoull(key.substr(from, key.find('/', from) - from));
  };
  EXPECT_EQ(number(ids[1]), number(ids[0]) + 1) << ids[0] << " " << ids[1];
  EXPECT_TRUE(h.stop());
}

TEST(AppList, FailuresBackOffUpToTenMinutesAndASuccessResetsThem) {
  vurn_test::AgentRecords st;
  const rt::Instant t0{};
  struct Case {
    bool failed, retry_soon;
    std::uint32_t failures;
    std::optional<rt::Duration> wait;
  };
  using std::chrono::seconds;
  const Case cases[] = {
      {true, false, 1, seconds(30)},  {true, false, 2, seconds(60)},  {true, false, 3, seconds(120)},
      {true, false, 4, seconds(240)}, {true, false, 5, seconds(480)}, {true, false, 6, seconds(600)},
      {true, false, 7, seconds(600)}, {true, false, 8, seconds(600)}, {true, false, 9, seconds(600)},
      {true, false, 10, seconds(600)}, {false, true, 0, seconds(60)}, {true, false, 1, seconds(30)},
      {false, false, 0, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    dm::replace_app_list(st.apps, {vurn_core::connect::OfferedModel{}}, c.failed, c.retry_soon, t0);
    EXPECT_EQ(st.apps.connected_tools_seen.size(), 1u) << "the list the update was made for, also when it failed";
    EXPECT_EQ(st.apps.connected_tools_failures, c.failures);
    if (c.wait) {
      ASSERT_TRUE(st.apps.connected_tools_next_update);
      EXPECT_EQ(*st.apps.connected_tools_next_update - t0, *c.wait);
    } else {
      EXPECT_FALSE(st.apps.connected_tools_next_update);
    }
  }
}

TEST(EffectiveDesiredState, AForgottenDeviceRoutesLocallyWithoutPolicyOrPeers) {
  namespace policy = vurn_core::policy;
  vurn_test::AgentRecords st;
  st.desired.routing = policy::Route{policy::Route::Peer{"10.0.0.2:8100"}};
  st.desired.routing_policy.emplace();
  st.desired.peer_serving_enabled = true;
  st.desired.telemetry_interval_secs = 60;
  st.desired.analytics_enabled = true;
  st.desired.pipelines.push_back({language_model("p1", "m.gguf", "chat"), true, true});
  {
    const auto known = dm::effective_desired_state(st.desired, st.device);
    EXPECT_EQ(&*known, &st.desired) << "no copy while Brennix knows the device";
  }
  st.device.unknown = true;
  const auto forgotten = dm::effective_desired_state(st.desired, st.device);
  EXPECT_EQ(forgotten->routing, policy::Route{});
  EXPECT_FALSE(forgotten->routing_policy);
  EXPECT_FALSE(forgotten->peer_serving_enabled);
  EXPECT_EQ(forgotten->pipelines, st.desired.pipelines);
  EXPECT_EQ(forgotten->telemetry_interval_secs, 60u);
  EXPECT_TRUE(forgotten->analytics_enabled);
  EXPECT_TRUE(st.desired.peer_serving_enabled) << "the desired state itself is left alone";
}

// An update offered by a check and then asked for, when the staging finds nothing newer: the
// agent's status no longer offers it, so the windows' banner, the tray and `status` stop offering
// it too (not only the reply to the one who asked).
TEST(ControlSocketRequests, AStagingThatFindsNothingNewerWithdrawsTheOffer) {
  WithSocket h;
  put(vurn_core::root_binary_path(h.root()), "the installed program");
  {
    std::lock_guard lk(h.worker->mu);
    h.worker->staging_answer =
        dm::JobEvent::UpdateStaged{dm::JobEvent::UpdateStaged::NothingNewer{}, std::nullopt};
  }
  h.send(dm::AgentRequest{dm::AgentRequest::UpdateCheckResult{"2.6.0", false}});
  ASSERT_TRUE(eventually([&] { return h.status().update_available == std::optional<std::string>("2.6.0"); }));
  const auto reply = h.ask(ipc::Request{ipc::Request::UpdateApply{}});
  ASSERT_NE(std::get_if<vurn_core::status::StatusSnapshot>(&reply.value), nullptr) << ipc::reply_line(reply);
  EXPECT_EQ(h.worker->count("update"), 1u);
  EXPECT_TRUE(eventually([&] { return !h.status().update_available; }));
  EXPECT_EQ(h.ask(ipc::Request{ipc::Request::Shutdown{}}), ipc::Reply::ok());
  EXPECT_TRUE(h.join());
}

TEST(ControlSocketRequests, EveryOtherRequestIsAnsweredAndReachesTheLoop) {
  vurn_core::log::Capture cap;
  WithSocket h;
  ASSERT_TRUE(eventually([&] { auto* v = h.view("p1"); return v && v->installed; }));
  const auto revision = h.status().connect_revision;
  ipc::Report report;
  report.at = 1700000000;
  report.change_id = "c1";
  report.app = "claude-code";
  struct Case {
    const char* name;
    ipc::Request request;
    std::function<bool()> took_effect;
    std::function<bool(const ipc::Reply&)> answer = [](const ipc::Reply& r) { return r == ipc::Reply::ok(); };
  };
  put(vurn_core::root_binary_path(h.root()), "the installed program");  // what an update replaces
  {
    std::lock_guard lk(h.worker->mu);
    h.worker->staging_answer =
        dm::JobEvent::UpdateStaged{dm::JobEvent::UpdateStaged::NothingNewer{}, std::nullopt};
  }
  const auto offers_nothing = [](const ipc::Reply& r) {
    const auto* s = std::get_if<vurn_core::status::StatusSnapshot>(&r.value);
    return s && !s->update_available;
  };
  const Case cases[] = {
      // The stand-in update service answers with a failure: the check someone asked for is
      // logged above DEBUG, answered in words, and nothing is offered.
      {"update now: a check runs", ipc::Request{ipc::Request::UpdateNow{}},
       [&] {
         return cap.count(vurn_core::log::Level::Warn, "update check failed") == 1 && !h.status().update_available;
       },
       [](const ipc::Reply& r) {
         return r.err_text() && r.err_text()->starts_with("couldn't check for an update: ") &&
                r.err_text()->find("\ndetails: ") != std::string::npos;
       }},
      {"apply the update: the staging goes to the engine worker, answered once it ends",
       ipc::Request{ipc::Request::UpdateApply{}}, [&] { return h.worker->count("update") == 1; }, offers_nothing},
      {"load a model ahead, by its served name", ipc::Request{ipc::Request::LoadModel{"p1"}},
       [&] { return h.worker->count("load_ahead chat") == 1; }},
      {"load an unknown model: nothing", ipc::Request{ipc::Request::LoadModel{"nope"}},
       [&] { return h.worker->count("load_ahead chat") == 1; }},
      {"show the window: the counter goes up", ipc::Request{ipc::Request::ShowWindow{}},
       [&] { return h.channels->show_window_rx.borrow() == 1; }},
      {"connected apps changed: a new revision", ipc::Request{ipc::Request::ConnectChanged{}},
       [&] { return h.status().connect_revision == revision + 1; }},
      {"app changes", ipc::Request{ipc::Request::AppChanges{{report}}}, [&] { return true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = h.ask(c.request);
    EXPECT_TRUE(c.answer(reply)) << ipc::reply_line(reply);
    EXPECT_TRUE(eventually(c.took_effect));
  }
  const auto reply = h.ask(ipc::Request{ipc::Request::Status{}});
  const auto* snap = std::get_if<vurn_core::status::StatusSnapshot>(&reply.value);
  ASSERT_NE(snap, nullptr) << "the status comes from the watch";
  EXPECT_EQ(snap->connect_revision, revision + 1);
  ASSERT_EQ(snap->models.size(), 1u);
  EXPECT_EQ(snap->models.front().pipeline_id, "p1");
  EXPECT_EQ(h.ask(ipc::Request{ipc::Request::Shutdown{}}), ipc::Reply::ok());
  EXPECT_TRUE(h.join());
}

}  // namespace
