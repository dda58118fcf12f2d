// The update check against the stand-in Brennix, and staging against the stand-in release store:
// sums, both editions, unpacking, the trial run with its time limit, and the refusals.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "tests/support/fake_brennix.hpp"
#include "tests/support/fake_store.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/store_archives.hpp"
#include "tests/support/eventually.hpp"
#include "core/control/client.hpp"
#include "core/foundation/hash.hpp"
#include "core/http/client.hpp"
#include "core/foundation/log.hpp"
#include "core/platform/update.hpp"
#include "core/foundation/root.hpp"
#include "core/runtime/runtime.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;
namespace rt = vurn_core::runtime;
namespace up = vurn_core::platform::update;
using vurn_core::ErrorKind;

// Both names serve three ways here: as the last part of the store's path, such as /v2.6.0/ plus
// the name, as the name looked up in checksums.txt, and, for the headless archive, as the file
// that must not stay in the state directory.
const std::string kDesktop = "tessaryn-vurn-desktop-linux-x64.AppImage";
const std::string kHeadless = "tessaryn-vurn-headless-linux-x64.tar.gz";

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so a
// comparison with 0755 also fails when one of those three is set.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// ---- the update check ---------------------------------------------------------------------------

struct Check : ::testing::Test {
  rt::Runtime runtime{rt::RuntimeOptions{2, 0}};
  FakeBrennix brennix{runtime.executor()};
  std::shared_ptr<vurn_core::control::ControlClient> client =
      std::make_shared<vurn_core::control::ControlClient>(runtime.executor(), std::nullopt, brennix.base(),
                                                          vurn_core::runtime::Clock::system());

  // The check at `url` (the settings' version_check_url), or at the control API's own address.
  vurn_core::Result<std::optional<std::string>, vurn_core::CoreError> check(std::optional<std::string> url = {}) {
    // The coroutine is run to its end on the calling thread. An empty `url` means the client's
    // base address plus /devices/agent/latest-version, which is the path the tests below script.
    return rt::block_on(runtime, up::fetch_latest_version(*client, std::move(url)));
  }
};

TEST_F(Check, AnswersTable) {
  struct Case {
    int status;
    const char* body;
    std::optional<std::string> newer;  // the answer's text when it is newer
    std::optional<ErrorKind> error;
  };
  // 2.5.3 counts as not newer and 2.5.4 as newer, so the running version lies at 2.5.3. An
  // object's latest_version or an array's first string is accepted, and the text comes back
  // untrimmed, as " v2.6.0 " shows. A 200 with an unusable body is an Http error, while another
  // status is a BrennixApi error whatever the body says: the 404 case carries a valid 9.0.0 and
  // still fails.
  const Case cases[] = {
      {200, R"({"latest_version":"2.5.3"})", std::nullopt, std::nullopt},
      {200, R"({"latest_version":"2.5.4","notes":"x","size":1})", "2.5.4", std::nullopt},
      {200, R"({"latest_version":" v2.6.0 "})", " v2.6.0 ", std::nullopt},
      {200, R"(["2.6.0"])", "2.6.0", std::nullopt},
      {200, R"({"version":"2.6.0"})", std::nullopt, ErrorKind::Http},
      {200, R"([])", std::nullopt, ErrorKind::Http},
      {200, "<html>down for maintenance</html>", std::nullopt, ErrorKind::Http},
      {200, R"({"latest_version":260})", std::nullopt, ErrorKind::Http},
      {404, R"({"latest_version":"9.0.0"})", std::nullopt, ErrorKind::BrennixApi},
      {503, "busy", std::nullopt, ErrorKind::BrennixApi},
  };
  for (const auto& c : cases) {
    // The path is the same in each round, so the reply set here has to take the place of the
    // previous one before check() asks.
    brennix.answer("GET", "/devices/agent/latest-version", FakeBrennix::Reply{c.status, c.body});
    auto r = check();
    if (c.error) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().kind(), *c.error) << c.body << ": " << r.error().text();
    } else {
      // The assertion must come before `*r` is read, since a failed result holds no value; ASSERT
      // leaves the test at that point.
      ASSERT_TRUE(r) << c.body << ": " << r.error().text();
      // `*r` is itself an optional: for 2.5.3 both sides are nullopt, which means the check
      // succeeded and found nothing to install.
      EXPECT_EQ(*r, c.newer) << c.body;
    }
  }
  for (const auto& seen : brennix.seen_requests()) {
    EXPECT_EQ(seen.authorization, "") << "the check carries no authorisation";
  }
}

