// Claude Desktop's profile: its paths, the managed-settings refusal, the four files before and
// after a connect and a removal (byte-exact goldens), the index edits, the order of the removal,
// and the pgrep answers.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "core/connect/apps/claude_desktop/claude_desktop.hpp"
#include "core/connect/change_log.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/lock.hpp"
#include "core/json/parse.hpp"
#include "tests/connect/connect_test.hpp"
#include "tests/support/built.hpp"
#include "tests/support/fake_integration.hpp"

namespace {

using namespace connect_test;
using namespace std::chrono_literals;
using vurn_test::offered;
namespace rt = vurn_core::runtime;

// Each stage folder below this mirrors the home folder, so a golden's path is the stage name
// followed by the file's path relative to the home.
const fs::path kGoldens = fs::path(vurn_test::built::test_source_dir()) / "fixtures" / "claude_desktop";

// A home in a temporary folder with Claude Desktop's paths resolved inside it. Tests pass f.dir as
// the folder the records go to, and list that same folder to see whether a change left any.
struct Desktop : ::testing::Test {
  Folder f;
  vurn_core::UserDirs dirs;
  cn::apps::claude_desktop::ClaudeDesktopPaths paths;
  const std::string base = "http://127.0.0.1:8120";

  void SetUp() override {
    dirs.home = f.home;
    dirs.host_root = f.tmp.path() / "host";
    // This has to be a folder before the paths are resolved: config_files then holds two entries,
    // while a plain file at this name leaves one.
    fs::create_directories(f.home / ".config" / "Claude");
    // Dereferenced unchecked, so dirs.home must be set by now; for a UserDirs without a home the
    // lookup yields nothing.
    paths = *cn::apps::claude_desktop::claude_desktop_paths(dirs);
  }
  // The four files as they stand; a missing one as "(none)".
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& p : paths.files()) {
      // fs::exists and the read both follow links, so a link at the profile's name shows up here
      // as its target's text. A test that cares about the link itself has to ask fs::is_symlink as
      // well.
      out[fs::relative(p, f.home).string()] = fs::exists(p) ? vurn_test::slurp(p) : "(none)";
    }
    return out;
  }
  // Compares files() with the goldens of one stage. A missing file is compared too, as the text
  // "(none)", so a golden can also demand that a file is absent.
  void expect_golden(const std::string& stage) const {
    for (const auto& [name, text] : files()) {
      const fs::path golden = kGoldens / stage / name;
      // Setting the variable to any value, even an empty one, rewrites the goldens in the source
      // tree. The comparison below then reads back what was just written, so such a run records
      // and doesn't judge.
      if (std::getenv("VURN_WRITE_GOLDENS")) vurn_test::put(golden, text);
      // ASSERT returns from this helper alone: the remaining files of the stage go unchecked, but
      // the calling test carries on.
      ASSERT_TRUE(fs::exists(golden)) << golden;
      EXPECT_EQ(text, vurn_test::slurp(golden)) << stage << ": " << name;
    }
  }
  // A home already in use: another profile is applied, the index holds an old entry under the
  // agent's own id, and the first config file has a setting of the user's. A connect has to
  // replace the old entry without adding a second and keep the rest.
  void write_before() {
    vurn_test::put(paths.meta_file,
                   "{\n  \"appliedId\": \"their-profile\",\n  \"entries\": [\n    {\"id\": \"their-profile\", \"name\": "
                   "\"Theirs\"},\n    {\"id\": \"7e34428f-20b2-4895-b9e9-ae3fb43a5f71\", \"name\": \"old\"}\n  ]\n}\n");
    vurn_test::put(paths.config_files[0], "{\n  \"theme\": \"dark\"\n}\n");
  }
};

