// Model downloads into `models`, their removal, and the restart of interrupted downloads.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/control/client.hpp"
#include "core/daemon/state.hpp"
#include "core/facts/facts.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/http/client.hpp"
#include "core/http/download.hpp"
#include "core/lifecycle/model_downloads.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/daemon/records.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_store.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace fs = std::filesystem;
namespace rt = vurn_core::runtime;
namespace vlog = vurn_core::log;
using namespace vurn_core::lifecycle::model_downloads;
using namespace std::chrono_literals;
using vurn_core::daemon::JobEvent;
using vurn_test::eventually;
using vurn_test::FakeStore;
using vurn_test::put;
using vurn_test::slurp;

namespace {

namespace desired = vurn_core::state::desired;

constexpr std::uint64_t kWallStart = 1'700'000'000;

desired::PipelineEntry pipeline(const std::string& id, const std::string& model, bool installed = false) {
  return desired::PipelineEntry{desired::Pipeline{desired::Pipeline::LanguageModel{id, model, {}, std::nullopt}},
                                installed, false};
}

class ModelDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vurn_core::ensure_data_layout(dir.path()));
    auto [tx, rx] = rt::channel<JobEvent>(64);
    events = std::move(rx);
    sign_in();
    st.models.downloads.model_jobs.root = dir.path();
    st.models.downloads.model_jobs.executor = runtime.executor();
    st.models.downloads.model_jobs.events = std::move(tx);
    st.models.downloads.model_jobs.http = std::make_shared<vurn_core::http::Client>(runtime.executor(), clock);
    st.models.downloads.model_jobs.clock = &clock;
  }

  void sign_in() {
    st.device.session.emplace();
    st.device.session->identity.device_id = "dev 1";
    st.device.control_client = vurn_core::control::build_control_client(
        runtime.executor(),
        vurn_core::control::Identity{"dev 1", "key-1", store.base(), std::nullopt, std::nullopt},
        vurn_core::facts::kDefaultApiBase, vurn_core::runtime::Clock::system());
  }

  fs::path models() const { return dir.path() / "models"; }
  static std::string file_route(const std::string& encoded_pipeline) {
    return "/models/" + encoded_pipeline + "/download/dev%201/agent";
  }

  // The next job event, waited for in real time (10 s at most).
  JobEvent next() {
    std::optional<JobEvent> e;
    if (eventually([&] { return (e = events.try_recv()).has_value(); })) return std::move(*e);
    ADD_FAILURE() << "no job event";
    return JobEvent{JobEvent::WorkFinished{"", std::nullopt, std::string("none"), std::nullopt}};
  }
  // The next event that is not a progress step.
  JobEvent outcome() {
    for (;;) {
      JobEvent e = next();
      if (!std::holds_alternative<JobEvent::DownloadProgress>(e.value)) return e;
    }
  }

  // Waits until `n` tasks wait for the lock.
  static bool lock_waiters(const std::shared_ptr<ModelLock>& lock, std::size_t n) {
    return eventually([&] { return lock->lock->waiting() >= n; });
  }

  // The clock outlives the runtime: tasks that the runtime still holds at its end read it.
  rt::ManualClock clock{rt::Clock::system().now(), rt::WallTime(std::chrono::seconds(kWallStart))};
  rt::Runtime runtime;
  FakeStore store{runtime};
  vurn_test::TempDir dir;
  vurn_test::AgentRecords st;
  rt::Receiver<JobEvent> events;
};

