#include "core/store/install.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include <exception>

#include "core/json/json.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"
#include "core/store/artifact.hpp"
#include "core/store/check.hpp"
#include "core/store/claim.hpp"
#include "core/store/manifest.hpp"
#include "core/store/staged.hpp"

namespace vurn_core::store {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vurn_core::store";

}  // namespace

boost::asio::awaitable<Result<void, CoreError>> install_engine_build(std::shared_ptr<StoreContext> store,
                                                                     std::shared_ptr<http::Client> client,
                                                                     std::string capability, std::string artifact,
                                                                     fs::path dir,
                                                                     std::optional<std::vector<UnusableMark>> marks,
                                                                     Unpacker unpacker) {
  auto executor = co_await boost::asio::this_coro::executor;
  const std::vector<UnusableMark> mark_list = marks ? *marks : std::vector<UnusableMark>{};

  // 1. Preparation: a staged update moves in first, then the installed test.
  bool installed = false;
  auto prepare = [store, dir, marker = dir / kChecksumMarker, mark_list]() {
    return check_staged_engine(*store, dir, marker, mark_list, true);
  };
  try {
    installed = co_await runtime::spawn_blocking(std::move(prepare));
  } catch (const std::exception&) {
    installed = false;
  }

  auto start_check = [&]() {
    spawn_store_check(executor, store, client, capability, artifact, dir, unpacker, mark_list);
  };

  // 2. The manifest: 3 s at most when an engine can start without the store.
  Manifest manifest;
  if (installed) {
    runtime::Clock& clock = store->clock();
    const runtime::Instant deadline = clock.now() + kInstalledStartLimit;
    auto fetched = co_await runtime::timeout(clock, kInstalledStartLimit, fetch_artifact_manifest(*store, *client));
    std::optional<std::string> failure;
    // A fetch cut off by the limit may still come back with a failure of its own making.
    if (!fetched || (!*fetched && clock.now() >= deadline)) {
      failure = "the store didn't answer in time";
      cache_artifact_manifest(*store, artifact_base(), *failure);
    } else if (!*fetched) {
      failure = fetched->error().text();
    } else {
      manifest = **fetched;
    }
    if (failure) {
      LOG_WARN(kTarget, "store not reached; using the installed engine, and checking the store in the background",
               {"capability", capability}, {"artifact", artifact}, {"error", *failure});
      start_check();
      co_return Result<void, CoreError>{};
    }
  } else {
    auto fetched = co_await fetch_artifact_manifest(*store, *client);
    if (!fetched) co_return fail(std::move(fetched).error());
    manifest = *fetched;
  }

  // 3. Version, 4. agent version.
  auto version = manifest_default_version(*manifest, capability, artifact);
  if (!version) co_return fail(std::move(version).error());
  if (auto needs = manifest_min_agent_version(*manifest, capability, artifact, *version, kAgentVersion)) {
    if (installed) {
      LOG_INFO(kTarget, "the store's version needs a newer Vurn; keeping the installed one", {"capability", capability},
               {"artifact", artifact}, {"version", *version}, {"needs", *needs});
      co_return Result<void, CoreError>{};
    }
    co_return fail(CoreError::artifact_store(capability + "/" + artifact + " " + *version + " needs Vurn " + *needs +
                                             " or newer; update Vurn"));
  }

  // 5. Build choice.
  auto chosen = lookup_manifest_artifact(*manifest, capability, artifact, *version,
                                         candidate_builds(*store, mark_list, *manifest, capability, artifact, *version));
  if (!chosen) co_return fail(std::move(chosen).error());

  // 6. What the folder holds (the build marker repaired from the manifest).
  auto read_job = [manifest, capability, artifact, dir]() {
    return read_installed_artifact(*manifest, capability, artifact, dir, true);
  };
  InstalledArtifact current = co_await runtime::spawn_blocking(std::move(read_job));

  // 7. Up to date.
  if (current.checksum && *current.checksum == chosen->sha256) co_return Result<void, CoreError>{};

  // 8, 9. The same build with another archive waits for the background check.
  const bool switching = current.build && *current.build != chosen->build;
  const bool marked = build_marked_unusable(current.build, current.checksum, mark_list);
  if (installed && current.build && !marked && !switching) {
    LOG_INFO(kTarget, "newer engine in the store; fetching it for the next start", {"capability", capability},
             {"artifact", artifact}, {"version", *version});
    start_check();
    co_return Result<void, CoreError>{};
  }
  if (switching) {
    LOG_INFO(kTarget, "switching the engine to another build", {"capability", capability}, {"artifact", artifact},
             {"version", *version}, {"build", chosen->build});
  }

  // 11. Replace mode.
  bool replace = false;
  if (marks) {
    if (switching) {
      replace = true;
    } else {
      auto exists_job = [p = dir / kReplacingMarker]() {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0;
      };
      replace = co_await runtime::spawn_blocking(std::move(exists_job));
    }
  }

  // 12-14. Download and install.
  LOG_INFO(kTarget, "fetching artifact from store", {"capability", capability}, {"artifact", artifact},
           {"version", *version});
  auto archive = co_await download_artifact(*client, *chosen, dir, dir, store->clock());
  if (!archive) {
    if (installed) {
      LOG_WARN(kTarget, "engine not downloaded; using the installed one", {"capability", capability},
               {"artifact", artifact}, {"error", archive.error()});
      co_return Result<void, CoreError>{};
    }
    co_return fail(std::move(archive).error());
  }
  auto install_job = [store, archive = *archive, dir, unpacker, sha = chosen->sha256, build = chosen->build,
                      replace]() {
    return install_artifact_archive(store->engine_dir_claims(), archive, dir, unpacker, sha, build, replace);
  };
  try {
    auto r = co_await runtime::spawn_blocking(std::move(install_job));
    co_return r;
  } catch (const std::exception& e) {
    co_return fail(CoreError::other(e.what()));
  }
}

}  // namespace vurn_core::store
