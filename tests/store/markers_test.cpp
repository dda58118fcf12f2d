/*
 * Tests the marker files that record which archive an engine folder came from, and the install and
 * removal steps that depend on them. The checksum marker is what makes a folder count as complete,
 * so an install that fails must leave it absent and a removal must take it away first. Installs
 * run in a plain and a replace mode, and take an EngineDirClaims that tells whether a folder is in
 * use. Each scenario works in a temporary folder of its own.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/store_archives.hpp"
#include "core/json/json.hpp"
#include "core/foundation/log.hpp"
#include "core/store/claim.hpp"
#include "core/store/manifest.hpp"
#include "core/store/markers.hpp"

namespace fs = std::filesystem;
using namespace vurn_core::store;
using vurn_core::CoreError;
using vurn_core::Result;
using vurn_test::ArchiveEntry;
using vurn_test::ArchiveFormat;
using vurn_test::TempDir;

namespace {

Manifest manifest() {
  return *parse_artifact_manifest(R"({"schema": 1, "engines": {"llama-cpp": {
      "1.0": {"linux-x64-vulkan": {"path": "a.zip", "sha256": "sum-vulkan"},
              "linux-x64": {"path": "b.zip", "sha256": "sum-cpu"}}}}})");
}

// Writes half of an engine, then fails: an install cut short.
Result<void, CoreError> failing_unpacker(const fs::path&, const fs::path& dest) {
  // The archive argument is ignored, so a test can pass a file that isn't a real archive and still
  // reach the failure after something was written.
  vurn_test::write_file(dest / "llama-server", "half new");
  return vurn_core::fail(CoreError::other("unpacking cut short"));
}

}  // namespace

TEST(ReadInstalledArtifact, ChecksumDecidesAndRepairsTheBuildMarker) {
  struct Case {
    const char* what;
    std::optional<std::string> checksum_marker;
    std::optional<std::string> build_marker;
    InstalledArtifact want;
    std::optional<std::string> build_marker_after_repair;
  } cases[] = {
      {"known checksum, no build marker", "sum-vulkan\n", std::nullopt, {"sum-vulkan", "linux-x64-vulkan"}, "linux-x64-vulkan"},
      {"known checksum, wrong build marker", "sum-cpu", "linux-x64-vulkan", {"sum-cpu", "linux-x64"}, "linux-x64"},
      {"unknown checksum keeps the marker", "old-sum", "linux-x64-vulkan", {"old-sum", "linux-x64-vulkan"}, "linux-x64-vulkan"},
      {"build marker without checksum", std::nullopt, "linux-x64", {std::nullopt, std::nullopt}, "linux-x64"},
      {"empty checksum never matches", "", "linux-x64", {"", "linux-x64"}, "linux-x64"},
      {"empty build marker", "old-sum", "  ", {"old-sum", std::nullopt}, std::nullopt},
  };
  auto m = manifest();
  // Repair changes only the build marker on disk, never the answer, so both passes expect the same
  // result. A checksum the manifest knows overrides the build marker: sum-cpu gives linux-x64
  // although the marker says vulkan. An unknown one leaves the marker to decide, and without a
  // checksum marker no build is reported even though the build marker stays.
  for (bool repair : {false, true}) {
    for (const auto& c : cases) {
      TempDir t;
      if (c.checksum_marker) vurn_test::write_file(t / ".artifact-sha256", *c.checksum_marker);
      if (c.build_marker) vurn_test::write_file(t / ".artifact-build", *c.build_marker);
      EXPECT_EQ(read_installed_artifact(*m, "engines", "llama-cpp", t.path(), repair), c.want) << c.what;
      auto after = read_artifact_build(t.path());
      // Without repair the marker must read as it was written, after the same clean-up by
      // marker_text. A missing file is represented by a failed Result, whose text doesn't matter.
      EXPECT_EQ(after, repair ? c.build_marker_after_repair : marker_text(c.build_marker ? Result<std::string, CoreError>(*c.build_marker) : vurn_core::fail(CoreError::other("x"))))
          << c.what << " repair=" << repair;
    }
  }
}

TEST(BuildMarkedUnusable, VariantAndChecksum) {
  using M = std::vector<UnusableMark>;
  struct Case {
    std::optional<std::string> build, checksum;
    M marks;
    bool want;
  } cases[] = {
      {"linux-x64-vulkan", "s1", {{"vulkan", "s1"}}, true},
      {"linux-x64-vulkan", "s1", {{"vulkan", std::nullopt}}, true},
      {"linux-x64-vulkan", "s1", {{"vulkan", "s2"}}, false},
      {"linux-x64-vulkan", "s1", {{"cuda", std::nullopt}}, false},
      {"linux-x64", "s1", {{"", std::nullopt}}, true},
      {std::nullopt, "s1", {{"vulkan", std::nullopt}}, false},
      {"linux-x64-vulkan", std::nullopt, {{"vulkan", std::nullopt}}, false},
      {"linux-x64-vulkan", "s1", {}, false},
  };
  // A mark without a checksum covers every archive of its variant, one with a checksum only that
  // archive, and an empty variant means the plain linux-x64 build. If the installed build or its
  // checksum is unknown, the answer is false, even for a mark that names no checksum.
  for (const auto& c : cases) {
    EXPECT_EQ(build_marked_unusable(c.build, c.checksum, c.marks), c.want)
        << c.build.value_or("-") << " " << c.checksum.value_or("-");
  }
}

TEST(InstallArtifactArchive, PlainAndReplaceModes) {
  EngineDirClaims claims;
  for (bool replace : {false, true}) {
    TempDir t;
    fs::path dir = t / "llm";
    vurn_test::write_file(dir / "old-lib.so", "old");
    vurn_test::write_file(dir / "llama-server", "old server");
    vurn_test::write_file(dir / ".artifact-sha256", "old-sum");
    vurn_test::write_file(dir / "llama/keep", "nested engine");
    // The link's target is a top-level file that replace mode removes, so the link is left
    // dangling there.
    fs::create_symlink("old-lib.so", dir / "link");
    vurn_test::write_file(dir / ".next/.artifact-sha256", "staged");
    vurn_test::write_archive(t / ".new.zip", ArchiveFormat::Zip,
                             {ArchiveEntry::file("bin/llama-server", "new server", 0755)});
    auto r = install_artifact_archive(claims, t / ".new.zip", dir, extract_all_flat, "new-sum", "linux-x64", replace);
    ASSERT_TRUE(r) << r.error().text();
    // The archive holds this file under bin/; the flat unpacker drops that folder, so it
    // overwrites the old server.
    EXPECT_EQ(vurn_test::read_file(dir / "llama-server"), "new server");
    EXPECT_EQ(*read_artifact_checksum(dir), "new-sum");
    EXPECT_EQ(*read_artifact_build(dir), "linux-x64");
    EXPECT_FALSE(fs::exists(t / ".new.zip"));
    EXPECT_FALSE(fs::exists(dir / ".replacing"));
    EXPECT_TRUE(fs::exists(dir / "llama/keep"));  // subfolders stay in both modes
    // is_symlink looks at the link itself. exists would follow it and be false in replace mode,
    // where old-lib.so is gone.
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    // Replace mode removes the old top-level files and drops the staged copy.
    EXPECT_EQ(fs::exists(dir / "old-lib.so"), !replace);
    EXPECT_EQ(fs::exists(dir / ".next"), !replace);
  }
}

TEST(InstallArtifactArchive, AnInterruptedInstallNeverCountsAsComplete) {
  EngineDirClaims claims;
  for (bool replace : {false, true}) {
    TempDir t;
    fs::path dir = t / "engine";
    vurn_test::write_file(dir / "llama-server", "old server");
    vurn_test::write_file(dir / ".artifact-sha256", "old-sum");
    vurn_test::write_file(dir / ".artifact-build", "linux-x64");
    // Shows that the folder counts as complete beforehand, so the opposite result below is due to
    // the failed install.
    ASSERT_TRUE(engine_files_present(dir, dir / ".artifact-sha256"));
    vurn_test::write_file(t / ".new.zip", "archive");
    auto r = install_artifact_archive(claims, t / ".new.zip", dir, failing_unpacker, "new-sum", "linux-x64-vulkan", replace);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unpacking cut short");
    // The half-new folder has no checksum marker, so the next start installs it again.
    EXPECT_FALSE(fs::exists(dir / ".artifact-sha256")) << "replace=" << replace;
    EXPECT_FALSE(engine_files_present(dir, dir / ".artifact-sha256"));
    // The archive is deleted only after a successful install; here it remains.
    EXPECT_TRUE(fs::exists(t / ".new.zip"));
    // Only replace mode leaves .replacing behind, and it names the build being installed,
    // linux-x64-vulkan, not the linux-x64 that was there before.
    EXPECT_EQ(fs::exists(dir / ".replacing"), replace);
    if (replace) EXPECT_EQ(*read_marker_file(dir / ".replacing"), "linux-x64-vulkan");
  }
}

TEST(InstallArtifactArchive, ReplaceLeavesAClaimedStagingFolderAlone) {
  EngineDirClaims claims;
  TempDir t;
  fs::path dir = t / "engine";
  vurn_test::write_file(dir / ".next/.artifact-sha256", "staged");
  vurn_test::write_archive(t / ".e.zip", ArchiveFormat::Zip, {ArchiveEntry::file("x", "x")});
  {
    // While someone else holds the claim, the install still succeeds in replace mode but must not
    // delete .next, which the holder may be using. The braces release this claim before the last
    // check, which would otherwise fail on it.
    auto held = claims.claim(dir);
    ASSERT_TRUE(install_artifact_archive(claims, t / ".e.zip", dir, extract_all_flat, "s", "linux-x64", true));
    EXPECT_TRUE(fs::exists(dir / ".next/.artifact-sha256"));
  }
  EXPECT_TRUE(claims.claim(dir));  // the install's own claim was released
}

TEST(RemoveEngineCopy, ChecksumMarkerFirst) {
  TempDir t;
  fs::path copy = t / ".next";
  vurn_test::write_file(copy / "llama-server", "x");
  // A marker that cannot be removed as a file: nothing else goes.
  vurn_test::write_file(copy / ".artifact-sha256/inside", "x");
  // The marker is a non-empty folder here, so removing it as a file fails. The server file
  // surviving shows the order: the marker goes first, so a removal that stops halfway can't leave
  // a copy that still looks complete.
  auto r = remove_engine_copy(copy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), vurn_core::ErrorKind::Io);
  EXPECT_TRUE(fs::exists(copy / "llama-server"));
  // The folder has to go before a regular file can take its name and the removal can succeed.
  fs::remove_all(copy / ".artifact-sha256");
  vurn_test::write_file(copy / ".artifact-sha256", "s");
  ASSERT_TRUE(remove_engine_copy(copy));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(remove_engine_copy(copy));  // a missing copy is no error
}