TEST_F(Check, TheAddressSettingIsTheWholeAddress) {
  // The two addresses hold different versions, so the result alone tells which one answered: 2.6.0
  // is newer and is returned, 2.5.3 is not and gives nullopt.
  brennix.script("GET", "/elsewhere/latest", FakeBrennix::Reply{200, R"({"latest_version":"2.6.0"})"});
  brennix.script("GET", "/devices/agent/latest-version", FakeBrennix::Reply{200, R"({"latest_version":"2.5.3"})"});
  EXPECT_EQ(*check(brennix.base() + "/elsewhere/latest"), "2.6.0");
  EXPECT_EQ(*check(), std::nullopt) << "without the setting the control API answers";
  const auto seen = brennix.seen_requests();
  // Exactly two requests for two checks also rules out that the first check asked the control API
  // as well as the address it was given.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/elsewhere/latest");
  EXPECT_EQ(seen[1].target, "/devices/agent/latest-version");
}

TEST(UsableVersion, NormalisedOnceOrRefused) {
  EXPECT_EQ(*up::usable_version(" v2.6.0 "), "2.6.0");
  // The no-break space and the newline are trimmed like plain blanks and both leading v's go,
  // while the pre-release and build parts stay in the version.
  EXPECT_EQ(*up::usable_version("\u00a0vv2.6.0-rc.1+b7\n"), "2.6.0-rc.1+b7");
  // The version becomes part of the release address, so a slash, a blank, a semicolon, a control
  // character or a non-ASCII letter refuses the whole text rather than being cut out. " v " is
  // refused because nothing is left once the blanks and the v are gone.
  for (const char* bad : {"", " v ", "2.6.0/../../x", "2.6.0 beta", "2.6.0;rm", "V2.6.0\x01", "2.6.0\xc3\xa9"}) {
    auto r = up::usable_version(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "unusable version in the update answer");
  }
}

// ---- the release files -------------------------------------------------------------------------

TEST(ReleaseChecksum, FindsThePackagesSum) {
  // A SHA-256 sum is 32 bytes, written as 64 hex digits, and 'a' is a hex digit, so this is well
  // formed without being the sum of any file here.
  const std::string sum(64, 'a');
  struct Case {
    std::string text;
    std::string package;
    std::optional<std::string> found;
  };
  // A line counts when it starts with 64 hex digits and its last field is the package's name,
  // after a leading * or ./ is removed. Upper-case digits come back in lower case. A 63-digit sum
  // is passed over and the search goes on to the next line. Names must match whole, so the .sig
  // file and sub/ do not count, and a name on one line is not joined to a sum on the next.
  const Case cases[] = {
      {std::string(64, 'B') + "  *./" + kHeadless + "\n", kHeadless, std::string(64, 'b')},
      {std::string(63, 'a') + "  " + kDesktop + "\n" + sum + " " + kDesktop + "\n", kDesktop, sum},
      {sum + "  " + kHeadless + "\n", kDesktop, std::nullopt},
      {sum + "  " + kDesktop + "\r\n", kDesktop, sum},
      {sum + " size 123 **././" + kDesktop, kDesktop, sum},
      {kDesktop + "\n" + sum + "\n", kDesktop, std::nullopt},
      {std::string(64, 'g') + "  " + kDesktop, kDesktop, std::nullopt},
      {sum + "  " + kDesktop + ".sig\n" + sum + "  sub/" + kDesktop, kDesktop, std::nullopt},
      {"", kDesktop, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(up::find_release_checksum(c.text, c.package), c.found) << c.text;
  // The v is added here to a version that has none, and the last argument chooses the headless
  // package.
  EXPECT_EQ(up::release_artifact_url("https://r.test/releases", "2.6.0", true),
            "https://r.test/releases/v2.6.0/" + kHeadless);
}

TEST(UpdateArchive, TakesTheFirstRegularTessaryn) {
  TempDir dir;
  const fs::path archive = dir / "a.tar.gz", staged = dir / "tessaryn-staged";
  // Order matters: the directory whose name merely begins with tessaryn comes first, then the
  // README, then the wanted program, and last a second file of the same name. Getting "program"
  // shows that the match is on the whole last part of the path and stops at the first hit.
  write_archive(archive, ArchiveFormat::TarGz,
                {ArchiveEntry::dir("tessaryn-vurn/bin/tessaryn-docs/"), ArchiveEntry::file("tessaryn-vurn/README", "r"),
                 ArchiveEntry::file("tessaryn-vurn/bin/tessaryn", "program"), ArchiveEntry::file("tessaryn", "second")});
  // With an older file already in place, the extraction has to replace its content, not just
  // create the file.
  put(staged, "old");
  ASSERT_TRUE(up::extract_update_archive(archive, staged));
  EXPECT_EQ(slurp(staged), "program");
  // None of these holds a regular file named tessaryn: one has a directory of that name, one a
  // link and one only a longer name. Taking the link would stage /bin/sh, a program that is not in
  // the archive.
  for (const auto& entries : {std::vector<ArchiveEntry>{ArchiveEntry::dir("tessaryn-vurn/tessaryn/")},
                              std::vector<ArchiveEntry>{ArchiveEntry::symlink("tessaryn-vurn/tessaryn", "/bin/sh")},
                              std::vector<ArchiveEntry>{ArchiveEntry::file("tessaryn-vurn/tessaryn.sh", "x")}}) {
    write_archive(archive, ArchiveFormat::TarGz, entries);
    auto r = up::extract_update_archive(archive, staged);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no tessaryn binary in the update archive");
  }
  // An archive that cannot be opened is an Io error, kept apart from one that was read through
  // without finding the program.
  auto missing = up::extract_update_archive(dir / "none.tar.gz", staged);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::Io));
}

