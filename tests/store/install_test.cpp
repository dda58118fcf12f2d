/*
 * Runs the engine installation against a fake store, with the time limits on a manual clock that
 * moves only when a test advances it. A test publishes builds and a manifest, installs into a
 * temporary folder, and then checks the files, the markers and the captured log. Without an engine
 * in the folder a failure is returned; with one, the installation falls back to it and logs why. A
 * newer archive of the installed build is staged in `.next` by a background check and moved into
 * place by the next installation. Such a check holds the folder's claim while it runs, which is
 * how the tests find out that it has ended.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/engines/engine_health.hpp"
#include "core/foundation/hash.hpp"
#include "core/foundation/log.hpp"
#include "core/http/client.hpp"
#include "core/runtime/runtime.hpp"
#include "core/store/artifact.hpp"
#include "core/store/check.hpp"
#include "core/store/claim.hpp"
#include "core/store/install.hpp"
#include "core/store/staged.hpp"
#include "core/store/variants.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_store.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/store_archives.hpp"

namespace fs = std::filesystem;
namespace rt = vurn_core::runtime;
using namespace vurn_core::store;
using vurn_core::CoreError;
using vurn_core::ErrorKind;
using vurn_core::Result;
using vurn_core::log::Capture;
using vurn_core::log::Level;
using vurn_test::ArchiveEntry;
using vurn_test::ArchiveFormat;
using vurn_test::FakeStore;
using vurn_test::TempDir;
using namespace std::chrono_literals;

namespace {

// Several tests look these messages up in the captured log, so they have to follow the installer's
// wording.
constexpr const char* kNotReached = "store not reached; using the installed engine, and checking the store in the background";
constexpr const char* kNewer = "newer engine in the store; fetching it for the next start";

struct Build {
  std::string name;
  std::string archive;  // bytes
  std::string sha;
};

// The digest is taken over the whole archive, so another `server_text` gives another `sha` even
// under the same build name. Tests tell versions apart by reading that text back from the
// installed llama-server.
Build make_build(const std::string& name, const std::string& server_text) {
  std::string bytes = vurn_test::archive_bytes(
      ArchiveFormat::Zip, {ArchiveEntry::file("build/bin/llama-server", server_text, 0755),
                           ArchiveEntry::file("build/lib/libggml.so", "lib of " + server_text)});
  return {name, bytes, vurn_core::sha256_hex(bytes)};
}

// The order of the members matters: `store` and `client` are built from `runtime`, and `context`
// from `clock`, `variants` and `store`. A member moved above one it uses would be initialised from
// an object that doesn't exist yet.
class Install : public ::testing::Test {
 public:
  Install() { dir = t / "engines/llm/llama"; }
  ~Install() override {
    // A check may be waiting for a reply the store holds back, and would then keep its claim. So
    // the replies are let go first, and then the check is awaited, before the temporary folder,
    // the context and the clock are destroyed.
    store.release();
    wait_for_checks();
  }

  // Publishes the builds as version `version` of llama-cpp.
  void publish(const std::string& version, const std::vector<Build>& builds, const std::string& min_vurn = {}) {
    std::vector<vurn_test::ManifestBuild> entries;
    for (const auto& b : builds) {
      std::string path = "/llama/" + version + "/" + b.name + ".zip";
      entries.push_back({b.name, path, b.sha});
      // The archive's path depends only on version and build name. A test that wants a bad
      // download calls publish first and then serves another reply at the same path; the other way
      // round, this line would put the good archive back.
      store.serve(path, {200, b.archive, FakeStore::Mode::Whole});
    }
    store.serve_manifest(vurn_test::manifest_json("llama-cpp", version, entries, min_vurn));
  }

  // An engine installed from `b` as a finished install leaves it.
  void install_locally(const Build& b) {
    vurn_test::write_file(t / "local.zip", b.archive);
    // A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(install_artifact_archive(context->engine_dir_claims(), t / "local.zip", dir, extract_all_flat, b.sha, b.name, false));
  }

  // The default is an empty list of marks, which is not the same as std::nullopt: a list, even an
  // empty one, lets a switch to another build clear out the old files. The call blocks the test's
  // thread, so a test that has to advance the clock during an installation spawns it instead.
  Result<void, CoreError> install(std::optional<std::vector<UnusableMark>> marks = std::vector<UnusableMark>{}) {
    return rt::block_on(runtime,
                        install_engine_build(context, client, "engines", "llama-cpp", dir, marks, extract_all_flat));
  }

  // Waits (briefly, in real time) for the background check of `dir` to end.
  void wait_for_checks() {
    // Claiming succeeds only once the check has dropped its own claim. The claim taken here is a
    // temporary that ends with the expression, so the probe leaves the folder free. The 5 s are
    // real time, because the manual clock stands still meanwhile.
    if (vurn_test::eventually([&] { return static_cast<bool>(context->engine_dir_claims().claim(dir)); }, 5s)) return;
    std::string seen;
    for (const auto& r : store.requests()) seen += r + " ";
    FAIL() << "background check did not end; requests: " << seen << " sleepers " << clock.sleepers();
  }

  // The empty suffix stands for the plain build, linux-x64, so after this the Vulkan build is no
  // longer looked for.
  void set_cpu_only() { *variants = {""}; }

  std::size_t manifest_requests() const { return store.count("/index/manifest.v1.json"); }

  rt::Runtime runtime;
  FakeStore store{runtime};
  std::shared_ptr<vurn_core::http::Client> client = std::make_shared<vurn_core::http::Client>(runtime.executor(), vurn_core::runtime::Clock::system());
  rt::ManualClock clock;
  // The build variants the store walks, and the store's context on the manual clock.
  std::shared_ptr<std::vector<std::string>> variants =
      std::make_shared<std::vector<std::string>>(std::vector<std::string>{"-vulkan", ""});
  // The callback holds the shared pointer, not a copy of the list, so a test can change
  // `*variants` and the existing context sees it at its next call.
  std::shared_ptr<vurn_core::store::StoreContext> context = std::make_shared<vurn_core::store::StoreContext>(
      clock, vurn_core::store::StoreOptions{.build_variants = [v = variants] { return *v; },
                                            .artifact_base = store.base()});
  TempDir t;
  fs::path dir;
  // The two Vulkan builds share a name and differ in their archive, which makes the second an
  // update of the first. `cpu1` has another name, so moving to or from it is a switch of builds.
  Build vulkan1 = make_build("linux-x64-vulkan", "vulkan 1.0");
  Build vulkan2 = make_build("linux-x64-vulkan", "vulkan 2.0");
  Build cpu1 = make_build("linux-x64", "cpu 1.0");
};

}  // namespace

// The download lies beside the engine folder, under the last component of the manifest's path with
// a dot in front. If the target is a folder inside the engine's, its name goes first: target
// `/d/engines/llm/.next` gives `.next-build.zip`, so an update and an installation don't write to
// the same file. A path without a usable name (empty, "..", not UTF-8) falls back to `.artifact`.
// Trailing slashes make no difference.
TEST(ArtifactDownloadPath, NamesBesideTheFolder) {
  struct Case {
    const char* path;
    const char* engine;
    const char* target;
    const char* want;
  } cases[] = {
      {"llama/b1/build.zip", "/d/engines/llm", "/d/engines/llm", "/d/engines/.build.zip"},
      {"llama/b1/build.zip", "/d/engines/llm", "/d/engines/llm/", "/d/engines/.build.zip"},
      {"llama/b1/build.zip", "/d/engines/llm/", "/d/engines/llm", "/d/engines/.build.zip"},
      {"llama/b1/build.zip", "/d/engines/llm", "/d/engines/llm/.next", "/d/engines/.next-build.zip"},
      {"llama/b1/build.zip/", "/d/e", "/d/e", "/d/.build.zip"},
      {"llama/..", "/d/e", "/d/e", "/d/.artifact"},
      {"", "/d/e", "/d/e", "/d/.artifact"},
      {"bad\xFFname.zip", "/d/e", "/d/e", "/d/.artifact"},
  };
  for (const auto& c : cases) {
    ManifestArtifact a{"linux-x64", c.path, "s"};
    EXPECT_EQ(artifact_download_path(a, c.engine, c.target), fs::path(c.want)) << c.path << " " << c.target;
  }
  // Leading slashes of the path are dropped, so exactly one slash joins it to the base.
  EXPECT_EQ(artifact_url("https://s", "///a/b.zip"), "https://s/a/b.zip");
  EXPECT_EQ(artifact_url("https://s", "a/b.zip"), "https://s/a/b.zip");
}

TEST_F(Install, FreshInstallFromTheStore) {
  publish("1.0", {vulkan1, cpu1});
  Capture cap;
  auto r = install();
  ASSERT_TRUE(r) << r.error().text();
  // Both builds are in the manifest; Vulkan wins because "-vulkan" comes before "" in `variants`.
  EXPECT_EQ(vurn_test::read_file(dir / "llama-server"), "vulkan 1.0");
  EXPECT_EQ(*read_artifact_checksum(dir), vulkan1.sha);
  EXPECT_EQ(*read_artifact_build(dir), "linux-x64-vulkan");
  EXPECT_FALSE(fs::exists(dir.parent_path() / ".linux-x64-vulkan.zip"));
  EXPECT_EQ(cap.count(Level::Info, "fetching artifact from store"), 1u);
  EXPECT_EQ(cap.count(Level::Info, "downloading artifact"), 1u);

  // Current: recognised from the marker, nothing fetched or logged.
  cap.clear();
  store.clear_requests();
  clock.advance(61s);
  ASSERT_TRUE(install());
  // The checksum marker equals the digest in the manifest, and that is enough to leave the archive
  // alone.
  EXPECT_EQ(store.count("/llama/1.0/linux-x64-vulkan.zip"), 0u);
  EXPECT_TRUE(cap.at(Level::Info).empty());
  EXPECT_TRUE(cap.at(Level::Warn).empty());
}

// All rows run on the same folder and the same store, so each failure has to leave the folder
// without marker, engine file or download, and each setup has to replace whatever reply an earlier
// row left behind.
TEST_F(Install, WithoutAnEngineEveryFailureIsReturned) {
  struct Case {
    const char* what;
    void (*setup)(Install&);
    ErrorKind kind;
    std::string text;
  } cases[] = {
      // The store's failures say they are the store's, whatever the HTTP client said.
      {"store down",
       [](Install& i) {
         i.store.serve("/index/manifest.v1.json", {500, "x", FakeStore::Mode::Whole});
       },
       ErrorKind::ArtifactStore, ""},
      {"needs a newer agent", [](Install& i) { i.publish("1.0", {i.vulkan1}, "9.1.0"); }, ErrorKind::ArtifactStore,
       "artifact store: engines/llama-cpp 1.0 needs Vurn 9.1.0 or newer; update Vurn"},
      {"no build for this platform", [](Install& i) { i.publish("1.0", {make_build("linux-arm64", "arm")}); },
       ErrorKind::NoArtifact, "artifact store: engines/llama-cpp/1.0: no artifact for linux-x64 in the store"},
      {"archive missing",
       [](Install& i) {
         i.publish("1.0", {i.vulkan1});
         i.store.serve("/llama/1.0/linux-x64-vulkan.zip", {404, "", FakeStore::Mode::Whole});
       },
       ErrorKind::ArtifactStore, ""},
      {"wrong digest",
       [](Install& i) {
         i.publish("1.0", {i.vulkan1});
         // The reply is a complete 200, so the download itself succeeds and only the comparison
         // with the manifest's digest can reject it.
         i.store.serve("/llama/1.0/linux-x64-vulkan.zip", {200, "tampered", FakeStore::Mode::Whole});
       },
       ErrorKind::ChecksumMismatch, ""},
  };
  for (const auto& c : cases) {
    clock.advance(61s);  // past every cache life
    c.setup(*this);
    auto r = install();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().text();
    // An empty text in the table means that only the kind of error is compared.
    if (!c.text.empty()) EXPECT_EQ(r.error().text(), c.text);
    EXPECT_FALSE(fs::exists(dir / ".artifact-sha256")) << c.what;
    EXPECT_FALSE(fs::exists(dir / "llama-server")) << c.what;
    EXPECT_FALSE(fs::exists(dir.parent_path() / ".linux-x64-vulkan.zip")) << c.what;
  }
}

// An archive the store redirects, holds back past the 30 s of an answer or stalls on is the
// store's failure, not the engine's: what the status says of it sends the person to the store.
TEST_F(Install, AnArchiveTheStoreRedirectsHoldsBackOrStallsIsTheStoresFailure) {
  const std::string archive = "/llama/1.0/linux-x64-vulkan.zip";
  struct Case {
    const char* what;
    FakeStore::Reply reply;
    std::chrono::seconds wait;  // how long the store keeps the download waiting
    std::string text;
  };
  const std::vector<Case> cases = {
      {"redirected away",
       {302, "", FakeStore::Mode::Whole, 0, "http://downloads.example.com/p"},
       0s,
       "artifact store: redirected (302) to http://downloads.example.com/p: not followed (" + store.base() +
           archive + ")"},
      {"redirected without an address",
       {307, "", FakeStore::Mode::Whole},
       0s,
       "artifact store: redirected (307) without an address to follow (" + store.base() + archive + ")"},
      {"no answer", {200, vulkan1.archive, FakeStore::Mode::Hold}, 30s, "artifact store: no answer within 30 s"},
      {"stalled",
       {200, vulkan1.archive, FakeStore::Mode::StallMidBody, 10},
       300s,
       "artifact store: download stalled: no data for 300 s (" + store.base() + archive + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock.advance(61s);  // past every cache life
    publish("1.0", {vulkan1});
    // This has to come after publish, which has just served the good archive at this path.
    store.serve(archive, c.reply);
    // Spawned rather than run to its end, because this thread has to move the clock while the
    // installation waits.
    auto h = rt::spawn(runtime, install_engine_build(context, client, "engines", "llama-cpp", dir,
                                                     std::vector<UnusableMark>{}, extract_all_flat));
    // Advancing before the limit is armed would start the limit from the later time, and it would
    // never be reached. So the test first waits for a timer at exactly now plus `wait`, for
    // example 300 s ahead for the stalled download.
    if (c.wait > 0s) {
      // The limit of the answer, or of the stall, armed while the clock stands.
      ASSERT_TRUE(clock.wait_for_timer_at(clock.now() + c.wait));
      clock.advance(c.wait);
    }
    auto r = rt::block_on(runtime, h.join());
    // The outer result says whether the task ran to its end, the inner one whether the
    // installation succeeded. Here the task must finish and the installation must fail.
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ErrorKind::ArtifactStore) << r->error().text();
    EXPECT_EQ(r->error().text(), c.text);
    EXPECT_EQ(vurn_core::engines::failure_cause(r->error()), vurn_core::engines::FailureCause::ModelStore);
    EXPECT_FALSE(fs::exists(dir / "llama-server"));
  }
}

TEST_F(Install, AnInstalledEngineNeverWaitsMoreThan3Seconds) {
  install_locally(vulkan1);
  publish("1.0", {vulkan1});
  // Replaces the manifest reply of publish with one that is held back, so the request is accepted
  // but gets no answer until the store is released.
  store.serve_manifest(vurn_test::manifest_json("llama-cpp", "1.0", {}), FakeStore::Mode::Hold);
  Capture cap;
  auto h = rt::spawn(runtime, install_engine_build(context, client, "engines", "llama-cpp", dir, std::vector<UnusableMark>{},
                                                   extract_all_flat));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(2999ms);
  // After 2999 ms the wait must still be pending; the next millisecond completes the 3 s and ends
  // it.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_FALSE(h.is_finished());
  clock.advance(1ms);
  auto r = rt::block_on(runtime, h.join());
  ASSERT_TRUE(r && *r);
  auto warns = cap.at(Level::Warn, kNotReached);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(*warns[0].field("error"), "the store didn't answer in time");
  EXPECT_EQ(*warns[0].field("artifact"), "llama-cpp");

  // Within 30 s the failure is answered from the cache, at once.
  clock.advance(29s);
  // Nothing advances the clock during this call, so a new wait of 3 s could not end. That it
  // returns shows that the failure came from the cache.
  ASSERT_TRUE(install());
  warns = cap.at(Level::Warn, kNotReached);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(*warns[1].field("error"), "artifact store: the store didn't answer in time");
  // And without an engine the same failure is returned at once.
  auto other = rt::block_on(runtime, install_engine_build(context, client, "engines", "llama-swap", t / "engines/llm2",
                                                          std::nullopt, extract_all_flat));
  // The remembered failure belongs to the store's manifest, not to one engine, so another engine
  // name with another folder gets it too.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "artifact store: the store didn't answer in time");
  EXPECT_EQ(vurn_test::read_file(dir / "llama-server"), "vulkan 1.0");
}

TEST_F(Install, ANewerArchiveOfTheInstalledBuildIsStagedAndAppliedAtTheNextStart) {
  install_locally(vulkan1);
  publish("2.0", {vulkan2, cpu1});
  Capture cap;
  ASSERT_TRUE(install());
  EXPECT_EQ(cap.count(Level::Info, kNewer), 1u);
  EXPECT_EQ(vurn_test::read_file(dir / "llama-server"), "vulkan 1.0");  // nothing changes now
  EXPECT_EQ(cap.count(Level::Info, "fetching artifact from store"), 0u);
  // Once the folder can be claimed again, the staging is over and `.next` can be inspected.
  wait_for_checks();
  EXPECT_EQ(cap.count(Level::Info, "newer engine staged; it's used from the engine's next start"), 1u);
  // The staged folder carries its own checksum marker, which later tells a complete update from
  // one that was broken off.
  EXPECT_EQ(*read_artifact_checksum(dir / ".next"), vulkan2.sha);
  EXPECT_EQ(vurn_test::read_file(dir / ".next/.staged-by"), "2.5.3");
  EXPECT_FALSE(fs::exists(dir.parent_path() / ".next-linux-x64-vulkan.zip"));

  // A second check finds the same archive staged and leaves it.
  auto staged_at = fs::last_write_time(dir / ".next/.artifact-sha256");
  auto& ex = runtime;
  // Called directly instead of in the background, so that its result can be checked.
  ASSERT_TRUE(rt::block_on(ex, stage_engine_update(context, "engines", "llama-cpp", dir, {}, client, extract_all_flat)));
  EXPECT_EQ(fs::last_write_time(dir / ".next/.artifact-sha256"), staged_at);

  // The next start moves it into place and finds it current.
  cap.clear();
  clock.advance(61s);
  // The staged files are moved in before the comparison with the manifest. The digest then
  // matches, so no newer engine is announced again.
  ASSERT_TRUE(install());
  EXPECT_EQ(vurn_test::read_file(dir / "llama-server"), "vulkan 2.0");
  EXPECT_EQ(*read_artifact_checksum(dir), vulkan2.sha);
  EXPECT_FALSE(fs::exists(dir / ".next"));
  EXPECT_EQ(cap.count(Level::Info, "staged engine update moved into place"), 1u);
  EXPECT_EQ(cap.count(Level::Info, kNewer), 0u);
}

// The same kinds of failure that are returned for an empty folder must count as success here, with
// one log line and with the installed files and marker unchanged.
TEST_F(Install, KeepingTheInstalledEngine) {
  struct Case {
    const char* what;
    void (*setup)(Install&);
    const char* level_message;
    Level level;
  } cases[] = {
      {"store needs a newer agent", [](Install& i) { i.publish("2.0", {i.vulkan2}, "3.0.0"); },
       "the store's version needs a newer Vurn; keeping the installed one", Level::Info},
      {"store down", [](Install& i) { i.store.serve("/index/manifest.v1.json", {503, "", FakeStore::Mode::Whole}); },
       kNotReached, Level::Warn},
      {"download of another build fails", [](Install& i) {
         // With only the plain build wanted, the installed Vulkan build is the wrong one. The new
         // build is therefore downloaded during the installation instead of being staged, and the
         // broken download has to leave the old engine usable.
         i.set_cpu_only();
         i.publish("2.0", {i.cpu1});
         i.store.serve("/llama/2.0/linux-x64.zip", {200, "cut", FakeStore::Mode::CutShort, 1});
       }, "engine not downloaded; using the installed one", Level::Warn},
  };
  for (const auto& c : cases) {
    // The previous row may have left a check running, which could still write to the folder while
    // it is removed and filled again below.
    wait_for_checks();
    *variants = {"-vulkan", ""};
    clock.advance(61s);
    fs::remove_all(dir);
    install_locally(vulkan1);
    c.setup(*this);
    Capture cap;
    ASSERT_TRUE(install()) << c.what;
    EXPECT_EQ(cap.count(c.level, c.level_message), 1u) << c.what;
    EXPECT_EQ(vurn_test::read_file(dir / "llama-server"), "vulkan 1.0") << c.what;
    EXPECT_EQ(*read_artifact_checksum(dir), vulkan1.sha) << c.what;
  }
}

TEST_F(Install, SwitchingBuildsReplacesTheOldFiles) {
  install_locally(cpu1);
  // The new archive doesn't contain this file, so it disappears only if the old files are really
  // cleared and not just overwritten.
  vurn_test::write_file(dir / "libonly-in-cpu.so", "stale");
  vurn_test::write_file(dir / "nested/keep", "subfolders stay");
  publish("1.0", {vulkan1, cpu1});
  Capture cap;
  ASSERT_TRUE(install());
  auto sw = cap.at(Level::Info, "switching the engine to another build");
  ASSERT_EQ(sw.size(), 1u);
  EXPECT_EQ(*sw[0].field("build"), "linux-x64-vulkan");
  EXPECT_EQ(vurn_test::read_file(dir / "llama-server"), "vulkan 1.0");
  EXPECT_FALSE(fs::exists(dir / "libonly-in-cpu.so"));  // replace mode: marks were given
  EXPECT_TRUE(fs::exists(dir / "nested/keep"));
  // `.replacing` marks a replacement under way and must be gone once it is complete.
  EXPECT_FALSE(fs::exists(dir / ".replacing"));
  EXPECT_EQ(*read_artifact_build(dir), "linux-x64-vulkan");
}

TEST_F(Install, AnInstalledBuildMarkedUnusableIsInstalledAgainNow) {
  install_locally(vulkan1);
  publish("2.0", {vulkan2, cpu1});
  // The build name stays the same, so old files are normally kept and only overwritten. A
  // `.replacing` left in the folder means that an earlier replacement didn't finish, and then the
  // old files are cleared as well.
  for (bool replacing : {false, true}) {
    clock.advance(61s);
    fs::remove_all(dir);
    install_locally(vulkan1);
    vurn_test::write_file(dir / "leftover.so", "old");
    if (replacing) vurn_test::write_file(dir / ".replacing", "linux-x64-vulkan");
    Capture cap;
    // The mark names the variant together with the digest of the installed archive. It therefore
    // rules out `vulkan1` but not `vulkan2`, which has the same build name, and the new archive is
    // installed at once instead of being staged for later.
    ASSERT_TRUE(install(std::vector<UnusableMark>{{"vulkan", vulkan1.sha}}));
    EXPECT_EQ(cap.count(Level::Info, kNewer), 0u);
    EXPECT_EQ(vurn_test::read_file(dir / "llama-server"), "vulkan 2.0");
    EXPECT_EQ(fs::exists(dir / "leftover.so"), !replacing) << "replace mode only with .replacing";
    EXPECT_FALSE(fs::exists(dir / ".replacing"));
  }
}

TEST_F(Install, OneBackgroundCheckPerFolder) {
  install_locally(vulkan1);
  publish("2.0", {vulkan2});
  // The held manifest keeps the first check running, and with it the claim on the folder, while
  // the second one is tried.
  store.serve_manifest(vurn_test::manifest_json("llama-cpp", "2.0", {{"linux-x64-vulkan", "/x.zip", vulkan2.sha}}),
                       FakeStore::Mode::Hold);
  EXPECT_TRUE(spawn_store_check(runtime.executor(), context, client, "engines", "llama-cpp", dir, extract_all_flat, {}));
  // `dir / "."` has the same components as `dir`, so another spelling of the path doesn't get
  // round the claim.
  EXPECT_FALSE(spawn_store_check(runtime.executor(), context, client, "engines", "llama-cpp", dir / "." , extract_all_flat, {}));
  // Makes sure the request has arrived at the store before the held replies are let go.
  ASSERT_TRUE(store.wait_for_requests("/index/manifest.v1.json", 1));
  store.release();
  wait_for_checks();
  // Serves a manifest that is answered at once again, so the last check can end by itself.
  publish("2.0", {vulkan2});
  EXPECT_TRUE(spawn_store_check(runtime.executor(), context, client, "engines", "llama-cpp", dir, extract_all_flat, {}));
  wait_for_checks();
}

TEST_F(Install, TheCheckStagesOnlyAnotherArchiveOfTheInstalledBuild) {
  struct Case {
    const char* what;
    void (*setup)(Install&);
    bool staged;
  } cases[] = {
      {"newer archive of the same build", [](Install& i) { i.publish("2.0", {i.vulkan2}); }, true},
      {"same archive", [](Install& i) { i.publish("1.0", {i.vulkan1}); }, false},
      {"needs a newer agent", [](Install& i) { i.publish("2.0", {i.vulkan2}, "3.0"); }, false},
      {"another build first", [](Install& i) { i.set_cpu_only(); i.publish("2.0", {i.vulkan2, i.cpu1}); }, false},
      {"no checksum marker", [](Install& i) { fs::remove(i.dir / ".artifact-sha256"); i.publish("2.0", {i.vulkan2}); }, false},
      {"incomplete staging is rebuilt", [](Install& i) {
         // The folder has no checksum marker and so counts as incomplete. It must be built anew,
         // not added to, or the junk would end up in the engine.
         vurn_test::write_file(i.dir / ".next/junk", "left by a failed check");
         i.publish("2.0", {i.vulkan2});
       }, true},
  };
  // The clock stands still between the rows although the manifest changes, so a check has to ask
  // the store each time. With the remembered manifest of the first row, the "same archive" row
  // would stage 2.0.
  for (const auto& c : cases) {
    *variants = {"-vulkan", ""};
    fs::remove_all(dir);
    install_locally(vulkan1);
    c.setup(*this);
    auto r = rt::block_on(runtime, stage_engine_update(context, "engines", "llama-cpp", dir, {}, client, extract_all_flat));
    // Finding nothing to stage is a success with an empty optional, not an error; otherwise the
    // optional holds the staged version.
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->has_value(), c.staged) << c.what;
    if (c.staged) {
      EXPECT_EQ(**r, "2.0");
      EXPECT_EQ(*read_artifact_checksum(dir / ".next"), vulkan2.sha) << c.what;
      EXPECT_FALSE(fs::exists(dir / ".next/junk")) << c.what;
    }
  }
}

TEST_F(Install, AFailedCheckIsOnlyADebugLineAndRefreshesTheCache) {
  install_locally(vulkan1);
  publish("2.0", {vulkan2});
  // Served after publish, so the manifest still promises the digest of `vulkan2` and the
  // downloaded bytes don't match it.
  store.serve("/llama/2.0/linux-x64-vulkan.zip", {200, "tampered", FakeStore::Mode::Whole});
  Capture cap;
  ASSERT_TRUE(spawn_store_check(runtime.executor(), context, client, "engines", "llama-cpp", dir, extract_all_flat, {}));
  wait_for_checks();
  auto failed = cap.at(Level::Debug, "background store check failed; checked again at the next start");
  ASSERT_EQ(failed.size(), 1u);
  // rfind with position 0 can match only at the start, so this checks the beginning of the message
  // and leaves the rest open.
  EXPECT_EQ(failed[0].field("error")->rfind("checksum mismatch for " + store.base(), 0), 0u) << *failed[0].field("error");
  // The staging folder never looks complete, and the installed engine is untouched.
  EXPECT_TRUE(fs::exists(dir / ".next/.staged-by"));
  // Without the checksum marker the next start won't take this folder for a complete update, even
  // though `.staged-by` is there.
  EXPECT_FALSE(fs::exists(dir / ".next/.artifact-sha256"));
  EXPECT_FALSE(fs::exists(dir.parent_path() / ".next-linux-x64-vulkan.zip"));
  EXPECT_EQ(vurn_test::read_file(dir / "llama-server"), "vulkan 1.0");
  // The check's manifest now serves the installation from the cache.
  store.clear_requests();
  ASSERT_TRUE(rt::block_on(runtime, fetch_artifact_manifest(*context, *client)));
  // The recorded requests were cleared just before the fetch, so zero means that this fetch didn't
  // reach the store.
  EXPECT_EQ(manifest_requests(), 0u);
  // An incomplete staging folder is not applied at the next start.
  EXPECT_TRUE(check_staged_engine(*context, dir, dir / ".artifact-sha256", {}, true));
  EXPECT_EQ(vurn_test::read_file(dir / "llama-server"), "vulkan 1.0");
}
