// The coding-app commands: each against a recording engine (its calls, the replies' JSON, the
// unknown-app texts, failures passed on as their texts, the agent told after a change and the log
// lines), then against the real connect engine over the stand-in apps' home and PATH.

#include <filesystem>
#include <mutex>

#include "app/src/ui/commands/apps.hpp"
#include "core/connect/connect_folder.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/stores.hpp"
#include "core/connect/user_apps.hpp"
#include "core/foundation/log.hpp"
#include "core/state/desired.hpp"
#include "tests/support/fake_apps.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/ui/commands_harness.hpp"

namespace vurn_test {
namespace {

namespace cn = vurn_core::connect;
namespace fs = std::filesystem;
using StatusSnapshot = vurn_core::status::StatusSnapshot;

// Records each call as one line and answers as told.
class RecordingEngine final : public ui::commands::AppsEngine {
 public:
  // These answers start as successes with nothing in them, so a test sets just the fields it cares
  // about. AChangeAnswersWhenTheAgentHasStopped leans on this: an untouched report comes back as
  // empty info and notes.
  vc::Result<std::vector<cn::AppRow>, vc::CoreError> rows{std::vector<cn::AppRow>{}};
  cn::ChangeResult report{cn::ChangeReport{}};
  vc::Result<bool, vc::CoreError> cancelled{false};
  vc::Result<void, vc::CoreError> cleared;

  // Notes the number of models rather than the snapshot itself. One published model gives "tools
  // 1", which proves that the command passed on the agent's current status and not an empty one.
  vc::Result<std::vector<cn::AppRow>, vc::CoreError> tools(const StatusSnapshot& s) override {
    note("tools " + std::to_string(s.models.size()));
    return rows;
  }
  cn::ChangeResult connect(const std::string& app, const std::optional<std::string>& model, const StatusSnapshot&,
                           const std::string& api_base) override {
    note("connect " + app + " " + model.value_or("-") + " " + api_base);
    return report;
  }
  cn::ChangeResult disconnect(const std::string& app) override {
    note("disconnect " + app);
    return report;
  }
  vc::Result<bool, vc::CoreError> cancel_pending(const std::string& app) override {
    note("cancel " + app);
    return cancelled;
  }
  vc::Result<void, vc::CoreError> invitations_on(const std::string& app) override {
    note("invitations " + app);
    return cleared;
  }
  // Returns a copy made under the lock, so the caller can go on reading its list while a command
  // running on another thread adds to the original.
  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  void note(std::string line) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(line));
  }
  // Guards calls_ in both note() and calls(); mutable because calls() is const and still has to
  // lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Sets the fields that the "tools" case expects to see filled in. The status text comes out in the
// JSON as "summary", while the fields left alone here come out as false or null, such as
// picks_model and note.
cn::AppRow row(std::string id, std::string name) {
  cn::AppRow r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.state = "connected";
  r.status = "Connected · qwen";
  r.model = "qwen";
  r.pending = {"Point Codex at qwen when it closes"};
  r.installed = true;
  r.waiting_connect = true;
  return r;
}

struct AppsHarness {
  // Must stay declared before h: members are initialised in this order and h takes a copy of this
  // pointer. The commands and the test then share one engine, so a test can change its answers
  // after the harness is built.
  std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
  CommandHarness h{nullptr, std::nullopt, engine};

