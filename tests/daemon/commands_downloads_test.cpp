// Brennix's deploys and the downloads they start: progress, completion and the reconcile, failure,
// replacement by another deploy, cancellation, a Reload to another device (the downloads it gives
// up stay given up) and an uninstall.

#include "tests/daemon/connected_agent.hpp"
#include "tests/support/pipelines.hpp"

namespace {

using namespace vurn_test;

// The test plays the download's part: it sends the events a download would, marked with the cid
// and generation the agent gave that download, and reads what the agent publishes.
TEST(Commands, DeployProgressCompletionAndTheReconcile) {
  Connected h;
  h.inbox(R"({"type":"DEPLOY_MODEL","id":"d1","pipeline_id":"p1","model_name":"m.gguf","config":)" +
          vurn_core::json::write_compact(lm_config("p1", "m.gguf", "chat")) + "}");
  ASSERT_TRUE(eventually([&] { return h.download_count() == 1; }));
  const auto job = h.download(0);
  EXPECT_EQ(job.model_name, "m.gguf");
  using E = vurn_core::daemon::JobEvent;
  // Of the six steps only 5 and 10 are published: 3 and 4 have not reached the first multiple of
  // five, and 7 and 12 reach no new one. The 12 is still remembered, since the completed progress
  // below says bytes_done 12 beside progress_pct 100.
  for (std::uint64_t pct : {3, 4, 5, 7, 10, 12}) h.job(E{E::DownloadProgress{"p1", job.generation, pct, 100}});
  // Read before the finish event, so that the check below counts only what the download's end
  // brings about.
  const std::size_t reconciles = h.worker->count("reconcile");
  h.job(E{E::DownloadFinished{"p1", job.cid, job.generation}});
  ASSERT_TRUE(h.result("d1"));
  EXPECT_EQ(*h.result("d1"), R"({"status":"completed","output":"model deployed"})");
  std::vector<std::string> progress;
  for (auto& p : h.puts_with("/deploy")) progress.push_back(p.payload);
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0], R"({"stage":"downloading","progress_pct":5,"bytes_done":5,"total_bytes":100})");
  EXPECT_EQ(progress[1], R"({"stage":"downloading","progress_pct":10,"bytes_done":10,"total_bytes":100})");
  EXPECT_EQ(progress[2], R"({"stage":"completed","progress_pct":100,"bytes_done":12,"total_bytes":100})");
  // The engines are brought in line with the installed model, not only nudged.
  EXPECT_TRUE(eventually([&] { return h.worker->count("reconcile") == reconciles + 1; }));
  EXPECT_EQ(h.worker->count("nudge language_model"), 0u);
  EXPECT_EQ(*h.put_on("tavro/devices/d1/models/p1/status"), R"({"installed":true})");
}

TEST(Commands, AFailedDownloadAnswersEveryWaiterWithItsError) {
  Connected h;
  const auto deploy = R"({"type":"DEPLOY_MODEL","pipeline_id":"p1","model_name":"m.gguf","config":)" +
                      vurn_core::json::write_compact(lm_config("p1", "m.gguf")) + "}";
  // deploy has no id of its own; its opening brace is cut off and one with an id is put in front,
  // which gives two commands alike except for a and b.
  h.inbox(R"({"id":"a",)" + deploy.substr(1));
  h.inbox(R"({"id":"b",)" + deploy.substr(1));
  // A STATUS sent last is answered after the deploys have been taken in, so its result makes a
  // download count of 1 mean that b joined and not that b is still on its way.
  h.inbox(R"({"type":"STATUS","id":"sync"})");
  ASSERT_TRUE(h.result("sync"));
  EXPECT_EQ(h.download_count(), 1u) << "the second deploy of the same model joins the first";
  const auto job = h.download(0);
  using E = vurn_core::daemon::JobEvent;
  // The last field is false for a real failure and true for a cancelled download; here the error
  // text goes to the starter and the joined command alike.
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
  for (const auto& c :
       {Case{"the new download finishes", false, R"({"status":"completed","output":"model deployed"})"},
        Case{"the new download fails", true, R"({"status":"failed","output":"disk full"})"}}) {
    SCOPED_TRACE(c.name);
    Connected h;
    auto deploy = [&](const char* id, const char* model) {
      h.inbox(std::string(R"({"type":"DEPLOY_MODEL","id":")") + id + R"(","pipeline_id":"p1","model_name":")" +
              model + R"(","config":)" + vurn_core::json::write_compact(lm_config("p1", model)) + "}");
    };
    deploy("a", "m1.gguf");
    deploy("b", "m1.gguf");
    // a starts the download of m1.gguf, b joins it, and c asks for m2.gguf on the same pipeline,
    // which cancels the first download and starts a second.
    deploy("c", "m2.gguf");
    h.inbox(R"({"type":"STATUS","id":"sync"})");
    ASSERT_TRUE(h.result("sync"));
    ASSERT_EQ(h.download_count(), 2u);
    const auto first = h.download(0), second = h.download(1);
    EXPECT_TRUE(first.token.is_cancelled()) << "the old download is stopped";
    EXPECT_FALSE(h.put_on(result_key("b"))) << "the command that joined the old download still waits";
    // The old download ends with the plain text "cancelled", yet a is told about the replacement:
    // the agent remembers why it stopped the download. b moved to the second download, so this end
    // must not answer it.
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
    // The order counts as well: c started the second download and is answered before b, although b
    // was sent earlier.
    std::vector<std::string> answered;
    for (const auto& p : h.puts_with("/result")) answered.push_back(p.key);
    EXPECT_EQ(answered,
              (std::vector<std::string>{result_key("sync"), result_key("a"), result_key("c"), result_key("b")}));
  }
}