TEST_F(ModelDownloads, StreamsTheFileWithTheDeviceKeyAndNotesItsSize) {
  const std::string body(3000, 'g');
  store.serve(file_route("a%2Fb%20c"), {200, body, FakeStore::Mode::Whole});
  download_model_files(st.models.downloads, st.device.control_client, "a/b c", "m.gguf", std::string("cmd-1"));
  const std::uint64_t generation = st.models.downloads.deploy_generations.at("a/b c");
  EXPECT_EQ(st.models.downloads.deploy_waiters.at("a/b c").model_name, "m.gguf");
  EXPECT_TRUE(st.models.downloads.deploy_waiters.at("a/b c").waiting.empty());

  JobEvent e = next();
  ASSERT_TRUE(std::holds_alternative<JobEvent::DownloadProgress>(e.value));
  std::uint64_t done = 0;
  while (auto* p = std::get_if<JobEvent::DownloadProgress>(&e.value)) {
    EXPECT_EQ(p->pipeline_id, "a/b c");
    EXPECT_EQ(p->generation, generation);
    EXPECT_EQ(p->total_bytes, 3000u);
    done = p->bytes_done;
    e = next();
  }
  EXPECT_EQ(done, 3000u);
  auto* ok = std::get_if<JobEvent::DownloadFinished>(&e.value);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->pipeline_id, "a/b c");
  EXPECT_EQ(ok->cid, "cmd-1");
  EXPECT_EQ(ok->generation, generation);
  EXPECT_EQ(slurp(models() / "m.gguf"), body);
  EXPECT_EQ(slurp(models() / "m.gguf.size"), "3000");
  EXPECT_FALSE(fs::exists(models() / "m.gguf.part"));
  EXPECT_EQ(store.authorizations(), std::vector<std::string>{"Bearer key-1"});
}

TEST_F(ModelDownloads, WholeFileIsReusedAndAShortOneFetchedAgain) {
  vlog::Capture logs;
  put(models() / "whole.gguf", "12345");
  put(models() / "whole.gguf.size", " +5\n");
  download_model_files(st.models.downloads, st.device.control_client, "p1", "whole.gguf", std::nullopt);
  EXPECT_TRUE(std::holds_alternative<JobEvent::DownloadFinished>(outcome().value));
  EXPECT_TRUE(store.requests().empty());
  EXPECT_EQ(logs.count(vlog::Level::Info, "model already on disk, reusing"), 1u);

  // A size marker that does not match: downloaded again, nothing deleted first.
  put(models() / "short.gguf", "123");
  put(models() / "short.gguf.size", "7");
  store.serve(file_route("p2"), {200, "1234567", FakeStore::Mode::Whole});
  download_model_files(st.models.downloads, st.device.control_client, "p2", "short.gguf", std::nullopt);
  EXPECT_TRUE(std::holds_alternative<JobEvent::DownloadFinished>(outcome().value));
  EXPECT_EQ(logs.count(vlog::Level::Warn, "model on disk isn't whole; downloading it again"), 1u);
  EXPECT_EQ(slurp(models() / "short.gguf"), "1234567");
  EXPECT_EQ(slurp(models() / "short.gguf.size"), "7");
}

TEST_F(ModelDownloads, FailuresLeaveNoFileBehind) {
  struct Case {
    std::string pipeline;
    FakeStore::Reply reply;
    std::string error_starts;
    std::string detail;  // empty: the same as the error
  };
  const std::string body(100, 'x');
  const Case cases[] = {
      {"refused", {404, R"({"detail":"no such model"})", FakeStore::Mode::Whole}, "control api: 404", "no such model"},
      {"nolength", {200, body, FakeStore::Mode::NoLength}, "no Content-Length to verify download size", ""},
      {"cut", {200, body, FakeStore::Mode::CutShort, 40}, "http: ", ""},
  };
  for (const auto& c : cases) {
    store.serve(file_route(c.pipeline), c.reply);
    download_model_files(st.models.downloads, st.device.control_client, c.pipeline, c.pipeline + ".gguf", std::nullopt);
    JobEvent e = outcome();
    auto* failed = std::get_if<JobEvent::DownloadFailed>(&e.value);
    ASSERT_NE(failed, nullptr) << c.pipeline;
    EXPECT_EQ(failed->error.rfind(c.error_starts, 0), 0u) << failed->error;
    EXPECT_EQ(failed->failure_detail, c.detail.empty() ? failed->error : c.detail) << c.pipeline;
    EXPECT_FALSE(failed->cancelled);
    EXPECT_FALSE(fs::exists(models() / (c.pipeline + ".gguf"))) << c.pipeline;
    EXPECT_FALSE(fs::exists(models() / (c.pipeline + ".gguf.size"))) << c.pipeline;
  }

  // Without an identity nothing is asked for.
  st.device.control_client = vurn_core::control::build_control_client(
      runtime.executor(), std::nullopt, vurn_core::facts::kDefaultApiBase, vurn_core::runtime::Clock::system());
  store.clear_requests();
  download_model_files(st.models.downloads, st.device.control_client, "p", "p.gguf", std::nullopt);
  JobEvent e = outcome();
  auto* failed = std::get_if<JobEvent::DownloadFailed>(&e.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error, "not onboarded");
  EXPECT_TRUE(store.requests().empty());
}