TEST(VerifyStaged, PassesOnlyAZeroExitNamingTheVersion) {
  struct Case {
    const char* script;
    bool passes;
  };
  // The version must stand as a word of its own in standard output: a leading v and a closing full
  // stop are allowed, but 12.6.0 and 2.6.0-rc.1 fail although both contain 2.6.0. The third script
  // succeeds only if it is started with --version and with APPIMAGE_EXTRACT_AND_RUN=1, which lets
  // an AppImage run without being mounted. Output on standard error does not count, nor does the
  // right version with exit code 1.
  const Case cases[] = {
      {"echo \"tessaryn 2.6.0\"", true},
      {"echo \"tessaryn v2.6.0.\"", true},
      {"[ \"$APPIMAGE_EXTRACT_AND_RUN\" = 1 ] && [ \"$1\" = --version ] && echo 2.6.0", true},
      {"echo \"tessaryn 2.6.0\"; exit 1", false},
      {"echo \"tessaryn 2.6.1\"", false},
      {"echo \"tessaryn 2.6.0-rc.1\"", false},
      {"echo \"tessaryn 12.6.0\"", false},
      {"echo 2.6.0 >&2", false},
  };
  for (const auto& c : cases) {
    // Each script gets a directory of its own, so whether the staged file exists afterwards
    // depends on this case alone.
    TempDir dir;
    const fs::path staged = dir / "tessaryn-staged";
    put(staged, std::string("#!/bin/sh\n") + c.script + "\n");
    auto r = up::verify_staged_binary(staged, "2.6.0", rt::Clock::system());
    EXPECT_EQ(static_cast<bool>(r), c.passes) << c.script;
    EXPECT_EQ(fs::exists(staged), c.passes) << c.script << ": a failing program goes";
    if (c.passes) EXPECT_EQ(mode_of(staged), 0755u);
  }
  TempDir dir;
  put(dir / "s", "#!/bin/sh\necho 'tessaryn 2.6.1'\n");
  // The reported text is the program's output without the newline that echo adds.
  EXPECT_EQ(up::verify_staged_binary(dir / "s", "2.6.0", rt::Clock::system()).error().text(),
            "staged binary failed verification (reported: tessaryn 2.6.1)");
  // The literal is split because E is a hex digit and would otherwise be read into the \x7f
  // escape. The length is 1 + 18 = 19 bytes. The file starts like an ELF program but cannot be
  // executed, so the trial fails at the start and not by its answer.
  put(dir / "s", std::string("\x7f" "ELF but not really", 19));
  auto r = up::verify_staged_binary(dir / "s", "2.6.0", rt::Clock::system());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Io)) << r.error().text();
  EXPECT_TRUE(fs::exists(dir / "s")) << "a program that could not start stays";
}

