/*
 * Tests parsing of the artifact manifest and the lookups made on the parsed document: default and
 * minimum versions, the artifact for a list of candidate builds, and checksums in both directions.
 * The lookup tests share one example document that mixes good entries with malformed ones. Parsing
 * checks the schema but lets those through, so each lookup has to cope with them itself.
 */
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "core/store/manifest.hpp"

using namespace vurn_core::store;
using vurn_core::ErrorKind;

namespace {

// The odd entries each serve a case: a default and a minimum version that are numbers, a build
// without sha256 (N), a build that is a number (extra) and a version that is a string (S). The
// checksum bbb occurs under both V and W2, so a search by checksum has two possible answers.
const char* kExample = R"({
  "schema": 1,
  "defaults": {"engines": {"llama-cpp": "V", "bad": 7}},
  "min_vurn": {"engines": {"llama-cpp": {"V": "9.0.0", "OLD": "2.5.3", "NUM": 3, "LOW": "1.0"}}},
  "engines": {
    "llama-cpp": {
      "V": {
        "linux-x64-A": {"path": "llama/A.zip", "sha256": "aaa"},
        "linux-x64-B": {"path": "llama/B.zip", "sha256": "bbb"},
        "linux-x64-N": {"path": "llama/N.zip"},
        "extra": 5
      },
      "W2": {"linux-x64-Z": {"path": "z.zip", "sha256": "bbb"}},
      "S": "just a string"
    }
  }
})";

Manifest example() {
  // EXPECT is used because ASSERT returns without a value and so doesn't compile in a function
  // that returns a Manifest.
  auto m = parse_artifact_manifest(kExample);
  EXPECT_TRUE(m) << m.error().text();
  return *m;
}

}  // namespace

TEST(ManifestParse, SchemaMustBeTheInteger1) {
  struct Case {
    const char* doc;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"schema": 1})", nullptr},
      {R"({"schema": 1, "other": [1, 2]})", nullptr},
      {R"({"schema": 2})", "artifact store: unsupported manifest schema: Some(2) (want 1)"},
      {R"({"schema": 1.0})", "artifact store: unsupported manifest schema: None (want 1)"},
      {R"({"schema": "1"})", "artifact store: unsupported manifest schema: None (want 1)"},
      {R"({"schema": -1})", "artifact store: unsupported manifest schema: None (want 1)"},
      {R"({})", "artifact store: unsupported manifest schema: None (want 1)"},
      {R"([1])", "artifact store: unsupported manifest schema: None (want 1)"},
  };
  // The error shows the schema only when it reads as a non-negative integer, hence Some(2); 1.0,
  // "1", -1, a missing key and a document that is an array are all reported as None.
  for (const auto& c : cases) {
    auto r = parse_artifact_manifest(c.doc);
    if (!c.error) {
      EXPECT_TRUE(r) << c.doc;
    } else {
      ASSERT_FALSE(r) << c.doc;
      EXPECT_EQ(r.error().kind(), ErrorKind::ArtifactStore);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  for (const char* bad : {"{", "{\"schema\": 1} x", "", "nope"}) {
    auto r = parse_artifact_manifest(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::ArtifactStore);
    EXPECT_EQ(r.error().text().rfind("artifact store: artifact manifest parse: ", 0), 0u) << r.error().text();
  }
}

TEST(ManifestLookups, DefaultAndMinimumVersions) {
  auto m = example();
  EXPECT_EQ(*manifest_default_version(*m, "engines", "llama-cpp"), "V");
  // Three causes share one message: a default that isn't a string, an unknown artifact and an
  // unknown capability. The first pair spells out its type so that the braces after it can be
  // deduced.
  for (auto [cap, art] : {std::pair{"engines", "bad"}, {"engines", "whisper-cpp"}, {"tools", "llama-cpp"}}) {
    auto r = manifest_default_version(*m, cap, art);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("artifact store: no default version for ") + cap + "/" + art + " in manifest");
  }
  struct Case {
    const char* version;
    std::optional<std::string> want;
  } cases[] = {
      {"V", "9.0.0"}, {"OLD", std::nullopt}, {"NUM", std::nullopt}, {"LOW", std::nullopt}, {"none", std::nullopt},
  };
  // A version comes back only if it is above kAgentVersion, as 9.0.0 is for V. The lower 2.5.3
  // gives nothing, and neither does a minimum that is a number or a version with no entry.
  for (const auto& c : cases) {
    EXPECT_EQ(manifest_min_agent_version(*m, "engines", "llama-cpp", c.version, kAgentVersion), c.want) << c.version;
  }
}

