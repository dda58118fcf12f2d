// The upkeep round's handlers on their own records and an outbox, without the agent: the pass
// over waiting app changes started beside the loop and collected a round later, apps of ended
// sessions, the log trim's once-a-minute rule, the rest of the round (load times, catalogue names,
// the status, the confirmation countdown, the nudge) and the connected-tools update.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "core/connect/stores.hpp"
#include "core/daemon/upkeep.hpp"
#include "core/foundation/folder_watch.hpp"
#include "core/foundation/root.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "core/telemetry/log_trim.hpp"
#include "tests/daemon/records.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace dm = vurn_core::daemon;
namespace cn = vurn_core::connect;
namespace rt = vurn_core::runtime;
namespace fs = std::filesystem;
using vurn_test::eventually;
using vurn_test::steps_of;
using Words = std::vector<std::string>;

struct UpkeepHandlers : ::testing::Test {
  // Before the runtime: what runs on it reads the clock until the runtime has stopped.
  rt::ManualClock clock;
  rt::Runtime runtime{rt::RuntimeOptions{1, 0}};
  vurn_test::TempDir dir;
  vurn_test::AgentRecords st;
  std::uint8_t confirm_ticks = 0;
  dm::HandlerEnv handler;
  dm::AppUpkeepCalls calls;
  std::optional<dm::UpkeepEnv> env;
  dm::RequestReceiver requests;
  // What the stand-in connect engine answers.
  std::atomic<bool> ended_changed{false};
  std::atomic<int> passes{0};
  cn::ConnectedAppsCheck answer;

  UpkeepHandlers() {
    EXPECT_TRUE(vurn_core::ensure_data_layout(dir.path()));
    handler = dm::HandlerEnv{dir.path(), &clock, false, {}, rt::Semaphore::create(256)};
    calls.read_pending_changes = [](const fs::path&) {
      cn::Pending waiting;
      waiting.tool = "claude";
      waiting.change = cn::PendingChange::connect(std::nullopt);
      return std::vector<cn::Pending>{waiting};
    };
    calls.check_connected_apps = [this](const fs::path&, cn::NextChecks, std::vector<cn::OfferedModel>, bool,
                                        cn::StopFlag) {
      ++passes;
      return answer;
    };
    calls.disconnect_apps_of_ended_sessions = [this](const fs::path&) { return ended_changed.load(); };
    calls.update_connected_apps_to_serving = [](const cn::JobContext&, const fs::path&,
                                                std::vector<cn::OfferedModel>, bool, cn::StopFlag) {
      return cn::ServingUpdate{true, false, false};
    };
    auto [tx, rx] = rt::channel<dm::AgentRequest>(16);
    requests = std::move(rx);
    env.emplace(dm::UpkeepEnv{handler, runtime.executor(), std::move(tx), calls});
  }
  dm::UpkeepRecords records() {
    return dm::UpkeepRecords{st.device, st.desired, st.models, st.inputs, st.serving, st.apps, st.catalogue,
                             confirm_ticks};
  }
  Words app_changes() {
    dm::Outbox out;
    rt::block_on(runtime, dm::run_app_changes_upkeep(*env, records(), out));
    return steps_of(out);
  }
  Words rest_of_round(bool connected) {
    dm::Outbox out;
    rt::block_on(runtime, dm::run_upkeep_round(*env, records(), connected, out));
    return steps_of(out);
  }
};

TEST_F(UpkeepHandlers, APassStartsBesideTheLoopAndAChangeIsTakenUpARoundLater) {
  answer.changed = true;
  answer.seen[cn::pending_change_key(calls.read_pending_changes(dir.path())[0])] = clock.now() + std::chrono::seconds(30);
  const auto revision = st.apps.connect_revision;
  EXPECT_EQ(app_changes(), Words{}) << "the pass only starts";
  ASSERT_TRUE(st.apps.app_upkeep_task);
  ASSERT_TRUE(eventually([&] { return st.apps.app_upkeep_task->is_finished(); }));
  EXPECT_EQ(app_changes(), (Words{"claude gateway", "status"}));
  EXPECT_EQ(st.apps.connect_revision, revision + 1);
  EXPECT_EQ(st.apps.waiting_changes_seen, answer.seen);
  EXPECT_FALSE(st.apps.app_upkeep_task);
  EXPECT_EQ(app_changes(), Words{}) << "the change is not due again for 30 s";
  EXPECT_FALSE(st.apps.app_upkeep_task);
  EXPECT_EQ(passes.load(), 1);

  calls.read_pending_changes = [](const fs::path&) { return std::vector<cn::Pending>{}; };
  EXPECT_EQ(app_changes(), Words{});
  EXPECT_TRUE(st.apps.waiting_changes_seen.empty()) << "nothing waits: nothing is remembered";
}

