// The deploy outcomes on the lifecycle's own state: each job event's effect on the downloads, the
// desired state and the engines' list, and what it leaves in the outbox, in order.

#include "core/lifecycle/deploy.hpp"

#include <gtest/gtest.h>

#include <variant>

#include <unistd.h>

#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/scoped_env.hpp"

namespace rt = vurn_core::runtime;
namespace desired = vurn_core::state::desired;
using namespace vurn_core::lifecycle;
using vurn_core::engines::EngineHealth;

namespace {

desired::PipelineEntry language_model(const std::string& id, const std::string& model, bool installed = false) {
  return desired::PipelineEntry{desired::Pipeline{desired::Pipeline::LanguageModel{id, model, {}, std::nullopt}},
                                installed, false};
}

// What the outbox holds, one line per message, in order.
std::vector<std::string> lines(const Outbox& out) {
  std::vector<std::string> got;
  // A message of another type than the three below adds no line, so comparing these lines doesn't
  // show that such a message is absent.
  for (const auto& m : out.messages) {
    if (const auto* r = std::get_if<Outbox::CommandResult>(&m)) {
      got.push_back("result " + r->cid + " " + r->status + ": " + r->output);
    } else if (const auto* s = std::get_if<Outbox::ModelStatus>(&m)) {
      // An unset `installed` reads the same as false, but `running` has three forms: unset adds no
      // word, true adds "running", false adds "stopped". So "status p1 installed" means that the
      // message said nothing about running.
      got.push_back("status " + s->model_id + (s->status.installed.value_or(false) ? " installed" : "") +
                    (s->status.running ? (*s->status.running ? " running" : " stopped") : ""));
    } else if (const auto* p = std::get_if<Outbox::DeployProgress>(&m)) {
      got.push_back("progress " + p->pipeline_id + " " + p->progress.stage + " " +
                    std::to_string(p->progress.progress_pct) + "% " + std::to_string(p->progress.bytes_done) + "/" +
                    std::to_string(p->progress.total_bytes));
    }
  }
  return got;
}

// Holds the state that run_deploy_step works on and feeds it one event at a time. The state lives
// for the whole test, so a second step sees what the first one left, while each step gets an empty
// outbox and shows only its own messages.
class Deploy : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no step runs on a directory
    // without its layout.
    ASSERT_TRUE(vurn_core::ensure_data_layout(dir.path()));
    ctx.clock = &clock;
    ctx.root = dir.path();
    ctx.executor = runtime.executor();
    models.downloads.model_jobs.root = dir.path();
    // The sending half moves into the models and the receiving half stays in `speech.second`,
    // where a test reads what a step published.
    models.speech_serving_tx = std::move(speech.first);
    // The entry starts as not installed, so a test can tell whether a finished download changed
    // it.
    want.pipelines = {language_model("p1", "one.gguf")};
  }

  Outbox step(JobEvent event) {
    Outbox out;
    // The step is run to its end before this returns. That keeps the references to `out` and the
    // fixture's members valid for the coroutine, and lets a test check the state right away.
    rt::block_on(runtime, run_deploy_step(ctx, models, want, out, std::move(event)));
    return out;
  }

  // A download of `model` for `pipeline` in flight as generation `generation`.
  void downloading(const std::string& pipeline, const std::string& model, std::uint64_t generation,
                   std::vector<std::string> waiting = {}) {
    // The record is overwritten if there is one, so a test may call this again for the same
    // pipeline. `waiting` holds the ids of further commands to be answered when the download ends,
    // besides the one the event carries.
    models.downloads.deploy_waiters[pipeline] =
        model_downloads::DeployWaiter{model, std::move(waiting), {}, std::nullopt};
    // An event whose generation differs from this number belongs to another download of the same
    // pipeline.
    models.downloads.deploy_generations[pipeline] = generation;
  }

  // The clock and the runtime are declared before `ctx`, which holds a pointer to the one and the
  // executor of the other. Members are destroyed in reverse order, so both outlast it.
  rt::ManualClock clock;
  rt::Runtime runtime;
  vurn_test::TempDir dir;
  DeployContext ctx;
  Models models;
  std::pair<rt::WatchSender<SpeechServing>, rt::WatchReceiver<SpeechServing>> speech = rt::watch<SpeechServing>(std::nullopt);
  desired::DesiredState want;
};