TEST_F(Desktop, PathsFollowTheConfigFolderAndTheSecondFolderOnlyWhenItIsOne) {
  EXPECT_EQ(paths.profile_file,
            f.home / ".config/Claude-3p/configLibrary/7e34428f-20b2-4895-b9e9-ae3fb43a5f71.json");
  EXPECT_EQ(paths.meta_file, f.home / ".config/Claude-3p/configLibrary/_meta.json");
  ASSERT_EQ(paths.config_files.size(), 2u);
  // fs::remove takes a folder only when it is empty, as SetUp leaves it; the name is then free for
  // a plain file.
  fs::remove(f.home / ".config" / "Claude");
  vurn_test::put(f.home / ".config" / "Claude", "a file");
  EXPECT_EQ(cn::apps::claude_desktop::claude_desktop_paths(dirs)->config_files.size(), 1u);
  vurn_core::UserDirs none;
  EXPECT_FALSE(cn::apps::claude_desktop::claude_desktop_paths(none));
  auto refused = cn::apps::claude_desktop::unmanaged_claude_desktop_paths(none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "no home folder");
}

TEST_F(Desktop, AnAdministratorsFileEvenEmptyRefusesTheConnect) {
  // The same dirs pass before the file exists, so the refusal below can only come from the file.
  EXPECT_TRUE(cn::apps::claude_desktop::unmanaged_claude_desktop_paths(dirs));
  const fs::path managed = dirs.host_root / "etc/claude-desktop/managed-settings.json";
  vurn_test::put(managed, "");
  auto refused = cn::apps::claude_desktop::unmanaged_claude_desktop_paths(dirs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "Claude is managed by your organisation (" + managed.string() +
                                          "), whose settings take precedence; ask its admin");
}

TEST_F(Desktop, ConnectAndRemovalLeaveTheGoldenFiles) {
  write_before();
  expect_golden("before");
  std::vector<cn::OfferedModel> served{offered("qwen", 32768, true), offered("llama", 131072, false)};
  // One model with a display name and one routed by policy, so the connected golden is made from
  // both kinds.
  served[0].display_name = "Qwen 3";
  served[1].route = cn::RouteKind::ByPolicy;
  ASSERT_TRUE(cn::apps::claude_desktop::apply_claude_desktop_change({}, f.dir, paths, base, served));
  expect_golden("connected");
  // The profile counts as current only for the address and models it was written with. The next
  // two checks change one of them at a time, and each is enough to make it stale.
  EXPECT_TRUE(cn::apps::claude_desktop::claude_desktop_profile_current(paths, base, served));
  EXPECT_FALSE(cn::apps::claude_desktop::claude_desktop_profile_current(paths, "http://127.0.0.1:9999", served));
  EXPECT_FALSE(cn::apps::claude_desktop::claude_desktop_profile_current(paths, base, {offered("other")}));
  auto listed = cn::list_connected_apps(f.dir);
  EXPECT_EQ(listed->size(), 4u);
  auto removed = cn::apps::claude_desktop::remove_claude_desktop_profile({}, f.dir, paths);
  ASSERT_TRUE(removed) << removed.error();
  expect_golden("removed");
  EXPECT_TRUE(cn::list_connected_apps(f.dir)->empty());
}

TEST_F(Desktop, TheIndexKeepsOtherProfilesAndEndsWithTheAgentsOnce) {
  // Five entries go in. The two with the agent's exact id are dropped, the three others keep their
  // order, even the bare number, and one new entry for the agent is appended: 5 - 2 + 1 = 4. The
  // first edit carries the applied id, the second the whole list.
  const auto edits = cn::apps::claude_desktop::claude_desktop_meta_document(
      std::string_view(R"({"entries": [{"id":"7e34428f-20b2-4895-b9e9-ae3fb43a5f71"}, 3, {"id":"other"},
                          {"id":"7E34428F-20B2-4895-B9E9-AE3FB43A5F71"}, {"id":"7e34428f-20b2-4895-b9e9-ae3fb43a5f71"}]})"));
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].value.as_string(), cn::apps::claude_desktop::kClaudeDesktopProfileId);
  const auto& entries = edits[1].value;
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].as_i64(), 3);
  EXPECT_EQ(entries[1].find("id")->as_string(), "other");
  EXPECT_EQ(entries[2].find("id")->as_string(), "7E34428F-20B2-4895-B9E9-AE3FB43A5F71") << "capitals are not the agent's";
  EXPECT_EQ(entries[3].find("name")->as_string(), "Tessaryn Vurn");
  // Text that isn't JSON, isn't an object or has no array under "entries" gives a list with the
  // agent's entry alone, as does a missing index.
  for (const char* text : {"not json", "[1]", "{\"entries\": 5}"}) {
    EXPECT_EQ(cn::apps::claude_desktop::claude_desktop_meta_document(std::string_view(text))[1].value.size(), 1u)
        << text;
  }
  EXPECT_EQ(cn::apps::claude_desktop::claude_desktop_meta_document(std::nullopt)[1].value.size(), 1u);
}

