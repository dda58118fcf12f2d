/*
 * Brings another archive of the installed engine build into the staging folder, in the background.
 * spawn_store_check claims the engine folder and hands the claim to a detached task, which runs
 * stage_engine_update and logs the outcome. That function fetches and caches the manifest, picks
 * an entry from candidate_builds, compares its checksum with the installed and staged ones, and
 * only then resets the staging folder, downloads and installs. File work there goes through
 * spawn_blocking, and a failing step ends the run.
 */
#include "core/store/check.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "core/json/json.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/store/artifact.hpp"
#include "core/store/claim.hpp"
#include "core/store/context.hpp"

namespace vurn_core::store {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vurn_core::store";

// Parameters are taken by value so the frame owns them after spawn_store_check has returned; the
// claim is never read and only has to live this long.
boost::asio::awaitable<void> run_store_check(std::shared_ptr<StoreContext> store, std::string capability,
                                             std::string artifact, fs::path dir, std::vector<UnusableMark> marks,
                                             std::shared_ptr<http::Client> client, Unpacker unpacker,
                                             EngineDirClaim claim) {
  auto outcome =
      co_await stage_engine_update(std::move(store), capability, artifact, dir, std::move(marks), client, unpacker);
  if (!outcome) {
    LOG_DEBUG(kTarget, "background store check failed; checked again at the next start", {"artifact", artifact},
              {"error", outcome.error()});
  } else if (*outcome) {
    LOG_INFO(kTarget, "newer engine staged; it's used from the engine's next start", {"artifact", artifact},
             {"version", **outcome});
  }
  // The claim goes with this frame.
}

}  // namespace

std::vector<std::string> candidate_builds(StoreContext& store, const std::vector<UnusableMark>& marks,
                                          const json::Value& manifest, std::string_view capability,
                                          std::string_view artifact, std::string_view version) {
  std::vector<std::string> out;
  for (const auto& variant : store.engine_build_variants()) {
    std::string name = std::string(kPlatformKey) + variant;
    std::string_view bare = variant;
    while (!bare.empty() && bare.front() == '-') bare.remove_prefix(1);
    // An empty variant is the CPU build, which no mark can remove. For others the mark is compared
    // without leading dashes: "-vulkan" matches a mark for "vulkan".
    if (!bare.empty()) {
      if (auto sum = manifest_artifact_checksum(manifest, capability, artifact, version, name)) {
        bool unusable = std::any_of(marks.begin(), marks.end(), [&](const UnusableMark& m) {
          // A mark without a checksum rules the variant out whatever archive the manifest has; one
          // with a checksum does so only for that archive, so a replaced archive is tried again.
          return m.variant == bare && (!m.sha256 || *m.sha256 == *sum);
        });
        if (unusable) continue;
      }
    }
    out.push_back(std::move(name));
  }
  return out;
}

