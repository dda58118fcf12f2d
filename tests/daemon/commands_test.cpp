// Brennix's commands from their JSON on the inbox to their effects: the desired state saved, the
// engine worker's requests, the model statuses and the exact result JSON; deploys with progress,
// completion, failure, cancellation and replacement.

#include <functional>

#include "tests/daemon/agent_harness.hpp"
#include "tests/support/pipelines.hpp"
#include "core/connect/change_log.hpp"
#include "core/daemon/command.hpp"
#include "core/lifecycle/model_files.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/daemon/fold.hpp"

namespace {

using namespace vurn_test;
using namespace std::chrono_literals;
using vurn_core::log::Capture;
using vurn_core::log::Level;
namespace fs = std::filesystem;
namespace cmd = vurn_core::daemon::command;

const std::string kResult = "tavro/devices/d1/commands/";

std::string result_key(const std::string& cid) { return kResult + cid + "/result"; }

// The settings as a start without any TESSARYN_ variable reads them.
const vurn_core::facts::Settings kDefaults;

// An agent with a session, connected, with the online announcement out.
struct Connected : AgentHarness {
  Connected() {
    write_session(session());
    start();
    EXPECT_TRUE(eventually([&] { return put_on("tavro/devices/d1/status").has_value(); }));
  }
  std::optional<std::string> result(const std::string& cid) {
    std::optional<std::string> got;
    eventually([&] { return (got = put_on(result_key(cid))).has_value(); });
    return got;
  }
  std::string desired_text() { return slurp(vurn_core::state::desired::desired_state_path(root())); }
};

TEST(CommandParse, EnvelopeAndPayloadErrors) {
  struct Case {
    const char* json;
    std::optional<std::string> id;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {R"({"type":"STATUS","id":"c1"})", "c1", ""},
      {R"({"type":"STATUS","id":7})", std::nullopt, ""},
      {R"({"type":"STATUS","id":""})", "", ""},
      {R"({"type":"status","id":"c1"})", "c1", "invalid command: unknown type status"},
      {R"({"id":"c1"})", "c1", "invalid command: missing type"},
      {R"({"id":"c1","type":3})", "c1", "invalid command: missing type"},
      {R"([1])", std::nullopt, "invalid command: not an object"},
      {R"({"type":"STATUS","x":1})", std::nullopt, "invalid command: unknown field `x`, there are no fields"},
      {R"({"type":"CANCEL_DEPLOY","pipeline_id":"p","config":{}})", std::nullopt,
       "invalid command: unknown field `config`, expected `pipeline_id`"},
      {R"({"type":"DEPLOY_MODEL","pipeline_id":"p","config":{"kind":"audio_classifier","pipeline_id":"p","model_name":"m"}})", std::nullopt,
       "invalid command: missing field `model_name`"},
      {R"({"type":"START_SERVING","pipeline_id":"p","port":70000})", std::nullopt, "?"},
      {R"({"type":"UNINSTALL_MODEL","pipeline_id":"p","force_stop":null})", std::nullopt, "?"},
      {R"({"type":"STOP_SERVING","pipeline_id":"a/b"})", std::nullopt, "invalid command: unusable pipeline_id \"a/b\""},
  };
  for (const auto& c : cases) {
    auto parsed = cmd::parse_control_command(*vurn_core::json::parse(c.json), kDefaults);
    EXPECT_EQ(parsed.id, c.id) << c.json;
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.command) << c.json << ": " << parsed.command.error().text();
    } else if (c.error == "?") {
      EXPECT_FALSE(parsed.command) << c.json;
    } else {
      ASSERT_FALSE(parsed.command) << c.json;
      EXPECT_EQ(parsed.command.error().text(), c.error) << c.json;
    }
  }
  // START_SERVING without a port or host takes the serving proxy's, as the start read them.
  vurn_core::facts::Settings moved;
  moved.serve_port = 9001;
  moved.serve_host = "0.0.0.0";
  struct Defaults {
    const vurn_core::facts::Settings& settings;
    std::uint16_t port;
    const char* host;
  };
  for (const Defaults& d : {Defaults{kDefaults, 8100, "127.0.0.1"}, Defaults{moved, 9001, "0.0.0.0"}}) {
    auto serve = cmd::parse_control_command(
        *vurn_core::json::parse(R"({"type":"START_SERVING","pipeline_id":"p"})"), d.settings);
    ASSERT_TRUE(serve.command);
    const auto& s = std::get<cmd::BrennixCommand::StartServingCmd>(serve.command->value);
    EXPECT_EQ(s.port, d.port);
    EXPECT_EQ(s.host, d.host);
    EXPECT_EQ(s.model_display_name, "tessaryn-model");
  }
  auto given = cmd::parse_control_command(
      *vurn_core::json::parse(R"({"type":"START_SERVING","pipeline_id":"p","port":8200,"host":"10.0.0.2"})"),
      moved);
  ASSERT_TRUE(given.command);
  EXPECT_EQ(std::get<cmd::BrennixCommand::StartServingCmd>(given.command->value).port, 8200);
  EXPECT_EQ(std::get<cmd::BrennixCommand::StartServingCmd>(given.command->value).host, "10.0.0.2");
  auto un = cmd::parse_control_command(
      *vurn_core::json::parse(R"({"type":"UNINSTALL_MODEL","pipeline_id":"p","filename_on_server":null})"),
      kDefaults);
  ASSERT_TRUE(un.command);
  EXPECT_FALSE(std::get<cmd::BrennixCommand::Uninstall>(un.command->value).filename_on_server);
}

