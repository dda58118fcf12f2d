// Start-up in order and the ordered shutdown, run in process.

#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/engines/context.hpp"
#include "core/engines/llm/backend.hpp"
#include "core/engines/llm/builds.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/foundation/version.hpp"
#include "core/json/parse.hpp"
#include "core/lifecycle/model_files.hpp"
#include "core/policy/document.hpp"
#include "core/routing/placement.hpp"
#include "core/serve/context.hpp"
#include "core/transport/messages.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/support/fake_store.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;
using vurn_core::log::Capture;
using vurn_core::log::Level;

std::vector<std::string> messages_of(const Capture& cap, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& r : cap.records())
    if (r.target == target) out.push_back(r.message);
  return out;
}

TEST(DaemonStart, UnonboardedStartsInOrderServesNothingAndQuitsCleanly) {
  Capture cap;
  AgentHarness h;
  h.start();
  ASSERT_TRUE(eventually([&] { return h.status().edition == "desktop"; })) << "the first published snapshot";
  auto r = h.stop();
  ASSERT_TRUE(r) << r.error().text();

  auto lines = messages_of(cap, "vurn_core::daemon");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "tessaryn daemon starting");
  EXPECT_EQ(lines[1], "not onboarded; run: tessaryn register --registration-key <key>");
  const auto starts = cap.at(Level::Info, "tessaryn daemon starting");  // kept: field() points into it
  ASSERT_FALSE(starts.empty());
  const auto* start = starts.at(0).field("edition");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(*start, "desktop");
  EXPECT_TRUE(h.zenoh.opened().empty()) << "no connection without a session";
  EXPECT_TRUE(fs::exists(vurn_core::state::desired::desired_state_path(h.root())));
  EXPECT_TRUE(fs::exists(vurn_core::status_file_path(h.root())));
  EXPECT_FALSE(fs::exists(vurn_core::state_dir(h.root()) / "running")) << "removed at shutdown";
  for (const char* d : {"state", "models", "logs", "previous"}) EXPECT_TRUE(fs::is_directory(h.root() / d)) << d;
  auto requests = h.worker->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), "reconcile") << "the engines are brought in line at start, also without a session";
  EXPECT_EQ(requests.back(), "stop_all");
}

TEST(DaemonStart, CrashTestHookStopsOnlyForItsOwnVersion) {
  const std::string version(vurn_core::agent_version());
  struct Case {
    std::string content;
    bool stops;
  };
  for (const auto& c : {Case{version + "\n", true}, Case{"  " + version + " \t", true}, Case{"0.0.1\n", false},
                        Case{"", false}, Case{version + std::string(70, ' '), false}}) {
    AgentHarness h;
    put(vurn_core::state_dir(h.root()) / "test-crash", c.content);
    h.start();
    if (c.stops) {
      auto r = h.join();
      ASSERT_FALSE(r) << c.content;
      EXPECT_EQ(r.error().text(), "test-crash marker");
      EXPECT_FALSE(fs::exists(vurn_core::state_dir(h.root()) / "running")) << "stopped before the marker";
    } else {
      ASSERT_TRUE(eventually([&] { return fs::exists(vurn_core::status_file_path(h.root())); })) << c.content;
      EXPECT_TRUE(h.stop());
    }
  }
  AgentHarness dir_case;
  fs::create_directories(vurn_core::state_dir(dir_case.root()) / "test-crash");
  dir_case.start();
  ASSERT_TRUE(eventually([&] { return fs::exists(vurn_core::status_file_path(dir_case.root())); }));
  EXPECT_TRUE(dir_case.stop()) << "a folder of that name is no marker";
}

