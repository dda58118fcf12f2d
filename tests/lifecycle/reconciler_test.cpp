// The reconciler's request loop over scripted engine tasks: coalescing and order, the work each
// request leaves, the answers on the job event queue and their permits, and shutdown.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/child_helpers.hpp"
#include "tests/support/scripted_engine.hpp"
#include "core/daemon/channels.hpp"
#include "core/lifecycle/reconciler.hpp"
#include "core/runtime/runtime.hpp"

namespace rt = vurn_core::runtime;
namespace et = vurn_core::lifecycle::engine_task;
namespace d = vurn_core::state::desired;
using namespace vurn_core::lifecycle::reconciler;
using namespace std::chrono_literals;
using vurn_core::daemon::ReconcileContext;
using vurn_core::daemon::JobEvent;
using vurn_core::daemon::ReconcileItem;
using vurn_core::daemon::ReconcileRequest;
using vurn_core::daemon::ReportContext;
using vurn_test::eventually;

namespace {

// Engines that only name themselves and their kind: the scripted task below does the work.
std::unique_ptr<vurn_test::ScriptedEngine> named_engine(const char* name, const char* kind) {
  // The shared state is reachable only through the engine once this returns, so no test can change
  // the idle flag later.
  auto shared = std::make_shared<vurn_test::ScriptedEngine::Shared>();
  shared->idle = true;
  return std::make_unique<vurn_test::ScriptedEngine>(shared, name, kind);
}

// What the scripted engine tasks saw and how they answer.
struct Script {
  // One result of take(), recorded before the apply in it is answered. Seeing a Take therefore
  // proves that the work arrived, not that its outcome went out.
  struct Take {
    std::string engine;
    et::PendingWork work;
  };
  // Guards takes, errors and held, which the engine tasks use on the runtime while the test thread
  // reads or refills them. The counters and slow_end are atomics and need no lock.
  std::mutex mu;
  std::vector<Take> takes;
  // An apply pops the front entry and fails with it; an empty queue means success. Work without an
  // apply leaves the queue alone.
  std::map<std::string, std::deque<std::string>> errors;  // per engine: the next applies' errors
  // Looked up once, when the work is taken. Clearing the set does not free an apply that is
  // already waiting; that takes a notification on release.
  std::set<std::string> held;                              // engines whose applies wait for release
  // Counted before the optional wait for end_release, while ended is counted after it. A test can
  // thus catch the tasks between the two.
  std::atomic<int> stopping{0};  // past the stop signal
  std::atomic<int> ended{0};
  std::atomic<bool> slow_end{false};
  rt::Notify release;
  rt::CancellationToken end_release;  // cancelled: the slow ends go on

