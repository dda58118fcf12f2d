/*
 * Reads the marker files that tell which build an engine folder holds, and installs archives so
 * that those markers stay truthful. The checksum marker decides: a folder without it doesn't count
 * as installed, so it is removed before files change and written after the unpacking. The build
 * marker names the variant, which unusable marks are matched against, and the replacing marker
 * records a replacement still under way.
 */
#include "core/store/markers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/json/json.hpp"
#include "core/foundation/log.hpp"
#include "core/store/claim.hpp"
#include "core/store/manifest.hpp"

namespace vurn_core::store {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vurn_core::store";

// Removes a file; a missing one is fine.
Result<void, CoreError> remove_if_there(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(CoreError::io_errno(errno));
  return {};
}

}  // namespace

// A marker that can't be read counts as no install. The text is trimmed because callers compare it
// exactly with manifest digests.
std::optional<std::string> read_artifact_checksum(const fs::path& dir) {
  auto r = read_marker_file(dir / kChecksumMarker);
  if (!r) return std::nullopt;
  return trim_text(*r);
}

std::optional<std::string> read_artifact_build(const fs::path& dir) {
  return marker_text(read_marker_file(dir / kBuildMarker));
}

// The manifest's word for the checksum beats the build marker: a marker saying linux-x64 over an
// archive listed as linux-x64-vulkan yields the latter. The marker is believed only when the
// manifest doesn't know the checksum.
InstalledArtifact read_installed_artifact(const json::Value& manifest, std::string_view capability,
                                          std::string_view artifact, const fs::path& dir, bool repair) {
  auto checksum = read_artifact_checksum(dir);
  auto build = read_artifact_build(dir);
  if (!checksum) return {};
  if (auto known = find_build_by_checksum(manifest, capability, artifact, *checksum)) {
    // A failed write is ignored, as the value returned is right either way.
    if (repair && build != known) (void)write_marker_file(dir / kBuildMarker, *known);
    return {checksum, known};
  }
  return {checksum, build};
}

// A mark without a checksum hits every archive of its variant; one with a checksum hits that
// archive alone. A folder whose build or checksum is unknown is never marked.
bool build_marked_unusable(const std::optional<std::string>& build, const std::optional<std::string>& checksum,
                           const std::vector<UnusableMark>& marks) {
  if (!build || !checksum || marks.empty()) return false;
  std::string_view variant = build_variant(*build);
  for (const auto& m : marks) {
    if (m.variant == variant && (!m.sha256 || *m.sha256 == *checksum)) return true;
  }
  return false;
}

// The marker goes first, so a removal cut short leaves no folder that looks installed. Success
// promises only that the marker is gone; leftover files aren't reported.
Result<void, CoreError> remove_engine_copy(const fs::path& dir) {
  auto r = remove_if_there(dir / kChecksumMarker);
  if (!r) return r;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return {};
}

Result<void, CoreError> install_artifact_archive(EngineDirClaims& claims, const fs::path& archive, const fs::path& dir,
                                                 Unpacker unpacker,
                                                 std::string_view checksum, std::string_view build, bool replace) {
  if (replace) {
    // Written before anything is removed, and left behind by every early return below, so that a
    // later install can see the replacement didn't finish.
    auto w = write_marker_file(dir / kReplacingMarker, build);
    if (!w) return w;
    // Without the claim the staged copy is left alone and the install goes on.
    if (auto claim = claims.claim(dir)) {
      auto removed = remove_engine_copy(dir / kStagingDir);
      if (!removed) {
        LOG_WARN(kTarget, "staged engine update not removed; dropped at the next start", {"error", removed.error()});
      }
    }
  }
  // The checksum marker goes first in every mode: from here until the new one is written the
  // folder does not count as installed, so an install cut short is never taken for complete.
  auto r = remove_if_there(dir / kChecksumMarker);
  if (!r) return r;
  if (replace) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(CoreError::io(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      std::error_code sec;
      auto st = entry.symlink_status(sec);
      if (sec || !fs::is_regular_file(st)) continue;
      if (entry.path().filename() == kReplacingMarker) continue;
      if (::unlink(entry.path().c_str()) != 0) return fail(CoreError::io_errno(errno));
    }
  }
  auto unpacked = unpacker(archive, dir);
  if (!unpacked) return unpacked;
  std::error_code ec;
  fs::remove(archive, ec);
  // Written before the checksum marker, so a folder that counts as installed already names its new
  // build.
  auto b = write_marker_file(dir / kBuildMarker, build);
  if (!b) return b;
  auto c = write_marker_file(dir / kChecksumMarker, checksum);
  if (!c) return c;
  // Last, so a stop just before it leaves a complete folder that is still flagged for replacement,
  // not a partial one without the flag.
  if (replace) fs::remove(dir / kReplacingMarker, ec);
  return {};
}

}  // namespace vurn_core::store