TEST(DaemonStart, RunningMarkerTellsACrashAndIsLockedForTheRun) {
  TempDir dir;
  auto deps_of = [](AgentHarness& h) { return h.deps; };
  {
    AgentHarness h;
    // Declared after the harness, so the tasks the starts leave behind end before the stand-ins
    // they use are gone.
    vurn_core::runtime::Runtime rt;
    auto channels = vurn_core::daemon::new_daemon_channels(h.root(), false, h.user_dirs);
    auto first = rt::block_on(rt, vurn_core::daemon::start_daemon(channels.context, deps_of(h)));
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->unclean_exit);
    // A second start while the first holds the marker's lock is refused.
    auto second = rt::block_on(rt, vurn_core::daemon::start_daemon(channels.context, deps_of(h)));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), vurn_core::daemon::already_running({}));
    ::close(first->running_marker_fd);
    // The marker left by a run that did not shut down: the next start knows.
    auto third = rt::block_on(rt, vurn_core::daemon::start_daemon(channels.context, deps_of(h)));
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->unclean_exit);
    ::close(third->running_marker_fd);
  }
}

TEST(DaemonStart, RefusedSettingsAreLoadedAtStartAndTheListIsFetched) {
  AgentHarness h;
  rt::Runtime rt;  // after the harness: the tasks the start leaves behind end first
  FakeStore store{rt};
  store.serve("/index/refused-settings.v1.json", {200, R"({"fetched":"1","providers":{"openai":["o1"]}})"});
  vurn_core::facts::Settings settings;
  settings.artifact_base = store.base();
  const fs::path state = vurn_core::state_dir(h.root());
  put(state / "refused-settings.json", R"({"gemini/g1":["top_k"]})");
  auto deps = h.deps;
  deps.refused_settings_list = true;
  auto channels = vurn_core::daemon::new_daemon_channels(h.root(), false, h.user_dirs, settings);
  auto started = rt::block_on(rt, vurn_core::daemon::start_daemon(channels.context, deps));
  ASSERT_TRUE(started);
  auto& serving = *started->serving.serve;
  EXPECT_EQ(serving.dialects.refused.of("gemini", "g1"), std::vector<std::string>{"top_k"});
  ASSERT_TRUE(eventually([&] { return serving.dialects.refused.of("openai", "o1").size() == 2; }));
  EXPECT_TRUE(fs::exists(state / "refused-settings-list.json"));
  ::close(started->running_marker_fd);
}

// The engines' context is made from the settings the start was handed: the pinned build reaches
// the build variants the store walks and the build choice, the store's address the fetches, the
// ports the engine's port choices, the serving port what the engine announces.
TEST(DaemonStart, TheEnginesTakeTheSettingsOfTheStart) {
  AgentHarness h;
  rt::Runtime rt;  // after the harness: the tasks the start leaves behind end first
  vurn_core::facts::Settings settings;
  settings.engine_build = "cuda-12.4";
  settings.artifact_base = "http://127.0.0.1:9/store";
  const std::uint16_t base = free_port_run(3);
  ASSERT_NE(base, 0) << "no run of free ports";
  settings.llm_backend_port = static_cast<std::uint16_t>(base + 2);
  settings.llm_backend_port_fixed = true;
  settings.llama_server_base_port = base;
  settings.serve_port = 9123;
  auto channels = vurn_core::daemon::new_daemon_channels(h.root(), false, h.user_dirs, settings);
  auto started = rt::block_on(rt, vurn_core::daemon::start_daemon(channels.context, h.deps));
  ASSERT_TRUE(started) << started.error().text();
  auto& engines = *started->serving.engines;
  EXPECT_EQ(engines.store()->engine_build_pin(), "cuda-12.4");
  EXPECT_EQ(engines.store()->engine_build_variants(), (std::vector<std::string>{"-cuda-12.4", ""}));
  EXPECT_EQ(engines.store()->artifact_base(), "http://127.0.0.1:9/store");
  EXPECT_EQ(engines.serve_port(), 9123);
  EXPECT_EQ(engines.backend().current_backend_port(), base + 2) << "before any choice";
  auto ports = vurn_core::engines::llm::backend::assign_model_ports(engines.backend(), {"a", "b"}, {});
  ASSERT_TRUE(ports) << ports.error().text();
  const auto range = vurn_core::engines::llm::backend::model_port_range(static_cast<std::uint16_t>(base));
  for (const char* alias : {"a", "b"}) {
    EXPECT_GE(ports->at(alias), range.first) << "from the base port the settings give";
    EXPECT_LE(ports->at(alias), range.last);
    EXPECT_NE(ports->at(alias), base + 2) << "not the backend port";
  }
  {
    PortHold taken(static_cast<std::uint16_t>(base + 2));
    ASSERT_TRUE(taken.held());
    auto chosen = vurn_core::engines::llm::backend::choose_backend_port(engines.backend());
    ASSERT_FALSE(chosen) << "the port the settings fix is not moved";
  }
  auto chosen = vurn_core::engines::llm::backend::choose_backend_port(engines.backend());
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(*chosen, base + 2);
  ::close(started->running_marker_fd);
}