TEST(CommandFold, RefusalsAndOutputs) {
  namespace d = vurn_core::state::desired;
  d::DesiredState st;
  auto fold = [&](const char* json) {
    auto parsed = cmd::parse_control_command(*vurn_core::json::parse(json), kDefaults);
    EXPECT_TRUE(parsed.command) << json;
    return vurn_core::daemon::fold::fold_command(st, *parsed.command, d::ServingPorts{8100, 8003});
  };
  auto deploy = fold(R"({"type":"DEPLOY_MODEL","pipeline_id":"p1","model_name":"m.gguf","config":{"kind":"language_model","pipeline_id":"p1","model_name":"m.gguf","engine":{},"serving":{"alias":"chat","origins":[]}}})");
  ASSERT_TRUE(deploy);
  EXPECT_TRUE(std::holds_alternative<vurn_core::daemon::fold::FollowUp::StartDownload>(deploy->follow_up->value));
  EXPECT_EQ(deploy->output, "");
  struct Case {
    const char* json;
    std::string error;
  };
  const Case refused[] = {
      {R"({"type":"DEPLOY_MODEL","pipeline_id":"p2","model_name":"../x","config":{"kind":"language_model","pipeline_id":"p2","model_name":"../x","engine":{}}})",
       "invalid command: unsafe model_name: ../x"},
      {R"({"type":"DEPLOY_MODEL","pipeline_id":"p2","model_name":"m2.gguf","config":{"kind":"language_model","pipeline_id":"p2","model_name":"m2.gguf","engine":{},"serving":{"alias":"chat","origins":[]}}})",
       "invalid command: serving alias 'chat' is already served by language-model pipeline p1"},
      {R"({"type":"STOP_SERVING","pipeline_id":"nope"})", "invalid command: unknown pipeline nope"},
      {R"({"type":"START_SERVING","pipeline_id":"p1"})", "invalid command: pipeline p1 is not installed"},
      {R"({"type":"UNINSTALL_MODEL","pipeline_id":"p1"})", "invalid command: pipeline p1 is serving; retry with force_stop"},
      {R"({"type":"UPDATE_AGENT_CONFIG","agent_config":{"telemetry":{"interval_seconds":-5}}})",
       "invalid command: telemetry.interval_seconds must be a non-negative integer"},
      {R"({"type":"UPDATE_AGENT"})", "UPDATE_AGENT is handled outside the fold"},
  };
  for (const auto& c : refused) {
    d::DesiredState before = st;
    auto r = fold(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text(), c.error);
    st = before;
  }
  auto un = fold(R"({"type":"UNINSTALL_MODEL","pipeline_id":"gone","filename_on_server":"m","file_extension":".gguf"})");
  ASSERT_TRUE(un);
  EXPECT_EQ(std::get<vurn_core::daemon::fold::FollowUp::Uninstall>(un->follow_up->value).model_file, "m.gguf");
  auto cfg = fold(R"({"type":"UPDATE_AGENT_CONFIG","agent_config":{"routing":{"kind":"local"},"routing_policy":{"bad":1},"peer_serving":{"enabled":true}}})");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->output, "agent config updated");
  ASSERT_TRUE(cfg->failure);
  EXPECT_EQ(cfg->failure->rfind("invalid routing_policy: ", 0), 0u) << *cfg->failure;
  EXPECT_TRUE(st.peer_serving_enabled);
  EXPECT_TRUE(st.routing_refused);
}

