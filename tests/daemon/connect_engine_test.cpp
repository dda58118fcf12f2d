// What the running agent asks of the connect engine's first half: the recovery of changes cut
// short at start-up and in its upkeep, the waiting disconnects that decide whether finish-disconnects starts at
// shutdown, and the upkeep's check of models whose port another program holds.

#include <mutex>

#include "core/connect/apps/codex/codex.hpp"
#include "core/connect/apps/opencode/opencode.hpp"
#include "core/connect/change.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/records.hpp"
#include "core/engines/llm/config.hpp"
#include "core/foundation/hash.hpp"
#include "core/lifecycle/model_files.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/support/fake_apps.hpp"
#include "tests/support/kill_at.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/port_hold.hpp"

namespace {

using namespace vurn_test;
using namespace std::chrono_literals;
namespace cn = vurn_core::connect;
namespace fs = std::filesystem;
using vurn_core::engines::EngineEvent;
using vurn_core::engines::EngineModelState;

// Builds the path and creates nothing, so a test that moves files in before the agent has made the
// folder calls create_directories first.
fs::path connect_dir(const AgentHarness& h) { return vurn_core::state_dir(h.root()) / "connect"; }

// The cut is written by hand: the app's file already holds the new text and a prepared file lies
// where the change left it, but there is no record. Start-up has to finish the change, not undo
// it: the record appears with the prepared text and the app's file stays as it is.
TEST(ConnectAtStart, AChangeCutShortIsSettledBeforeTheAgentRuns) {
  AgentHarness h;
  const fs::path app = h.root() / "home" / "app.json";
  put(app, "after");
  const fs::path record = cn::record_file_path(connect_dir(h), "opencode", app);
  cn::Record r;
  r.tool = "opencode";
  r.path = app.string();
  r.written = "after";
  r.prior = vc::json::Value::object();
  const std::string record_text = *cn::record_to_json(r);
  // The prepared file carries the app's path, its text before and after the change, and the record
  // to be written. The app's file equals "after", so the change got past the file and lacks its
  // record.
  put(cn::prepared_file_path(record), *cn::prepared_to_json({app.string(), "before", "after", std::nullopt, record_text}));
  h.start();
  // The prepared file's removal is the one thing waited for. The record is read right after it
  // without a wait, so the test also relies on the record being written first.
  ASSERT_TRUE(eventually([&] { return !fs::exists(cn::prepared_file_path(record)); }));
  EXPECT_EQ(slurp(record), record_text);
  EXPECT_EQ(slurp(app), "after");
  EXPECT_TRUE(h.stop());
}

TEST(ConnectInUpkeep, AConnectCutBetweenTheFileAndItsRecordIsSettledByTheNextRound) {
  // A command killed while the agent runs, after it wrote OpenCode's file and before its record:
  // the cut is made in a folder of its own first (the record's name does not depend on the
  // folder), and what it left is moved into the running agent's connect folder.
  if (!vurn_test::kill_at::carried_here()) return;
  TempDir scratch;
  const fs::path side = scratch.path() / "connect";
  vurn_core::UserDirs dirs;
  dirs.home = scratch.path() / "home";
  dirs.host_root = scratch.path() / "host";
  rt::ManualClock side_clock;
  cn::EngineState side_state{side_clock};
  cn::ProcessInspector inspector{dirs.host_root, side_clock};
  const cn::apps::opencode::OpenCodeIntegration opencode(dirs, inspector, side_clock, "http://127.0.0.1:8100");
  const fs::path config = *dirs.home / ".config" / "opencode" / "opencode.json";
  const fs::path record = cn::record_file_path(side, "opencode", config);
  cn::OfferedModel model;
  model.name = "qwen3-coder";
  model.context = 32768;
  model.tools = true;
  bool between = false;
  // Tries the cut at step 1, 2, 3 and so on until one leaves the wanted state. A run that finishes
  // means n has passed the last step, so the loop stops there and the assertion after it fails;
  // 200 only bounds the search.
  for (std::uint64_t n = 1; n < 200 && !between; ++n) {
    // Each try starts from an empty connect folder and the same OpenCode file, or leftovers of the
    // cut before would decide what this one finds.
    fs::remove_all(side);
    put(config, "{\"theme\": \"dark\"}\n");
    const auto ending = vurn_test::kill_at::run_cut_at(
        n, [&] { return cn::connect_app({}, opencode, side, side_state.used, {model}, {}).has_value(); });
    ASSERT_NE(ending, vurn_test::kill_at::Ending::Failed) << "cut at " << n;
    if (ending == vurn_test::kill_at::Ending::Finished) break;
    // Three signs together place the cut: the config already names the agent, its record isn't
    // there yet, and the prepared file still is. A cut before the file was written fails the
    // first, one after the record fails the second.
    between = slurp(config).find("tessaryn") != std::string::npos && !fs::exists(record) &&
              fs::exists(cn::prepared_file_path(record));
  }
  ASSERT_TRUE(between) << "no cut fell between the file and its record";

  AgentHarness h;
  h.start();
  ASSERT_TRUE(h.idle());
  // Taken before the cut change is moved in, so that a higher revision later can only come from
  // what happened after this point.
  const auto revision = h.status().connect_revision;
  fs::create_directories(connect_dir(h));
  // The file keeps its name and changes folder only. The app path inside it still points into the
  // scratch home, which therefore has to outlive the agent's round.
  const fs::path prepared = connect_dir(h) / cn::prepared_file_path(record).filename();
  // A rename puts the whole file in place in one step, so a round can't read half of it. It works
  // only while both folders are on one filesystem.
  fs::rename(cn::prepared_file_path(record), prepared);
  EXPECT_TRUE(cn::list_connected_apps(connect_dir(h))->empty()) << "pointed at the agent, listed nowhere";
  h.advance(5s);
  ASSERT_TRUE(eventually([&] { return !fs::exists(prepared); }));
  const auto listed = cn::list_connected_apps(connect_dir(h));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().tool, "opencode");
  EXPECT_EQ(listed->front().path, config);
  EXPECT_EQ(listed->front().state, cn::AppState::Connected);
  ASSERT_TRUE(eventually([&] { return h.status().connect_revision > revision; })) << "the status shows the change";
  EXPECT_TRUE(h.stop());
}