TEST_F(Desktop, ModelsAreListedUnderAtMostFiveSlots) {
  std::vector<cn::OfferedModel> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(offered("m" + std::to_string(i)));
  auto edits = cn::apps::claude_desktop::claude_desktop_profile_entries(base, seven);
  // The model list is the last edit, and seven offered models are cut to five. With nothing
  // offered the key is left out altogether instead of being written as an empty list.
  EXPECT_EQ(edits.back().key.front(), "inferenceModels");
  EXPECT_EQ(edits.back().value.size(), 5u);
  auto none = cn::apps::claude_desktop::claude_desktop_profile_entries(base, {});
  EXPECT_TRUE(std::none_of(none.begin(), none.end(), [](const cn::KeyEdit& e) { return e.key.front() == "inferenceModels"; }));
}

TEST_F(Desktop, AnUnreadableIndexIsLeftAloneByTheRemoval) {
  ASSERT_TRUE(cn::apps::claude_desktop::apply_claude_desktop_change({}, f.dir, paths, base, {offered("qwen")}));
  vurn_test::put(paths.meta_file, "{ not json");
  // The removal succeeds although it can't parse the index: the broken text stays byte for byte
  // and the profile is still deleted.
  ASSERT_TRUE(cn::apps::claude_desktop::remove_claude_desktop_profile({}, f.dir, paths));
  EXPECT_EQ(vurn_test::slurp(paths.meta_file), "{ not json");
  EXPECT_FALSE(fs::exists(paths.profile_file));
}

// A removal cut short after the profile went leaves the records, so a second
// removal finishes it; the agent's appliedId gives way to the one it replaced.
TEST_F(Desktop, ARemovalCutShortBeforeTheRecordsLeavesThemToFinish) {
  write_before();
  ASSERT_TRUE(cn::apps::claude_desktop::apply_claude_desktop_change({}, f.dir, paths, base, {offered("qwen")}));
  // What the first steps of the removal leave, without its undo.
  fs::remove(paths.profile_file);
  auto meta = vurn_core::json::parse(vurn_test::slurp(paths.meta_file));
  ASSERT_TRUE(meta);
  // The profile is gone while the index still names it. The next removal has to accept the missing
  // file and still put the index right.
  EXPECT_EQ(meta->find("appliedId")->as_string(), cn::apps::claude_desktop::kClaudeDesktopProfileId);
  EXPECT_EQ(cn::list_connected_apps(f.dir)->size(), 4u) << "the records stay for the next try";
  ASSERT_TRUE(cn::apps::claude_desktop::remove_claude_desktop_profile({}, f.dir, paths));
  meta = vurn_core::json::parse(vurn_test::slurp(paths.meta_file));
  EXPECT_EQ(meta->find("appliedId")->as_string(), "their-profile");
  EXPECT_TRUE(cn::list_connected_apps(f.dir)->empty());
}

// pgrep on the user's PATH; the host root holds no /usr/bin.
struct FakePgrep : ::testing::Test {
  vurn_test::TempDir tmp;
  vurn_core::UserDirs dirs;
  // The host root is a folder nobody has made, so the real system's pgrep can't answer in place of
  // the script.
  FakePgrep() { dirs.host_root = tmp.path() / "host"; }
  // Puts a script named pgrep on the search path. It first writes its arguments to a file,
  // replacing those of the call before, and then runs `body`, whose ending is the answer under
  // test.
  void install(const std::string& body) {
    const fs::path bin = tmp.path() / "bin";
    vurn_test::put(bin / "pgrep", "#!/bin/sh\necho \"$@\" > " + (tmp.path() / "args").string() + "\n" + body + "\n");
    ::chmod((bin / "pgrep").c_str(), 0755);
    dirs.search_path = bin.string();
  }
};

