// Brennix's commands from their JSON on the inbox to their answers: parsing and the fold, the
// status command, bad payloads, empty command ids and agent configurations.

#include "core/connect/change_log.hpp"
#include "core/daemon/command.hpp"
#include "core/daemon/fold.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "tests/daemon/connected_agent.hpp"
#include "tests/support/pipelines.hpp"

namespace {

using namespace vurn_test;
using vurn_core::log::Capture;
using vurn_core::log::Level;
namespace fs = std::filesystem;
namespace cmd = vurn_core::daemon::command;

// The settings as a start without any TESSARYN_ variable reads them.
const vurn_core::facts::Settings kDefaults;

// Each row goes through parse_control_command alone; no agent runs here. The id is checked whether
// or not the command parses, because a refused command can only be answered under an id that
// survived the refusal.
TEST(CommandParse, EnvelopeAndPayloadErrors) {
  struct Case {
    const char* json;
    // std::nullopt stands for no usable id, either absent or not a string as with 7, while "" is
    // kept as an id of its own. An id of the wrong type does not refuse the command.
    std::optional<std::string> id;
    // "?" marks a payload that must be refused without pinning the wording; the remaining texts
    // have to match exactly.
    std::string error;  // empty: parses
  };
  // The rows also fix what is not forgiven: type names are case sensitive, unknown fields are
  // refused even on STATUS, and a DEPLOY_MODEL needs its own model_name although the config inside
  // it carries one. Port 70000 is above 65535, the highest a 16-bit port can hold.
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
      {R"({"type":"DEPLOY_MODEL","pipeline_id":"p","config":{"kind":"audio_classifier","pipeline_id":"p","model_name":"m"}})",
       std::nullopt, "invalid command: missing field `model_name`"},
      {R"({"type":"START_SERVING","pipeline_id":"p","port":70000})", std::nullopt, "?"},
      {R"({"type":"UNINSTALL_MODEL","pipeline_id":"p","force_stop":null})", std::nullopt, "?"},
      {R"({"type":"STOP_SERVING","pipeline_id":"a/b"})", std::nullopt,
       "invalid command: unusable pipeline_id \"a/b\""},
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
  // null for filename_on_server counts as not given, whereas null for force_stop is refused in the
  // table above; the two fields must not be brought under one common rule.
  auto un = cmd::parse_control_command(
      *vurn_core::json::parse(R"({"type":"UNINSTALL_MODEL","pipeline_id":"p","filename_on_server":null})"),
      kDefaults);
  ASSERT_TRUE(un.command);
  EXPECT_FALSE(std::get<cmd::BrennixCommand::Uninstall>(un.command->value).filename_on_server);
}

// The fold is called directly on one DesiredState that lives for the whole test. The first deploy
// leaves p1 known, serving under the alias chat and not installed, and the refusals below depend
// on exactly that state.
TEST(CommandFold, RefusalsAndOutputs) {
  namespace d = vurn_core::state::desired;
  d::DesiredState st;
  // Captures st by reference, so an accepted command changes the state the next one meets. A
  // failed parse is reported with EXPECT_TRUE because ASSERT_TRUE returns without a value, which a
  // lambda with a result does not allow.
  auto fold = [&](const char* json) {
    auto parsed = cmd::parse_control_command(*vurn_core::json::parse(json), kDefaults);
    EXPECT_TRUE(parsed.command) << json;
    return vurn_core::daemon::fold::fold_command(st, *parsed.command, d::ServingPorts{8100, 8003});
  };
  auto deploy = fold(
      R"({"type":"DEPLOY_MODEL","pipeline_id":"p1","model_name":"m.gguf","config":{"kind":"language_model","pipeline_id":"p1","model_name":"m.gguf","engine":{},"serving":{"alias":"chat","origins":[]}}})");
  ASSERT_TRUE(deploy);
  EXPECT_TRUE(std::holds_alternative<vurn_core::daemon::fold::FollowUp::StartDownload>(deploy->follow_up->value));
  EXPECT_EQ(deploy->output, "");
  struct Case {
    const char* json;
    std::string error;
  };
  // All rows parse, so the refusals come from the fold. The second needs p1 to hold the alias
  // chat, the fourth needs p1 to have no finished download, and the fifth needs p1 to be serving
  // while force_stop is left out.
  const Case refused[] = {
      {R"({"type":"DEPLOY_MODEL","pipeline_id":"p2","model_name":"../x","config":{"kind":"language_model","pipeline_id":"p2","model_name":"../x","engine":{}}})",
       "invalid command: unsafe model_name: ../x"},
      {R"({"type":"DEPLOY_MODEL","pipeline_id":"p2","model_name":"m2.gguf","config":{"kind":"language_model","pipeline_id":"p2","model_name":"m2.gguf","engine":{},"serving":{"alias":"chat","origins":[]}}})",
       "invalid command: serving alias 'chat' is already served by language-model pipeline p1"},
      {R"({"type":"STOP_SERVING","pipeline_id":"nope"})", "invalid command: unknown pipeline nope"},
      {R"({"type":"START_SERVING","pipeline_id":"p1"})", "invalid command: pipeline p1 is not installed"},
      {R"({"type":"UNINSTALL_MODEL","pipeline_id":"p1"})",
       "invalid command: pipeline p1 is serving; retry with force_stop"},
      {R"({"type":"UPDATE_AGENT_CONFIG","agent_config":{"telemetry":{"interval_seconds":-5}}})",
       "invalid command: telemetry.interval_seconds must be a non-negative integer"},
      {R"({"type":"UPDATE_AGENT"})", "UPDATE_AGENT is handled outside the fold"},
  };
  for (const auto& c : refused) {
    // The copy is put back after the row, so each refusal is judged against the state p1's deploy
    // left, and the order of the rows does not matter.
    d::DesiredState before = st;
    auto r = fold(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text(), c.error);
    st = before;
  }
  // An uninstall of a pipeline the state does not know is accepted, unlike STOP_SERVING above, and
  // still gets a file to remove from the command itself: "m" plus ".gguf" gives m.gguf.
  auto un =
      fold(R"({"type":"UNINSTALL_MODEL","pipeline_id":"gone","filename_on_server":"m","file_extension":".gguf"})");
  ASSERT_TRUE(un);
  EXPECT_EQ(std::get<vurn_core::daemon::fold::FollowUp::Uninstall>(un->follow_up->value).model_file, "m.gguf");
  // A routing_policy that cannot be used does not refuse the whole document. The fold succeeds,
  // reports the trouble in failure and still applies the rest, so peer serving is on and
  // routing_refused records the rejected part.
  auto cfg = fold(
      R"({"type":"UPDATE_AGENT_CONFIG","agent_config":{"routing":{"kind":"local"},"routing_policy":{"bad":1},"peer_serving":{"enabled":true}}})");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->output, "agent config updated");
  ASSERT_TRUE(cfg->failure);
  // rfind with position 0 matches only at the very start, which makes it a prefix test; the
  // wording after the prefix is left open.
  EXPECT_EQ(cfg->failure->rfind("invalid routing_policy: ", 0), 0u) << *cfg->failure;
  EXPECT_TRUE(st.peer_serving_enabled);
  EXPECT_TRUE(st.routing_refused);
}