// The small state files, each damaged: counted as none, with one warning naming the file, and
// kept aside as ".damaged" for a look. Five are read at start; the list of unusable engine builds
// when a build is chosen.
TEST(DaemonStart, DamagedStateFilesAreKeptAsideWithOneWarningEach) {
  Capture cap;
  AgentHarness h;
  const fs::path state = vurn_core::state_dir(h.root());
  const fs::path unusable = vurn_core::engines::llm::builds::unusable_builds_path(h.root());
  const std::vector<fs::path> files = {state / "refused-settings.json", state / "load-times.json",
                                       state / "model-names.json", state / "update.json",
                                       state / "setup-attempt.json", unusable};
  for (const auto& f : files) put(f, "{ damaged");
  h.start();
  ASSERT_TRUE(eventually([&] { return fs::exists(vurn_core::status_file_path(h.root())); }));
  EXPECT_TRUE(vurn_core::engines::llm::builds::unusable_skip_keys(h.root(), std::nullopt).empty());
  EXPECT_TRUE(h.stop());
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    EXPECT_EQ(slurp(f.string() + ".damaged"), "{ damaged");
    std::size_t warned = 0;
    for (const auto& r : cap.records()) {
      if (r.level == Level::Warn && r.message.starts_with(f.filename().string() + " is damaged")) ++warned;
    }
    EXPECT_EQ(warned, 1u);
  }
}

// The session's programs with a service manager that cannot be asked: each ask throws.
class ThrowingServiceManager final : public vurn_core::platform::Programs {
 public:
  vurn_core::Result<vurn_core::platform::ProgramExit, vurn_core::CoreError> run(
      const vurn_core::runtime::process::Command& command, vurn_core::platform::ProgramOutput output) override {
    refuse(command);
    return others.run(command, output);
  }
  std::optional<vurn_core::runtime::process::ProcessOutput> run_with_timeout(
      const vurn_core::runtime::process::Command& command, std::chrono::nanoseconds limit,
      vurn_core::runtime::Clock& clock) override {
    refuse(command);
    return others.run_with_timeout(command, limit, clock);
  }
  vurn_core::Result<void, vurn_core::CoreError> start_detached(
      const vurn_core::runtime::process::Command& command) override {
    refuse(command);
    return others.start_detached(command);
  }
  FakePrograms others;

 private:
  static void refuse(const vurn_core::runtime::process::Command& command) {
    if (command.program == "systemctl") throw std::runtime_error("no process slot left for systemctl");
  }
};

TEST(DaemonStart, AServiceFileRefreshThatThrowsIsLoggedAndTheStartGoesOn) {
  Capture cap;
  AgentHarness h;
  ThrowingServiceManager programs;
  h.deps.programs = &programs;
  h.start();
  ASSERT_TRUE(eventually([&] { return fs::exists(vurn_core::status_file_path(h.root())); }));
  EXPECT_TRUE(h.stop());
  const auto warned = cap.at(Level::Warn, "service files not brought up to date");
  ASSERT_EQ(warned.size(), 1u);
  ASSERT_NE(warned[0].field("error"), nullptr);
  EXPECT_EQ(*warned[0].field("error"), "no process slot left for systemctl");
  EXPECT_EQ(cap.count(Level::Warn, "app changes cut short not recovered"), 0u);
}

TEST(DaemonStart, UnreadableSessionStartsUnonboarded) {
  Capture cap;
  AgentHarness h;
  put(h.root() / "session.json", "{not json");
  h.start();
  ASSERT_TRUE(eventually([&] { return fs::exists(vurn_core::status_file_path(h.root())); }));
  EXPECT_TRUE(h.stop());
  EXPECT_EQ(cap.count(Level::Warn, "session unreadable; starting unonboarded"), 1u);
  EXPECT_EQ(cap.count(Level::Info, "not onboarded; run: tessaryn register --registration-key <key>"), 1u);
  EXPECT_EQ(slurp(h.root() / "session.json"), "{not json") << "left in place";
}

