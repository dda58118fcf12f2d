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

using Done = Result<void, CoreError>;

// A staged update moves in first; then whether the folder holds a build that passes its test.
boost::asio::awaitable<bool> prepare_installed(std::shared_ptr<StoreContext> store, fs::path dir,
                                               std::vector<UnusableMark> marks) {
  auto prepare = [store, dir, marker = dir / kChecksumMarker, marks]() {
    return check_staged_engine(*store, dir, marker, marks, true);
  };
  try {
    co_return co_await runtime::spawn_blocking(std::move(prepare));
  } catch (const std::exception&) {
    co_return false;
  }
}

// The manifest to install from. With an engine installed the store has kInstalledStartLimit to
// answer; when it doesn't, none comes back (after a warning): the installed engine starts and the
// background check tries again.
boost::asio::awaitable<Result<std::optional<Manifest>, CoreError>> install_manifest(
    StoreContext& store, http::Client& client, bool installed, std::string capability, std::string artifact) {
  if (!installed) {
    auto fetched = co_await fetch_artifact_manifest(store, client);
    if (!fetched) co_return fail(std::move(fetched).error());
    co_return std::optional<Manifest>(std::move(*fetched));
  }
  runtime::Clock& clock = store.clock();
  const runtime::Instant deadline = clock.now() + kInstalledStartLimit;
  auto fetched = co_await runtime::timeout(clock, kInstalledStartLimit, fetch_artifact_manifest(store, client));
  std::optional<std::string> failure;
  // A fetch cut off by the limit may still come back with a failure of its own making.
  if (!fetched || (!*fetched && clock.now() >= deadline)) {
    failure = "the store didn't answer in time";
    cache_artifact_manifest(store, store.artifact_base(), CoreError::artifact_store(*failure));
  } else if (!*fetched) {
    failure = fetched->error().text();
  } else {
    co_return std::optional<Manifest>(**fetched);
  }
  LOG_WARN(kTarget, "store not reached; using the installed engine, and checking the store in the background",
           {"capability", capability}, {"artifact", artifact}, {"error", *failure});
  co_return std::optional<Manifest>();
}

// Whether the install replaces the folder's build instead of adding beside it: only under
// unusable marks, when switching builds or when an earlier replacement did not finish.
boost::asio::awaitable<bool> replace_mode(bool marks, bool switching, fs::path dir) {
  if (!marks) co_return false;
  if (switching) co_return true;
  auto exists_job = [p = dir / kReplacingMarker]() {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  };
  co_return co_await runtime::spawn_blocking(std::move(exists_job));
}

// Downloads the chosen archive and installs it into `dir`. Without the archive an installed
// engine stays in use.
boost::asio::awaitable<Done> download_and_install(std::shared_ptr<StoreContext> store,
                                                  std::shared_ptr<http::Client> client, ManifestArtifact chosen,
                                                  fs::path dir, Unpacker unpacker, bool installed, bool replace,
                                                  std::string capability, std::string artifact,
                                                  std::string version) {
  LOG_INFO(kTarget, "fetching artifact from store", {"capability", capability}, {"artifact", artifact},
           {"version", version});
  auto archive = co_await download_artifact(*client, store->artifact_base(), chosen, dir, dir, store->clock());
  if (!archive) {
    CoreError failure = store_failure(std::move(archive).error());
    if (installed) {
      LOG_WARN(kTarget, "engine not downloaded; using the installed one", {"capability", capability},
               {"artifact", artifact}, {"error", failure});
      co_return Done{};
    }
    co_return fail(std::move(failure));
  }
  auto install_job = [store, archive = *archive, dir, unpacker, sha = chosen.sha256, build = chosen.build,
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

}  // namespace

boost::asio::awaitable<Result<void, CoreError>> install_engine_build(std::shared_ptr<StoreContext> store,
                                                                     std::shared_ptr<http::Client> client,
                                                                     std::string capability, std::string artifact,
                                                                     fs::path dir,
                                                                     std::optional<std::vector<UnusableMark>> marks,
                                                                     Unpacker unpacker) {
  auto executor = co_await boost::asio::this_coro::executor;
  const std::vector<UnusableMark> mark_list = marks ? *marks : std::vector<UnusableMark>{};
  const bool installed = co_await prepare_installed(store, dir, mark_list);
  auto start_check = [&]() {
    spawn_store_check(executor, store, client, capability, artifact, dir, unpacker, mark_list);
  };

  auto fetched = co_await install_manifest(*store, *client, installed, capability, artifact);
  if (!fetched) co_return fail(std::move(fetched).error());
  if (!*fetched) {
    start_check();
    co_return Done{};
  }
  const Manifest manifest = std::move(**fetched);

  // The store's default version, which may need a newer agent.
  auto version = manifest_default_version(*manifest, capability, artifact);
  if (!version) co_return fail(std::move(version).error());
  if (auto needs = manifest_min_agent_version(*manifest, capability, artifact, *version, kAgentVersion)) {
    if (installed) {
      LOG_INFO(kTarget, "the store's version needs a newer Vurn; keeping the installed one", {"capability", capability},
               {"artifact", artifact}, {"version", *version}, {"needs", *needs});
      co_return Done{};
    }
    co_return fail(CoreError::artifact_store(capability + "/" + artifact + " " + *version + " needs Vurn " + *needs +
                                             " or newer; update Vurn"));
  }

  // The build for this computer, and what the folder holds (its build marker repaired from the
  // manifest).
  auto chosen = lookup_manifest_artifact(*manifest, capability, artifact, *version,
                                         candidate_builds(*store, mark_list, *manifest, capability, artifact, *version));
  if (!chosen) co_return fail(std::move(chosen).error());
  auto read_job = [manifest, capability, artifact, dir]() {
    return read_installed_artifact(*manifest, capability, artifact, dir, true);
  };
  InstalledArtifact current = co_await runtime::spawn_blocking(std::move(read_job));
  if (current.checksum && *current.checksum == chosen->sha256) co_return Done{};

  // The same build with another archive waits for the background check.
  const bool switching = current.build && *current.build != chosen->build;
  const bool marked = build_marked_unusable(current.build, current.checksum, mark_list);
  if (installed && current.build && !marked && !switching) {
    LOG_INFO(kTarget, "newer engine in the store; fetching it for the next start", {"capability", capability},
             {"artifact", artifact}, {"version", *version});
    start_check();
    co_return Done{};
  }
  if (switching) {
    LOG_INFO(kTarget, "switching the engine to another build", {"capability", capability}, {"artifact", artifact},
             {"version", *version}, {"build", chosen->build});
  }
  const bool replace = co_await replace_mode(marks.has_value(), switching, dir);
  co_return co_await download_and_install(store, client, *chosen, dir, unpacker, installed, replace, capability,
                                          artifact, *version);
}

}  // namespace vurn_core::store