  // Returns a copy, so callers walk it without the lock. The two helpers below rely on this: the
  // mutex is not recursive, and they must not hold it when they call here.
  std::vector<Take> taken() {
    std::lock_guard lk(mu);
    return takes;
  }
  // The generation of the newest apply the engine took, or 0 if it took none. Later takes
  // overwrite earlier ones, so takes must stay in arrival order.
  std::uint64_t last_generation(const std::string& engine) {
    std::uint64_t g = 0;
    for (auto& t : taken()) {
      if (t.engine == engine && t.work.apply) g = t.work.generation;
    }
    return g;
  }
  std::vector<Take> taken_by(const std::string& engine) {
    std::vector<Take> out;
    for (auto& t : taken()) {
      if (t.engine == engine) out.push_back(t);
    }
    return out;
  }
};

// Both parameters are taken by value so that they live in the coroutine frame across every
// suspension; references could dangle once the caller returns.
rt::Task<void> scripted_task(std::shared_ptr<Script> script, et::EngineTaskState st) {
  const std::string name = st.engine->name();
  for (;;) {
    // Checked before each wait, so a stop that is already set wins over work still pending and the
    // task ends without taking it.
    if (st.stop.borrow()) break;
    rt::ChangedArm stop{st.stop};
    rt::NotifiedArm wake{st.shared->wake};
    // Arm 0 is the stop channel. A change there only leads back to borrow() above, which decides
    // whether the task really ends.
    if (co_await rt::select(stop, wake) == 0) continue;
    et::PendingWork work = st.shared->take();
    std::optional<std::string> error;
    bool hold = false;
    {
      // The block closes before any co_await below. A std::mutex has to be unlocked by the thread
      // that locked it, and a suspended coroutine may resume on another one.
      std::lock_guard lk(script->mu);
      script->takes.push_back(Script::Take{name, work});
      auto& q = script->errors[name];
      if (work.apply && !q.empty()) {
        error = q.front();
        q.pop_front();
      }
      hold = script->held.contains(name);
    }
    vurn_core::engines::EngineHealth health;
    // Holds the engine's name, not its kind: HealthChangesAreRelayed looks for "llm" and "stt" in
    // this field.
    health.kind = name;
    health.running = true;
    st.health->publish(st.index, health);
    // Health is published before this check, so even a lone load-ahead produces a health change.
    // Only an apply has an outcome to answer.
    if (!work.apply) continue;
    if (hold) co_await script->release.notified();
    // The outcome repeats the generation it was given, which ties the answer to one particular
    // apply.
    st.outcome.send_replace(et::EngineOutcome{work.generation, error});
  }
  ++script->stopping;
  if (script->slow_end) co_await script->end_release.cancelled();
  ++script->ended;
}

// Builds a state with a single pipeline whose id is the given name, so a test can tell from
// named() which request's state reached an engine.
d::DesiredState desired(const std::string& pipeline) {
  d::DesiredState s;
  s.pipelines.push_back(
      d::PipelineEntry{d::Pipeline{d::Pipeline::LanguageModel{pipeline, "m.gguf", {}, std::nullopt}}, true, false});
  return s;
}

// The pipeline that names a state made by desired(); "" for none.
std::string named(const et::SharedDesired& s) { return s && !s->pipelines.empty() ? s->pipelines[0].pipeline_id() : ""; }

// Without a target the cid stays unset, which is how a test asks for an apply that must not be
// reported.
ReconcileContext labelled(std::string label, bool with_target = true) {
  ReconcileContext c;
  c.output = std::move(label);
  if (with_target) c.cid = "reply-to";
  return c;
}

// SetUp builds the queues but leaves the loop unstarted, so a test can line up requests first and
// have the loop find them together. Changes to config must also come before start(), which moves
// it away. TearDown stops whatever still runs.
class Reconciler : public ::testing::Test {
 protected:
  void SetUp() override {
    config.engines.push_back(named_engine("llm", "language_model"));
    config.engines.push_back(named_engine("stt", "audio_transcriber"));
    config.executor = runtime.executor();
    config.clock = &rt::Clock::system();
    auto s = script;
    // Captures its own shared pointer instead of the fixture, so each engine task keeps the script
    // alive by itself.
    config.run_engine_task = [s](et::EngineTaskState st) { return scripted_task(s, std::move(st)); };
    handle = reconciler_queues(config, rx);
  }
  void TearDown() override {
    // A test may end before it starts the loop. Starting it here gives the StopAll below someone
    // to handle it and the join a task to wait for.
    if (!started) start();
    if (!handle.task.is_finished()) {
      auto [tx, reply] = rt::oneshot<std::monostate>();
      handle.requests.tx.send(ReconcileItem{ReconcileRequest{ReconcileRequest::StopAll{std::move(tx)}}, std::nullopt});
      // A failed assertion can leave engine tasks parked on a slow end or a held apply. Both waits
      // are released here, since the join below could otherwise hang.
      script->end_release.cancel();
      script->release.notify_waiters();
      (void)rt::block_on(runtime, handle.task.join());
    }
  }

  // Queues a request straight into the queue, with a permit when asked.
  void queue(decltype(ReconcileRequest::value) request, bool permit = false) {
    std::optional<rt::Permit> p;
    // Taken while queueing, not when the loop handles the request, so available() has already
    // dropped before start().
    if (permit) p = permits->try_acquire();
    handle.requests.tx.send(ReconcileItem{ReconcileRequest{std::move(request)}, std::move(p)});
  }
  bool all_permits_back() const { return permits->available() == vurn_core::daemon::kChangePermits; }
  void start() {
    // Call this once per test: config and rx are moved into the loop and are not usable
    // afterwards.
    started = true;
    handle.task = rt::spawn(runtime, run_reconciler(std::move(config), std::move(rx)));
  }

  // The next job event that is not an engine list (real time, 10 s at most).
  std::optional<JobEvent> finished() {
    std::optional<JobEvent> e;
    (void)eventually([&] { return (e = finished_now()).has_value(); });
    return e;
  }
  // A finished event, if one is there now.
  std::optional<JobEvent> finished_now() {
    // Engine lists met on the way are thrown away for good. A test that wants them has to read the
    // channel itself.
    while (auto e = handle.job_events_rx.try_recv()) {
      if (!std::holds_alternative<JobEvent::EnginesChanged>(e->value)) return e;
    }
    return std::nullopt;
  }