TEST(Commands, StatusWithAnIdPublishesEveryModelThenItsResult) {
  Connected h;
  // No id here, so the deploy produces no result of its own; waiting for its download makes sure
  // p1 is in the state before STATUS asks for it.
  h.inbox(R"({"type":"DEPLOY_MODEL","pipeline_id":"p1","model_name":"m.gguf","config":)" +
          vurn_core::json::write_compact(lm_config("p1", "m.gguf", "chat")) + "}");
  ASSERT_TRUE(eventually([&] { return h.download_count() == 1; }));
  h.inbox(R"({"type":"STATUS","id":"c1"})");
  auto r = h.result("c1");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"status":"completed","output":"status reported"})");
  // Read without waiting and dereferenced: the models are published before the result, so once c1
  // is answered p1's status has to be there.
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
  // An empty id is still an id, as the parse test shows: the command runs, its result is made, and
  // only the publishing is refused, since the id is part of the result's key.
  h.inbox(R"({"type":"STOP_MODEL_INFERENCE","id":"","pipeline_id":"p9"})");
  // The second command follows the first through the same inbox, so its answer tells that the
  // first has been handled and that the counts can be read.
  h.inbox(R"({"type":"STATUS","id":"after"})");
  ASSERT_TRUE(h.result("after"));
  EXPECT_EQ(cap.count(Level::Warn, "command result not published: unusable command id"), 1u);
  EXPECT_EQ(h.puts_with("/result").size(), 1u) << "only the second command's result";
  EXPECT_EQ(cap.count(Level::Info, "command: stop inference p9"), 1u) << "it ran once";
}