// A staged program that never answers is ended with its group after 60 s.
TEST(VerifyStaged, TheTrialRunHasATimeLimit) {
  TempDir dir;
  const fs::path staged = dir / "tessaryn-staged", started = dir / "started";
  // The script leaves its mark first, then waits on a background sleep. That child belongs to the
  // script's process group, so ending the shell alone would leave the sleep running.
  put(staged, "#!/bin/sh\n: > '" + started.native() + "'\nsleep 1000 &\nwait\n");
  rt::ManualClock clock;
  std::optional<vurn_core::Result<void, vurn_core::CoreError>> result;
  // The trial run blocks its caller until the program ends or the clock reaches the limit, so it
  // needs a thread of its own while this one moves the clock.
  std::thread t([&] { result = up::verify_staged_binary(staged, "2.6.0", clock); });
  vurn_test::eventually([&] { return fs::exists(started); });
  // The mark shows that the program runs, not that the limit is being timed. Advancing before the
  // timer is set would lose those seconds from the 60.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // 59 s is just short of the limit, and the pause in real time gives a too early return the
  // chance to show. The one second added later makes exactly 60.
  clock.advance(std::chrono::seconds(59));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(result.has_value()) << "not before the limit";
  clock.advance(std::chrono::seconds(1));
  t.join();
  // Two layers are checked: the optional is filled once the call has returned, and the result
  // inside it must be a failure.
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().text(), "staged binary failed verification (no answer within 60 s)");
  EXPECT_FALSE(fs::exists(staged));
}

// ---- staging -------------------------------------------------------------------------------------

struct Staging : ::testing::Test {
  TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{2, 0}};
  FakeBrennix brennix{runtime.executor()};
  FakeStore store{runtime};
  // The release store as the settings name it.
  std::string release_base = store.base();
  std::shared_ptr<vurn_core::control::ControlApi> client =
      std::make_shared<vurn_core::control::ControlClient>(runtime.executor(), std::nullopt, brennix.base(),
                                                          vurn_core::runtime::Clock::system());
  // Downloads go through a client separate from the control client. It runs on the system clock
  // even in the test whose staging context carries a manual one.
  std::shared_ptr<vurn_core::http::Client> downloads = std::make_shared<vurn_core::http::Client>(runtime.executor(), vurn_core::runtime::Clock::system());
  fs::path root = dir.path();
  fs::path staged = up::staged_binary_path(dir.path());

  // `v` is put into the JSON text without escaping, so it must hold no quote or backslash.
  void latest(const std::string& v) {
    brennix.answer("GET", "/devices/agent/latest-version",
                   FakeBrennix::Reply{200, "{\"latest_version\":\"" + v + "\"}"});
  }
  // `release_base` is read at the time of the call, so a test may change it before staging. The
  // clock is kept as a pointer and must outlive the staging. Limits not set here keep their
  // defaults, and a test that needs another one changes the returned copy.
  up::StagingContext context(rt::Clock* clock = &rt::Clock::system()) {
    up::StagingContext c;
    c.root = root;
    c.sources.release_base = release_base;
    c.downloads = downloads;
    c.clock = clock;
    return c;
  }
  vurn_core::Result<std::optional<std::string>, vurn_core::CoreError> stage(bool headless) {
    return rt::block_on(runtime, up::stage_update(context(), client, headless));
  }
};

TEST_F(Staging, NothingNewerDownloadsNothing) {
  latest("2.5.3");
  auto r = stage(false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, std::nullopt);
  // Not even checksums.txt is fetched: the version is compared before the store is asked for
  // anything.
  EXPECT_TRUE(store.requests().empty());
}