TEST_F(Deploy, ProgressIsSentFiveOrMorePercentApartAndAtTheEnd) {
  downloading("p1", "one.gguf", 3);
  vurn_core::log::Capture logs;
  std::vector<std::string> sent;
  // With a total of 100 the bytes equal the percentage. The first four reports lie at least 5
  // points apart; the last is only 1 point above 99 and is sent because it is the end.
  for (std::uint64_t done : {10u, 40u, 60u, 99u, 100u}) {
    clock.advance(std::chrono::seconds(1));
    auto out = step(JobEvent{JobEvent::DownloadProgress{"p1", 3, done, 100}});
    for (auto& l : lines(out)) sent.push_back(l);
    EXPECT_TRUE(out.status);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"progress p1 downloading 10% 10/100", "progress p1 downloading 40% 40/100",
                                            "progress p1 downloading 60% 60/100", "progress p1 downloading 99% 99/100",
                                            "progress p1 downloading 100% 100/100"}));
  // Off a terminal the console's progress keeps the quarters that were reached.
  if (::isatty(STDOUT_FILENO) != 1) {
    std::vector<std::string> logged;
    for (const auto& r : logs.at(vurn_core::log::Level::Info)) logged.push_back(r.target + " " + r.message);
    // Of 10, 40, 60, 99 and 100 only the last leaves an Info line. Jumping over 25, 50 or 75
    // between two events leaves none.
    EXPECT_EQ(logged, std::vector<std::string>{"vurn_core::daemon::model_downloads downloading one.gguf: 100%"});
  }
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(lines(step(JobEvent{JobEvent::DownloadProgress{"p1", 3, 100, 100}})).empty()) << "the same percentage";
  // Reaching 100% doesn't drop the progress record; the event that ends the download does.
  EXPECT_EQ(models.downloads.download_progress.at("p1").bytes_done, 100u);
  // Generation 2 doesn't match the current 3, so nothing is sent although 50% differs from the
  // last percentage.
  EXPECT_TRUE(lines(step(JobEvent{JobEvent::DownloadProgress{"p1", 2, 50, 100}})).empty()) << "an older download";
}

TEST_F(Deploy, AFinishedDownloadInstallsAnswersEveryWaiterAndReconcilesItsEngines) {
  // c2 and c3 wait on the download, while c1 comes with the event itself. All three must get a
  // result, c1 first and then the waiters in their order.
  downloading("p1", "one.gguf", 3, {"c2", "c3"});
  models.downloads.download_failures["p1"] = "earlier failure";
  // The record stops at 900 of 1000 bytes on purpose: the completed message takes its byte counts
  // from here but states 100%, not the recorded 90%.
  models.downloads.download_progress["p1"] = model_downloads::DownloadProgressRecord{900, 1000, 0, 90, std::nullopt, 0};
  auto out = step(JobEvent{JobEvent::DownloadFinished{"p1", std::string("c1"), 3}});

  EXPECT_EQ(lines(out), (std::vector<std::string>{"progress p1 completed 100% 900/1000", "status p1 installed",
                                                  "result c1 completed: model deployed",
                                                  "result c2 completed: model deployed",
                                                  "result c3 completed: model deployed"}));
  EXPECT_TRUE(want.pipelines[0].installed);
  EXPECT_TRUE(models.downloads.deploy_waiters.empty());
  EXPECT_TRUE(models.downloads.download_failures.empty());
  EXPECT_TRUE(models.downloads.download_progress.empty());
  // The engines are brought in line with the installed pipeline at once: a running engine takes it.
  EXPECT_TRUE(out.requests.empty());
  EXPECT_TRUE(out.reconcile && out.serving && out.status);
  EXPECT_FALSE(out.routing);
  // Read back from the directory, not from `want`, to show that the step wrote the change to disk.
  auto saved = desired::load_desired_state(dir.path());
  ASSERT_TRUE(saved) << "the desired state is saved";
  EXPECT_EQ(saved->pipelines.size(), 1u);
}