TEST(DaemonStart, SessionConnectsAndAnnouncesOnline) {
  AgentHarness h;
  h.write_session(h.session());
  h.start();
  ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d1/status").has_value(); }));
  EXPECT_EQ(*h.put_on("tavro/devices/d1/status"),
            R"({"status":"online","agent_version":")" + std::string(vurn_core::agent_version()) + "\"}");
  ASSERT_TRUE(h.stop());
  auto puts = h.puts_with("/status");
  ASSERT_GE(puts.size(), 2u);
  EXPECT_EQ(puts.back().payload,
            R"({"status":"offline","agent_version":")" + std::string(vurn_core::agent_version()) + "\"}");
  EXPECT_EQ(h.zenoh.closes(), 1u);
}

TEST(DaemonStart, InstalledAndRunningFlagsComeFromTheModelsOnDisk) {
  TempDir dir;
  namespace d = vurn_core::state::desired;
  const auto models = vurn_core::models_dir(dir.path());
  for (const char* name : {"m.gguf", "t.bin", "c.onnx", "a/b.gguf"}) {
    put(models / name, std::string(64, 'x'));
    ASSERT_TRUE(vurn_core::lifecycle::model_files::write_size_marker(models / name));
  }
  put(models / "short.gguf", std::string(10, 'x'));
  put(models / "short.gguf.size", "64");
  struct Case {
    d::Pipeline pipeline;
    bool installed, running;
  };
  const Case cases[] = {
      {language_model("served", "m.gguf", "chat"), true, true},
      {language_model("unserved", "m.gguf", ""), true, false},
      {transcriber("speech", "t.bin", "speech"), true, true},
      {d::Pipeline{d::Pipeline::ImageClassifier{"cam", "c.onnx"}}, true, false},
      {language_model("slash", "a/b.gguf", "b"), false, false},
      {language_model("missing", "gone.gguf", "gone"), false, false},
      {language_model("cut short", "short.gguf", "short"), false, false},
  };
  d::DesiredState desired;
  for (const auto& c : cases) desired.pipelines.push_back({c.pipeline, !c.installed, !c.running});
  vurn_core::daemon::mark_installed_pipelines(desired, dir.path());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].pipeline.pipeline_id());
    EXPECT_EQ(desired.pipelines[i].installed, cases[i].installed);
    EXPECT_EQ(desired.pipelines[i].running, cases[i].running);
  }
}

TEST(DaemonStart, AStoredPolicyThatIsRefusedLeavesTheRouteRunning) {
  Capture cap;
  AgentHarness h;
  namespace d = vurn_core::state::desired;
  d::DesiredState desired;
  desired.routing_policy.emplace();
  desired.routing_policy->policy_id = "pol";
  desired.routing_policy->revision = "1";
  vurn_core::policy::Rule rule;
  rule.id = "twice";
  desired.routing_policy->rules = {rule, rule};
  ASSERT_TRUE(d::save_desired_state(desired, h.root()));
  h.start();
  ASSERT_TRUE(eventually([&] { return h.status().edition == "desktop"; }));
  EXPECT_TRUE(h.stop());
  EXPECT_EQ(cap.count(Level::Warn, "stored routing policy rejected; running the route"), 1u);
}

