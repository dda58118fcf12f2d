// The handlers of Brennix's commands, of the end of an update's staging and of the agent's
// requests on their own records and an outbox, without the agent: what each changes and what it
// asks of the loop, in order.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "tests/daemon/records.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/daemon/command_handling.hpp"
#include "core/daemon/requests.hpp"
#include "core/foundation/root.hpp"
#include "core/json/parse.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/desired.hpp"
#include "core/state/session.hpp"
#include "core/telemetry/health.hpp"

namespace {

namespace dm = vurn_core::daemon;
namespace lc = vurn_core::lifecycle;
namespace rt = vurn_core::runtime;
namespace fs = std::filesystem;
using Identity = vurn_core::state::session::Identity;
using lc::ReconcileRequest;

using vurn_test::steps_of;
using Words = std::vector<std::string>;

vurn_core::state::session::Session session_of(std::string device) {
  vurn_core::state::session::Session s;
  s.identity = {std::move(device), "key-secret", "https://api.test/api/v1", std::string("box"), std::nullopt};
  s.transport = {"zenoh", {"tcp/127.0.0.1:7447"}, "", ""};
  return s;
}

struct Handlers : ::testing::Test {
  // Before the runtime: what runs on it reads the clock until the runtime has stopped.
  rt::ManualClock clock;
  rt::Runtime runtime{rt::RuntimeOptions{1, 0}};
  vurn_test::TempDir dir;
  vurn_test::AgentRecords st;
  std::shared_ptr<rt::Semaphore> permits = rt::Semaphore::create(256);
  std::vector<std::optional<Identity>> clients_made;
  dm::HandlerEnv env;
  vurn_core::telemetry::health::ProblemList problems{clock};
  rt::WatchSender<std::uint64_t> show_window = rt::watch<std::uint64_t>(0).first;

  Handlers() {
    EXPECT_TRUE(vurn_core::ensure_data_layout(dir.path()));
    env = dm::HandlerEnv{dir.path(), &clock, false,
                         [this](std::optional<Identity> identity) {
                           clients_made.push_back(std::move(identity));
                           return dm::ControlClientPtr{};
                         },
                         permits};
    st.device.session = session_of("d1");
    st.device.control_client_tx = rt::watch<dm::ControlClientPtr>(nullptr).first;
    st.desired.pipelines.push_back({vurn_test::language_model("p1", "m.gguf", "chat"), true, true});
  }