TEST_F(Deploy, AnOlderDownloadsEndOnlyAnswersItsOwnCommand) {
  downloading("p1", "two.gguf", 4, {"c2"});
  // The event is of generation 3 while generation 4 is in flight. c1 gets its success, but p1
  // isn't marked installed and c2 goes on waiting for the newer download.
  auto out = step(JobEvent{JobEvent::DownloadFinished{"p1", std::string("c1"), 3}});
  EXPECT_EQ(lines(out), (std::vector<std::string>{"result c1 completed: model deployed"}));
  EXPECT_FALSE(want.pipelines[0].installed);
  EXPECT_TRUE(models.downloads.deploy_waiters.contains("p1"));

  // The event's own "boom" isn't passed on: for an outdated download the result names the
  // replacement as the reason.
  out = step(JobEvent{JobEvent::DownloadFailed{"p1", "boom", "boom", std::string("c0"), 3, false}});
  EXPECT_EQ(lines(out), (std::vector<std::string>{"result c0 failed: deploy replaced by a newer one"}));
}

TEST_F(Deploy, FailuresAreKeptAndCancelsAreSentAsProgress) {
  struct Case {
    bool cancelled;
    std::vector<std::string> sent;
    bool failure_kept;
  };
  for (const Case& c : {Case{false, {"result c1 failed: disk full", "result c2 failed: disk full"}, true},
                        Case{true, {"progress p1 cancelled 40% 400/1000", "result c1 failed: deploy cancelled",
                                    "result c2 failed: deploy cancelled"}, false}}) {
    // Set up again in each round, because the event before it removed the waiters.
    downloading("p1", "one.gguf", 5, {"c2"});
    models.downloads.download_progress["p1"] = model_downloads::DownloadProgressRecord{400, 1000, 0, 40, std::nullopt, 0};
    // The two texts go to different places: "disk full" is the answer to the commands, "no space"
    // is what is kept as the pipeline's failure. With the cancelled flag set neither is used, and
    // the results say "deploy cancelled".
    auto out = step(JobEvent{JobEvent::DownloadFailed{"p1", "disk full", "no space", std::string("c1"), 5, c.cancelled}});
    EXPECT_EQ(lines(out), c.sent) << c.cancelled;
    EXPECT_EQ(models.downloads.download_failures.contains("p1"), c.failure_kept) << c.cancelled;
    if (c.failure_kept) EXPECT_EQ(models.downloads.download_failures.at("p1"), "no space");
    EXPECT_TRUE(models.downloads.deploy_waiters.empty());
    // Without this the failure kept in the first round would still be there in the second, where
    // the cancel must leave none.
    models.downloads.download_failures.clear();
  }
}

TEST_F(Deploy, AFinishedDownloadOfAPipelineNoLongerWantedCountsAsCancelled) {
  // "gone" has a download but no entry in `want`, and no progress record either, which is why the
  // cancelled message shows 0% and 0/0.
  downloading("gone", "old.gguf", 2);
  auto out = step(JobEvent{JobEvent::DownloadFinished{"gone", std::string("c1"), 2}});
  EXPECT_EQ(lines(out), (std::vector<std::string>{"progress gone cancelled 0% 0/0", "result c1 failed: deploy cancelled"}));
  EXPECT_TRUE(out.requests.empty());
}

TEST_F(Deploy, AnInferenceThatDidNotStartIsMarkedStoppedAndReconciledAgain) {
  want.pipelines[0].installed = want.pipelines[0].running = true;
  // The first text is the answer for success and the third field the error. With an error set, c1
  // fails with "no memory", and the pipeline id says whose running mark to take back.
  auto out = step(JobEvent{JobEvent::WorkFinished{"started", std::string("c1"), std::string("no memory"), "p1"}});
  EXPECT_EQ(lines(out), (std::vector<std::string>{"status p1 installed stopped", "result c1 failed: no memory"}));
  EXPECT_FALSE(want.pipelines[0].running);
  EXPECT_TRUE(out.reconcile);

  // With no error and no pipeline, the first text becomes the result and no further reconcile is
  // asked for.
  out = step(JobEvent{JobEvent::WorkFinished{"engines in line", std::string("c2"), std::nullopt, std::nullopt}});
  EXPECT_EQ(lines(out), (std::vector<std::string>{"result c2 completed: engines in line"}));
  EXPECT_FALSE(out.reconcile);
  // Without a command id there is nobody to answer, so even the error "x" leaves no message.
  EXPECT_TRUE(lines(step(JobEvent{JobEvent::WorkFinished{"quiet", std::nullopt, std::string("x"), std::nullopt}})).empty());
}