TEST_F(Staging, BothEditionsStageTheVerifiedProgramAndRecordIt) {
  // Both rounds share one root, and the first one's record is still there in the second. A Pending
  // record for 2.6.0 therefore does not stop 2.6.0 from being staged again, unlike a RolledBack
  // one.
  for (bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "headless" : "desktop");
    vurn_core::log::Capture cap;
    latest("2.6.0");
    serve_release(store, Release{});
    auto r = stage(headless);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "2.6.0");
    // The staged file is the bare program in both editions: the desktop package is the program
    // itself, while the headless one is unpacked first.
    EXPECT_EQ(slurp(staged), release_program("2.6.0"));
    EXPECT_EQ(mode_of(staged), 0755u);
    EXPECT_EQ(up::load_update_record(root), (up::UpdateRecord{"2.5.3", "2.6.0", up::UpdatePhase::Pending, 0}));
    EXPECT_EQ(cap.count(vurn_core::log::Level::Info, "staging update"), 1u);
    EXPECT_FALSE(fs::exists(vurn_core::state_dir(root) / kHeadless)) << "no archive stays";
    EXPECT_EQ(store.count("/v2.6.0/" + (headless ? kHeadless : kDesktop)), 1u);
    // Without this the second round could pass on the program left by the first.
    fs::remove(staged);
  }
}

// The answer's text is normalised once: " v2.6.0 " fetches the files of v2.6.0 and records 2.6.0,
// which the new program's boot guard compares with its own version.
TEST_F(Staging, AVersionWithBlanksAndAVIsNormalisedOnce) {
  latest(" v2.6.0 ");
  serve_release(store, Release{});
  auto r = stage(false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "2.6.0");
  EXPECT_EQ(up::load_update_record(root)->to, "2.6.0");
  // The path holds a single v and no blanks, so the normalised version was used for the address
  // and not the text of the answer.
  EXPECT_EQ(store.count("/v2.6.0/checksums.txt"), 1u);
}

TEST_F(Staging, RefusalsBeforeAnyDownload) {
  struct Case {
    const char* what;
    std::string latest;
    std::optional<up::UpdateRecord> record;
    std::string error;
  };
  // The order matters: the first case must run with no record on disk, because the record saved
  // for the second stays there.
  const Case cases[] = {
      {"an unusable version", "2.6.0;rm -rf", std::nullopt, "unusable version in the update answer"},
      {"a version rolled back here", "2.6.0", up::UpdateRecord{"2.5.3", "2.6.0", up::UpdatePhase::RolledBack, 4},
       "update to 2.6.0 was rolled back on this device; not reapplying"},
  };
  for (const auto& c : cases) {
    latest(c.latest);
    if (c.record) ASSERT_TRUE(up::save_update_record(root, *c.record));
    auto r = stage(false);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
  }
  EXPECT_TRUE(store.requests().empty());
  // A version older than the one rolled back does not stop a newer one.
  ASSERT_TRUE(up::save_update_record(root, up::UpdateRecord{"2.5.3", "2.5.9", up::UpdatePhase::RolledBack, 4}));
  // The record names 2.5.9 and the answer 2.6.0. Only the version that was rolled back is barred,
  // so this staging goes through.
  latest("2.6.0");
  serve_release(store, Release{});
  EXPECT_TRUE(stage(false));
}

// Programs from a release store that is neither https:// nor on this computer would arrive
// unauthenticated: nothing is asked of it, nor of Brennix.
TEST_F(Staging, AStoreWithoutTlsIsRefusedBeforeAnyRequest) {
  // Each address fails for its own reason: plain http to another host, a loopback host under a
  // scheme that is not allowed, and a host name that only begins like a loopback address. The last
  // would slip through a comparison of prefixes.
  for (const char* base : {"http://downloads.example.com/releases", "ftp://127.0.0.1/r", "http://127.0.0.1.example.com"}) {
    release_base = base;
    auto r = stage(false);
    ASSERT_FALSE(r) << base;
    EXPECT_EQ(r.error().text(), std::string("refusing the release store at ") + base +
                             ": only https:// or a loopback host may serve updates");
  }
  // The store's address is checked even before the version is asked for, which is why no answer is
  // set up for Brennix here.
  EXPECT_EQ(brennix.requests(), 0);
  EXPECT_TRUE(store.requests().empty());
}

