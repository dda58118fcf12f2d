#pragma once

// What the artifact store client keeps for one agent: the clock its time rules read (cache ages,
// the start's 3 s limit, download time-outs), the manifest cache (a manifest serves for 60 s, a
// failure for 30 s), the engine build variants it walks and the engine folders its tasks have
// claimed. The agent makes one with its engine context; a test makes its own.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/facts/facts.hpp"
#include "core/runtime/clock.hpp"
#include "core/store/claim.hpp"
#include "core/store/manifest.hpp"

namespace vurn_core::store {

struct StoreOptions {
  // The build variants the store walks, in preference order; the engine build candidates when
  // empty.
  std::function<std::vector<std::string>()> build_variants;
  // The store's address without a trailing "/" (TESSARYN_ARTIFACT_BASE as the program's start
  // read it).
  std::string artifact_base = facts::kDefaultArtifactBase;
  // The engine build TESSARYN_ENGINE_BUILD pins ("cpu", "vulkan", "cuda-12.4"), lower-case; none:
  // the build is chosen for the GPU found.
  std::optional<std::string> engine_build;
};

class StoreContext {
 public:
  // `clock` outlives the context.
  explicit StoreContext(runtime::Clock& clock, StoreOptions options = {});
  StoreContext(const StoreContext&) = delete;
  StoreContext& operator=(const StoreContext&) = delete;

  runtime::Clock& clock() const noexcept { return *clock_; }
  // The store's address the manifest and the archives are fetched from.
  const std::string& artifact_base() const noexcept { return options_.artifact_base; }
  // The pinned engine build, if any.
  const std::optional<std::string>& engine_build_pin() const noexcept { return options_.engine_build; }
  // The single-flight claims on engine folders of every install, check and staged move.
  EngineDirClaims& engine_dir_claims() noexcept { return claims_; }

  // find_engine_build_candidates, worked out (and logged) on first use and kept.
  std::vector<std::string> engine_build_candidates();
  // The list the store walks: the candidates unless the options name another source.
  std::vector<std::string> engine_build_variants();

 private:
  friend boost::asio::awaitable<Result<Manifest, CoreError>> fetch_artifact_manifest(StoreContext& store,
                                                                                     http::Client& client);
  friend void cache_artifact_manifest(StoreContext& store, std::string base,
                                      std::variant<Manifest, CoreError> outcome);

  struct CacheEntry {
    std::string base;
    runtime::Instant fetched_at;
    std::variant<Manifest, CoreError> outcome;
  };

  runtime::Clock* clock_;
  StoreOptions options_;
  std::mutex cache_mutex_;
  std::optional<CacheEntry> cache_;  // guarded by cache_mutex_
  std::mutex candidates_mutex_;
  std::optional<std::vector<std::string>> candidates_;  // guarded by candidates_mutex_
  EngineDirClaims claims_;
};

}  // namespace vurn_core::store