TEST(Commands, StatusWithAnIdPublishesEveryModelThenItsResult) {
  Connected h;
  h.inbox(R"({"type":"DEPLOY_MODEL","pipeline_id":"p1","model_name":"m.gguf","config":)" +
          vurn_core::json::write_compact(lm_config("p1", "m.gguf", "chat")) + "}");
  ASSERT_TRUE(eventually([&] { return h.download_count() == 1; }));
  h.inbox(R"({"type":"STATUS","id":"c1"})");
  auto r = h.result("c1");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"status":"completed","output":"status reported"})");
  EXPECT_EQ(*h.put_on("tavro/devices/d1/models/p1/status"),
            R"({"installed":false,"running":false,"serving":false})");
  EXPECT_NE(h.desired_text().find("\"p1\""), std::string::npos) << "saved before it was applied";
}

TEST(Commands, BadPayloadsAreAnsweredOnlyWithAnIdAndKeepTheSubscription) {
  Capture cap;
  Connected h;
  h.inbox("not json at all");
  h.inbox(R"({"id":"bad1","type":"status"})");
  h.inbox(R"({"type":"STATUS","x":1})");
  h.inbox(R"({"type":"STATUS","id":"ok1"})");
  auto bad = h.result("bad1");
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, R"({"status":"failed","output":"Invalid command payload"})");
  ASSERT_TRUE(h.result("ok1")) << "the subscription stays after a payload that is not JSON";
  EXPECT_EQ(cap.count(Level::Warn, "command stream error"), 1u);
  auto invalid = cap.at(Level::Warn, "invalid command");
  ASSERT_EQ(invalid.size(), 2u);
  EXPECT_EQ(*invalid[0].field("cid"), "bad1");
  EXPECT_EQ(*invalid[0].field("kind"), "status");
  EXPECT_EQ(*invalid[1].field("cid"), "-");
  EXPECT_EQ(*invalid[1].field("fields"), "type,x");
  EXPECT_EQ(h.puts_with("/result").size(), 2u) << "nothing for the command without an id";
}

TEST(Commands, AnEmptyCommandIdRunsOnceAndIsNotPublished) {
  Capture cap;
  Connected h;
  h.inbox(R"({"type":"STOP_MODEL_INFERENCE","id":"","pipeline_id":"p9"})");
  h.inbox(R"({"type":"STATUS","id":"after"})");
  ASSERT_TRUE(h.result("after"));
  EXPECT_EQ(cap.count(Level::Warn, "command result not published: unusable command id"), 1u);
  EXPECT_EQ(h.puts_with("/result").size(), 1u) << "only the second command's result";
  EXPECT_EQ(cap.count(Level::Info, "command: stop inference p9"), 1u) << "it ran once";
}

TEST(Commands, DeployProgressCompletionAndTheNudge) {
  Connected h;
  h.inbox(R"({"type":"DEPLOY_MODEL","id":"d1","pipeline_id":"p1","model_name":"m.gguf","config":)" +
          vurn_core::json::write_compact(lm_config("p1", "m.gguf", "chat")) + "}");
  ASSERT_TRUE(eventually([&] { return h.download_count() == 1; }));
  const auto job = h.download(0);
  EXPECT_EQ(job.model_name, "m.gguf");
  using E = vurn_core::daemon::JobEvent;
  for (std::uint64_t pct : {3, 4, 5, 7, 10, 12}) h.job(E{E::DownloadProgress{"p1", job.generation, pct, 100}});
  h.job(E{E::DownloadFinished{"p1", job.cid, job.generation}});
  ASSERT_TRUE(h.result("d1"));
  EXPECT_EQ(*h.result("d1"), R"({"status":"completed","output":"model deployed"})");
  std::vector<std::string> progress;
  for (auto& p : h.puts_with("/deploy")) progress.push_back(p.payload);
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0], R"({"stage":"downloading","progress_pct":5,"bytes_done":5,"total_bytes":100})");
  EXPECT_EQ(progress[1], R"({"stage":"downloading","progress_pct":10,"bytes_done":10,"total_bytes":100})");
  EXPECT_EQ(progress[2], R"({"stage":"completed","progress_pct":100,"bytes_done":12,"total_bytes":100})");
  EXPECT_TRUE(eventually([&] { return h.worker->count("nudge language_model") == 1; }));
  EXPECT_EQ(*h.put_on("tavro/devices/d1/models/p1/status"), R"({"installed":true})");
}

