/*
 * Checks the exclusive claims on engine folders, the reading of marker files and the test for
 * whether a folder holds an engine. The claim tests work on path strings alone and never create
 * the folders they name. They follow a claim from being granted, through moves between owners, to
 * its release. The marker and presence tests write real files into a TempDir and compare the
 * answers with a table.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "tests/support/store_archives.hpp"
#include "core/store/claim.hpp"

namespace fs = std::filesystem;
using namespace vurn_core::store;
using vurn_test::TempDir;

// Folders are compared by path components and nothing is resolved: a doubled slash, a "." or a
// trailing slash still names the held folder. "stt/../stt" counts as another folder, and so do a
// relative path and a subfolder of the held one.
TEST(EngineDirClaim, SameFolderByComponents) {
  struct Case {
    const char* held;
    const char* asked;
    bool refused;
  } cases[] = {
      {"/data/engines/stt/whisper", "/data/engines/stt/whisper", true},
      {"/data/engines/stt/whisper", "/data//engines/stt/whisper", true},
      {"/data/engines/stt/whisper", "/data/engines/./stt/whisper", true},
      {"/data/engines/stt/whisper", "/data/engines/stt/whisper/", true},
      {"/data/engines/stt/whisper", "/data/engines/stt/../stt/whisper", false},
      {"/data/engines/stt/whisper", "data/engines/stt/whisper", false},
      {"/data/engines/llm", "/data/engines/llm/llama", false},
  };
  for (const auto& c : cases) {
    // A new list for each row, so that a claim from one row can't refuse the next.
    EngineDirClaims claims;
    auto held = claims.claim(c.held);
    ASSERT_TRUE(held) << c.held;
    auto second = claims.claim(c.asked);
    EXPECT_EQ(!second.has_value(), c.refused) << c.held << " vs " << c.asked;
  }
}

TEST(EngineDirClaim, DroppingOrMovingReleases) {
  EngineDirClaims claims;
  const fs::path dir = "/claims/test/folder";
  {
    auto a = claims.claim(dir);
    ASSERT_TRUE(a);
    EXPECT_FALSE(claims.claim("/claims//test/folder"));
    auto moved = std::move(*a);
    a.reset();  // the moved-from claim releases nothing
    EXPECT_FALSE(claims.claim(dir));
    // The claim moves into the thread and ends there as `gone`, so it is released on a thread that
    // didn't take it. The join makes sure this has happened before the folder is claimed again
    // below.
    std::thread([c = std::move(moved)]() mutable { auto gone = std::move(c); }).join();
  }
  EXPECT_TRUE(claims.claim(dir));
}

TEST(EngineDirClaim, TwoAgentsClaimApartAndAClaimMayOutliveItsList) {
  // Two agents in one process: each store's claims are its own.
  EngineDirClaims first;
  const fs::path dir = "/claims/agents/folder";
  auto mine = first.claim(dir);
  ASSERT_TRUE(mine);
  std::optional<EngineDirClaim> left;
  {
    EngineDirClaims second;
    auto theirs = second.claim(dir);
    EXPECT_TRUE(theirs) << "another agent's claim does not hold this one back";
    // The move keeps the claim alive beyond this block, where `second` is destroyed.
    left = std::move(theirs);
  }
  left.reset();  // released after its list's owner went
  // `mine` still holds the folder in `first`; releasing a claim of the other list must not free
  // it.
  EXPECT_FALSE(first.claim(dir));
}

// A missing, empty, blank or non-UTF-8 marker all read as no value. Trimming also covers Unicode
// spaces: the fourth row has U+00A0 before the text and U+2003 after it.
TEST(MarkerText, TrimsAndFoldsFailures) {
  TempDir t;
  struct Case {
    const char* content;  // nullptr: no file
    std::optional<std::string> want;
  } cases[] = {
      {"linux-x64-vulkan\n", "linux-x64-vulkan"},
      {"  \t\n ", std::nullopt},
      {"", std::nullopt},
      {"\xC2\xA0linux-x64\xE2\x80\x83", "linux-x64"},
      {"bad\xFFutf8", std::nullopt},
      {nullptr, std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The counter also advances for the row without content, so its name, m5, belongs to no file.
    fs::path f = t / ("m" + std::to_string(i++));
    if (c.content) vurn_test::write_file(f, c.content);
    EXPECT_EQ(marker_text(read_marker_file(f)), c.want) << (c.content ? c.content : "(missing)");
  }
}

// Names that start with a dot don't count as engine files, nor does anything inside `.next`.
TEST(EngineFilesPresent, NeedsTheMarkerAndOneRegularEngineFile) {
  struct Case {
    const char* what;
    void (*setup)(const fs::path&);
    bool present;
  } cases[] = {
      {"only bookkeeping",
       [](const fs::path& d) {
         vurn_test::write_file(d / ".artifact-sha256", "abc");
         vurn_test::write_file(d / ".artifact-build", "linux-x64");
         vurn_test::write_file(d / ".replacing", "");
         fs::create_directories(d / ".next");
         vurn_test::write_file(d / ".next/llama-server", "x");
       },
       false},
      {"marker and a file",
       [](const fs::path& d) {
         vurn_test::write_file(d / ".artifact-sha256", "abc");
         vurn_test::write_file(d / "llama-server", "x");
       },
       true},
      {"file but no marker", [](const fs::path& d) { vurn_test::write_file(d / "llama-server", "x"); }, false},
      {"dangling marker link",
       [](const fs::path& d) {
         fs::create_symlink(d / "nowhere", d / ".artifact-sha256");
         vurn_test::write_file(d / "llama-server", "x");
       },
       false},
      {"marker as a link to a file",
       [](const fs::path& d) {
         vurn_test::write_file(d / ".real", "abc");
         fs::create_symlink(d / ".real", d / ".artifact-sha256");
         vurn_test::write_file(d / "llama-server", "x");
       },
       true},
      {"only a link and a folder",
       [](const fs::path& d) {
         vurn_test::write_file(d / ".artifact-sha256", "abc");
         vurn_test::write_file(d / ".hidden", "x");
         // The link leads to a regular file but is itself no regular file, so it doesn't count.
         // The marker is treated differently: there a link is followed, and only its target has to
         // exist.
         fs::create_symlink(d / ".hidden", d / "llama-server");
         fs::create_directories(d / "lib");
       },
       false},
  };
  for (const auto& c : cases) {
    TempDir t;
    fs::path d = t / "engine";
    fs::create_directories(d);
    c.setup(d);
    EXPECT_EQ(engine_files_present(d, d / ".artifact-sha256"), c.present) << c.what;
  }
  EXPECT_EQ(speech_engine_dir("/data"), fs::path("/data/engines/stt/whisper"));
}