  // Declared first so that it is destroyed last, after the queues, the handle and the permits that
  // its tasks work with.
  rt::Runtime runtime;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  ReconcilerConfig config;
  rt::Receiver<ReconcileItem> rx;
  ReconcilerHandle handle;
  // The change permits the agent's sender takes for requests that report.
  std::shared_ptr<rt::Semaphore> permits = rt::Semaphore::create(vurn_core::daemon::kChangePermits);
  bool started = false;
};

TEST_F(Reconciler, QueuedAppliesBecomeOneApplyOfTheNewestStateWithAReportEach) {
  // All five are queued before the loop starts, so they form one batch. The state of p4 replaces
  // the four before it, while each label keeps its own report.
  for (int i = 0; i < 5; ++i) {
    queue(ReconcileRequest::Reconcile{desired("p" + std::to_string(i)), labelled("l" + std::to_string(i)), std::nullopt},
          true);
  }
  EXPECT_EQ(permits->available(), vurn_core::daemon::kChangePermits - 5);
  start();
  // Reports may come in any order, but a label reported twice would still show up, which a plain
  // set would hide.
  std::multiset<std::string> labels;
  for (int i = 0; i < 5; ++i) {
    auto e = finished();
    ASSERT_TRUE(e);
    auto* f = std::get_if<JobEvent::WorkFinished>(&e->value);
    ASSERT_NE(f, nullptr);
    labels.insert(f->output);
    EXPECT_EQ(f->cid, "reply-to");
    EXPECT_EQ(f->started_pipeline, std::nullopt);
    EXPECT_EQ(f->error, std::nullopt);
  }
  EXPECT_EQ(labels, (std::multiset<std::string>{"l0", "l1", "l2", "l3", "l4"}));
  for (const char* engine : {"llm", "stt"}) {
    auto takes = script->taken_by(engine);
    ASSERT_EQ(takes.size(), 1u) << engine;
    EXPECT_EQ(named(takes[0].work.apply), "p4");
    // The number counts applies handed to the engines, not requests: five requests make generation
    // 1.
    EXPECT_EQ(takes[0].work.generation, 1u);
  }
  EXPECT_TRUE(eventually([&] { return all_permits_back(); }));

  // The next apply is generation 2.
  queue(ReconcileRequest::Uninstall{desired("q"), ReportContext{"out", "q", "m.gguf", std::nullopt}, std::nullopt},
        true);
  auto e = finished();
  ASSERT_TRUE(e);
  ASSERT_TRUE(std::holds_alternative<JobEvent::ModelReleased>(e->value));
  // Needs no waiting: with no kind given, the release is reported only after both engines have
  // answered, so the take is already recorded.
  EXPECT_EQ(script->taken_by("llm").back().work.generation, 2u);
}

TEST_F(Reconciler, RefreshBehindAnApplyIsDroppedAndAnApplyBehindARefreshWaitsItsTurn) {
  // Expected course: a is applied and swallows r0, "chat" closes that batch, r1 gives way to r2,
  // and b follows as an apply of its own.
  queue(ReconcileRequest::Reconcile{desired("a"), labelled("a"), std::nullopt}, true);
  queue(ReconcileRequest::BringInLine{desired("r0")}, true);  // dropped, with its permit
  queue(ReconcileRequest::LoadAhead{"chat"});              // ends the batch
  queue(ReconcileRequest::BringInLine{desired("r1")});
  queue(ReconcileRequest::BringInLine{desired("r2")});  // replaces r1
  queue(ReconcileRequest::Reconcile{desired("b"), labelled("b"), std::nullopt}, true);
  start();
  // The second report belongs to b, the last request, so the engine's takes are complete when they
  // are read below.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(finished());
  EXPECT_TRUE(eventually([&] { return all_permits_back(); }));
  // What the language-model engine was given, in order.
  et::SharedDesired last_apply;
  std::vector<std::string> refreshes;
  std::vector<std::uint64_t> generations;
  std::vector<std::string> ahead;
  for (const auto& t : script->taken_by("llm")) {
    // One take can carry a refresh, an apply and load-aheads at once, so each part is checked on
    // its own.
    if (t.work.refresh) refreshes.push_back(named(t.work.refresh));
    if (t.work.apply) {
      generations.push_back(t.work.generation);
      last_apply = t.work.apply;
    }
    for (const auto& n : t.work.load_ahead) ahead.push_back(n);
  }
  EXPECT_EQ(refreshes, std::vector<std::string>{"r2"});
  EXPECT_EQ(named(last_apply), "b");
  // Here a is 1 and b is 2: neither the refresh nor the load-ahead between them uses up a number.
  EXPECT_EQ(generations.back(), 2u);
  EXPECT_EQ(ahead, std::vector<std::string>{"chat"});
}

TEST_F(Reconciler, ReportsWaitForTheirTargetsAndSumUpFailures) {
  start();
  // A single failure is reported word for word. Two are joined with "; " and each gets its
  // engine's name in front.
  struct Case {
    std::optional<std::string> kind;
    std::vector<std::string> llm_errors, stt_errors;
    std::optional<std::string> summary;
  } cases[] = {
      {std::nullopt, {}, {}, std::nullopt},
      {std::nullopt, {"boom"}, {}, "boom"},
      {std::nullopt, {}, {"bad"}, "bad"},
      {std::nullopt, {"boom"}, {"bad"}, "llm: boom; stt: bad"},
      {"audio_transcriber", {"boom"}, {}, std::nullopt},  // only the speech engine counts
      {"image_classifier", {"boom"}, {"bad"}, "llm: boom; stt: bad"},  // nobody serves it: all engines
  };
  // Follows the reconciler's own count. One step per case is right only because each case is
  // finished before the next is queued.
  std::uint64_t generation = 0;
  for (const auto& c : cases) {
    {
      std::lock_guard lk(script->mu);
      script->errors["llm"] = {c.llm_errors.begin(), c.llm_errors.end()};
      script->errors["stt"] = {c.stt_errors.begin(), c.stt_errors.end()};
    }
    queue(ReconcileRequest::Uninstall{desired("p"), ReportContext{"o", "p", "m", "cmd"}, c.kind}, true);
    auto e = finished();
    ASSERT_TRUE(e);
    auto* f = std::get_if<JobEvent::ModelReleased>(&e->value);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ((ReportContext{f->output, f->pipeline_id, f->model_file, f->cid}), (ReportContext{"o", "p", "m", "cmd"}));
    EXPECT_EQ(f->stop_error, c.summary) << c.kind.value_or("all");
    ++generation;  // both engines are done with it before the next case sets their errors
    // The task records a take and pops its error under one lock, so a visible generation means the
    // error was used up. Without this wait, an engine the report ignores could meet the next
    // case's errors.
    ASSERT_TRUE(eventually([&] {
      return script->last_generation("llm") == generation && script->last_generation("stt") == generation;
    }));
  }

  // A report for the speech engine does not wait for the language-model engine, one for a kind
  // nobody serves waits for both.
  {
    std::lock_guard lk(script->mu);
    // The six cases used generations 1 to 6, so "s" below is 7 and "t" is 8. The language-model
    // engine takes 7 and parks there.
    script->held = {"llm"};
  }
  queue(ReconcileRequest::Uninstall{desired("s"), ReportContext{"s", "", "", std::nullopt}, "audio_transcriber"},
        true);
  auto e = finished();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<JobEvent::ModelReleased>(e->value).output, "s");
  queue(ReconcileRequest::Uninstall{desired("t"), ReportContext{"t", "", "", std::nullopt}, "image_classifier"},
        true);
  ASSERT_TRUE(eventually([&] { return script->last_generation("stt") == 8; }));
  // Generation 8 has reached the speech engine, so only the held one is missing. The pause gives a
  // report sent too early time to show up.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(finished_now());
  {
    std::lock_guard lk(script->mu);
    // Must come before the notification. The engine then finishes 7 and takes 8 without being held
    // again, so one notify_one() is enough.
    script->held.clear();
  }
  script->release.notify_one();
  e = finished();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<JobEvent::ModelReleased>(e->value).output, "t");
}