TEST_F(ModelDownloads, StallEndsTheDownloadAfter300Seconds) {
  store.serve(file_route("p"), {200, std::string(1000, 's'), FakeStore::Mode::StallMidBody, 10});
  download_model_files(st.models.downloads, st.device.control_client, "p", "stall.gguf", std::nullopt);
  JobEvent first = next();
  ASSERT_TRUE(std::holds_alternative<JobEvent::DownloadProgress>(first.value));
  ASSERT_TRUE(clock.wait_for_sleepers(2));  // the stall timer and the request's own limit
  clock.advance(299s);
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  EXPECT_EQ(events.try_recv().has_value(), false);
  clock.advance(1s);
  JobEvent e = outcome();
  auto* failed = std::get_if<JobEvent::DownloadFailed>(&e.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.rfind("download stalled: no data for 300 s", 0), 0u) << failed->error;
  EXPECT_FALSE(fs::exists(models() / "stall.gguf.part"));
  store.release();
}

TEST_F(ModelDownloads, CancelledWhileWaitingForTheLockAndSameModelJoins) {
  auto lock = st.models.downloads.model_jobs.locks->lock_for("m.gguf");
  auto held = lock->lock->try_acquire();
  ASSERT_TRUE(held);
  download_model_files(st.models.downloads, st.device.control_client, "p", "m.gguf", std::string("c1"));
  download_model_files(st.models.downloads, st.device.control_client, "p", "m.gguf", std::string("c2"));  // the same file: no second download
  download_model_files(st.models.downloads, st.device.control_client, "p", "m.gguf", std::nullopt);
  ASSERT_TRUE(lock_waiters(lock, 1));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(lock->lock->waiting(), 1u);
  EXPECT_EQ(st.models.downloads.deploy_waiters.at("p").waiting, std::vector<std::string>{"c2"});

  // The agent takes the entry out and cancels it (a CANCEL_DEPLOY, an uninstall, a Reload).
  DeployWaiter entry = std::move(st.models.downloads.deploy_waiters.at("p"));
  st.models.downloads.deploy_waiters.erase("p");
  entry.cancel.cancel();
  JobEvent e = outcome();
  auto* failed = std::get_if<JobEvent::DownloadFailed>(&e.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error, "cancelled");
  EXPECT_TRUE(failed->cancelled);
  EXPECT_EQ(failed->cid, "c1");
  EXPECT_TRUE(store.requests().empty());
  EXPECT_EQ(lock->lock->waiting(), 0u);
}