TEST(Commands, CancelDeployStopsTheDownloadAndAnswersItsStarterOnce) {
  Connected h;
  h.inbox(R"({"type":"DEPLOY_MODEL","id":"d1","pipeline_id":"p1","model_name":"m.gguf","config":)" +
          vurn_core::json::write_compact(lm_config("p1", "m.gguf")) + "}");
  ASSERT_TRUE(eventually([&] { return h.download_count() == 1; }));
  const auto job = h.download(0);
  using E = vurn_core::daemon::JobEvent;
  // Gives the cancel a known position, so the last progress can be checked to keep 40 of 100
  // instead of falling back to zero.
  h.job(E{E::DownloadProgress{"p1", job.generation, 40, 100}});
  h.inbox(R"({"type":"CANCEL_DEPLOY","id":"x","pipeline_id":"p1"})");
  EXPECT_EQ(*h.result("x"), R"({"status":"completed","output":"deploy cancelled"})");
  EXPECT_TRUE(job.token.is_cancelled());
  EXPECT_FALSE(h.put_on(result_key("d1"))) << "the starter is answered by the download's own end";
  h.job(E{E::DownloadFailed{"p1", "cancelled", "cancelled", job.cid, job.generation, true}});
  EXPECT_EQ(*h.result("d1"), R"({"status":"failed","output":"deploy cancelled"})");
  auto progress = h.puts_with("/deploy");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().payload,
            R"({"stage":"cancelled","progress_pct":40,"bytes_done":40,"total_bytes":100})");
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
  // Waits until the 40 is out on the old session, so the cancelled progress that follows is known
  // to come after it.
  ASSERT_TRUE(eventually([&] { return h.put_on(old_progress).has_value(); }));

  // The new session goes to disk before the Reload is sent, because the reload takes it from
  // there.
  h.write_session(h.session("d2"));
  h.send(dm::AgentRequest{dm::AgentRequest::Reload{}});
  // d2's status marks that the new session is up. The old device's answers belong before that
  // point, so from here on they are read without waiting.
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
  // The absence checks need a marker: once sync2 is answered, the late end sent before it has been
  // handled, and anything it would publish is there to be found.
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