TEST_F(Reconciler, AppliesWithoutATargetGetNoReportAndPermitsComeBackAfterTheirReport) {
  start();
  // A label without a reply target travels without a permit and gets no report.
  queue(ReconcileRequest::Reconcile{desired("a"), labelled("quiet", false), std::nullopt});
  // Waits until a has been taken. Set any earlier, the error below could be used up by a instead
  // of b.
  ASSERT_TRUE(eventually([&] { return script->last_generation("llm") == 1; }));
  {
    std::lock_guard lk(script->mu);
    script->errors["llm"] = {"boom"};
  }
  queue(ReconcileRequest::Reconcile{desired("b"), ReconcileContext{"loud", "cmd-1", "p-start"}, std::nullopt}, true);
  auto e = finished();
  ASSERT_TRUE(e);
  auto* work = std::get_if<JobEvent::WorkFinished>(&e->value);
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(work->output, "loud");
  EXPECT_EQ(work->cid, "cmd-1");
  EXPECT_EQ(work->started_pipeline, "p-start");
  EXPECT_EQ(work->error, "boom");
  // The event may own the permit, so it is dropped before the permits are counted.
  e.reset();
  EXPECT_TRUE(eventually([&] { return all_permits_back(); }));

  // A release hands the permit its sender took on with its report: the main loop keeps it until
  // the model's files are dealt with.
  queue(ReconcileRequest::Uninstall{desired("c"), {}, {}}, true);
  e = finished();
  ASSERT_TRUE(e);
  auto* released = std::get_if<JobEvent::ModelReleased>(&e->value);
  ASSERT_NE(released, nullptr);
  EXPECT_TRUE(released->permit.has_value());
  std::this_thread::sleep_for(20ms);
  // The missing permit is the one inside e; the pause shows that the loop does not give it back by
  // itself.
  EXPECT_EQ(permits->available(), vurn_core::daemon::kChangePermits - 1);
  e.reset();
  // No polling needed: destroying the event returns the permit on this very thread.
  EXPECT_TRUE(all_permits_back());
}