TEST_F(ModelDownloads, AnotherModelReplacesTheDownloadAndTakesItsCommands) {
  auto lock_a = st.models.downloads.model_jobs.locks->lock_for("a.gguf");
  auto held = lock_a->lock->try_acquire();
  ASSERT_TRUE(held);
  store.serve(file_route("p"), {200, "bbbb", FakeStore::Mode::Whole});
  download_model_files(st.models.downloads, st.device.control_client, "p", "a.gguf", std::string("a1"));
  download_model_files(st.models.downloads, st.device.control_client, "p", "a.gguf", std::string("a2"));
  const std::uint64_t old_id = st.models.downloads.deploy_generations.at("p");
  st.models.downloads.download_failures["p"] = "earlier";
  download_model_files(st.models.downloads, st.device.control_client, "p", "b.gguf", std::string("b1"));
  const std::uint64_t new_id = st.models.downloads.deploy_generations.at("p");
  EXPECT_GT(new_id, old_id);
  EXPECT_EQ(st.models.downloads.deploy_waiters.at("p").model_name, "b.gguf");
  EXPECT_EQ(st.models.downloads.deploy_waiters.at("p").waiting, std::vector<std::string>{"a2"});
  EXPECT_FALSE(st.models.downloads.download_failures.contains("p"));

  bool saw_cancelled = false;
  bool saw_downloaded = false;
  for (int i = 0; i < 2; ++i) {
    JobEvent e = outcome();
    if (auto* f = std::get_if<JobEvent::DownloadFailed>(&e.value)) {
      EXPECT_TRUE(f->cancelled);
      EXPECT_EQ(f->generation, old_id);
      saw_cancelled = true;
    } else if (auto* d = std::get_if<JobEvent::DownloadFinished>(&e.value)) {
      EXPECT_EQ(d->generation, new_id);
      EXPECT_EQ(d->cid, "b1");
      saw_downloaded = true;
    }
  }
  EXPECT_TRUE(saw_cancelled);
  EXPECT_TRUE(saw_downloaded);
  EXPECT_EQ(slurp(models() / "b.gguf"), "bbbb");
  EXPECT_FALSE(fs::exists(models() / "a.gguf"));
}

TEST_F(ModelDownloads, RemovalAskedBeforeARedeployKeepsTheFile) {
  put(models() / "m.gguf", "model");
  put(models() / "m.gguf.size", "5");
  auto [tx, rx] = rt::channel<JobEvent>(4);
  auto limiter = rt::Semaphore::create(1);
  auto target = model_download_target(st.models.downloads.model_jobs, "m.gguf");
  ASSERT_TRUE(target);
  auto held = target->lock->lock->try_acquire();
  ASSERT_TRUE(held);
  rt::spawn_detached(runtime, run_model_file_removal(*target, "uninstall", std::string("c1"), limiter->try_acquire(), tx));
  ASSERT_TRUE(lock_waiters(target->lock, 1));
  download_model_files(st.models.downloads, st.device.control_client, "p", "m.gguf", std::nullopt);  // the redeploy
  ASSERT_TRUE(lock_waiters(target->lock, 2));
  EXPECT_EQ(limiter->available(), 0u);  // the change permit is held while the removal waits
  held.reset();
  auto removed = rt::block_on(runtime, rx.recv());
  ASSERT_TRUE(removed);
  auto* r = std::get_if<JobEvent::WorkFinished>(&removed->value);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->output, "uninstall");
  EXPECT_EQ(r->cid, "c1");
  EXPECT_EQ(r->error, std::nullopt);
  EXPECT_EQ(r->started_pipeline, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<JobEvent::DownloadFinished>(outcome().value));
  EXPECT_EQ(slurp(models() / "m.gguf"), "model");

  ASSERT_TRUE(eventually([&] { return limiter->available() != 0; }));
  ASSERT_EQ(limiter->available(), 1u);  // given back by the first removal

  // With no download since, the files go, and the permit comes back once the end is told.
  auto again = model_download_target(st.models.downloads.model_jobs, "m.gguf");
  ASSERT_TRUE(again);
  rt::block_on(runtime, run_model_file_removal(*again, "x", std::nullopt, limiter->try_acquire(), tx));
  EXPECT_EQ(limiter->available(), 1u);
  auto gone = rt::block_on(runtime, rx.recv());
  ASSERT_TRUE(gone);
  auto* g = std::get_if<JobEvent::WorkFinished>(&gone->value);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->error, std::nullopt);
  EXPECT_EQ(g->cid, std::nullopt);
  EXPECT_FALSE(fs::exists(models() / "m.gguf"));
  EXPECT_FALSE(fs::exists(models() / "m.gguf.size"));
}

