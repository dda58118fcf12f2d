/*
 * Sets up the store's per-agent state and answers which engine builds to walk, from the configured
 * source or from a list found once.
 */
#include "core/store/context.hpp"

#include "core/store/variants.hpp"

namespace vurn_core::store {

StoreContext::StoreContext(runtime::Clock& clock, StoreOptions options)
    : clock_(&clock), options_(std::move(options)) {}

std::vector<std::string> StoreContext::engine_build_candidates() {
  std::lock_guard lock(candidates_mutex_);
  // The mutex makes concurrent first callers wait for one search.
  if (!candidates_) candidates_ = find_engine_build_candidates(options_.engine_build);
  return *candidates_;
}

std::vector<std::string> StoreContext::engine_build_variants() {
  if (options_.build_variants) return options_.build_variants();
  return engine_build_candidates();
}

}  // namespace vurn_core::store