// The stored routing policy is in force from the start in the routing state the serving proxy
// places requests with.
TEST(DaemonStart, TheStoredPolicyPlacesTheProxysRequests) {
  AgentHarness h;
  rt::Runtime rt;  // after the harness: the tasks the start leaves behind end first
  namespace d = vurn_core::state::desired;
  const auto doc = vurn_core::json::parse(
      R"({"policy_id":"p1","policy_source":"pinned","revision":"1",)"
      R"("default":{"kind":"peer","device_id":"d2","model":"m1","endpoint":"http://127.0.0.1:9"},)"
      R"("default_backups":[{"kind":"peer","device_id":"d3","model":"m2","endpoint":"http://127.0.0.1:10"}]})");
  ASSERT_TRUE(doc);
  auto policy = vurn_core::policy::deserialize_routing_policy(*doc, vurn_core::policy::Mode::Value);
  ASSERT_TRUE(policy);
  d::DesiredState desired;
  desired.routing_policy = std::move(*policy);
  ASSERT_TRUE(d::save_desired_state(desired, h.root()));
  auto channels = vurn_core::daemon::new_daemon_channels(h.root(), false, h.user_dirs);
  auto started = rt::block_on(rt, vurn_core::daemon::start_daemon(channels.context, h.deps));
  ASSERT_TRUE(started);
  const auto plan = vurn_core::routing::current_plan(*started->serving.serve->placement.routing, h.clock.now());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->entries.size(), 2u);
  ::close(started->running_marker_fd);
}

TEST(DaemonStart, PeersAreInUseByTheDesiredStateOrElseByTheSettings) {
  namespace d = vurn_core::state::desired;
  namespace policy = vurn_core::policy;
  d::DesiredState none;
  d::DesiredState serving = none;
  serving.peer_serving_enabled = true;
  d::DesiredState routed = none;
  routed.routing = policy::Route{policy::Route::Peer{"10.0.0.2:8100"}};
  d::DesiredState peer_policy = none;
  peer_policy.routing_policy.emplace();
  peer_policy.routing_policy->refs.peer_device_ids = {"d2"};
  d::DesiredState cloud_policy = none;
  cloud_policy.routing_policy.emplace();
  cloud_policy.routing_policy->refs.key_ids = {"k1"};
  struct Case {
    const char* what;
    const d::DesiredState* desired;
    std::optional<std::string> peer_route;
    bool in_use;
  };
  const Case cases[] = {
      {"nothing", &none, std::nullopt, false},
      {"peer serving on", &serving, std::nullopt, true},
      {"fixed route to a peer", &routed, std::nullopt, true},
      {"policy with a peer device", &peer_policy, std::nullopt, true},
      {"policy without peer devices", &cloud_policy, std::nullopt, false},
      {"the settings' peer route alone", &cloud_policy, "10.0.0.3:8100", true},
  };
  for (const auto& c : cases) {
    vurn_core::facts::Settings settings;
    settings.peer_route = c.peer_route;
    EXPECT_EQ(vurn_core::daemon::peers_in_use(*c.desired, settings), c.in_use) << c.what;
  }
}