TEST_F(Staging, StoreFailures) {
  struct Case {
    const char* what;
    Release release;
    std::string error_part;
  };
  const std::string sums = store.base() + "/v2.6.0/checksums.txt";
  const Case cases[] = {
      {"no sums", Release{"2.6.0", "", false, true}, "(404)"},
      {"no package", Release{"2.6.0", "", false, false, true}, "(404)"},
      {"a sum of other bytes", Release{"2.6.0", "", true}, "checksum mismatch for"},
  };
  for (const auto& c : cases) {
    latest("2.6.0");
    serve_release(store, c.release);
    auto r = stage(false);
    ASSERT_FALSE(r) << c.what;
    // Only a part is compared, so the cases do not depend on the rest of the message.
    EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << c.what << ": " << r.error().text();
    EXPECT_FALSE(fs::exists(staged)) << c.what;
    EXPECT_FALSE(up::load_update_record(root)) << c.what;
  }
  // This sum is well formed but belongs to the other edition. The file is found and read, and the
  // staging still fails because it has no line for the desktop package.
  store.serve("/v2.6.0/checksums.txt", FakeStore::Reply{200, std::string(64, 'a') + "  " + kHeadless + "\n"});
  auto r = stage(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no valid sha256 for " + kDesktop + " in " + sums);
}

// A release store may send its files on through redirects to https:// or this computer, a few
// times; any other redirect is refused in its own words, and its body is never taken as the file.
TEST_F(Staging, RedirectsAreFollowedOnlyWhereTheyMayLead) {
  const std::string folder = "/v2.6.0/";
  struct Case {
    const char* what;
    std::string sums_at;     // where checksums.txt redirects (empty: served there)
    std::string package_at;  // where the package redirects (empty: served there)
    std::string error;       // empty: staged
  };
  const std::string mirror = store.base() + "/mirror";
  // The first case redirects the sums with a full address and the package with a bare path, so
  // both forms of Location are covered. The circle sends the package's path to itself until the
  // limit of 5 is passed. In each error the address in brackets is the one first asked for, not
  // the target.
  const Case cases[] = {
      {"both files through a redirect on this computer", mirror + folder + "checksums.txt",
       "/mirror" + folder + kDesktop, ""},
      {"the package sent to a plain http address elsewhere", "", "http://downloads.example.com/p",
       "redirected (302) to http://downloads.example.com/p, which is neither https:// nor on this computer: not "
       "followed (" +
           store.base() + folder + kDesktop + ")"},
      {"the sums sent to a plain http address elsewhere", "http://downloads.example.com/s", "",
       "redirected (302) to http://downloads.example.com/s, which is neither https:// nor on this computer: not "
       "followed (" +
           store.base() + folder + "checksums.txt)"},
      {"the package sent round in a circle", "", folder + kDesktop,
       "redirected (302) more than 5 times to " + store.base() + folder + kDesktop + ": not followed (" +
           store.base() + folder + kDesktop + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    latest("2.6.0");
    // This comes before the redirects are set: it puts the real files back on paths that an
    // earlier case had turned into redirects.
    serve_release(store, Release{});
    // The mirror holds the real files; the redirect's own body is a decoy that must not be taken.
    const std::string program = release_program("2.6.0");
    // The sum is taken from the real program, so a decoy body accepted as the package could not
    // match it.
    const std::string sums = vurn_core::sha256_hex(program) + "  " + kDesktop + "\n";
    for (const auto& [name, body, at] : {std::tuple{std::string("checksums.txt"), sums, c.sums_at},
                                         std::tuple{kDesktop, program, c.package_at}}) {
      const std::string path = folder + name;
      store.serve("/mirror" + path, FakeStore::Reply{200, body});
      // An empty target leaves what serve_release put there, so a case can redirect one of the
      // files and have the other served directly.
      if (!at.empty()) store.serve(path, FakeStore::Reply{302, "decoy", FakeStore::Mode::Whole, 0, at});
    }
    auto r = stage(false);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(slurp(staged), release_program("2.6.0"));
      // The later cases assert that neither a program nor a record exists, so what this successful
      // case staged has to go.
      fs::remove(staged);
      fs::remove(up::update_record_path(root));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_FALSE(fs::exists(staged));
      EXPECT_FALSE(up::load_update_record(root));
    }
  }
}

// A package that never ends is refused at the limit, with nothing of it left on disk.
TEST_F(Staging, APackagePastTheLimitIsRefusedAndRemoved) {
  for (const bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "headless" : "desktop");
    latest("2.6.0");
    Release release;
    release.mode = FakeStore::Mode::Endless;
    serve_release(store, release);
    // stage() builds its own context with the default limit, so this test calls stage_update
    // itself with 1024 * 1024 = 1048576 bytes, the number the error quotes.
    auto c = context();
    c.package_limit = 1024 * 1024;
    auto r = rt::block_on(runtime, up::stage_update(c, client, headless));
    ASSERT_FALSE(r);
    const std::string url = store.base() + "/v2.6.0/" + (headless ? kHeadless : kDesktop);
    EXPECT_EQ(r.error().text(), "download larger than 1048576 bytes: refused (" + url + ")");
    std::vector<std::string> left;
    // The whole root is searched, subdirectories included, so a partial download is found wherever
    // it was written. The list of names is printed on failure.
    for (const auto& e : fs::recursive_directory_iterator(root)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& n) {
      return n.find("tessaryn-") != std::string::npos || n.ends_with(".part");
    })) << ::testing::PrintToString(left);
    EXPECT_FALSE(up::load_update_record(root));
  }
}