  AppsHarness() {
    auto snap = h.agent.current();
    snap.serve_port = 8177;
    snap.models = {model_view("p1", true)};
    h.agent.publish(snap);
  }
  std::size_t notices() const { return h.agent.count<AgentRequest::ConnectChanged>(); }
};

// The log lines written while `run` runs.
std::string logged(const std::function<void()>& run) {
  TempDir logs;
  EXPECT_TRUE(vc::log::use_file(logs / "agent.log").has_value());
  vc::log::set_level(vc::log::Level::Info);
  run();
  // Flushed before the file is read. Without it a line still buffered would be missed, and the
  // checks that a text is absent from the log could pass for the wrong reason.
  vc::log::flush();
  return slurp(logs / "agent.log");
}

TEST(AppCommands, GoodCallsReachTheEngine) {
  AppsHarness t;
  t.engine->rows = std::vector<cn::AppRow>{row("codex", "Codex")};
  // Each list holds its own text, to show where it ends up. later_lines becomes "info"; notes and
  // then warnings are joined, in that order, into "notes"; lines is left out of the reply
  // altogether.
  cn::ChangeReport report;
  report.lines = {"not for the page"};
  report.later_lines = {"Codex now uses Tessaryn Vurn."};
  report.notes = {"Restart Codex"};
  report.warnings = {"couldn't read the old file"};
  t.engine->report = report;
  struct Case {
    const char* cmd;
    const char* args;
    const char* reply;
    const char* call;
    // A running total, because the cases share one harness and run in order. The two connects, the
    // disconnect and the cancel add one each, which makes 4; listing and turning invitations on
    // add none. The cancel counts even though the engine answers false here.
    std::size_t notices;  // ConnectChanged sent to the agent so far
  };
  const std::string change =
      R"({"info":["Codex now uses Tessaryn Vurn."],"notes":["Restart Codex","couldn't read the old file"]})";
  const Case cases[] = {
      {"tools", "{}",
       R"([{"id":"codex","name":"Codex","installed":true,"state":"connected","model":"qwen","summary":"Connected · qwen",)"
       R"("picks_model":false,"pending":["Point Codex at qwen when it closes"],"waiting_connect":true,)"
       R"("waiting_disconnect":false,"note":null,"invitations_off":false}])",
       "tools 1", 0},
      {"connect_tool", R"({"tool":"codex","model":"qwen"})", change.c_str(), "connect codex qwen http://127.0.0.1:8177",
       1},
      {"connect_tool", R"({"tool":"opencode","model":null})", change.c_str(),
       "connect opencode - http://127.0.0.1:8177", 2},
      {"disconnect_tool", R"({"tool":"claude"})", change.c_str(), "disconnect claude", 3},
      {"cancel_pending_tool", R"({"tool":"codex"})", "null", "cancel codex", 4},
      {"invitations_on", R"({"tool":"claude"})", "null", "invitations claude", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandHarness::json_of(t.h.call(c.cmd, c.args)), c.reply) << c.cmd;
    EXPECT_EQ(t.engine->calls().back(), c.call);
    // Polled rather than compared once, since the notice travels to the agent separately from the
    // reply and may be counted a little later.
    EXPECT_TRUE(eventually([&] { return t.notices() == c.notices; })) << c.cmd << " " << t.notices();
  }
}

TEST(AppCommands, UnknownAppsNeverReachTheEngine) {
  AppsHarness t;
  const std::string log = logged([&] {
    // Names are matched exactly: "Codex" fails on its capital letter and "codex " below on its
    // trailing space. The text is quoted back as it was given, with the space kept.
    EXPECT_EQ(CommandHarness::error_of(t.h.call("connect_tool", R"({"tool":"Codex"})")), "unknown app Codex");
    EXPECT_EQ(CommandHarness::error_of(t.h.call("disconnect_tool", R"({"tool":"codex "})")), "unknown app codex ");
  });
  EXPECT_TRUE(t.engine->calls().empty());
  EXPECT_NE(log.find("app not connected"), std::string::npos) << log;
  EXPECT_NE(log.find("unknown app Codex"), std::string::npos) << log;
  // The two commands differ here: a refused connect is logged with its error, while a refused
  // disconnect leaves no such line.
  EXPECT_EQ(log.find("app not disconnected"), std::string::npos) << log;
  // The connect's notice only: an unknown app's disconnect tells the agent nothing.
  EXPECT_TRUE(eventually([&] { return t.notices() == 1; }));
  // The poll above ends as soon as the count is one. Counting again once the agent has stopped
  // would also show a second notice that came in after that moment.
  t.h.agent.stop();
  EXPECT_EQ(t.notices(), 1u);
}

TEST(AppCommands, EngineFailuresAreTheirTexts) {
  AppsHarness t;
  // One error is used for all five commands, so the loop below can check that each passes the
  // engine's text on unchanged, without a prefix of its own.
  const auto io = vc::CoreError::other("connect folder busy");
  t.engine->rows = vc::fail(io);
  t.engine->report = vc::fail(io);
  t.engine->cancelled = vc::fail(io);
  t.engine->cleared = vc::fail(io);
  const std::string log = logged([&] {
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::string>>{
             {"tools", "{}"},
             {"connect_tool", R"({"tool":"codex"})"},
             {"disconnect_tool", R"({"tool":"codex"})"},
             {"cancel_pending_tool", R"({"tool":"codex"})"},
             {"invitations_on", R"({"tool":"codex"})"},
         }) {
      EXPECT_EQ(CommandHarness::error_of(t.h.call(cmd, args)), "connect folder busy") << cmd;
    }
  });
  EXPECT_NE(log.find("app not connected"), std::string::npos);
  EXPECT_NE(log.find("app not disconnected"), std::string::npos);
  EXPECT_EQ(log.find("waiting change cancelled"), std::string::npos) << "a failed cancel logs nothing";
  // A failed change still tells the agent; a failed cancel does not.
  EXPECT_TRUE(eventually([&] { return t.notices() == 2; }));
  // Two is one notice each for the failed connect and the failed disconnect. The count is taken
  // again after the stop, so that a late notice from the cancel would show.
  t.h.agent.stop();
  EXPECT_EQ(t.notices(), 2u);
}