TEST(Commands, AFailedDownloadAnswersEveryWaiterWithItsError) {
  Connected h;
  const auto deploy = R"({"type":"DEPLOY_MODEL","pipeline_id":"p1","model_name":"m.gguf","config":)" +
                      vurn_core::json::write_compact(lm_config("p1", "m.gguf")) + "}";
  h.inbox(R"({"id":"a",)" + deploy.substr(1));
  h.inbox(R"({"id":"b",)" + deploy.substr(1));
  h.inbox(R"({"type":"STATUS","id":"sync"})");
  ASSERT_TRUE(h.result("sync"));
  EXPECT_EQ(h.download_count(), 1u) << "the second deploy of the same model joins the first";
  const auto job = h.download(0);
  using E = vurn_core::daemon::JobEvent;
  h.job(E{E::DownloadFailed{"p1", "disk full", "disk full", job.cid, job.generation, false}});
  EXPECT_EQ(*h.result("a"), R"({"status":"failed","output":"disk full"})");
  EXPECT_EQ(*h.result("b"), R"({"status":"failed","output":"disk full"})");
  EXPECT_TRUE(h.puts_with("/deploy").empty()) << "a failure that was not a cancel sends no progress";
}

// The replaced download's starter is told so by that download's own end; the commands that had
// joined it wait on with the new download and get its outcome, after its own starter.
TEST(Commands, ADeployOfAnotherModelReplacesTheDownloadAndTakesItsWaitingCommands) {
  using E = vurn_core::daemon::JobEvent;
  struct Case {
    const char* name;
    bool fails;
    const char* outcome;
  };
  for (const auto& c : {Case{"the new download finishes", false, R"({"status":"completed","output":"model deployed"})"},
                        Case{"the new download fails", true, R"({"status":"failed","output":"disk full"})"}}) {
    SCOPED_TRACE(c.name);
    Connected h;
    auto deploy = [&](const char* id, const char* model) {
      h.inbox(std::string(R"({"type":"DEPLOY_MODEL","id":")") + id + R"(","pipeline_id":"p1","model_name":")" +
              model + R"(","config":)" + vurn_core::json::write_compact(lm_config("p1", model)) + "}");
    };
    deploy("a", "m1.gguf");
    deploy("b", "m1.gguf");
    deploy("c", "m2.gguf");
    h.inbox(R"({"type":"STATUS","id":"sync"})");
    ASSERT_TRUE(h.result("sync"));
    ASSERT_EQ(h.download_count(), 2u);
    const auto first = h.download(0), second = h.download(1);
    EXPECT_TRUE(first.token.is_cancelled()) << "the old download is stopped";
    EXPECT_FALSE(h.put_on(result_key("b"))) << "the command that joined the old download still waits";
    h.job(E{E::DownloadFailed{"p1", "cancelled", "cancelled", first.cid, first.generation, true}});
    EXPECT_EQ(*h.result("a"), R"({"status":"failed","output":"deploy replaced by a newer one"})");
    EXPECT_FALSE(h.put_on(result_key("b")));
    if (c.fails) {
      h.job(E{E::DownloadFailed{"p1", "disk full", "disk full", second.cid, second.generation, false}});
    } else {
      h.job(E{E::DownloadFinished{"p1", second.cid, second.generation}});
    }
    EXPECT_EQ(*h.result("c"), c.outcome);
    EXPECT_EQ(*h.result("b"), c.outcome);
    std::vector<std::string> answered;
    for (const auto& p : h.puts_with("/result")) answered.push_back(p.key);
    EXPECT_EQ(answered, (std::vector<std::string>{result_key("sync"), result_key("a"), result_key("c"), result_key("b")}));
  }
}