// The files of a folder by name, and their texts.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  // Reads the folder's own level: subfolders and their contents are left out. A folder that
  // doesn't exist makes the iterator throw.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().filename().string()] = slurp(e.path());
  return out;
}

TEST(ConnectInUpkeep, ACodexDisconnectCutAfterItRemovedTheCatalogIsUndoneWholeByTheNextRound) {
  // `disconnect codex` killed after it put config.toml back and removed the catalog, before its
  // change was done: the running agent's next round undoes both, so config.toml is pointed at
  // the agent again with the catalog it names beside it. The cut is made in a folder of its own;
  // what it left is moved into the agent's connect folder, the paths inside made the agent's.
  if (!vurn_test::kill_at::carried_here()) return;
  FakeApps apps;
  apps.codex_answers(R"({"models": [{"slug": "gpt-5", "visibility": "list", "priority": 5,)"
                     R"( "base_instructions": "Be helpful.", "experimental_supported_tools": []}]})",
                     true);
  const vurn_core::UserDirs dirs = apps.dirs();
  rt::ManualClock side_clock;
  cn::EngineState side_state{side_clock};
  cn::ProcessInspector inspector{dirs.host_root, side_clock};
  const cn::apps::codex::CodexIntegration codex(dirs, inspector, side_clock, "http://127.0.0.1:8100");
  const fs::path side = apps.connect_dir();
  const fs::path config = apps.home() / ".codex" / "config.toml";
  const fs::path catalog = apps.home() / ".codex" / "tessaryn-models.json";
  const std::string original = "model = \"gpt-5\"\n";
  put(config, original);
  cn::OfferedModel model;
  model.name = "qwen3-coder";
  model.context = 32768;
  model.tools = true;
  // One full connect gives the state that every try below starts from; the config, the catalog and
  // the connect folder's files are copied from it right after.
  ASSERT_TRUE(cn::connect_app({}, codex, side, side_state.used, {model}, {}));
  const std::string connected = slurp(config);
  const std::string catalog_text = slurp(catalog);
  const auto side_files = files_in(side);
  bool between = false;
  for (std::uint64_t n = 1; n < 200 && !between; ++n) {
    // Empties the folder but keeps it, then puts back the files, the config and the catalog as the
    // connect left them. A cut disconnect may have changed any of these, and the next try needs an
    // app that is still connected.
    for (const auto& e : fs::directory_iterator(side)) fs::remove_all(e.path());
    for (const auto& [name, text] : side_files) put(side / name, text);
    put(config, connected);
    put(catalog, catalog_text);
    const auto ending = vurn_test::kill_at::run_cut_at(
        n, [&] { return cn::run_disconnect({}, codex, side, side_state.used, std::nullopt, false).has_value(); });
    ASSERT_NE(ending, vurn_test::kill_at::Ending::Failed) << "cut at " << n;
    if (ending == vurn_test::kill_at::Ending::Finished) break;
    // The change is still open, the catalog is gone and config.toml is back to the text from
    // before the connect: both steps were made, and neither was marked done.
    between = fs::exists(side / "codex.change") && !fs::exists(catalog) && slurp(config) == original;
  }
  ASSERT_TRUE(between) << "no cut fell after the catalog's removal";

  AgentHarness h;
  h.start();
  ASSERT_TRUE(h.idle());
  const fs::path agents = connect_dir(h);
  fs::create_directories(agents);
  // The pairs are bound by copy so that the text can be edited here. A file may name the folder
  // several times, so the replacing goes on until no mention is left.
  for (auto [name, text] : files_in(side)) {
    for (auto at = text.find(side.string()); at != std::string::npos; at = text.find(side.string(), at))
      text.replace(at, side.string().size(), agents.string());
    // The files arrive one at a time. The agent is idle and its clock stands still until the
    // advance below, which keeps a round from meeting half of them.
    put(agents / name, text);
  }
  h.advance(5s);
  ASSERT_TRUE(eventually([&] { return !cn::has_cut_short_changes(agents); }));
  EXPECT_EQ(slurp(config), connected);
  ASSERT_TRUE(fs::exists(catalog)) << "config.toml names a catalog that isn't there";
  EXPECT_EQ(slurp(catalog), catalog_text);
  // The hash kept in the connect folder has to match the restored catalog as well, not just the
  // catalog's text.
  EXPECT_EQ(slurp(agents / "codex-catalog.sha256"), vurn_core::sha256_hex(catalog_text));
  EXPECT_TRUE(h.stop());
}