TEST(AppCommands, AChangeAnswersWhenTheAgentHasStopped) {
  AppsHarness t;
  // Stopped before the calls, so there is no one left to tell about a change. The change itself
  // has been made by then, so the reply must still be the engine's and not an error about the
  // agent.
  t.h.agent.stop();
  EXPECT_EQ(CommandHarness::json_of(t.h.call("connect_tool", R"({"tool":"codex"})")), R"({"info":[],"notes":[]})");
  EXPECT_EQ(CommandHarness::json_of(t.h.call("disconnect_tool", R"({"tool":"codex"})")), R"({"info":[],"notes":[]})");
  EXPECT_EQ(CommandHarness::json_of(t.h.call("cancel_pending_tool", R"({"tool":"codex"})")), "null");
}

// ---- the real engine ------------------------------------------------------------------------

TEST(AppCommandsReal, NothingInstalledListsTheThreeAppsOff) {
  FakeApps apps;  // no programs on its PATH
  CommandHarness h(nullptr, apps.dirs());
  auto answer = h.call("tools");
  ASSERT_TRUE(answer) << CommandHarness::error_of(answer);
  std::vector<std::string> ids;
  for (const auto& r : answer->elements()) {
    ids.push_back(std::string(r.find("id")->as_string()));
    EXPECT_EQ(r.find("state")->as_string(), "off");
    EXPECT_FALSE(r.find("installed")->as_bool());
    EXPECT_TRUE(r.find("note")->is_null());
    // The same twelve keys as in the JSON that GoodCallsReachTheEngine spells out, so a field
    // added to or dropped from the reply has to be changed in both tests.
    EXPECT_EQ(r.members().size(), 12u);
  }
  // The order is part of the check. The tests below pick apps by position and count on opencode
  // being element 0 and claude element 1.
  EXPECT_EQ(ids, (std::vector<std::string>{"opencode", "claude", "codex"}));
}

// The commands over the connect engine for a data root of their own, the stand-in apps' folders
// and the real clock (the apps' programs run as children); the UI's status serves one language
// model that the desired state names.
struct RealApps {
  // apps and root must come before h, whose initialiser uses both. They are also destroyed after
  // it, so the folders outlast the engine that works in them.
  FakeApps apps;
  TempDir root;
  CommandHarness h{nullptr, apps.dirs(),
                   ui::commands::connect_engine(root.path(), apps.dirs(), rt::Clock::system(), {})};

  RealApps() {
    // This runs after h and its engine are built, so the programs have to be found when a command
    // is called and not when the engine is made.
    apps.all_installed();
    vc::state::desired::DesiredState desired;
    desired.pipelines = {installed(language_model("p1", "qwen.gguf", "qwen"))};
    EXPECT_TRUE(vc::state::desired::save_desired_state(desired, root.path()));
    auto snap = h.agent.current();
    auto lm = model_view("p1", true);
    // The desired state and the published status have to agree on the model: both use the id p1
    // and the name qwen, and qwen is what connect_tool is given below.
    lm.alias = "qwen";
    lm.display_name = "Qwen 3";
    lm.serving = true;
    lm.context = 32768;
    lm.tools = true;
    lm.settings = vc::state::model_settings::ModelSettings{};
    snap.models = {lm};
    snap.serve_port = 8177;
    h.agent.publish(snap);
  }
  fs::path dir() const { return cn::connect_state_dir(root.path()); }
  fs::path opencode_config() const { return apps.home() / ".config" / "opencode" / "opencode.json"; }
  // Reads element 0, which is opencode in the fixed order of the list. If the listing fails it
  // returns an empty text, so the caller's comparison fails instead of dereferencing an error.
  std::string opencode_state() {
    auto listed = h.call("tools");
    EXPECT_TRUE(listed) << CommandHarness::error_of(listed);
    return listed ? std::string(listed->elements()[0].find("state")->as_string()) : "";
  }
};