TEST_F(ModelDownloads, HostileNamesNeverReachTheDisk) {
  put(dir.path() / "evil.gguf", "outside");
  const std::vector<std::string> names = {"../evil.gguf", "..", ".", "", "sub/evil.gguf", std::string("e\0vil", 5),
                                          "..\\evil"};
  for (const std::string& name : names) {
    store.clear_requests();
    download_model_files(st.models.downloads, st.device.control_client, "p", name, std::nullopt);
    JobEvent e = outcome();
    auto* failed = std::get_if<JobEvent::DownloadFailed>(&e.value);
    ASSERT_NE(failed, nullptr) << name;
    EXPECT_EQ(failed->error, "model name isn't one plain file name");
    EXPECT_TRUE(store.requests().empty());
    EXPECT_FALSE(model_download_target(st.models.downloads.model_jobs, name)) << name;
    st.models.downloads.deploy_waiters.clear();
  }
  EXPECT_EQ(slurp(dir.path() / "evil.gguf"), "outside");
  EXPECT_TRUE(delete_model_files(models() / "..").has_value());
  EXPECT_TRUE(fs::exists(models()));
}

TEST(DeleteModelFiles, FilesFoldersAndLinks) {
  vurn_test::TempDir dir;
  const fs::path m = dir.path() / "models";
  const fs::path outside = dir.path() / "outside";
  put(outside / "keep.bin", "keep");

  // A file with its marker and projector.
  put(m / "a.gguf", "a");
  put(m / "a.gguf.size", "1");
  put(m / "a.mmproj.gguf", "p");
  EXPECT_EQ(delete_model_files(m / "a.gguf"), std::nullopt);
  EXPECT_FALSE(fs::exists(m / "a.gguf"));
  EXPECT_FALSE(fs::exists(m / "a.gguf.size"));
  EXPECT_FALSE(fs::exists(m / "a.mmproj.gguf"));

  // Already gone: the side files still go, and it is no error.
  put(m / "b.gguf.size", "1");
  put(m / "b.mmproj.gguf", "p");
  EXPECT_EQ(delete_model_files(m / "b.gguf"), std::nullopt);
  EXPECT_FALSE(fs::exists(m / "b.gguf.size"));
  EXPECT_FALSE(fs::exists(m / "b.mmproj.gguf"));

  // A model folder goes whole; a link inside it is removed, not followed.
  put(m / "folder" / "config.json", "{}");
  put(m / "folder" / "weights" / "part-1.safetensors", "w");
  fs::create_directory_symlink(outside, m / "folder" / "weights" / "escape");
  fs::create_symlink(outside / "keep.bin", m / "folder" / "tokenizer.json");
  EXPECT_EQ(delete_model_files(m / "folder"), std::nullopt);
  EXPECT_FALSE(fs::exists(m / "folder"));
  EXPECT_EQ(slurp(outside / "keep.bin"), "keep");

  // A link named as the model is removed itself; so is a link to a model folder.
  fs::create_symlink(outside / "keep.bin", m / "link.gguf");
  EXPECT_EQ(delete_model_files(m / "link.gguf"), std::nullopt);
  EXPECT_FALSE(fs::is_symlink(m / "link.gguf"));
  put(outside / "model-folder" / "config.json", "{}");
  fs::create_directory_symlink(outside / "model-folder", m / "linked");
  EXPECT_EQ(delete_model_files(m / "linked"), std::nullopt);
  EXPECT_FALSE(fs::is_symlink(m / "linked"));
  EXPECT_TRUE(fs::exists(outside / "model-folder" / "config.json"));
  EXPECT_EQ(slurp(outside / "keep.bin"), "keep");

  // A folder that is not a model folder stays, with its marker.
  put(m / "plain" / "x.bin", "x");
  put(m / "plain.size", "1");
  auto error = delete_model_files(m / "plain");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("io: ", 0), 0u) << *error;
  EXPECT_TRUE(fs::exists(m / "plain" / "x.bin"));
  EXPECT_TRUE(fs::exists(m / "plain.size"));

  EXPECT_EQ(model_file_paths(m / "a.gguf"), m / "a.gguf.size");
}

