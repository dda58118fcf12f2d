/*
 * Brings the copy in an engine folder's staging directory into use at start, or discards it.
 * check_staged_engine reads the staged markers, staged_build_candidates turns them and the marks
 * into the builds still accepted, and apply_staged_engine_update moves the entries one by one
 * while it holds the claim on the folder. The checksum markers carry the state from one start to
 * the next: the staged one says there is a copy to move, and the folder's own is written after the
 * last move.
 */
#include "core/store/staged.hpp"

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/foundation/log.hpp"
#include "core/runtime/clock.hpp"
#include "core/store/claim.hpp"
#include "core/store/manifest.hpp"
#include "core/foundation/update.hpp"

namespace vurn_core::store {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vurn_core::store";

// Looks at the entry itself, so a symlink to a directory doesn't count as a directory and a rename
// replaces the link, not its target.
bool is_dir_no_follow(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_directory(st);
}

bool move_entry_once(const fs::path& source, const fs::path& dest) {
  std::error_code ec;
  // rename can't replace a directory that has entries, so dest first steps aside to dest.old, once
  // a leftover .old is cleared. If the second rename fails, the old directory gets its name back.
  if (is_dir_no_follow(source) && is_dir_no_follow(dest)) {
    fs::path old = dest.native() + ".old";
    fs::remove_all(old, ec);
    if (::rename(dest.c_str(), old.c_str()) != 0) return false;
    if (::rename(source.c_str(), dest.c_str()) == 0) {
      fs::remove_all(old, ec);
      return true;
    }
    (void)::rename(old.c_str(), dest.c_str());
    return false;
  }
  return ::rename(source.c_str(), dest.c_str()) == 0;
}

}  // namespace

std::vector<std::string> staged_build_candidates(StoreContext& store, const std::vector<UnusableMark>& marks,
                                                 const std::optional<std::string>& staged_build,
                                                 const std::optional<std::string>& staged_checksum) {
  std::vector<std::string> out;
  for (const auto& variant : store.engine_build_variants()) {
    std::string name = std::string(kPlatformKey) + variant;
    std::string_view bare = variant;
    while (!bare.empty() && bare.front() == '-') bare.remove_prefix(1);
    if (!bare.empty() && staged_build && staged_checksum && name == *staged_build) {
      // For the suffix "-vulkan" the mark compared is "vulkan", and a mark without a checksum
      // matches every archive. The CPU suffix is empty, so it is never ruled out here.
      bool unusable = std::any_of(marks.begin(), marks.end(), [&](const UnusableMark& m) {
        return m.variant == bare && (!m.sha256 || *m.sha256 == *staged_checksum);
      });
      if (unusable) continue;
    }
    out.push_back(std::move(name));
  }
  return out;
}

void apply_staged_engine_update(StoreContext& store, const fs::path& dir, const fs::path& checksum_marker,
                                const std::vector<std::string>& candidates) {
  runtime::Clock& clock = store.clock();
  auto claim = store.engine_dir_claims().claim(dir);
  if (!claim) return;
  const fs::path staging = dir / kStagingDir;

  auto staged_sum = read_marker_file(staging / kChecksumMarker);
  if (!staged_sum) return;
  if (auto by = read_marker_file(staging / kStagedByMarker)) {
    std::string who = trim_text(*by);
    if (update::compare_versions(who, kAgentVersion)) {
      LOG_INFO(kTarget, "staged engine update is from a newer Vurn; left for it", {"staged_by", who});
      return;
    }
  }
  auto staged_build = marker_text(read_marker_file(staging / kBuildMarker));
  auto installed_build = marker_text(read_marker_file(dir / kBuildMarker));
  // Only a copy of the build already in the folder is taken; when either build is unknown the copy
  // is dropped.
  bool take = staged_build && std::find(candidates.begin(), candidates.end(), *staged_build) != candidates.end() &&
              installed_build && *installed_build == *staged_build;
  if (!take) {
    LOG_INFO(kTarget, "staged engine update isn't for the build installed, or this device no longer takes it; dropped",
             {"staged", staged_build ? *staged_build : std::string("unknown")});
    // With no complete engine in the folder, .replacing is set before the staged copy goes, so a
    // stop in between can't leave the folder without both.
    if (!engine_files_present(dir, checksum_marker)) (void)write_marker_file(dir / kReplacingMarker, "");
    auto removed = remove_engine_copy(staging);
    if (!removed) {
      LOG_WARN(kTarget, "staged engine update not removed; dropped at the next start", {"error", removed.error()});
    }
    return;
  }

  // Names are collected first because the moves change the directory being listed. The markers
  // stay behind: the checksum has to come last, and the build is the same on both sides.
  std::vector<std::string> names;
  {
    std::error_code ec;
    fs::directory_iterator it(staging, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (name == kStagedByMarker || name == kBuildMarker || name == kChecksumMarker) continue;
      names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  bool moved_any = false;
  for (const auto& name : names) {
    const fs::path source = staging / name;
    const fs::path dest = dir / name;
    bool done = false;
    for (int attempt = 0; attempt < 3 && !done; ++attempt) {
      if (attempt > 0) clock.block_for(std::chrono::milliseconds(200));
      done = move_entry_once(source, dest);
    }
    if (!done) {
      // Once one entry has moved, the folder mixes two copies, so its checksum marker goes and it
      // no longer counts as complete.
      if (moved_any) {
        std::error_code ec;
        fs::remove(checksum_marker, ec);
      }
      LOG_WARN(kTarget, "staged engine update not moved into place; tried again at the next start", {"file", dest});
      return;
    }
    moved_any = true;
  }
  // If this write fails the staged markers remain, so the next run finds nothing left to move and
  // only writes the checksum again.
  if (!write_marker_file(checksum_marker, trim_text(*staged_sum))) return;
  (void)remove_engine_copy(staging);
  LOG_INFO(kTarget, "staged engine update moved into place", {"dir", dir});
}

bool check_staged_engine(StoreContext& store, const fs::path& dir, const fs::path& checksum_marker,
                         const std::vector<UnusableMark>& marks, bool apply) {
  if (apply) {
    const fs::path staging = dir / kStagingDir;
    auto staged_build = marker_text(read_marker_file(staging / kBuildMarker));
    std::optional<std::string> staged_sum;
    if (auto r = read_marker_file(staging / kChecksumMarker)) staged_sum = trim_text(*r);
    apply_staged_engine_update(store, dir, checksum_marker,
                               staged_build_candidates(store, marks, staged_build, staged_sum));
  }
  return engine_files_present(dir, checksum_marker);
}

}  // namespace vurn_core::store