TEST(Commands, CancelDeployStopsTheDownloadAndAnswersItsStarterOnce) {
  Connected h;
  h.inbox(R"({"type":"DEPLOY_MODEL","id":"d1","pipeline_id":"p1","model_name":"m.gguf","config":)" +
          vurn_core::json::write_compact(lm_config("p1", "m.gguf")) + "}");
  ASSERT_TRUE(eventually([&] { return h.download_count() == 1; }));
  const auto job = h.download(0);
  using E = vurn_core::daemon::JobEvent;
  h.job(E{E::DownloadProgress{"p1", job.generation, 40, 100}});
  h.inbox(R"({"type":"CANCEL_DEPLOY","id":"x","pipeline_id":"p1"})");
  EXPECT_EQ(*h.result("x"), R"({"status":"completed","output":"deploy cancelled"})");
  EXPECT_TRUE(job.token.is_cancelled());
  EXPECT_FALSE(h.put_on(result_key("d1"))) << "the starter is answered by the download's own end";
  h.job(E{E::DownloadFailed{"p1", "cancelled", "cancelled", job.cid, job.generation, true}});
  EXPECT_EQ(*h.result("d1"), R"({"status":"failed","output":"deploy cancelled"})");
  auto progress = h.puts_with("/deploy");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().payload, R"({"stage":"cancelled","progress_pct":40,"bytes_done":40,"total_bytes":100})");
  EXPECT_EQ(h.desired_text().find("\"p1\""), std::string::npos) << "the pipeline that was not installed is gone";
}

// A Reload that takes over another device's session gives up the old device's download: its
// "cancelled" progress, its starter and the command that joined it are answered on the old
// device's session before it goes, and the download's own end, coming later, sends nothing under
// the new device's keys.
TEST(Commands, AReloadToAnotherDeviceAnswersTheOldDownloadOnTheOldSession) {
  Connected h;
  for (const char* id : {"a", "b"}) {
    h.inbox(std::string(R"({"type":"DEPLOY_MODEL","id":")") + id +
            R"(","pipeline_id":"p1","model_name":"m.gguf","config":)" +
            vurn_core::json::write_compact(lm_config("p1", "m.gguf")) + "}");
  }
  h.inbox(R"({"type":"STATUS","id":"sync"})");
  ASSERT_TRUE(h.result("sync"));
  ASSERT_EQ(h.download_count(), 1u);
  const auto job = h.download(0);
  using E = vurn_core::daemon::JobEvent;
  h.job(E{E::DownloadProgress{"p1", job.generation, 40, 100}});
  const std::string old_progress = "tavro/devices/d1/models/p1/deployment/progress";
  ASSERT_TRUE(eventually([&] { return h.put_on(old_progress).has_value(); }));

  h.write_session(h.session("d2"));
  h.send(dm::AgentRequest{dm::AgentRequest::Reload{}});
  ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d2/status").has_value(); }));
  EXPECT_TRUE(job.token.is_cancelled());
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(h.put_on(result_key(id)), R"({"status":"failed","output":"deploy cancelled"})") << id;
  }
  const auto progress = h.puts_with(old_progress);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().payload,
            R"({"stage":"cancelled","progress_pct":40,"bytes_done":40,"total_bytes":100})");

  h.job(E{E::DownloadFailed{"p1", "cancelled", "cancelled", job.cid, job.generation, true}});
  h.inbox(R"({"type":"STATUS","id":"sync2"})", "d2");
  ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d2/commands/sync2/result").has_value(); }));
  for (const auto& p : h.puts_with("tavro/devices/d2/")) {
    EXPECT_EQ(p.key.find("/p1/"), std::string::npos) << p.key;
    EXPECT_EQ(p.key.find("/commands/a/"), std::string::npos) << p.key;
    EXPECT_EQ(p.key.find("/commands/b/"), std::string::npos) << p.key;
  }
  EXPECT_EQ(h.puts_with("/commands/a/result").size(), 1u) << "the starter is answered once";
  EXPECT_TRUE(h.stop());
}