// A Reload to another device gives up every download of the old one for good: the starter of a
// download that another deploy had replaced is answered with the others, on the old session, and
// the old downloads' ends, coming after the new device deployed the same pipeline, answer nothing
// again, under neither device's keys, whether they failed or finished.
TEST(Commands, AReloadGivesUpTheOldDownloadsForGoodAndAnswersTheReplacedStarter) {
  using E = vurn_core::daemon::JobEvent;
  // Both endings are tried because a download told to stop may already have finished, and a late
  // success must be ignored just like a late failure.
  for (const bool old_ends_finished : {false, true}) {
    SCOPED_TRACE(old_ends_finished ? "the old downloads finish" : "the old downloads fail");
    Connected h;
    auto deploy = [&](const char* id, const char* model, const std::string& device) {
      h.inbox(std::string(R"({"type":"DEPLOY_MODEL","id":")") + id + R"(","pipeline_id":"p1","model_name":")" +
                  model + R"(","config":)" + vurn_core::json::write_compact(lm_config("p1", model)) + "}",
              device);
    };
    deploy("a", "m1.gguf", "d1");
    deploy("r", "m2.gguf", "d1");  // replaces the download "a" started
    h.inbox(R"({"type":"STATUS","id":"sync"})");
    ASSERT_TRUE(h.result("sync"));
    ASSERT_EQ(h.download_count(), 2u);
    // Index 0 is the download a started and index 1 the one r put in its place; both are given up
    // by the reload, though the first has been cancelled already.
    const auto replaced = h.download(0), newest = h.download(1);

    h.write_session(h.session("d2"));
    h.send(dm::AgentRequest{dm::AgentRequest::Reload{}});
    ASSERT_TRUE(eventually([&] { return h.put_on("tavro/devices/d2/status").has_value(); }));
    // a gets "deploy cancelled" here, not the text about a newer deploy, because the reload
    // answers it before its own download's end does.
    for (const char* id : {"a", "r"}) {
      EXPECT_EQ(h.put_on(result_key(id)), R"({"status":"failed","output":"deploy cancelled"})") << id;
    }

    // The hard case: the same pipeline and the same model as r's, only on d2. It has to start a
    // third download instead of joining the one given up.
    deploy("n", "m2.gguf", "d2");
    const std::string d2 = "tavro/devices/d2/commands/";
    h.inbox(R"({"type":"STATUS","id":"sync2"})", "d2");
    ASSERT_TRUE(eventually([&] { return h.put_on(d2 + "sync2/result").has_value(); }));
    ASSERT_EQ(h.download_count(), 3u);
    const auto fresh = h.download(2);
    // These events name p1 just as n's download does; only cid and generation tell them apart, so
    // matching them by pipeline alone would complete or fail n wrongly.
    for (const auto& old : {replaced, newest}) {
      if (old_ends_finished) {
        h.job(E{E::DownloadFinished{"p1", old.cid, old.generation}});
      } else {
        h.job(E{E::DownloadFailed{"p1", "cancelled", "cancelled", old.cid, old.generation, true}});
      }
    }
    // Marks the point where both old ends have been handled; without it the checks that nothing
    // came could pass too early.
    h.inbox(R"({"type":"STATUS","id":"sync3"})", "d2");
    ASSERT_TRUE(eventually([&] { return h.put_on(d2 + "sync3/result").has_value(); }));
    for (const char* id : {"a", "r"}) {
      EXPECT_EQ(h.puts_with(std::string("/commands/") + id + "/result").size(), 1u) << id << " is answered once";
    }
    EXPECT_FALSE(h.put_on(d2 + "n/result")) << "the new device's deploy waits for its own download";
    EXPECT_TRUE(h.puts_with("tavro/devices/d2/models/p1/deployment").empty()) << "no old progress on d2";

    h.job(E{E::DownloadFinished{"p1", fresh.cid, fresh.generation}});
    ASSERT_TRUE(eventually([&] { return h.put_on(d2 + "n/result").has_value(); }));
    EXPECT_EQ(*h.put_on(d2 + "n/result"), R"({"status":"completed","output":"model deployed"})");
    EXPECT_TRUE(h.stop());
  }
}

// An uninstall of a pipeline whose model is downloading stops the download: a command that joined
// it is answered at once, its starter once, by the download's own end, and the uninstall itself
// when the engines let the model go.
TEST(Commands, AnUninstallStopsTheDownloadAndItsStarterIsAnsweredOnce) {
  Connected h;
  const auto deploy = [&](const char* id) {
    h.inbox(std::string(R"({"type":"DEPLOY_MODEL","id":")") + id +
            R"(","pipeline_id":"p1","model_name":"m.gguf","config":)" +
            vurn_core::json::write_compact(lm_config("p1", "m.gguf")) + "}");
  };
  deploy("d");
  deploy("j");
  ASSERT_TRUE(eventually([&] { return h.download_count() == 1; }));
  h.inbox(R"({"type":"UNINSTALL_MODEL","id":"u","pipeline_id":"p1"})");
  // Comes before the download has reported its end, which the test sends only later.
  EXPECT_EQ(*h.result("u"), R"({"status":"completed","output":"model uninstalled"})");
  const auto job = h.download(0);
  EXPECT_TRUE(job.token.is_cancelled());
  EXPECT_EQ(*h.result("j"), R"({"status":"failed","output":"deploy cancelled"})");
  EXPECT_FALSE(h.put_on(result_key("d"))) << "the starter waits for the download's end";
  using E = vurn_core::daemon::JobEvent;
  h.job(E{E::DownloadFailed{"p1", "cancelled", "cancelled", job.cid, job.generation, true}});
  EXPECT_EQ(*h.result("d"), R"({"status":"failed","output":"deploy cancelled"})");
  // Another marker: a second answer to d, if the agent sent one, would be published before this
  // result.
  h.inbox(R"({"type":"STATUS","id":"sync"})");
  ASSERT_TRUE(h.result("sync"));
  std::size_t for_d = 0;
  // Comparing whole keys keeps the results of u, j and sync out of the count; the comparison binds
  // tighter than ?:, so each match adds 1.
  for (const auto& p : h.puts_with("/result")) for_d += p.key == result_key("d") ? 1 : 0;
  EXPECT_EQ(for_d, 1u) << "one result per command id";
  // p1 was never installed, and the uninstall takes it out of the saved state altogether.
  EXPECT_EQ(h.desired_text().find("\"p1\""), std::string::npos);
  EXPECT_TRUE(h.stop());
}

}  // namespace