TEST_F(FakePgrep, OnlyExitStatusOneSaysNotRunning) {
  struct Case {
    const char* body;
    bool running;
  };
  // Status 1 is pgrep's answer for no match. An error status or a death by signal tells nothing
  // about the app, so both count as running.
  const Case cases[] = {{"exit 0", true}, {"exit 1", false}, {"exit 2", true}, {"kill -9 $$", true}};
  for (const auto& c : cases) {
    install(c.body);
    EXPECT_EQ(cn::apps::claude_desktop::claude_desktop_running({}, dirs, rt::Clock::system()), c.running)
        << c.body;
  }
  EXPECT_EQ(vurn_test::slurp(tmp.path() / "args"), "-u " + std::to_string(::getuid()) + " -x claude-desktop\n")
      << "only this user's Claude Desktop counts";
  dirs.search_path = (tmp.path() / "empty").string();
  EXPECT_TRUE(cn::apps::claude_desktop::claude_desktop_running({}, dirs, rt::Clock::system()))
      << "no pgrep: counted as running";
  // Only a pgrep that ran and exited with 1 can give false, so the false below proves that the
  // copy under the host root was used.
  vurn_test::put(dirs.host_root / "usr/bin/pgrep", "#!/bin/sh\nexit 1\n");
  ::chmod((dirs.host_root / "usr/bin/pgrep").c_str(), 0755);
  EXPECT_FALSE(cn::apps::claude_desktop::claude_desktop_running({}, dirs, rt::Clock::system()))
      << "the system's pgrep when PATH has none";
}

TEST_F(FakePgrep, AHangingPgrepEndsWithTheJobsDeadline) {
  // With exec the script's own process becomes the sleep, so ending that process leaves no child
  // behind.
  install("exec sleep 30");
  rt::ManualClock clock;
  // The deadline is one second away and the clock moves by two: past the deadline, but short of
  // the five-second limit that the next test covers. Only the deadline can end this wait.
  const auto job = cn::JobContext::until(clock.now() + 1s, clock);
  // The call under test blocks this thread, so the clock has to be moved from another one.
  std::thread later([&] {
    clock.wait_for_sleepers(1);
    clock.advance(2s);
  });
  EXPECT_TRUE(cn::apps::claude_desktop::claude_desktop_running(job, dirs, clock));
  later.join();
}

TEST_F(FakePgrep, AHangingPgrepEndsAfterFiveSecondsOnTheCallersClock) {
  install("exec sleep 30");
  rt::ManualClock clock;
  std::thread later([&] {
    // The clock may move only once the call is waiting on it. Moved earlier, the five seconds
    // would count from the later time and nothing would ever reach their end.
    clock.wait_for_sleepers(1);
    clock.advance(5s);
  });
  EXPECT_TRUE(cn::apps::claude_desktop::claude_desktop_running({}, dirs, clock))
      << "no answer in time counts as running";
  later.join();
}

// The profile is made by its name: a link standing there is someone else's file, which the connect
// refuses to write through and a removal leaves as it is.
TEST_F(Desktop, ALinkAtTheProfilesNameIsNeitherWrittenThroughNorRemoved) {
  const fs::path target = f.home / "notes.json";
  vurn_test::put(target, "{\"mine\": true}\n");
  // SetUp makes only the Claude folder, and a link can't be created in a folder that doesn't
  // exist.
  fs::create_directories(paths.profile_file.parent_path());
  fs::create_symlink(target, paths.profile_file);
  const auto before = files();
  auto connected =
      cn::apps::claude_desktop::apply_claude_desktop_change({}, f.dir, paths, base, {offered("qwen")});
  ASSERT_FALSE(connected);
  EXPECT_NE(connected.error().text().find("is a link or another kind of file, not one Vurn writes"),
            std::string::npos)
      << connected.error().text();
  // The refusal covers the whole change: the index and the config files are untouched too, and no
  // record is written.
  EXPECT_EQ(files(), before);
  EXPECT_TRUE(cn::list_connected_apps(f.dir)->empty());
  ASSERT_TRUE(cn::apps::claude_desktop::remove_claude_desktop_profile({}, f.dir, paths));
  EXPECT_TRUE(fs::is_symlink(paths.profile_file));
  EXPECT_EQ(vurn_test::slurp(target), "{\"mine\": true}\n");
}

}  // namespace