TEST_F(UpkeepHandlers, AppsOfEndedSessionsSwitchTheGatewayOnlyWhenOneWasDisconnected) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed);
    ended_changed = changed;
    const auto revision = st.apps.connect_revision;
    dm::Outbox out;
    rt::block_on(runtime, dm::disconnect_ended_apps(*env, records(), out));
    EXPECT_EQ(steps_of(out), changed ? (Words{"claude gateway", "status"}) : Words{});
    EXPECT_EQ(st.apps.connect_revision, revision + (changed ? 1 : 0));
  }
}

TEST_F(UpkeepHandlers, TheRestOfTheRoundSavesLoadTimesCountsDownAndNudgesTheEngines) {
  st.inputs.storage = std::make_shared<vurn_core::telemetry::device::StorageReader>(clock, "/proc/self/mountinfo",
                                                                                    dir.path());
  st.serving.engines = std::make_shared<vurn_core::engines::EngineContext>(clock);
  st.inputs.last_log_trim = clock.now();
  st.models.runtime.load_times_changed = true;
  confirm_ticks = 2;
  EXPECT_EQ(rest_of_round(false), Words{"status"}) << "nothing installed: no nudge";
  EXPECT_FALSE(st.models.runtime.load_times_changed);
  EXPECT_TRUE(fs::exists(vurn_core::state_dir(dir.path()) / "load-times.json"));
  EXPECT_EQ(confirm_ticks, 1);
  EXPECT_FALSE(st.catalogue.connected);

  st.desired.pipelines.push_back({vurn_test::language_model("p1", "m.gguf", "chat"), true, true});
  EXPECT_EQ(rest_of_round(true), (Words{"status", "work bring in line"}));
  EXPECT_EQ(confirm_ticks, 0);
  EXPECT_TRUE(st.catalogue.connected);
  EXPECT_EQ(rest_of_round(true), (Words{"status", "work bring in line"}));
  EXPECT_EQ(confirm_ticks, 0) << "the countdown stops at its end";
}

TEST_F(UpkeepHandlers, LogsAreTrimmedAtMostOnceAMinuteUnlessForced) {
  using namespace std::chrono_literals;
  st.inputs.storage = std::make_shared<vurn_core::telemetry::device::StorageReader>(clock, "/proc/self/mountinfo",
                                                                                    dir.path());
  st.serving.engines = std::make_shared<vurn_core::engines::EngineContext>(clock);
  // A trim measures the free storage afterwards: a value it cannot leave behind shows whether it ran.
  constexpr std::uint64_t kUnmeasured = std::numeric_limits<std::uint64_t>::max();
  struct Step {
    std::chrono::seconds advance;
    bool force;
    bool ran;
  };
  const std::vector<Step> steps = {
      {0s, false, true}, {59s, false, false}, {0s, true, true}, {59s, false, false}, {1s, false, true}, {0s, false, false}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    clock.advance(steps[i].advance);
    const auto last = st.inputs.last_log_trim;
    st.inputs.free_disk_bytes = kUnmeasured;
    rt::block_on(runtime, dm::trim_logs_if_due(handler, st.inputs, st.serving, steps[i].force));
    EXPECT_EQ(st.inputs.free_disk_bytes != kUnmeasured, steps[i].ran) << i;
    EXPECT_EQ(st.inputs.last_log_trim, steps[i].ran ? std::optional(clock.now()) : last) << i;
  }
}