Result<void, CoreError> reset_staging_dir(const fs::path& staging) {
  // The marker goes first: if remove_all stops halfway, what is left no longer carries a checksum
  // that stage_engine_update would take for a finished staging. A missing marker or folder is
  // fine.
  if (::unlink((staging / kChecksumMarker).c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return fail(CoreError::io_errno(errno));
  }
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(CoreError::io(ec));
  fs::create_directories(staging, ec);
  if (ec) return fail(CoreError::io(ec));
  return {};
}

boost::asio::awaitable<Result<std::optional<std::string>, CoreError>> stage_engine_update(
    std::shared_ptr<StoreContext> store, std::string capability, std::string artifact, fs::path dir,
    std::vector<UnusableMark> marks, std::shared_ptr<http::Client> client, Unpacker unpacker) {
  using Out = std::optional<std::string>;
  std::string base = store->artifact_base();
  // Either outcome is handed to the cache, the failure included, before it is acted on.
  auto fetched = co_await download_artifact_manifest(*client, base, store->clock());
  if (!fetched) {
    cache_artifact_manifest(*store, base, fetched.error());
    co_return fail(std::move(fetched).error());
  }
  cache_artifact_manifest(*store, base, *fetched);
  Manifest manifest = *fetched;

  auto version = manifest_default_version(*manifest, capability, artifact);
  if (!version) co_return fail(std::move(version).error());
  // A value here ends the check with nothing staged rather than with an error.
  if (manifest_min_agent_version(*manifest, capability, artifact, *version, kAgentVersion)) co_return Out{};
  auto entry = lookup_manifest_artifact(*manifest, capability, artifact, *version,
                                        candidate_builds(*store, marks, *manifest, capability, artifact, *version));
  if (!entry) co_return fail(std::move(entry).error());

  const fs::path staging = dir / kStagingDir;
  auto read_job = [manifest, capability, artifact, dir, staging]() {
    InstalledArtifact installed = read_installed_artifact(*manifest, capability, artifact, dir, false);
    std::optional<std::string> staged;
    if (auto r = read_marker_file(staging / kChecksumMarker)) staged = trim_text(*r);
    return std::make_pair(installed, staged);
  };
  auto [installed, staged_sum] = co_await runtime::spawn_blocking(std::move(read_job));
  // Nothing to do when the installed archive is the one offered, when no build is recorded, or
  // when the entry is for another build; a check never switches builds.
  if (installed.checksum == entry->sha256 || !installed.build || *installed.build != entry->build) co_return Out{};
  // The staged marker already names this archive, so it is not downloaded again.
  if (staged_sum && *staged_sum == entry->sha256) co_return Out{};

  auto reset_job = [staging]() { return reset_staging_dir(staging); };
  Result<void, CoreError> reset = fail(CoreError::other("staging folder not reset"));
  // An exception from this job becomes an ordinary error result.
  try {
    reset = co_await runtime::spawn_blocking(std::move(reset_job));
  } catch (const std::exception& e) {
    reset = fail(CoreError::other(e.what()));
  }
  if (!reset) co_return fail(std::move(reset).error());

  // Written after the reset, which would delete it, and before the download.
  auto staged_by_job = [staging]() { return write_marker_file(staging / kStagedByMarker, kAgentVersion); };
  auto by = co_await runtime::spawn_blocking(std::move(staged_by_job));
  if (!by) co_return fail(std::move(by).error());

  // With the staging folder as target, the archive gets the ".next-" prefix beside the engine
  // folder.
  auto archive = co_await download_artifact(*client, base, *entry, dir, staging, store->clock());
  if (!archive) co_return fail(std::move(archive).error());

  // Holding store in the job keeps the claims object it uses alive until the install ends.
  auto install_job = [store, archive = *archive, staging, unpacker, sha = entry->sha256, build = entry->build]() {
    return install_artifact_archive(store->engine_dir_claims(), archive, staging, unpacker, sha, build, false);
  };
  Result<void, CoreError> installed_now = fail(CoreError::other("staged install did not run"));
  try {
    installed_now = co_await runtime::spawn_blocking(std::move(install_job));
  } catch (const std::exception& e) {
    installed_now = fail(CoreError::other(e.what()));
  }
  if (!installed_now) co_return fail(std::move(installed_now).error());
  co_return Out{*version};
}

bool spawn_store_check(const boost::asio::any_io_executor& executor, std::shared_ptr<StoreContext> store,
                       std::shared_ptr<http::Client> client, std::string capability, std::string artifact,
                       fs::path dir, Unpacker unpacker, std::vector<UnusableMark> marks) {
  // Claiming before the spawn means a second call for the same folder returns false while the
  // first task holds it.
  auto claim = store->engine_dir_claims().claim(dir);
  if (!claim) return false;
  runtime::spawn_detached(executor, run_store_check(std::move(store), std::move(capability), std::move(artifact),
                                                    std::move(dir),
                                                    std::move(marks), std::move(client), unpacker,
                                                    std::move(*claim)));
  return true;
}

}  // namespace vurn_core::store