TEST_F(Reconciler, AnApplyWithAPermitButNoLabelGetsNoReportAndGivesThePermitBack) {
  start();
  // The counterpart of labelled(..., false): a target without a label. A report needs both.
  ReconcileContext unlabelled;
  unlabelled.cid = "reply-to";
  queue(ReconcileRequest::Reconcile{desired("a"), unlabelled, std::nullopt}, true);
  ASSERT_TRUE(eventually([&] { return script->last_generation("llm") >= 1 && script->last_generation("stt") >= 1; }));
  EXPECT_TRUE(eventually([&] { return all_permits_back(); }));
  // Serves as a marker. Had the first apply been reported, finished() would return that event
  // before "loud".
  queue(ReconcileRequest::Reconcile{desired("c"), labelled("loud"), std::nullopt}, true);
  auto e = finished();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<JobEvent::WorkFinished>(e->value).output, "loud");
}

TEST_F(Reconciler, RestartFetchAndLoadAheadReachTheirEngines) {
  // No engine has this name, so the request must reach neither of them; the next one shows the
  // normal case.
  queue(ReconcileRequest::RestartEngine{desired("r"), "nobody"});
  queue(ReconcileRequest::RestartEngine{desired("r"), "stt"});
  queue(ReconcileRequest::PipelineKindNudge{"audio_transcriber"});
  // A nudge for a kind nobody serves does nothing, whereas a release report for such a kind falls
  // back to all engines.
  queue(ReconcileRequest::PipelineKindNudge{"image_classifier"});
  queue(ReconcileRequest::LoadAhead{"chat"});
  // The repeat collapses with the one before it: the engines are expected to see "chat" and then
  // "fast", once each.
  queue(ReconcileRequest::LoadAhead{"chat"});
  queue(ReconcileRequest::LoadAhead{"fast"});
  start();
  ASSERT_TRUE(eventually([&] { return !script->taken_by("llm").empty() && !script->taken_by("stt").empty(); }));
  // The work may arrive in one take or be spread over several, so all takes are folded together:
  // flags are or-ed, the last refresh wins, and load-aheads keep their order.
  auto merged = [&](const std::string& engine) {
    et::PendingWork all;
    for (const auto& t : script->taken_by(engine)) {
      all.restart = all.restart || t.work.restart;
      all.fetch = all.fetch || t.work.fetch;
      if (t.work.refresh) all.refresh = t.work.refresh;
      for (const auto& n : t.work.load_ahead) all.load_ahead.push_back(n);
    }
    return all;
  };
  // The load-aheads were queued last, so once both names have arrived the restart and the nudge
  // have been passed on too.
  ASSERT_TRUE(eventually([&] { return merged("llm").load_ahead.size() >= 2 && merged("stt").load_ahead.size() >= 2; }));
  const auto llm = merged("llm");
  const auto stt = merged("stt");
  EXPECT_FALSE(llm.restart);
  EXPECT_FALSE(llm.fetch);
  EXPECT_EQ(llm.refresh, nullptr);
  EXPECT_TRUE(stt.restart);
  EXPECT_TRUE(stt.fetch);
  // A restart brings the new state along as a refresh, and only to the engine it names.
  EXPECT_EQ(named(stt.refresh), "r");
  EXPECT_EQ(llm.load_ahead, (std::vector<std::string>{"chat", "fast"}));
  EXPECT_EQ(stt.load_ahead, (std::vector<std::string>{"chat", "fast"}));
}