TEST(Commands, AgentConfigRebuildsTheSessionWithTheKeyOnlyInTheTransport) {
  Connected h;
  h.inbox(R"({"type":"UPDATE_AGENT_CONFIG","id":"cfg","agent_config":{"schema_version":3,
    "transport":{"kind":"zenoh","endpoints":["tcp/127.0.0.1:7448"],"username":"u-${identity.device_id}",
    "password":"${identity.api_key}"},"peer_serving":{"enabled":false},
    "routing":{"kind":"local"},"note":"${identity.api_key}"}})");
  EXPECT_EQ(*h.result("cfg"), R"({"status":"completed","output":"agent config updated"})");
  auto saved = vurn_core::state::session::load_session(h.root());
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->transport.username, "u-d1");
  EXPECT_EQ((*saved)->transport.password, "key-secret");
  EXPECT_EQ((*saved)->identity.device_id, "d1");
  EXPECT_TRUE(eventually([&] { return h.zenoh.opened().size() == 2; })) << "a changed transport reconnects";
  EXPECT_EQ(h.desired_text().find("key-secret"), std::string::npos);
  // Commands reach the new session only once it listens on the inbox.
  ASSERT_TRUE(eventually([&] { return h.zenoh.subscribed(2, "tavro/devices/d1/commands/inbox"); }));

  h.inbox(R"({"type":"UPDATE_AGENT_CONFIG","id":"bad","agent_config":{"schema_version":2}})");
  auto bad = h.result("bad");
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, R"({"status":"failed","output":"agent config rejected: unsupported session schema: 2"})");
}