// Each case gets its own agent, with the waiting change on disk before the start. The relaunch is
// replaced by a counter, so the shutdown's decision is seen without any process being started.
TEST(ConnectAtShutdown, OnlyAWaitingDisconnectStartsFinishDisconnects) {
  struct Case {
    const char* what;
    cn::PendingChange change;
    std::size_t relaunches;
  };
  for (const auto& c : {Case{"a waiting disconnect", cn::PendingChange::disconnect(), 1},
                        Case{"a waiting connect", cn::PendingChange::connect("m"), 0}}) {
    AgentHarness h;
    cn::Pending waiting;
    waiting.id = "1-1";
    waiting.tool = "claude";
    waiting.part = "code";
    waiting.change = c.change;
    waiting.since = 1;
    ASSERT_TRUE(cn::record_pending_change({}, connect_dir(h), h.deps.app_upkeep.engine->changes, waiting));
    // The agent may call the relaunch from its own thread, so the count is guarded both there and
    // where the test reads it.
    std::mutex mu;
    std::size_t relaunches = 0;
    h.deps.relaunch = [&](const fs::path&, const std::vector<std::string>&) -> vc::Result<void, vc::CoreError> {
      std::lock_guard lk(mu);
      ++relaunches;
      return {};
    };
    h.start_connected();
    EXPECT_TRUE(h.stop()) << c.what;
    std::lock_guard lk(mu);
    EXPECT_EQ(relaunches, c.relaunches) << c.what;
  }
}

// The served model "chat" whose port in the swap configuration another program holds.
struct HeldPort : AgentHarness {
  // A member is built before the constructor's body runs, so the port is already held when its
  // number goes into the swap configuration.
  PortHold other;
  HeldPort() {
    write_session(session());
    vurn_core::state::desired::DesiredState desired;
    desired.pipelines.push_back({language_model("p1", "m.gguf", "chat"), false, false});
    // An hour between telemetry rounds keeps them out of the tests here, which move the clock by
    // three times 5 s.
    desired.telemetry_interval_secs = 3600;
    EXPECT_TRUE(vurn_core::state::desired::save_desired_state(desired, root()));
    put(vurn_core::models_dir(root()) / "m.gguf", std::string(4096, 'x'));
    // The marker comes after the file because it is written for the model at that path.
    EXPECT_TRUE(vurn_core::lifecycle::model_files::write_size_marker(vurn_core::models_dir(root()) / "m.gguf"));
    put(vurn_core::engines::llm::config::swap_config_path(root()),
        "{\"models\": {\"chat\": {\"proxy\": \"http://127.0.0.1:" + std::to_string(other.port()) + "\"}}}");
  }
};

