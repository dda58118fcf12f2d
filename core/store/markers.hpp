#pragma once

// Engine folder markers and the blocking install step.
//
// Markers are plain UTF-8 text without a line end, read trimmed:
//   .artifact-sha256  checksum of the archive the folder was filled from; written last, and a
//                     folder without it never counts as complete
//   .artifact-build   the build name the folder holds (linux-x64-vulkan, ...)
//   .replacing        present while a replacement is under way
//   .next/            the staging folder, with .staged-by and its own two markers
//
// Every function here blocks; async callers run them on the runtime's blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/store/archive.hpp"
#include "core/store/claim.hpp"

namespace vurn_core::json {
class Value;
}

namespace vurn_core::store {

// A build this device cannot run: its variant ("vulkan") and, when known, the archive's checksum
// (absent: every archive of that variant).
struct UnusableMark {
  std::string variant;
  std::optional<std::string> sha256;
  friend bool operator==(const UnusableMark&, const UnusableMark&) = default;
};

struct InstalledArtifact {
  std::optional<std::string> checksum;
  std::optional<std::string> build;
  friend bool operator==(const InstalledArtifact&, const InstalledArtifact&) = default;
};

// The folder's .artifact-sha256, trimmed (an empty marker gives an empty text); none when it
// cannot be read.
std::optional<std::string> read_artifact_checksum(const std::filesystem::path& dir);

// The folder's .artifact-build, trimmed; none when unreadable or empty.
std::optional<std::string> read_artifact_build(const std::filesystem::path& dir);

// What the folder holds: its checksum and the build the manifest knows for that checksum, else
// the build marker. Without a checksum marker both are absent. With `repair` a missing or wrong
// build marker is rewritten from the manifest (failures ignored).
InstalledArtifact read_installed_artifact(const json::Value& manifest, std::string_view capability,
                                          std::string_view artifact, const std::filesystem::path& dir,
                                          bool repair);

// Whether the marks name this build (by variant) and checksum (or every checksum).
bool build_marked_unusable(const std::optional<std::string>& build,
                           const std::optional<std::string>& checksum,
                           const std::vector<UnusableMark>& marks);

// Unpacks `archive` into `dir` and writes the markers. The checksum marker is removed before
// anything is unpacked and written last, so an install cut short never leaves a folder that
// counts as complete. In replace mode the folder's top-level regular files go first (after
// .replacing is written and the staged copy dropped when the folder can be claimed in `claims`).
Result<void, CoreError> install_artifact_archive(EngineDirClaims& claims, const std::filesystem::path& archive,
                                                 const std::filesystem::path& dir, Unpacker unpacker,
                                                 std::string_view checksum, std::string_view build,
                                                 bool replace);

// Removes a copy of an engine: its checksum marker first (a failure other than absence is
// returned and nothing else is removed), then the folder with everything in it.
Result<void, CoreError> remove_engine_copy(const std::filesystem::path& dir);

}  // namespace vurn_core::store