class ResumeDownloads : public ModelDownloads {
 protected:
  void SetUp() override {
    ModelDownloads::SetUp();
    // Whole files on disk: a restarted download reuses them without a request.
    for (const char* name : {"one.gguf", "two.gguf"}) put(models() / name, "x");
    st.desired.pipelines = {pipeline("p1", "one.gguf"), pipeline("done", "done.gguf", true),
                            pipeline("slash", "a/b.gguf"), pipeline("empty", ""), pipeline("p2", "two.gguf")};
  }
  // Every restarted download has told its outcome before the test's folders go.
  void TearDown() override {
    for (std::size_t i = 0; i < st.models.downloads.deploy_waiters.size(); ++i) (void)outcome();
  }
  fs::path marker() const { return dir.path() / "state" / "downloads-resumed"; }
  std::vector<std::string> restarted() const {
    std::vector<std::string> out;
    for (const auto& [id, entry] : st.models.downloads.deploy_waiters) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
  }
  void resume(bool guard) { rt::block_on(runtime, resume_interrupted_downloads(st.models.downloads, st.desired, st.device.control_client, st.device.session && !st.device.unknown, guard)); }
  static std::string t(std::uint64_t ago) { return std::to_string(kWallStart - ago); }
};

TEST_F(ResumeDownloads, ThreeRecentCrashesHoldTheRestartsBack) {
  vlog::Capture logs;
  const std::string text = t(100) + "\n" + t(200) + "\n" + t(280);
  put(marker(), text);
  resume(true);
  EXPECT_TRUE(st.models.downloads.deploy_waiters.empty());
  auto held =
      logs.at(vlog::Level::Info, "interrupted downloads held back after repeated crashes; restarting them later");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(*held[0].field("count"), "2");
  EXPECT_EQ(*held[0].field("wait_secs"), "320");
  ASSERT_TRUE(st.models.downloads.resume_downloads_at);
  EXPECT_EQ(st.models.downloads.resume_downloads_at->unix_secs, kWallStart + 320);
  EXPECT_EQ(st.models.downloads.resume_downloads_at->at, clock.now() + 320s);
  EXPECT_EQ(slurp(marker()), text);

  // After a clean shutdown the same marker holds nothing back and stays as it is.
  resume(false);
  EXPECT_EQ(restarted(), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(logs.count(vlog::Level::Info, "restarting interrupted download: one.gguf"), 1u);
  EXPECT_EQ(slurp(marker()), text);
}

TEST_F(ResumeDownloads, OldFutureAndBrokenLinesDropOut) {
  put(marker(), t(100) + "\n\nabc\n" + t(700) + "\n" + std::to_string(kWallStart + 50) + "\n +" + t(5) + " \n");
  resume(true);
  EXPECT_EQ(restarted(), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(slurp(marker()), t(100) + "\n" + t(5) + "\n" + std::to_string(kWallStart));
  // A pipeline whose download is in flight is not started twice.
  const std::uint64_t generation = st.models.downloads.deploy_generations.at("p1");
  resume(false);
  EXPECT_EQ(st.models.downloads.deploy_generations.at("p1"), generation);
}

TEST_F(ResumeDownloads, WithoutASessionOrAfterTheDeviceWasForgottenNothingHappens) {
  st.device.session.reset();
  resume(true);
  EXPECT_TRUE(st.models.downloads.deploy_waiters.empty());
  EXPECT_FALSE(fs::exists(marker()));
  sign_in();
  st.device.unknown = true;
  resume(true);
  EXPECT_TRUE(st.models.downloads.deploy_waiters.empty());
  EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