TEST_F(UpkeepHandlers, TheDataRootIsSweptForStaleTemporariesAtMostOnceAnHour) {
  using namespace std::chrono_literals;
  st.inputs.storage =
      std::make_shared<vurn_core::telemetry::device::StorageReader>(clock, "/proc/self/mountinfo", dir.path());
  st.serving.engines = std::make_shared<vurn_core::engines::EngineContext>(clock);
  // A temporary whose writer is gone: a child that has ended and been waited for.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const auto plant = [&] {
    auto path = vurn_core::state_dir(dir.path()) / ("desired.json." + std::to_string(gone) + ".1.tmp");
    vurn_test::put(path, "cut");
    return path;
  };
  auto temp = plant();
  rt::block_on(runtime, dm::trim_logs_if_due(handler, st.inputs, st.serving, true));
  EXPECT_FALSE(fs::exists(temp)) << "the first trim sweeps";
  temp = plant();
  // The telemetry round forces a trim every few seconds; the sweep waits out its hour.
  for (auto t = 5s; t < 1h; t += 5s) {
    clock.advance(5s);
    rt::block_on(runtime, dm::trim_logs_if_due(handler, st.inputs, st.serving, true));
  }
  EXPECT_TRUE(fs::exists(temp)) << "swept again before the hour was out";
  clock.advance(5s);
  rt::block_on(runtime, dm::trim_logs_if_due(handler, st.inputs, st.serving, true));
  EXPECT_FALSE(fs::exists(temp)) << "not swept once the hour had passed";
}

TEST_F(UpkeepHandlers, AToolsUpdateWaitsForTheEngineAndReportsOnTheRequestQueue) {
  st.apps.connected_tools = {cn::OfferedModel{}};
  dm::maybe_start_tools_update(*env, st.apps, false);
  EXPECT_FALSE(st.apps.tools_update_task) << "the engine does not run every serving model yet";
  dm::maybe_start_tools_update(*env, st.apps, true);
  ASSERT_TRUE(st.apps.tools_update_task);
  auto reported = rt::block_on(runtime, requests.recv());
  ASSERT_TRUE(reported);
  const auto* list = std::get_if<dm::AgentRequest::AppListUpdated>(&reported->value);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->tools.size(), 1u);
  EXPECT_TRUE(list->changed);
  EXPECT_FALSE(list->failed);
}

TEST_F(UpkeepHandlers, AToolsUpdateIsAJobThatMustBeDoneSixtySecondsLaterOnTheAgentsClock) {
  // The update gets its deadline only from the job it is handed: the connect lock and the apps'
  // programs give up on it, on the clock the agent reads.
  std::optional<cn::Deadline> given;
  calls.update_connected_apps_to_serving = [&](const cn::JobContext& job, const fs::path&,
                                               std::vector<cn::OfferedModel>, bool, cn::StopFlag) {
    given = job.deadline;
    return cn::ServingUpdate{};
  };
  clock.advance(std::chrono::hours(3));
  const auto start = clock.now();
  st.apps.connected_tools = {cn::OfferedModel{}};
  dm::maybe_start_tools_update(*env, st.apps, true);
  ASSERT_TRUE(rt::block_on(runtime, requests.recv()));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->at, start + std::chrono::seconds(60));
  EXPECT_EQ(given->clock, &clock);
}

// The upkeep with the connect engine's own readers and the folder's watch, as the agent runs it:
// only the pass over due waiting changes is a stand-in, so that its start can be counted.
struct QuietConnectFolder : UpkeepHandlers {
  fs::path connect_dir = cn::connect_state_dir(dir.path());
  QuietConnectFolder() {
    fs::create_directories(connect_dir);
    calls.read_pending_changes = nullptr;
    calls.disconnect_apps_of_ended_sessions = nullptr;
    calls.apps = std::make_shared<const cn::Registry>();
    calls.procs = std::make_shared<cn::ProcessInspector>("/", clock);
    calls.engine = std::make_shared<cn::EngineState>(clock);
    st.apps.connect_watch = std::make_shared<vurn_core::FolderWatch>(connect_dir);
  }
  // One round's connect upkeep: the waiting changes, then the apps of ended sessions.
  void connect_round() {
    dm::Outbox out;
    rt::block_on(runtime, dm::run_app_changes_upkeep(*env, records(), out));
    rt::block_on(runtime, dm::disconnect_ended_apps(*env, records(), out));
  }
  // What another process leaves in the connect folder (a `tessaryn connect` of the command line).
  template <class F>
  void in_another_process(F write) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(write() ? 0 : 1);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
  }
};