TEST_F(Deploy, TheEnginesListSetsTheSpeechEndpointAndAsksForTheLoadStates) {
  // The published speech endpoint takes its port from here, so 8013 must come back through the
  // watch.
  ctx.serving_ports.transcriber = 8013;
  desired::Pipeline::AudioTranscriber stt{"t1", "whisper.bin", {}, desired::SttServing{}};
  want.pipelines.push_back(desired::PipelineEntry{desired::Pipeline{stt}, true, false});
  auto out = step(JobEvent{JobEvent::EnginesChanged{{EngineHealth{"stt", true, {}, {}, {}, {}, {}, {}}}}});
  EXPECT_TRUE(out.load_states && out.serving && out.status);
  ASSERT_EQ(models.engine_statuses.size(), 1u);
  // Fatal, because the next line dereferences the optional, which is empty while no speech server
  // runs.
  ASSERT_TRUE(speech.second.borrow());
  EXPECT_EQ(speech.second.borrow()->second, 8013);

  out = step(JobEvent{JobEvent::EnginesChanged{{EngineHealth{"stt", false, {}, {}, {}, {}, {}, {}}}}});
  EXPECT_FALSE(speech.second.borrow()) << "the speech server stopped";
}

TEST_F(Deploy, AGpuMemoryReReadThatWaitedIsAskedForOnce) {
  models.runtime = model_runtime::new_runtime_maps({});
  models.runtime.gpu_memory_reread_deferred = true;
  Outbox out;
  // The last argument says whether to check for the waiting re-read. With false the mark stays
  // set, so the second call can still find it.
  refresh_model_load_states(models, want, true, rt::WallTime{}, out, false);
  EXPECT_FALSE(out.gpu_memory_reread) << "not asked to check";
  refresh_model_load_states(models, want, true, rt::WallTime{}, out, true);
  EXPECT_TRUE(out.gpu_memory_reread);
  // A fresh outbox is needed, since `out` already has its flag set. The second call used the mark
  // up, so this one asks for nothing.
  Outbox again;
  refresh_model_load_states(models, want, true, rt::WallTime{}, again, true);
  EXPECT_FALSE(again.gpu_memory_reread);
  EXPECT_TRUE(again.messages.empty());
}

TEST_F(Deploy, ARemovalOfAModelStillInUseKeepsItsFiles) {
  // one.gguf is still the model of p1 in `want`, so the command for p9 completes without a removal
  // of the file.
  auto out = step(JobEvent{JobEvent::ModelReleased{"p9", "one.gguf", "removed", std::string("c1"), std::nullopt, std::nullopt}});
  EXPECT_EQ(lines(out), (std::vector<std::string>{"result c1 completed: removed"}));
  // No wanted pipeline uses x.gguf, so its file could go, but the error "timed out" turns the
  // result into a failure that gives the reason.
  out = step(JobEvent{JobEvent::ModelReleased{"p9", "x.gguf", "removed", std::string("c2"), std::string("timed out"),
                                              std::nullopt}});
  EXPECT_EQ(lines(out),
            (std::vector<std::string>{"result c2 failed: its engine didn't stop, so its file was kept: timed out"}));
  out = step(JobEvent{JobEvent::ModelReleased{"p9", "x.gguf", "removed", std::string("c3"), std::nullopt, std::nullopt}});
  EXPECT_EQ(lines(out), (std::vector<std::string>{"result c3 failed: model files can't be removed now"}))
      << "no job queue to report the removal on";
}

}  // namespace