TEST(UpdateOutcomes, AnsweredToTheCommandOrTheLocalRequesterAndTheAgentGoesOn) {
  using U = dm::JobEvent::UpdateStaged;
  struct Case {
    const char* what;
    U outcome;
    std::optional<std::string> result;  // the command's published result; none: no command
    bool marker_kept;
  };
  const Case cases[] = {
      {"nothing newer, asked by Brennix", U{U::NothingNewer{}, "u1"},
       R"({"status":"completed","output":"already up to date"})", true},
      {"staging failed, asked by Brennix", U{U::Failed{"no space", std::nullopt}, "u1"},
       R"({"status":"failed","output":"no space"})", true},
      {"nothing newer, asked here", U{U::NothingNewer{}, std::nullopt}, std::nullopt, false},
      {"staging failed, asked here", U{U::Failed{"no space", std::nullopt}, std::nullopt}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AgentHarness h;
    h.write_session(h.session());
    const auto marker = vurn_core::state_dir(h.root()) / "open-preferences";
    put(marker, "");
    h.start();
    ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d1/status").has_value(); }));
    h.job(dm::JobEvent{c.outcome});
    if (c.result) {
      ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d1/commands/u1/result").has_value(); }));
      EXPECT_EQ(h.put_on("tavro/devices/d1/commands/u1/result"), c.result);
    } else {
      ASSERT_TRUE(eventually([&] { return !fs::exists(marker); })) << "the local requester's marker goes";
    }
    h.send(dm::AgentRequest{dm::AgentRequest::ShowWindow{}});
    ASSERT_TRUE(eventually([&] { return h.channels->show_window_rx.borrow() == 1; })) << "the agent goes on";
    EXPECT_EQ(fs::exists(marker), c.marker_kept);
    if (!c.result) EXPECT_TRUE(h.puts_with("/result").empty()) << "nothing to answer on Brennix";
    EXPECT_TRUE(h.stop());
  }
}

// An update's outcome goes the way of every command result: an id that cannot stand in a key is
// not published, and says so.
TEST(UpdateOutcomes, AnUnusableCommandIdIsNotPublishedAndSaysSo) {
  using U = dm::JobEvent::UpdateStaged;
  Capture cap;
  AgentHarness h;
  h.write_session(h.session());
  h.start();
  ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d1/status").has_value(); }));
  h.job(dm::JobEvent{U{U::NothingNewer{}, "u/1"}});
  ASSERT_TRUE(eventually([&] { return cap.count(Level::Warn, "command result not published: unusable command id") == 1; }));
  EXPECT_EQ(*cap.at(Level::Warn, "command result not published: unusable command id")[0].field("cid"), "u/1");
  EXPECT_TRUE(h.puts_with("/result").empty());
  EXPECT_TRUE(h.stop());
}

TEST(DaemonShutdown, EnginesThatNeverStopDelayItByTenSecondsOnly) {
  Capture cap;
  AgentHarness h;
  h.worker->answer_stop = false;
  // An engine left running in a process group of its own, deaf to SIGTERM.
  const pid_t engine = ::fork();
  if (engine == 0) {
    ::setpgid(0, 0);
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  ASSERT_GT(engine, 0);
  ::setpgid(engine, engine);
  int engine_status = 0;
  auto engine_ended = [&] { return ::waitpid(engine, &engine_status, WNOHANG) == engine; };
  h.start();
  ASSERT_TRUE(eventually([&] { return fs::exists(vurn_core::status_file_path(h.root())); }));
  h.send(vurn_core::daemon::AgentRequest{vurn_core::daemon::AgentRequest::Shutdown{}});
  ASSERT_TRUE(eventually([&] { return h.worker->count("stop_all") == 1; }));
  h.advance_to_just_before(std::chrono::seconds(10));
  EXPECT_FALSE(h.agent->is_finished()) << "still waiting for the engines";
  EXPECT_FALSE(engine_ended()) << "nothing is killed before the limit";
  h.clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(h.join());
  EXPECT_EQ(cap.count(Level::Warn, "engines did not stop in time; exiting anyway"), 1u);
  EXPECT_FALSE(fs::exists(vurn_core::state_dir(h.root()) / "running"));
  const bool ended = eventually(engine_ended);
  if (!ended) {
    ::kill(engine, SIGKILL);
    ::waitpid(engine, nullptr, 0);
  }
  ASSERT_TRUE(ended) << "what is left of the engines' process groups is killed";
  EXPECT_TRUE(WIFSIGNALED(engine_status) && WTERMSIG(engine_status) == SIGKILL);
}

// Engines that report while they stop (more than the engine-event queue holds) are not held up by
// the shutdown: it takes their events while it waits, and ends without the clock moving.
TEST(DaemonShutdown, EnginesReportingWhileTheyStopAreNotHeldUp) {
  Capture cap;
  AgentHarness h;
  h.worker->events_at_stop = vurn_core::daemon::kEventQueueCapacity * 2;
  h.start();
  ASSERT_TRUE(eventually([&] { return fs::exists(vurn_core::status_file_path(h.root())); }));
  EXPECT_TRUE(h.stop());
  EXPECT_EQ(cap.count(Level::Warn, "engines did not stop in time; exiting anyway"), 0u);
}

}  // namespace

namespace {

// The shutdown's order: the offline message, then the apps (and, for changes that still wait, the
// hidden command that applies them once the apps close), then the engines, then the session's
// close and the running marker. A staged update leaves the apps alone.
TEST(DaemonShutdown, GoesOfflineThenPutsAppsBackThenStopsEnginesThenCloses) {
  struct Case {
    const char* what;
    bool waiting;
    bool relaunch_ok;
    bool staged_update;
    std::size_t relaunches;
    const char* info;
    const char* warn;
    bool takes_listeners = true;  // the staged program takes the listening sockets handed over
  };
  for (const auto& c :
       {Case{"apps wait", true, true, false, 1, "waiting for open apps to close, to put them back", nullptr},
        Case{"relaunch fails", true, false, false, 1, nullptr, "open apps go back when Vurn next runs"},
        Case{"nothing waits", false, true, false, 0, nullptr, nullptr},
        Case{"staged update", true, true, true, 0, nullptr, nullptr},
        // Handed nothing, it binds the apps' ports itself: the apps go back first.
        Case{"staged update of a program that takes no listeners", true, true, true, 1,
             "waiting for open apps to close, to put them back", nullptr, false}}) {
    Capture cap;
    AgentHarness h;
    h.worker->answer_stop = false;
    std::mutex mu;
    std::vector<std::vector<std::string>> relaunched;
    bool offline_before = false, engines_after = false;
    auto offline_sent = [&h] {
      auto puts = h.puts_with("/status");
      return !puts.empty() && puts.back().payload.find("\"offline\"") != std::string::npos;
    };
    h.deps.app_changes_waiting = [&](const std::filesystem::path& dir) {
      EXPECT_EQ(dir, vurn_core::state_dir(h.root()) / "connect") << c.what;
      return c.waiting;
    };
    h.deps.relaunch = [&](const std::filesystem::path& root,
                          const std::vector<std::string>& args) -> vc::Result<void, vc::CoreError> {
      std::lock_guard lk(mu);
      EXPECT_EQ(root, h.root());
      relaunched.push_back(args);
      offline_before = offline_sent();
      engines_after = h.worker->count("stop_all") == 0;
      if (!c.relaunch_ok) return vc::fail(vc::CoreError::other("no user manager"));
      return {};
    };
    h.deps.takes_handed_listeners = [&c](const std::filesystem::path&) { return c.takes_listeners; };
    h.write_session(h.session());
    h.start();
    ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d1/status").has_value(); })) << c.what;
    if (c.staged_update) {
      h.job(dm::JobEvent{dm::JobEvent::UpdateStaged{dm::JobEvent::UpdateStaged::Staged{"9.9.9"}, std::nullopt}});
    } else {
      h.send(dm::AgentRequest{dm::AgentRequest::Shutdown{}});
    }
    ASSERT_TRUE(eventually([&] { return h.worker->count("stop_all") == 1; })) << c.what;
    EXPECT_TRUE(offline_sent()) << c.what << ": offline before the engines stop";
    EXPECT_FALSE(h.status().transport_connected) << c.what;
    EXPECT_EQ(h.zenoh.closes(), 0u) << c.what << ": the session closes after the engines";
    EXPECT_TRUE(fs::exists(vurn_core::state_dir(h.root()) / "running")) << c.what;
    {
      std::lock_guard lk(h.worker->mu);
      ASSERT_EQ(h.worker->held.size(), 1u);
      std::get<dm::ReconcileRequest::StopAll>(h.worker->held[0].request.value).reply.send({});
    }
    auto r = h.join();
    EXPECT_EQ(static_cast<bool>(r), !c.staged_update) << c.what << ": no staged program, so the promotion fails";
    EXPECT_EQ(h.zenoh.closes(), 1u) << c.what;
    EXPECT_FALSE(fs::exists(vurn_core::state_dir(h.root()) / "running")) << c.what;
    std::lock_guard lk(mu);
    ASSERT_EQ(relaunched.size(), c.relaunches) << c.what;
    if (c.relaunches) {
      EXPECT_EQ(relaunched[0], (std::vector<std::string>{"finish-disconnects", "--after", std::to_string(::getpid())}));
      EXPECT_TRUE(offline_before) << c.what;
      EXPECT_TRUE(engines_after) << c.what;
    }
    EXPECT_EQ(cap.count(Level::Info, "waiting for open apps to close, to put them back"), c.info ? 1u : 0u) << c.what;
    EXPECT_EQ(cap.count(Level::Warn, "open apps go back when Vurn next runs"), c.warn ? 1u : 0u) << c.what;
  }
}

}  // namespace

namespace {

// Every snapshot the agent publishes, from the first one on, names the edition it runs as; the
// channels' placeholder is never sent.
TEST(DaemonStart, EveryPublishedSnapshotSaysDesktop) {
  AgentHarness h;
  h.write_session(h.session());
  h.start();
  auto rx = h.channels->status_rx;
  std::mutex mu;
  std::vector<std::string> editions;
  auto recorder = rt::spawn(h.runtime, [](vurn_core::daemon::StatusReceiver r, std::mutex& m,
                                          std::vector<std::string>& out) -> rt::Task<void> {
    while (co_await r.changed()) {
      const auto edition = r.borrow().edition;
      std::lock_guard lk(m);
      out.push_back(edition);
    }
  }(rx, mu, editions));
  ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d1/status").has_value(); }));
  ASSERT_TRUE(h.idle());
  EXPECT_TRUE(h.stop());
  // The agent's end drops the status sender, which ends the recorder.
  ASSERT_TRUE(eventually([&] { return recorder.is_finished(); }));
  std::lock_guard lk(mu);
  ASSERT_FALSE(editions.empty());
  for (const auto& e : editions) EXPECT_EQ(e, "desktop");
  EXPECT_NE(slurp(vurn_core::status_file_path(h.root())).find("\"desktop\""), std::string::npos);
}

// Start-up removes the temporary files that writers of a process that no longer runs left
// behind, in the data root and its folders, and leaves those of a running process alone.
TEST(DaemonStart, StaleTemporaryFilesOfEndedProcessesAreSwept) {
  AgentHarness h;
  const std::string gone = ".2147483646.0.tmp";  // no such process
  const std::string alive = "." + std::to_string(::getpid()) + ".3.tmp";
  const fs::path state = vurn_core::state_dir(h.root());
  const fs::path stale[] = {h.root() / ("session.json" + gone), state / ("desired.json" + gone),
                            state / "connect" / ("journal.json" + gone)};
  const fs::path kept[] = {state / ("desired.json" + alive), state / "desired.json.2147483646.tmp",
                           state / "notes.2147483646.0.txt"};
  for (const auto& p : stale) put(p, "{");
  for (const auto& p : kept) put(p, "{");
  h.start();
  ASSERT_TRUE(eventually([&] { return fs::exists(vurn_core::status_file_path(h.root())); }));
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(h.stop());
}

// The Brennix session's last calls are bounded: with a router that takes the offline message
// and the close but never answers, the shutdown waits 3 s for the one and 10 s for the other.
TEST(DaemonShutdown, ARouterThatNeverAnswersHoldsItUpWithinTheSessionBounds) {
  using namespace std::chrono_literals;
  AgentHarness h;
  h.start_connected();
  ASSERT_TRUE(h.idle());
  // The start's metrics sample is put, so that the offline message is the first put to hang.
  ASSERT_TRUE(eventually([&] { return !h.puts_with("/metrics/").empty(); }));
  h.zenoh.hang_puts(true);
  h.zenoh.hang_close(true);
  h.send(dm::AgentRequest{dm::AgentRequest::Shutdown{}});
  h.advance_to_just_before(3s);
  const FakeZenoh::Put goodbye{"tavro/devices/d1/status",
                               vc::transport::messages::to_json_text(vc::transport::messages::LifecycleMessage{
                                   "offline", std::string(vc::agent_version())})};
  EXPECT_TRUE(eventually([&] { return h.zenoh.hanging_puts() == std::vector<FakeZenoh::Put>{goodbye}; }))
      << "the offline message's own put is what the 3 s wait for";
  EXPECT_EQ(h.worker->count("stop_all"), 0u) << "the offline message is given its 3 s";
  h.clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return h.worker->count("stop_all") == 1; }));
  // The engines' stop has its own 10 s limit: the close's is looked for once the close began.
  ASSERT_TRUE(eventually([&] { return h.zenoh.closes_begun() == 1; }));
  h.advance_to_just_before(10s);
  EXPECT_FALSE(h.agent->is_finished()) << "the close is given its 10 s";
  EXPECT_TRUE(fs::exists(vurn_core::state_dir(h.root()) / "running"));
  h.clock.advance(1ms);
  EXPECT_TRUE(h.join());
  EXPECT_EQ(h.zenoh.closes(), 1u) << "the session is dropped all the same";
  EXPECT_FALSE(fs::exists(vurn_core::state_dir(h.root()) / "running"));
}

}  // namespace