TEST(Commands, AgentConfigRebuildsTheSessionWithTheKeyOnlyInTheTransport) {
  Connected h;
  // The same key placeholder stands in the transport and in the unrelated note. The checks below
  // want it expanded in the saved session's transport and want the key nowhere in the desired
  // state's text.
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
  const std::string session =
      R"("schema_version":3,"transport":{"kind":"zenoh","endpoints":["tcp/127.0.0.1:7447"],"username":"","password":""},)";
  const std::string policy =
      R"({"policy_id":"p1","policy_source":"pinned","revision":"3","default":{"kind":"device"},"meta":{"config_version":7}})";
  struct Case {
    const char* name;
    bool consent_before;
    std::string document;
    std::string result;
    // app_changes needs consent before the document; routing_applied needs consent after it and a
    // usable policy.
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
      {"refused routing", true, R"({"analytics":{"enabled":true,"generation":1},"routing_policy":{"bad":1}})", "",
       1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Session and consent are written before start(), so the agent comes up with the row's consent
    // already in force.
    AgentHarness h;
    h.write_session(h.session());
    h.write_consent(c.consent_before);
    h.start();
    ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d1/status").has_value(); }));
    // Without this wait the first telemetry round could take the change stored below on its own,
    // and the counts would depend on timing.
    ASSERT_TRUE(h.idle()) << "the first telemetry round, which takes app changes too, is over";
    vurn_core::status::ipc::Report change;
    change.at = 1700000000;
    change.change_id = "ch1";
    change.app = "claude";
    vurn_core::connect::store_change_record(h.deps.app_upkeep.engine->changes,
                                            vurn_core::state_dir(h.root()) / "connect", change);

    // The braces are pieced together: session is a fragment ending in a comma, the document
    // {"routing_policy":...} loses its first character, its own last brace closes agent_config,
    // and the added "}" closes the command.
    h.inbox(R"({"type":"UPDATE_AGENT_CONFIG","id":"cfg","agent_config":{)" + session + c.document.substr(1) + "}");
    std::optional<std::string> result;
    ASSERT_TRUE(eventually([&] { return (result = h.put_on(result_key("cfg"))).has_value(); }));
    if (!c.result.empty()) EXPECT_EQ(*result, c.result);
    if (c.result.empty())
      EXPECT_EQ(result->rfind(R"({"status":"failed","output":"invalid routing_policy: )", 0), 0u) << *result;
    EXPECT_EQ(h.analytics_events("connected_app_change_requested"), c.app_changes);
    EXPECT_EQ(h.analytics_events("routing_configuration_applied"), c.routing_applied);
  }
}

TEST(Commands, TooManyWaitingChangesRefuseACommandWithAnId) {
  Connected h;
  // With the worker's requests held back, the changes pile up instead of being worked off. The
  // deploy and the 256 stops, s0 to s255, make 257 commands ahead of the STATUS that is turned
  // away.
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

// An agent configuration whose session cannot be taken is answered "failed" with the reason; the
// document's desired-state settings stay applied and the running session stays.
TEST(Commands, AgentConfigWhoseSessionIsNotTakenFails) {
  const std::string transport =
      R"("transport":{"kind":"zenoh","endpoints":["tcp/127.0.0.1:7448"],"username":"","password":""})";
  struct Case {
    const char* what;
    std::string document;
    bool unwritable;     // session.json cannot be replaced
    const char* prefix;  // of the failed result's output
    Level level;
    const char* log;
  };
  // The rows fail at different steps. The first document is turned down for its schema and leaves
  // session.json as it was; the second has a usable session and fails only when that is saved.
  // Both switch on peer serving to show that this setting outlives the failure.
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
    // Loaded from disk rather than asked of the agent, so the check covers what a restart would
    // find.
    auto desired = vurn_core::state::desired::load_desired_state(h.root());
    ASSERT_TRUE(desired);
    EXPECT_TRUE(desired->peer_serving_enabled) << "the desired-state settings stay applied";
    // Left out for the unwritable row, where session.json is a folder by now and has no text to
    // compare.
    if (!c.unwritable) EXPECT_EQ(slurp(file), before);
    EXPECT_EQ(h.zenoh.opened().size(), 1u) << "the running session stays: no reconnect";
    EXPECT_TRUE(h.stop());
  }
}

}  // namespace