TEST(ManifestLookups, CandidatesInOrderAndTheirFailures) {
  auto m = example();
  using V = std::vector<std::string>;
  // C isn't in the manifest and is skipped; B wins over A because the candidates' order decides,
  // not the document's.
  auto hit = lookup_manifest_artifact(*m, "engines", "llama-cpp", "V", V{"linux-x64-C", "linux-x64-B", "linux-x64-A"});
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, (ManifestArtifact{"linux-x64-B", "llama/B.zip", "bbb"}));

  struct Case {
    const char* version;
    V candidates;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {"W", {"linux-x64-A"}, ErrorKind::ArtifactStore, "artifact store: engines/llama-cpp/W not in manifest"},
      {"W", {}, ErrorKind::ArtifactStore, "artifact store: engines/llama-cpp/W not in manifest"},
      {"V", {}, ErrorKind::NoArtifact, "artifact store: engines/llama-cpp/V: no artifact for linux-x64 in the store"},
      {"V", {"linux-x64-Q"}, ErrorKind::NoArtifact, "artifact store: engines/llama-cpp/V: no artifact for linux-x64 in the store"},
      {"S", {"linux-x64-A"}, ErrorKind::NoArtifact, "artifact store: engines/llama-cpp/S: no artifact for linux-x64 in the store"},
      {"V", {"linux-x64-N", "linux-x64-A"}, ErrorKind::ArtifactStore, "artifact store: manifest engines/llama-cpp/V/linux-x64-N missing path/sha256"},
      {"V", {"extra", "linux-x64-A"}, ErrorKind::ArtifactStore, "artifact store: manifest engines/llama-cpp/V/extra missing path/sha256"},
  };
  // An unknown version is an ArtifactStore error even with no candidates, while a known version
  // without a matching build is NoArtifact; S counts as known but holds no builds. A candidate
  // that exists but is malformed ends the search: N comes before the good A, and A is not tried.
  for (const auto& c : cases) {
    auto r = lookup_manifest_artifact(*m, "engines", "llama-cpp", c.version, c.candidates);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(ManifestLookups, ChecksumsAndVariants) {
  auto m = example();
  EXPECT_EQ(find_build_by_checksum(*m, "engines", "llama-cpp", "bbb"), "linux-x64-B");  // first in document order
  EXPECT_EQ(find_build_by_checksum(*m, "engines", "llama-cpp", "aaa"), "linux-x64-A");
  EXPECT_EQ(find_build_by_checksum(*m, "engines", "llama-cpp", "AAA"), std::nullopt);
  EXPECT_EQ(find_build_by_checksum(*m, "engines", "whisper-cpp", "aaa"), std::nullopt);
  EXPECT_EQ(manifest_artifact_checksum(*m, "engines", "llama-cpp", "V", "linux-x64-A"), "aaa");
  EXPECT_EQ(manifest_artifact_checksum(*m, "engines", "llama-cpp", "V", "linux-x64-N"), std::nullopt);
  // W2 exists but has no such build; the checksum that V holds for it must not be used instead.
  EXPECT_EQ(manifest_artifact_checksum(*m, "engines", "llama-cpp", "W2", "linux-x64-A"), std::nullopt);

  struct Case {
    const char* build;
    const char* variant;
  } cases[] = {
      {"linux-x64", ""}, {"linux-x64-B", "B"}, {"linux-x64--B", "B"}, {"linux-x64B", "B"},
      {"linux-arm64-B", ""}, {"linux-x64-cuda-12", "cuda-12"}, {"", ""},
  };
  // The variant is what follows linux-x64 without its leading dashes, so one dash, two or none
  // before B all give B. Another platform's build gives an empty variant, just as the plain build
  // does.
  for (const auto& c : cases) EXPECT_EQ(build_variant(c.build), c.variant) << c.build;
}