TEST_F(Reconciler, HealthChangesAreRelayed) {
  start();
  // Any work will do: the scripted task publishes health for each take, and a load-ahead goes to
  // both engines.
  queue(ReconcileRequest::LoadAhead{"chat"});
  std::set<std::string> kinds;
  (void)eventually([&] {
    // Reads the channel directly because finished() would discard these very events. The kinds are
    // collected over several events, as the engines report at different times.
    while (auto e = handle.job_events_rx.try_recv()) {
      if (auto* h = std::get_if<JobEvent::EnginesChanged>(&e->value)) {
        for (const auto& engine : h->engines) kinds.insert(engine.kind);
      }
    }
    return kinds.size() >= 2;
  });
  EXPECT_EQ(kinds, (std::set<std::string>{"llm", "stt"}));
}

TEST_F(Reconciler, StagedUpdatesGoToTheStagingTaskWithTheirPermit) {
  struct Staged {
    std::mutex mu;
    std::vector<std::optional<std::string>> cids;
    std::vector<bool> with_permit;
  };
  auto staged = std::make_shared<Staged>();
  // Replaces the staging task with one that only records what it gets. It has to be set before
  // start().
  config.staging = [staged](std::filesystem::path, rt::Receiver<StagingItem> items, std::shared_ptr<vurn_core::http::Client>,
                            vurn_core::daemon::JobEventSender, rt::Clock&) -> rt::Task<void> {
    for (;;) {
      auto item = co_await items.recv();
      if (!item) co_return;
      // Taken after the wait and released at the end of the round, so the lock is not held across
      // a suspension. It is also released before item, and the permit in it, is destroyed.
      std::lock_guard lk(staged->mu);
      staged->cids.push_back(item->update.cid);
      staged->with_permit.push_back(item->permit.has_value());
    }
  };
  start();
  queue(ReconcileRequest::StageUpdate{"u1", nullptr, true, {}}, true);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(staged->mu);
    return !staged->cids.empty();
  }));
  std::lock_guard lk(staged->mu);
  EXPECT_EQ(staged->cids, (std::vector<std::optional<std::string>>{"u1"}));
  EXPECT_EQ(staged->with_permit, std::vector<bool>{true});
  // The test still holds the lock while it polls. That cannot block the permit's return, because
  // the staging task unlocks before it drops the item.
  EXPECT_TRUE(eventually([&] { return all_permits_back(); }));
}

TEST_F(Reconciler, ShutdownRepliesOnceEveryEngineTaskEndedAndLeavesTheRestUnhandled) {
  // Keeps both engine tasks alive after the stop signal until end_release is cancelled, which
  // opens the gap this test looks into.
  script->slow_end = true;
  auto [tx, reply] = rt::oneshot<std::monostate>();
  queue(ReconcileRequest::StopAll{std::move(tx)});
  queue(ReconcileRequest::Reconcile{desired("late"), labelled("late"), std::nullopt}, true);
  start();
  ASSERT_TRUE(eventually([&] { return script->stopping == 2; }));
  std::this_thread::sleep_for(20ms);
  // Both tasks are stopping but neither has ended, so a reply now would come too early.
  EXPECT_FALSE(reply.try_recv());
  EXPECT_EQ(script->ended, 0);
  script->end_release.cancel();
  (void)rt::block_on(runtime, handle.task.join());
  EXPECT_EQ(script->ended, 2);
  EXPECT_TRUE(reply.try_recv());
  // The apply queued behind StopAll reached no engine, yet its permit is back, as the next check
  // shows.
  EXPECT_TRUE(script->taken().empty());
  EXPECT_EQ(permits->available(), vurn_core::daemon::kChangePermits);
}

TEST_F(Reconciler, ClosedQueueEndsWithoutAReply) {
  start();
  // Overwriting the sender drops the fixture's own one, which closes the queue. After the join the
  // task counts as finished, so TearDown sends nothing through the empty sender.
  handle.requests.tx = rt::UnboundedSender<ReconcileItem>();
  (void)rt::block_on(runtime, handle.task.join());
  EXPECT_EQ(script->ended, 2);
}

}  // namespace