TEST_F(QuietConnectFolder, RoundsLeaveAnEmptyFolderAloneAndNoticeWhatAnotherProcessWrites) {
  // A command holds the connect lock for as long as it likes: rounds over an empty folder don't
  // wait for it, because they don't take it.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open((connect_dir / "connect.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char c = 'l';
    if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto rounds = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3; ++i) connect_round();
  });
  const bool finished = rounds.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  c = 'g';
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  rounds.wait();
  int status = -1;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  EXPECT_TRUE(finished) << "a round over an empty connect folder waited for the connect lock";
  EXPECT_EQ(passes.load(), 0);

  // A session whose processes have all ended, recorded by another process: the next round
  // forgets it (no app of the registry is that one to disconnect).
  in_another_process([&] {
    return bool(
        cn::write_app_sessions(connect_dir, {cn::Session{"gone-app", {cn::Proc{std::uint32_t(::getpid()), {}}}}}));
  });
  ASSERT_EQ(cn::read_app_sessions(connect_dir).size(), 1u);
  connect_round();
  EXPECT_TRUE(cn::read_app_sessions(connect_dir).empty()) << "the session written in another process was not seen";

  // A waiting change recorded by another process: the next round starts a pass over it.
  connect_round();
  EXPECT_EQ(passes.load(), 0);
  in_another_process([&] {
    cn::Pending waiting;
    waiting.tool = "claude";
    waiting.change = cn::PendingChange::connect(std::nullopt);
    return bool(cn::write_pending_changes(connect_dir, {waiting}));
  });
  connect_round();
  ASSERT_TRUE(st.apps.app_upkeep_task) << "the waiting change written in another process was not seen";
  EXPECT_TRUE(eventually([&] { return passes.load() == 1; }));
}

TEST_F(UpkeepHandlers, ARoundTrimsTheLogsOnlyAfterAWriteAndTheMinuteTrimStillMeasures) {
  using namespace std::chrono_literals;
  auto free_bytes = std::make_shared<std::atomic<std::uint64_t>>(1000);
  st.inputs.storage = std::make_shared<vurn_core::telemetry::device::StorageReader>(
      clock, "/proc/self/mountinfo", dir.path(),
      [free_bytes](const fs::path&) { return std::optional<std::uint64_t>(free_bytes->load()); });
  st.serving.engines = std::make_shared<vurn_core::engines::EngineContext>(clock);
  const fs::path logs = vurn_core::logs_dir(dir.path());
  st.inputs.logs_watch = std::make_shared<vurn_core::FolderWatch>(logs);
  const auto round = [&] { rt::block_on(runtime, dm::trim_logs_if_due(handler, st.inputs, st.serving, true)); };
  const auto minute = [&] { rt::block_on(runtime, dm::trim_logs_if_due(handler, st.inputs, st.serving, false)); };
  // A log far past its limit, written between two rounds, is cut at the next one.
  round();
  const auto trimmed_at = st.inputs.last_log_trim;
  clock.advance(5s);
  round();
  EXPECT_EQ(st.inputs.last_log_trim, trimmed_at) << "nothing was written: the round leaves the folder alone";
  vurn_test::put(logs / "agent.log", std::string(vurn_core::telemetry::health::kLogFileLimit + (1u << 20), 'x'));
  clock.advance(5s);
  round();
  EXPECT_LE(fs::file_size(logs / "agent.log"), vurn_core::telemetry::health::kLogFileLimit)
      << "the log written since the last trim was not cut";
  // With the rounds quiet, the once-a-minute trim still runs and brings the free storage up to date.
  *free_bytes = 2000;
  for (int i = 0; i < 13; ++i) {
    clock.advance(5s);
    round();
    minute();
  }
  EXPECT_EQ(st.inputs.free_disk_bytes, std::optional<std::uint64_t>(2000));
}

}  // namespace
