/*
 * Runs one engine's task against a scripted engine and a clock moved by hand, and checks when the
 * task applies, repairs, stops or leaves the engine alone. A test puts work into the shared
 * pending record; the task takes it up on its own runtime and answers through the outcome watch,
 * the health board and the scripted engine's counters. As the task runs beside the test, a test
 * first waits for a counter or a generation and then checks the rest. To see whether a repair is
 * due, a test moves the clock and then leaves a refresh. Some tests call the helper functions or
 * the board directly, without a task.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>

#include "core/foundation/log.hpp"
#include "core/http/client.hpp"
#include "core/lifecycle/engine_task.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"
#include "core/status/problem_words.hpp"
#include "core/store/context.hpp"
#include "core/store/manifest.hpp"
#include "tests/support/child_helpers.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scripted_engine.hpp"

namespace rt = vurn_core::runtime;
namespace et = vurn_core::lifecycle::engine_task;
namespace d = vurn_core::state::desired;
namespace vlog = vurn_core::log;
using namespace std::chrono_literals;
using vurn_core::CoreError;
using vurn_core::Result;
using vurn_core::engines::EngineHealth;
using vurn_core::engines::EngineJob;
using vurn_core::engines::PipelineRefs;
using vurn_test::eventually;

namespace {

using vurn_test::ScriptedEngine;

EngineHealth health_of(std::string kind, bool running) {
  EngineHealth h;
  h.kind = std::move(kind);
  h.running = running;
  return h;
}

// Owns a running engine task and the test's ends of its channels. The destructor stops and joins
// the task before the members go, which matters because the task uses the clock through a plain
// pointer and runs on the fixture's runtime.
struct TaskFixture {
  rt::Runtime runtime;
  rt::ManualClock clock;
  std::shared_ptr<ScriptedEngine::Shared> engine = std::make_shared<ScriptedEngine::Shared>();
  std::shared_ptr<et::EngineShared> shared = std::make_shared<et::EngineShared>();
  std::shared_ptr<et::HealthBoard> board = std::make_shared<et::HealthBoard>();
  rt::WatchSender<bool> stop_tx;
  rt::WatchReceiver<et::EngineOutcome> outcome;
  rt::JoinHandle<void> task;

  // `prepare` sets the engine's script up before its task starts.
  explicit TaskFixture(const std::function<void(TaskFixture&)>& prepare = {}) {
    if (prepare) prepare(*this);
    auto [stop_tx_, stop_rx] = rt::watch(false);
    stop_tx = std::move(stop_tx_);
    auto [out_tx, out_rx] = rt::watch(et::EngineOutcome{});
    outcome = std::move(out_rx);
    et::EngineTaskState st;
    // The task owns the engine object; the test keeps only the shared part, through which it
    // scripts results and reads counters.
    st.engine = std::make_unique<ScriptedEngine>(engine);
    // This is the engine's slot on the health board, the one a test may also publish to by hand.
    st.index = 0;
    st.served_kinds = {"language_model"};
    st.root = "/nonexistent";
    st.stop = std::move(stop_rx);
    st.shared = shared;
    st.outcome = std::move(out_tx);
    st.health = board;
    st.clock = &clock;
    task = rt::spawn(runtime, et::run_engine_task(std::move(st)));
  }
  ~TaskFixture() { end(); }

  void end() {
    // A test may call this itself and the destructor calls it again; the emptied handle makes the
    // second call do nothing.
    if (!task.valid()) return;
    // The signal has to go out before the join, which would otherwise wait for a task that has no
    // reason to end.
    stop_tx.send_replace(true);
    // The lambda's captures live in the closure, not in the coroutine. The temporary closure lasts
    // until the end of this statement, and block_on finishes the coroutine within it.
    rt::block_on(runtime, [this]() -> rt::Task<void> { (void)co_await task.join(); }());
    task = {};
  }

  // With `model` false the state is empty, which is how the tests say that there is nothing for
  // the engine to serve.
  static et::SharedDesired with_model(bool model = true) {
    auto s = std::make_shared<d::DesiredState>();
    if (model) s->pipelines.push_back(vurn_test::installed(vurn_test::language_model("p", "m.gguf", "chat")));
    return s;
  }

  // Leaves a refresh state and waits until the pass has published health.
  void refresh(et::SharedDesired desired) {
    // Read before the work is left: a quick pass could otherwise raise the counter first, and the
    // wait below would look for one more pass that never comes.
    const int before = engine->healths;
    shared->update([&](et::PendingWork& w) { w.refresh = std::move(desired); });
    // A failed ASSERT returns from this helper only; the calling test goes on with its own checks.
    ASSERT_TRUE(eventually([&] { return engine->healths > before; }));
  }
  void apply(et::SharedDesired desired, std::uint64_t generation) {
    // State and generation are set in one update, so that the outcome's generation belongs to the
    // state that was applied.
    shared->update([&](et::PendingWork& w) {
      w.apply = std::move(desired);
      w.generation = generation;
    });
  }
};

}  // namespace

TEST(EngineTask, RepairWaitsDoubleUpToThirtySeconds) {
  // The wait is 2 to the power of n seconds until the limit: 4 failures give 16 s, and 5 would
  // give 32 s but get 30 s. The 40 shows that a large count stays at the limit too.
  const std::pair<std::uint32_t, int> cases[] = {{1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 30}, {6, 30}, {40, 30}};
  for (auto [n, secs] : cases) EXPECT_EQ(et::repair_wait(n), std::chrono::seconds(secs)) << n;
}

TEST(EngineTask, FailedRepairsBackOffOnTheClock) {
  TaskFixture f;
  vlog::Capture cap;
  // One failure for each of the six rounds, so no repair succeeds and the count of failures keeps
  // growing.
  for (int i = 0; i < 6; ++i) f.engine->results.push_back("no build");
  auto state = TaskFixture::with_model();
  const int waits[] = {2, 4, 8, 16, 30, 30};
  // Each round starts exactly when a repair is due. In round 0 the first refresh repairs and
  // fails, a refresh at 1.999 s does nothing, and the last millisecond brings the clock to 2 s for
  // the repair of round 1.
  for (int round = 0; round < 6; ++round) {
    f.refresh(state);
    EXPECT_EQ(f.engine->applies, round + 1);
    // Before the wait is over a refresh does not repair.
    f.clock.advance(std::chrono::seconds(waits[round]) - 1ms);
    f.refresh(state);
    EXPECT_EQ(f.engine->applies, round + 1) << round;
    f.clock.advance(1ms);
  }
  auto warns = cap.at(vlog::Level::Warn, "engine repair failed");
  ASSERT_EQ(warns.size(), 6u);
  // The logged wait is the one that follows the failure: 2 s after the first, 30 s after the
  // fifth.
  EXPECT_EQ(*warns[0].field("wait"), "2s");
  EXPECT_EQ(*warns[4].field("wait"), "30s");
  EXPECT_EQ(*warns[0].field("engine"), "llm");
  // The engine is down: its health shows the last error.
  auto board = f.board->snapshot();
  ASSERT_EQ(board.size(), 1u);
  EXPECT_EQ(board[0].error, std::optional<std::string>("no build"));
}

TEST(EngineTask, AnEngineThatStopsSoonAfterStartingWaitsBeforeTheNextRepair) {
  // The two cases sit on either side of the limit: an engine that ran 14 s counts as stopped right
  // after starting, one that ran 15 s doesn't.
  for (auto [ran, soon] : {std::pair{14s, true}, std::pair{15s, false}}) {
    TaskFixture f;
    vlog::Capture cap;
    auto state = TaskFixture::with_model();
    f.refresh(state);  // down: repaired ("was down and has been started again")
    EXPECT_EQ(cap.count(vlog::Level::Warn, "engine was down and has been started again"), 1u);
    f.clock.advance(ran);
    f.engine->running = false;  // it crashed
    f.refresh(state);
    EXPECT_EQ(cap.count(vlog::Level::Warn, "engine stopped right after starting; trying again after a wait"),
              soon ? 1u : 0u);
    // The first repair counts as one apply. After a run of 15 s the crash is repaired in the same
    // refresh, making two; after 14 s the repair is put off and the count stays at one.
    EXPECT_EQ(f.engine->applies, soon ? 1 : 2) << ran.count();
    if (soon) {
      EXPECT_EQ(f.board->snapshot().at(0).error, std::optional<std::string>("it stopped right after starting"));
      // An early stop is followed by the same first wait as one failed repair, 2 s, after which a
      // refresh starts the engine again.
      f.clock.advance(2s);
      f.refresh(state);
      EXPECT_EQ(f.engine->applies, 2);
    }
  }
}

TEST(EngineTask, ApplyReportsItsGenerationAndHealth) {
  TaskFixture f;
  vlog::Capture cap;
  // One entry is used per apply, in order: the first succeeds, the second fails with this text.
  f.engine->results = {std::nullopt, std::string("port taken")};
  f.apply(TaskFixture::with_model(), 1);
  ASSERT_TRUE(eventually([&] { return f.outcome.borrow().generation == 1; }));
  EXPECT_EQ(f.outcome.borrow().error, std::nullopt);
  // The outcome and the board are separate channels, so seeing the generation doesn't yet mean
  // that the health is there.
  ASSERT_TRUE(eventually([&] { return f.board->snapshot().size() == 1; }));
  EXPECT_TRUE(f.board->snapshot()[0].running);
  f.engine->running = false;
  f.apply(TaskFixture::with_model(), 2);
  ASSERT_TRUE(eventually([&] { return f.outcome.borrow().generation == 2; }));
  EXPECT_EQ(f.outcome.borrow().error, std::optional<std::string>("port taken"));
  EXPECT_EQ(cap.count(vlog::Level::Warn, "engine not reconciled"), 1u);
  // Nothing to serve and nothing running: the slot is cleared.
  f.engine->results = {std::nullopt};
  f.apply(TaskFixture::with_model(false), 3);
  ASSERT_TRUE(eventually([&] { return f.outcome.borrow().generation == 3; }));
  ASSERT_TRUE(eventually([&] { return f.board->snapshot().empty(); }));
}

// A failure of the model store, through the apply and then through a repair: the engine's health
// carries it in the one form each time, its cause beside it; the engine's own failure says so too.
TEST(EngineTask, AFailureKeepsItsCauseThroughTheApplyAndTheRepair) {
  using vurn_core::engines::FailureCause;
  for (const bool store : {true, false}) {
    SCOPED_TRACE(store ? "the store's failure" : "the engine's own");
    TaskFixture f;
    f.engine->store_failures = store;
    // One failure for the apply and one for the repair, with the same text, so any difference in
    // the health comes from the path taken.
    f.engine->results = {std::string("http: Connection refused"), std::string("http: Connection refused")};
    f.apply(TaskFixture::with_model(), 1);
    ASSERT_TRUE(eventually([&] { return f.outcome.borrow().generation == 1 && f.board->snapshot().size() == 1; }));
    const EngineHealth applied = f.board->snapshot()[0];
    // The failed apply starts the wait as a failed repair does, so 2 s later a refresh may repair.
    f.clock.advance(2s);
    f.refresh(TaskFixture::with_model());
    // Without this check the comparison below would also hold if no repair had run, as the board
    // would still show the health from the apply.
    ASSERT_EQ(f.engine->applies, 2) << "the repair ran";
    const EngineHealth repaired = f.board->snapshot()[0];
    EXPECT_EQ(applied, repaired);
    EXPECT_EQ(repaired.error_cause, store ? FailureCause::ModelStore : FailureCause::Engine);
    // The store's failure carries its prefix exactly once after either path; the engine's own text
    // stays as it was.
    EXPECT_EQ(repaired.error, store ? "artifact store: http: Connection refused" : "http: Connection refused");
  }
}

// The engine's work fetches the real store's manifest from a store that refuses connections: the
// first start meets the refusal, the repair 2 s later the store's remembered failure, the repair
// after the memory's 30 s a new refusal. Each time the engine's health holds the same failure in the
// same form, so the model's row says one sentence throughout.
TEST(EngineTask, AStoreFailureFreshOrRememberedIsOneFailureAndOneSentence) {
  // The HTTP client gets a runtime of its own. It is declared before the fixture, as are the
  // client, the store and the port, so they still exist while the fixture's destructor ends the
  // task that uses them.
  rt::Runtime net{rt::RuntimeOptions{1, 0}};
  auto client = std::make_shared<vurn_core::http::Client>(net.executor(), rt::Clock::system());
  std::shared_ptr<vurn_core::store::StoreContext> store;
  const vurn_test::ClosedPort refusing;  // the store
  TaskFixture f([&](TaskFixture& t) {
    // The store runs on the fixture's clock, so one advance ages both the task's repair wait and
    // the store's remembered failure.
    store = std::make_shared<vurn_core::store::StoreContext>(
        t.clock,
        vurn_core::store::StoreOptions{.artifact_base = "http://127.0.0.1:" + std::to_string(refusing.port())});
    // The captured pointers live in the closure, not in the coroutine's frame, so `work` must stay
    // in place while a job made from it runs.
    t.engine->work = [store, client]() -> EngineJob {
      auto m = co_await vurn_core::store::fetch_artifact_manifest(*store, *client);
      if (!m) co_return vurn_core::fail(std::move(m).error());
      co_return Result<void, CoreError>{};
    };
  });
  std::vector<EngineHealth> seen;
  // Equal sentences fall together in a set, so one element at the end means that all three rounds
  // said the same.
  std::set<std::string> said;
  // The ASSERTs leave only this lambda, so a failed round adds nothing to `seen`; the size check
  // after the loop guards the indexing.
  auto note = [&] {
    ASSERT_EQ(f.board->snapshot().size(), 1u);
    const EngineHealth h = f.board->snapshot()[0];
    ASSERT_TRUE(h.error);
    seen.push_back(h);
    said.insert(
        vurn_core::status::problem_sentence(vurn_core::status::ProblemSubject::ModelLoad, *h.error,
                                            h.error_cause.value_or(vurn_core::engines::FailureCause::Engine)));
  };
  f.apply(TaskFixture::with_model(), 1);
  ASSERT_TRUE(eventually([&] { return f.outcome.borrow().generation == 1 && f.board->snapshot().size() == 1; }));
  note();
  // The repairs come 2 s and 32 s after the first failure. The second step of 30 s covers the 4 s
  // wait after two failures as well as the store's memory.
  for (const auto wait : {2s, 30s}) {
    const int before = f.engine->applies;
    f.clock.advance(wait);
    f.refresh(TaskFixture::with_model());
    ASSERT_EQ(f.engine->applies, before + 1) << "a repair after " << wait.count() << " s";
    note();
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].error, seen[1].error);
  EXPECT_EQ(seen[0].error, seen[2].error);
  EXPECT_EQ(seen[0], seen[1]) << "the remembered failure is the failure";
  EXPECT_EQ(seen[0], seen[2]) << "a new refusal is the same failure";
  EXPECT_EQ(seen[0].error_cause, vurn_core::engines::FailureCause::ModelStore);
  EXPECT_EQ(said, (std::set<std::string>{"Can't reach the model store; Vurn tries again in a minute."}));
}

TEST(EngineTask, AWakeWithNothingForTheEngineAbandonsTheRunningApply) {
  TaskFixture f;
  // Keeps the apply from finishing, so the later states arrive while it is still running.
  f.engine->hold = true;
  f.apply(TaskFixture::with_model(), 1);
  ASSERT_TRUE(eventually([&] { return f.engine->applies == 1; }));
  // A newer state that still has work for the engine does not interrupt it.
  f.apply(TaskFixture::with_model(), 2);
  // Nothing is expected to happen, so there is no change to wait for; a short real pause gives the
  // task time to cancel the apply if it were going to.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.engine->cancelled, 0);
  // One with nothing for this engine does; the next pass applies it.
  f.engine->hold = false;
  f.apply(TaskFixture::with_model(false), 3);
  ASSERT_TRUE(eventually([&] { return f.outcome.borrow().generation == 3; }));
  EXPECT_EQ(f.engine->cancelled, 1);
  // Generation 2 is never applied: it was still pending when generation 3 took its place. Hence
  // two applies, the abandoned one with one pipeline and the last with none.
  EXPECT_EQ(f.engine->applies, 2);
  EXPECT_EQ(f.engine->applied_sizes, (std::vector<std::size_t>{1, 0}));
}

TEST(EngineTask, TheStopSignalDuringAnApplyEndsTheTaskWithoutAnOutcome) {
  TaskFixture f;
  f.engine->hold = true;
  f.engine->running = true;
  // Fills the slot by hand, because the held apply publishes no health; otherwise the empty board
  // at the end would prove nothing.
  f.board->publish(0, health_of("llm", true));
  f.apply(TaskFixture::with_model(), 1);
  ASSERT_TRUE(eventually([&] { return f.engine->applies == 1; }));
  // This joins the task, so the checks after it can read the final values without waiting.
  f.end();
  EXPECT_EQ(f.engine->cancelled, 1);
  // 0 is the value the watch was created with, so the abandoned apply reported nothing.
  EXPECT_EQ(f.outcome.borrow().generation, 0u);
  EXPECT_EQ(f.engine->stops, 1);
  EXPECT_TRUE(f.board->snapshot().empty());
}

TEST(EngineTask, RestartStopsFirstAndTheRepairStartsTheEngineAgain) {
  TaskFixture f;
  vlog::Capture cap;
  f.engine->running = true;
  // Both are left in one update, so the pass that stops the engine also has a state by which to
  // find it down and start it.
  f.shared->update([](et::PendingWork& w) {
    w.restart = true;
    w.refresh = TaskFixture::with_model();
  });
  ASSERT_TRUE(eventually([&] { return f.engine->applies == 1 && f.engine->healths >= 1; }));
  EXPECT_EQ(f.engine->stops, 1);
  EXPECT_EQ(cap.count(vlog::Level::Info, "stopping the engine to start it again"), 1u);
  EXPECT_TRUE(eventually([&] { return cap.count(vlog::Level::Info, "engine started again") == 1; }));
  // A start that follows a requested restart is logged as information; the warning is for an
  // engine found down unasked.
  EXPECT_EQ(cap.count(vlog::Level::Warn, "engine was down and has been started again"), 0u);
}

TEST(EngineTask, LoadAheadOnlyLeavesTheEngineAlone) {
  TaskFixture f;
  f.shared->update([](et::PendingWork& w) { w.load_ahead = {"chat", "code"}; });
  ASSERT_TRUE(eventually([&] {
    // The task's thread appends to this list, so it is read under the engine's mutex.
    std::lock_guard lk(f.engine->mu);
    return f.engine->load_aheads.size() == 2;
  }));
  EXPECT_EQ(f.engine->applies, 0);
  // Work that only loads ahead runs no health check either, so a test can't use `refresh`'s
  // counter to wait for it.
  EXPECT_EQ(f.engine->healths, 0);
}

// Of the four pipelines only "a" is for this engine: "b" isn't installed, "c" has no serving
// settings and "t" is of another kind.
TEST(EngineTask, EnginePipelinesAndRepairNeed) {
  auto s = std::make_shared<d::DesiredState>();
  s->pipelines.push_back(vurn_test::installed(vurn_test::language_model("a", "a.gguf", "chat")));
  s->pipelines.push_back({vurn_test::language_model("b", "b.gguf", "not-installed"), false, false});
  s->pipelines.push_back(vurn_test::installed(vurn_test::language_model("c", "c.gguf", "")));  // no serving
  s->pipelines.push_back(vurn_test::installed(vurn_test::transcriber("t", "t.bin", "speech")));
  auto shared = std::make_shared<ScriptedEngine::Shared>();
  ScriptedEngine engine(shared);
  // `refs` holds pointers, so the storage handed to the call is kept alive for as long as they are
  // read.
  std::vector<d::Pipeline> storage;
  auto refs = et::engine_pipelines(engine, *s, storage);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0]->pipeline_id(), "a");
  EXPECT_TRUE(et::needs_repair(engine, *s));
  shared->running = true;
  EXPECT_FALSE(et::needs_repair(engine, *s));
  shared->running = false;
  // The engine is down here too, but with nothing to serve that needs no repair.
  EXPECT_FALSE(et::needs_repair(engine, *TaskFixture::with_model(false)));
}

TEST(HealthBoard, NotifiesOnlyOnChange) {
  et::HealthBoard board;
  EXPECT_FALSE(board.publish(1, std::nullopt));  // clearing an absent slot changes nothing
  EXPECT_TRUE(board.publish(1, health_of("stt", true)));
  // Publishing an equal health returns false, so a pass that finds nothing new wakes no one.
  EXPECT_FALSE(board.publish(1, health_of("stt", true)));
  EXPECT_TRUE(board.publish(0, health_of("llm", false)));
  auto snap = board.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  // Slot 1 was filled first, yet slot 0 comes first: the snapshot follows the slot numbers, not
  // the order of publishing.
  EXPECT_EQ(snap[0].kind, "llm");
  EXPECT_EQ(snap[1].kind, "stt");
  // Clearing a filled slot is a change, unlike clearing the absent one at the start, and it leaves
  // the other slot alone.
  EXPECT_TRUE(board.publish(0, std::nullopt));
  EXPECT_EQ(board.snapshot().size(), 1u);
}