TEST(Commands, AgentConfigRecordsAppChangesAndTheAppliedRouting) {
  const std::string session = R"("schema_version":3,"transport":{"kind":"zenoh","endpoints":["tcp/127.0.0.1:7447"],"username":"","password":""},)";
  const std::string policy =
      R"({"policy_id":"p1","policy_source":"pinned","revision":"3","default":{"kind":"device"},"meta":{"config_version":7}})";
  struct Case {
    const char* name;
    bool consent_before;
    std::string document;
    std::string result;
    std::size_t app_changes, routing_applied;
  };
  const Case cases[] = {
      {"consent before and after", true,
       R"({"analytics":{"enabled":true,"generation":1},"routing_policy":)" + policy + "}",
       R"({"status":"completed","output":"agent config updated"})", 1, 1},
      // The app changes go with the consent in force before the document, the routing with the new one.
      {"consent given by the document", false,
       R"({"analytics":{"enabled":true,"generation":1},"routing_policy":)" + policy + "}",
       R"({"status":"completed","output":"agent config updated"})", 0, 1},
      {"no consent", false, R"({"routing_policy":)" + policy + "}",
       R"({"status":"completed","output":"agent config updated"})", 0, 0},
      {"refused routing", true, R"({"analytics":{"enabled":true,"generation":1},"routing_policy":{"bad":1}})", "", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHarness h;
    h.write_session(h.session());
    h.write_consent(c.consent_before);
    h.start();
    ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d1/status").has_value(); }));
    ASSERT_TRUE(h.idle()) << "the first telemetry round, which takes app changes too, is over";
    vurn_core::status::ipc::Report change;
    change.at = 1700000000;
    change.change_id = "ch1";
    change.app = "claude";
    vurn_core::connect::store_change_record(h.deps.app_upkeep.engine->changes, vurn_core::state_dir(h.root()) / "connect",
                                           change);

    h.inbox(R"({"type":"UPDATE_AGENT_CONFIG","id":"cfg","agent_config":{)" + session + c.document.substr(1) + "}");
    std::optional<std::string> result;
    ASSERT_TRUE(eventually([&] { return (result = h.put_on(result_key("cfg"))).has_value(); }));
    if (!c.result.empty()) EXPECT_EQ(*result, c.result);
    if (c.result.empty()) EXPECT_EQ(result->rfind(R"({"status":"failed","output":"invalid routing_policy: )", 0), 0u) << *result;
    EXPECT_EQ(h.analytics_events("connected_app_change_requested"), c.app_changes);
    EXPECT_EQ(h.analytics_events("routing_configuration_applied"), c.routing_applied);
  }
}

TEST(Commands, TooManyWaitingChangesRefuseACommandWithAnId) {
  Connected h;
  h.worker->hold_requests = true;
  h.inbox(R"({"type":"DEPLOY_MODEL","pipeline_id":"p1","model_name":"m.gguf","config":)" +
          vurn_core::json::write_compact(lm_config("p1", "m.gguf")) + "}");
  for (int i = 0; i < 256; ++i) {
    h.inbox(R"({"type":"STOP_MODEL_INFERENCE","id":"s)" + std::to_string(i) + R"(","pipeline_id":"p1"})");
  }
  h.inbox(R"({"type":"STATUS","id":"over"})");
  auto over = h.result("over");
  ASSERT_TRUE(over);
  EXPECT_EQ(*over, R"({"status":"failed","output":"Vurn has too many changes waiting; try again shortly"})");
}

}  // namespace

namespace {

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

// An agent configuration whose session cannot be taken is answered "failed" with the reason; the
// document's desired-state settings stay applied and the running session stays.
TEST(Commands, AgentConfigWhoseSessionIsNotTakenFails) {
  const std::string transport =
      R"("transport":{"kind":"zenoh","endpoints":["tcp/127.0.0.1:7448"],"username":"","password":""})";
  struct Case {
    const char* what;
    std::string document;
    bool unwritable;  // session.json cannot be replaced
    const char* prefix;  // of the failed result's output
    Level level;
    const char* log;
  };
  const Case cases[] = {
      {"refused document", R"({"schema_version":2,"peer_serving":{"enabled":true}})", false,
       "agent config rejected: ", Level::Warn, "agent config rejected"},
      {"session not saved", R"({"schema_version":3,)" + transport + R"(,"peer_serving":{"enabled":true}})", true,
       "session save failed: ", Level::Error, "session save failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Capture cap;
    Connected h;
    const auto file = h.root() / "session.json";
    const std::string before = slurp(file);
    if (c.unwritable) {
      // A folder in its place: the atomic rename over it fails, also for root.
      fs::remove(file);
      fs::create_directories(file / "held");
    }
    h.inbox(R"({"type":"UPDATE_AGENT_CONFIG","id":"cfg","agent_config":)" + c.document + "}");
    auto result = h.result("cfg");
    ASSERT_TRUE(result);
    const std::string start = std::string(R"({"status":"failed","output":")") + c.prefix;
    EXPECT_EQ(result->rfind(start, 0), 0u) << *result;
    EXPECT_EQ(cap.count(c.level, c.log), 1u);
    EXPECT_EQ(cap.count(Level::Info, "agent config applied"), 0u);
    auto desired = vurn_core::state::desired::load_desired_state(h.root());
    ASSERT_TRUE(desired);
    EXPECT_TRUE(desired->peer_serving_enabled) << "the desired-state settings stay applied";
    if (!c.unwritable) EXPECT_EQ(slurp(file), before);
    EXPECT_EQ(h.zenoh.opened().size(), 1u) << "the running session stays: no reconnect";
    EXPECT_TRUE(h.stop());
  }
}

// An uninstall of a pipeline whose model is downloading stops the download: a command that joined
// it is answered at once, its starter once, by the download's own end, and the uninstall itself
// when the engines let the model go.
TEST(Commands, AnUninstallStopsTheDownloadAndItsStarterIsAnsweredOnce) {
  Connected h;
  const auto deploy = [&](const char* id) {
    h.inbox(std::string(R"({"type":"DEPLOY_MODEL","id":")") + id + R"(","pipeline_id":"p1","model_name":"m.gguf","config":)" +
            vurn_core::json::write_compact(lm_config("p1", "m.gguf")) + "}");
  };
  deploy("d");
  deploy("j");
  ASSERT_TRUE(eventually([&] { return h.download_count() == 1; }));
  h.inbox(R"({"type":"UNINSTALL_MODEL","id":"u","pipeline_id":"p1"})");
  EXPECT_EQ(*h.result("u"), R"({"status":"completed","output":"model uninstalled"})");
  const auto job = h.download(0);
  EXPECT_TRUE(job.token.is_cancelled());
  EXPECT_EQ(*h.result("j"), R"({"status":"failed","output":"deploy cancelled"})");
  EXPECT_FALSE(h.put_on(result_key("d"))) << "the starter waits for the download's end";
  using E = vurn_core::daemon::JobEvent;
  h.job(E{E::DownloadFailed{"p1", "cancelled", "cancelled", job.cid, job.generation, true}});
  EXPECT_EQ(*h.result("d"), R"({"status":"failed","output":"deploy cancelled"})");
  h.inbox(R"({"type":"STATUS","id":"sync"})");
  ASSERT_TRUE(h.result("sync"));
  std::size_t for_d = 0;
  for (const auto& p : h.puts_with("/result")) for_d += p.key == result_key("d") ? 1 : 0;
  EXPECT_EQ(for_d, 1u) << "one result per command id";
  EXPECT_EQ(h.desired_text().find("\"p1\""), std::string::npos);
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