  dm::Outbox command(const std::string& json, bool* reconnect = nullptr) {
    auto parsed = dm::command::parse_control_command(*vurn_core::json::parse(json), env.settings);
    EXPECT_TRUE(parsed.command) << json;
    dm::Outbox out;
    const bool again = rt::block_on(runtime, dm::handle_control_command(env, records(), out, parsed.id,
                                                                         std::move(*parsed.command)));
    if (reconnect) *reconnect = again;
    return out;
  }
  dm::Outbox inbox(const std::string& payload) {
    dm::Outbox out;
    rt::block_on(runtime, dm::handle_inbox_sample(env, records(), out, vurn_core::transport::Sample{"", payload}));
    return out;
  }
  dm::Outbox request(dm::AgentRequest r, bool* shutdown = nullptr) {
    dm::Outbox out;
    dm::RequestRecords records{st.device, st.desired,   st.models,         st.inputs, st.serving, st.commands,
                               st.apps,   st.catalogue, st.model_settings, problems,  show_window};
    const bool stop = rt::block_on(runtime, dm::handle_request(env, records, out, std::move(r)));
    if (shutdown) *shutdown = stop;
    return out;
  }
  dm::CommandRecords records() { return dm::CommandRecords{st.device, st.desired, st.models, st.inputs, st.serving}; }
  // A download in flight for `pipeline`, with the commands that wait for it.
  rt::CancellationToken downloading(const std::string& pipeline, std::vector<std::string> waiting) {
    lc::model_downloads::DeployWaiter w;
    w.model_name = "m.gguf";
    w.waiting = std::move(waiting);
    auto token = w.cancel;
    st.models.downloads.deploy_waiters.emplace(pipeline, std::move(w));
    return token;
  }
};

TEST_F(Handlers, EachCommandAsksTheLoopInTheOrderItWasCarriedOut) {
  struct Case {
    const char* what;
    std::string json;
    Words steps;
  };
  const Case cases[] = {
      {"status: every model, then the result",
       R"({"type":"STATUS","id":"c1"})",
       {"routing", "model status p1", "result c1 completed: status reported"}},
      {"stop serving: the engines do the rest, under the command's permit",
       R"({"type":"STOP_SERVING","id":"c2","pipeline_id":"p1"})",
       {"routing", "model status p1", "work reconcile with permit for c2"}},
      {"update: staged by the engine worker", R"({"type":"UPDATE_AGENT","id":"c3"})",
       {"work stage update with permit for c3"}},
      {"a refused fold answers at once and changes nothing",
       R"({"type":"STOP_SERVING","id":"c4","pipeline_id":"nope"})",
       {"result c4 failed: invalid command: unknown pipeline nope"}},
      {"without an id: no permit and no result", R"({"type":"STOP_SERVING","pipeline_id":"p1"})",
       {"routing", "model status p1", "work reconcile"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(steps_of(command(c.json)), c.steps);
  }
  EXPECT_EQ(permits->available(), 256u) << "a permit travels with its work and goes back with it";
}

TEST_F(Handlers, ACommandWithAnIdIsRefusedWhenNoChangePermitIsLeft) {
  auto held = permits->try_acquire(256);
  ASSERT_TRUE(held);
  const auto before = st.desired;
  EXPECT_EQ(steps_of(command(R"({"type":"STOP_SERVING","id":"c1","pipeline_id":"p1"})")),
            Words{"result c1 failed: " + std::string(dm::kTooManyChanges)});
  EXPECT_EQ(st.desired, before);
  EXPECT_EQ(steps_of(command(R"({"type":"STATUS"})")), (Words{"routing", "model status p1"}))
      << "a command without an id takes no permit";
}

TEST_F(Handlers, CancelAndUninstallStopTheDownloadAndAnswerItsWaitersFirst) {
  auto cancelled = downloading("p1", {"c0"});
  EXPECT_EQ(steps_of(command(R"({"type":"CANCEL_DEPLOY","id":"c1","pipeline_id":"p1"})")),
            (Words{"routing", "result c0 failed: deploy cancelled", "result c1 completed: deploy cancelled"}));
  EXPECT_TRUE(cancelled.is_cancelled());
  EXPECT_TRUE(st.models.downloads.deploy_waiters.empty());

  auto removed = downloading("p1", {"c2", "c3"});
  EXPECT_EQ(steps_of(command(R"({"type":"UNINSTALL_MODEL","id":"c4","pipeline_id":"p1","force_stop":true})")),
            (Words{"routing", "model status p1", "result c2 failed: deploy cancelled",
                   "result c3 failed: deploy cancelled", "work uninstall with permit for c4"}));
  EXPECT_TRUE(removed.is_cancelled());
}

TEST_F(Handlers, AnAgentConfigWithOtherRoutesReinstallsRoutingAndAsksForANewConnection) {
  bool reconnect = false;
  auto out = inbox(R"({"type":"UPDATE_AGENT_CONFIG","id":"cfg","agent_config":{"schema_version":3,
    "transport":{"kind":"zenoh","endpoints":["tcp/127.0.0.1:7448"],"username":"","password":""},
    "routing":{"kind":"local"}}})");
  ASSERT_TRUE(st.device.session);
  EXPECT_EQ(st.device.session->transport.endpoints, std::vector<std::string>{"tcp/127.0.0.1:7448"});
  EXPECT_EQ(st.device.session->identity.device_id, "d1") << "the identity stays the device's";
  EXPECT_TRUE(clients_made.empty()) << "the same identity keeps its client";
  EXPECT_EQ(steps_of(out), (Words{"routing reinstalled and recorded", "result cfg completed: agent config updated",
                                  "reconnect", "status"}));

  const auto before = *st.device.session;
  EXPECT_EQ(steps_of(command(R"({"type":"UPDATE_AGENT_CONFIG","id":"bad","agent_config":{"schema_version":2}})", &reconnect)),
            (Words{"routing reinstalled and recorded",
                   "result bad failed: agent config rejected: unsupported session schema: 2"}));
  EXPECT_FALSE(reconnect);
  EXPECT_EQ(st.device.session->transport, before.transport) << "a rejected document leaves the session alone";
}

TEST_F(Handlers, TheInboxAnswersBadPayloadsOnlyWithAnIdAndAlwaysAsksForTheStatus) {
  struct Case {
    const char* payload;
    Words steps;
  };
  const Case cases[] = {
      {"{not json", {"status"}},
      {R"({"type":"nope"})", {"status"}},
      {R"({"type":"nope","id":"c1"})", {"result c1 failed: Invalid command payload", "status"}},
      {R"({"type":"STATUS","id":"c2"})", {"routing", "model status p1", "result c2 completed: status reported", "status"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(steps_of(inbox(c.payload)), c.steps);
  }
}

TEST_F(Handlers, TheEndOfAStagingAnswersItsCommandAndOnlyAStagedUpdateRestarts) {
  using Staged = dm::JobEvent::UpdateStaged;
  struct Case {
    const char* what;
    Staged staged;
    bool restart;
    Words steps;
    bool marker_kept;
    std::optional<std::string> offer;  // the update offered afterwards, 2.6.0 before
  };
  const Case cases[] = {
      {"failed, asked by Brennix",
       Staged{Staged::Failed{"disk full", std::nullopt}, "c1"},
       false,
       {"result c1 failed: disk full", "status"},
       true,
       "2.6.0"},
      {"nothing newer, asked on this computer: the offer is withdrawn",
       Staged{Staged::NothingNewer{}, std::nullopt},
       false,
       {"status"},
       false,
       std::nullopt},
      {"staged",
       Staged{Staged::Staged{"2.6.0"}, "c2"},
       true,
       {"result c2 completed: update to 2.6.0 staged; restarting to apply"},
       true,
       "2.6.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto marker = vurn_core::open_preferences_marker_path(dir.path());
    vurn_test::put(marker, "");
    st.device.update_available = "2.6.0";
    dm::Outbox out;
    EXPECT_EQ(dm::handle_update_staged(env, st.device, out, c.staged), c.restart);
    EXPECT_EQ(steps_of(out), c.steps);
    EXPECT_EQ(fs::exists(marker), c.marker_kept);
    EXPECT_EQ(st.device.update_available, c.offer);
  }
}

TEST_F(Handlers, RequestsChangeTheirRecordsAndLeaveTheRestToTheLoop) {
  using R = dm::AgentRequest;
  bool shutdown = false;
  EXPECT_TRUE(steps_of(request(R{R::Shutdown{}}, &shutdown)).empty());
  EXPECT_TRUE(shutdown);

  EXPECT_EQ(steps_of(request(R{R::UpdateNow{}})), Words{"update check, always reported"});
  EXPECT_EQ(steps_of(request(R{R::UpdateApply{}})), Words{"request stage update"});
  EXPECT_EQ(steps_of(request(R{R::LoadModel{"p1"}})), Words{"request load ahead"});
  EXPECT_EQ(steps_of(request(R{R::LoadModel{"ghost"}})), Words{});
  EXPECT_EQ(steps_of(request(R{R::UpdateCheckResult{"2.6.0", false}})), Words{"status"});
  EXPECT_EQ(st.device.update_available, "2.6.0");
  EXPECT_EQ(steps_of(request(R{R::UpdateCheckResult{std::nullopt, true}})), Words{"status"}) << "a failed check";
  EXPECT_EQ(st.device.update_available, "2.6.0") << "a failed check keeps what an earlier one offered";

  st.apps.waiting_changes_seen["x"] = rt::Instant{};
  const auto revision = st.apps.connect_revision;
  EXPECT_EQ(steps_of(request(R{R::ConnectChanged{}})), (Words{"claude gateway", "status"}));
  EXPECT_TRUE(st.apps.waiting_changes_seen.empty());
  EXPECT_EQ(st.apps.connect_revision, revision + 1);

  EXPECT_TRUE(steps_of(request(R{R::ShowWindow{}})).empty());
  EXPECT_EQ(show_window.borrow(), 1u);
}

TEST_F(Handlers, ALocalRemovalWaitsUnderItsOwnCommandId) {
  auto [reply_tx, reply_rx] = rt::oneshot<dm::RemovalOutcome>();
  EXPECT_EQ(steps_of(request(dm::AgentRequest{dm::AgentRequest::RemoveModel{"p1", std::move(reply_tx)}})),
            (Words{"routing", "model status p1", "work uninstall with permit for local-remove-0", "status"}));
  EXPECT_TRUE(st.commands.waiters.contains("local-remove-0"));
  EXPECT_EQ(st.commands.local_removals, 1u);
}

TEST_F(Handlers, AReloadAsANewDeviceDropsTheOldDeploymentsAndReconnectsWithANewClient) {
  ASSERT_TRUE(vurn_core::state::session::write_session(session_of("d2"), dir.path()));
  auto cancelled = downloading("p1", {"c0"});
  st.models.downloads.download_progress["p1"] = {};
  const auto out = request(dm::AgentRequest{dm::AgentRequest::Reload{}});
  EXPECT_TRUE(cancelled.is_cancelled());
  EXPECT_TRUE(st.models.downloads.download_progress.empty());
  ASSERT_TRUE(st.device.session);
  EXPECT_EQ(st.device.session->identity.device_id, "d2");
  ASSERT_EQ(clients_made.size(), 1u);
  ASSERT_TRUE(clients_made[0]);
  EXPECT_EQ(clients_made[0]->device_id, "d2");
  const auto words = steps_of(out);
  ASSERT_GE(words.size(), 4u);
  EXPECT_EQ(words[0], "result c0 failed: deploy cancelled");
  EXPECT_EQ(words[1], "routing reinstalled");
  EXPECT_EQ(words[2], "request reconcile");
  EXPECT_EQ(words[words.size() - 2], "reconnect, update checks anew");
  EXPECT_EQ(words.back(), "status");
}

}  // namespace