// A package whose sum differs is never run: a program that marks every start leaves no mark.
TEST_F(Staging, APackageWithAnotherSumIsNeverRun) {
  const fs::path mark = dir / "ran";
  latest("2.6.0");
  // The program would answer its trial run with the right version, so the wrong sum is the only
  // thing that can stop it. That makes the missing mark proof that the sum is compared before
  // anything is started.
  serve_release(store, Release{"2.6.0", "#!/bin/sh\n: > '" + mark.native() + "'\necho tessaryn 2.6.0\n", true});
  EXPECT_FALSE(stage(false));
  EXPECT_FALSE(fs::exists(mark));
}

TEST_F(Staging, APackageWithoutLengthIsCheckedByItsSum) {
  latest("2.6.0");
  Release release;
  // With no length announced there is no size to compare with, so the matching sum is what shows
  // that the archive arrived whole.
  release.mode = FakeStore::Mode::NoLength;
  serve_release(store, release);
  auto r = stage(true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(slurp(staged), release_program("2.6.0"));
}

TEST_F(Staging, APackageThatFailsItsTrialRunIsGoneAndNothingIsRecorded) {
  latest("2.6.0");
  // The sum is right for this program, so the staging gets past the download and the unpacking and
  // fails only when the program names 2.6.1.
  serve_release(store, Release{"2.6.0", "#!/bin/sh\necho tessaryn 2.6.1\n"});
  auto r = stage(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "staged binary failed verification (reported: tessaryn 2.6.1)");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(vurn_core::state_dir(root) / kHeadless));
  EXPECT_FALSE(up::load_update_record(root));
}

TEST_F(Staging, ARecordThatCannotBeWrittenFailsTheStaging) {
  latest("2.6.0");
  serve_release(store, Release{});
  // A non-empty directory at the record's path cannot be replaced by a file, so writing the record
  // fails. The program still being there afterwards shows that the record is written last, after
  // the trial run has passed.
  fs::create_directories(up::update_record_path(root) / "in-the-way");
  auto r = stage(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("io: ")) << r.error().text();
  EXPECT_TRUE(fs::exists(staged)) << "the staged program is left where it is";
}

// A store that holds its answer back: the download gives up after 30 s on the staging's clock.
TEST_F(Staging, AStoreThatDoesNotAnswerIsGivenUpOn) {
  rt::ManualClock clock;
  latest("2.6.0");
  Release release;
  release.mode = FakeStore::Mode::Hold;
  serve_release(store, release);
  // Spawned rather than blocked on, because this thread has to move the clock while the download
  // hangs.
  auto task = rt::spawn(runtime, up::stage_update(context(&clock), client, false));
  // The request for the package shows that the version check and the sums are already done. Only
  // then, and with a timer due within 30 s, does advancing the clock hit the download's own wait.
  ASSERT_TRUE(store.wait_for_requests("/v2.6.0/" + kDesktop, 1));
  ASSERT_TRUE(clock.wait_for_timer_within(std::chrono::seconds(30)));
  clock.advance(std::chrono::seconds(30));
  auto r = rt::block_on(runtime, task.join());
  // The held answer is let go before the assertions, since a failing ASSERT returns at once and
  // would leave the store still holding it.
  store.release();
  ASSERT_TRUE(r);
  // The outer result belongs to the joined task, which ran to its end; the inner one is the
  // staging's own and carries the error.
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().text(), "no answer within 30 s");
}

}  // namespace