// Both runs have the same held port; only the engine's report differs. A loaded model's port is
// expected to be taken by its own engine, while an idle model has no engine that could hold it.
TEST(ConnectPortCheck, AModelWhoseEngineHoldsItsPortIsNotRestartedAndAnIdleOneIs) {
  for (bool loaded : {true, false}) {
    HeldPort h;
    ASSERT_TRUE(h.other.held());
    h.start();
    ASSERT_TRUE(eventually([&] { return h.zenoh.opened().size() == 1; }));
    h.job(dm::JobEvent{dm::JobEvent::EnginesChanged{
        {vc::engines::EngineHealth{.kind = "llm", .running = true, .models = {"chat"}}}}});
    if (loaded) {
      h.engine_event(EngineEvent{EngineEvent::ModelStates{{{"chat", EngineModelState::Starting}}}});
      h.engine_event(EngineEvent{EngineEvent::ModelStates{{{"chat", EngineModelState::Ready}}}});
    }
    // The rounds wait until the last status put shows the state wanted, or a round could judge the
    // loaded model while it still counted as idle.
    ASSERT_TRUE(eventually([&] {
      auto puts = h.puts_with("tavro/devices/d1/models/chat/status");
      return !puts.empty() && puts.back().payload.find(loaded ? "\"loaded\"" : "\"idle\"") != std::string::npos;
    }));
    // A restart needs the model named on two rounds in a row, so three are one more than enough.
    // Waiting for idle before each advance keeps the rounds apart.
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(h.idle());
      h.advance(5s);
    }
    // The last round must be over before the count is read: a count that should stay 0 can't be
    // waited for, only checked once the work is done.
    ASSERT_TRUE(h.idle());
    if (loaded) {
      EXPECT_EQ(h.worker->count("restart llm"), 0u) << "its own engine holds a loaded model's port";
    } else {
      EXPECT_TRUE(eventually([&] { return h.worker->count("restart llm") == 1; })) << "named on two rounds in a row";
    }
  }
}

// Once the engine has published its models' ports, the upkeep's rounds judge those and read no
// swap configuration: one that lists no port for the model, or none at all, leaves an idle model
// whose published port another program holds to be restarted all the same.
TEST(ConnectPortCheck, TheRoundsJudgeThePortsTheEnginePublishedWithoutReadingItsConfiguration) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> configurations = {
      {"no swap configuration", std::nullopt},
      {"a swap configuration without the model's port", R"({"models": {"chat": {"cmd": "serve"}}})"},
  };
  for (const auto& [what, text] : configurations) {
    SCOPED_TRACE(what);
    HeldPort h;
    ASSERT_TRUE(h.other.held());
    const fs::path config = vurn_core::engines::llm::config::swap_config_path(h.root());
    // The fixture wrote a configuration that names the held port. With it removed before the
    // start, the published port is the only one that can lead to a restart.
    fs::remove(config);
    if (text) put(config, *text);
    // The engines' context the start hands the engine worker, taken on the agent's thread.
    std::mutex mu;
    std::shared_ptr<vc::engines::EngineContext> engines;
    // The capture copies the harness's own starter before the assignment replaces it, so inner
    // calls that one and not this lambda again.
    h.deps.start_engine_worker = [inner = h.deps.start_engine_worker, &mu, &engines](
                                     const boost::asio::any_io_executor& ex, const fs::path& root,
                                     auto classifier_tx, auto engine_tx,
                                     std::shared_ptr<vc::engines::EngineContext> context) {
      {
        // The context is copied before it is moved on to the inner starter, and the lock ends with
        // this block, so it isn't held while the worker starts.
        std::lock_guard lk(mu);
        engines = context;
      }
      return inner(ex, root, std::move(classifier_tx), std::move(engine_tx), std::move(context));
    };
    h.start();
    ASSERT_TRUE(eventually([&] { return h.zenoh.opened().size() == 1; }));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(mu);
      return engines != nullptr;
    }));
    std::shared_ptr<vc::engines::EngineContext> published;
    {
      std::lock_guard lk(mu);
      published = engines;
    }
    // Stands for what the engine would publish, with the port the test holds as the one for
    // "chat". It comes before the rounds below so that each of them finds it.
    published->publish_model_ports({{"chat", h.other.port()}});
    h.job(dm::JobEvent{dm::JobEvent::EnginesChanged{
        {vc::engines::EngineHealth{.kind = "llm", .running = true, .models = {"chat"}}}}});
    ASSERT_TRUE(eventually([&] {
      auto puts = h.puts_with("tavro/devices/d1/models/chat/status");
      return !puts.empty() && puts.back().payload.find("\"idle\"") != std::string::npos;
    }));
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(h.idle());
      h.advance(5s);
    }
    ASSERT_TRUE(h.idle());
    EXPECT_TRUE(eventually([&] { return h.worker->count("restart llm") == 1; })) << "named on two rounds in a row";
  }
}

}  // namespace