TEST(AppCommandsReal, ConnectListDisconnectAndInvitations) {
  RealApps r;
  auto& h = r.h;
  auto& apps = r.apps;
  const auto& root = r.root;
  auto connected = h.call("connect_tool", R"({"tool":"opencode","model":"qwen"})");
  ASSERT_TRUE(connected) << CommandHarness::error_of(connected);
  ASSERT_NE(connected->find("info"), nullptr);
  const std::string config = slurp(apps.home() / ".config" / "opencode" / "opencode.json");
  // The address written into the app's own config is the one built from the published port 8177,
  // so this follows the value from the status through the command to the file.
  EXPECT_NE(config.find("http://127.0.0.1:8177"), std::string::npos) << config;

  auto listed = h.call("tools");
  ASSERT_TRUE(listed);
  const auto& opencode = listed->elements()[0];
  EXPECT_EQ(opencode.find("id")->as_string(), "opencode");
  EXPECT_EQ(opencode.find("state")->as_string(), "connected");
  EXPECT_EQ(opencode.find("model")->as_string(), "qwen");
  EXPECT_TRUE(opencode.find("installed")->as_bool());

  // A model given for a connected app is a model change, and answers the same way.
  EXPECT_TRUE(h.call("connect_tool", R"({"tool":"opencode","model":"qwen"})"));

  auto gone = h.call("disconnect_tool", R"({"tool":"opencode"})");
  ASSERT_TRUE(gone) << CommandHarness::error_of(gone);
  // Disconnecting leaves no config file behind at all, rather than one with the entry taken out.
  EXPECT_FALSE(fs::exists(apps.home() / ".config" / "opencode" / "opencode.json"));
  EXPECT_EQ(h.call("tools")->elements()[0].find("state")->as_string(), "off");

  // Nothing waits: the cancel still answers null.
  EXPECT_EQ(CommandHarness::json_of(h.call("cancel_pending_tool", R"({"tool":"codex"})")), "null");

  // Invitations: never invited leaves no record; turned off, then on again.
  const fs::path dir = cn::connect_state_dir(root.path());
  EXPECT_EQ(CommandHarness::json_of(h.call("invitations_on", R"({"tool":"codex"})")), "null");
  EXPECT_EQ(cn::read_invitations(dir).count("codex"), 0u);
  // Written straight into the state folder, past the commands, so the listing that follows shows
  // that they read the record at the time of the call.
  ASSERT_TRUE(cn::record_invitation_dont_ask(dir, "claude", true));
  EXPECT_TRUE(h.call("tools")->elements()[1].find("invitations_off")->as_bool());
  EXPECT_EQ(CommandHarness::json_of(h.call("invitations_on", R"({"tool":"claude"})")), "null");
  EXPECT_FALSE(h.call("tools")->elements()[1].find("invitations_off")->as_bool());
  EXPECT_TRUE(cn::read_invitation(dir, "claude").is_default());

  // Four notices: the connect, the model change, the disconnect, and the cancel that found nothing
  // waiting. The listings and the invitation calls send none.
  EXPECT_TRUE(eventually([&] { return h.agent.count<AgentRequest::ConnectChanged>() == 4; }));
}

TEST(AppCommandsReal, APausedAppStaysOff) {
  RealApps r;
  ASSERT_TRUE(r.h.call("connect_tool", R"({"tool":"opencode"})"));
  // No model serves for a while: the agent puts the app back and lists it to tick again.
  cn::AppsSetup setup;
  // A second set of apps plays the agent's side. It shares no objects with the engine behind the
  // commands, just the app folders and the state folder, so the commands can learn of the pause
  // through the files alone.
  setup.dirs = r.apps.dirs();
  setup.api_base = "http://127.0.0.1:8177";
  setup.connect_dir = r.dir();
  cn::EngineState agent_engine{rt::Clock::system()};
  const cn::UserApps agent_apps(setup, rt::Clock::system(), agent_engine);
  ASSERT_TRUE(cn::untick_connected_apps({}, agent_apps.registry, r.dir(), false));
  EXPECT_FALSE(fs::exists(r.opencode_config()));
  EXPECT_EQ(r.opencode_state(), "paused");
  const std::string log = logged([&] {
    // The config is already gone, so this disconnect has nothing to undo there. What it changes is
    // the paused state, which is why the reply speaks of staying off and the state then goes from
    // "paused" to "off".
    EXPECT_EQ(CommandHarness::json_of(r.h.call("disconnect_tool", R"({"tool":"opencode"})")),
              R"({"info":["OpenCode stays off when a model serves again."],"notes":[]})");
  });
  EXPECT_NE(log.find("app stays off when a model serves again"), std::string::npos) << log;
  EXPECT_NE(log.find("app disconnected"), std::string::npos) << log;
  EXPECT_EQ(r.opencode_state(), "off");
}

}  // namespace
}  // namespace vurn_test

