#pragma once

// Bringing a staged engine copy (the engine folder's ".next", left by the background store check)
// into use at engine start. Blocking; runs in the installation's preparation task.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/store/context.hpp"
#include "core/store/markers.hpp"

namespace vurn_core::store {

// With `apply`, moves an applicable staged copy into the folder (or drops an inapplicable one);
// then answers engine_files_present(dir, checksum_marker). The store gives the device's builds
// and the clock of the waits between attempts at a move.
bool check_staged_engine(StoreContext& store, const std::filesystem::path& dir,
                         const std::filesystem::path& checksum_marker, const std::vector<UnusableMark>& marks,
                         bool apply);

// The device's build names in preference order, without the staged build when the marks name the
// staged archive.
std::vector<std::string> staged_build_candidates(StoreContext& store, const std::vector<UnusableMark>& marks,
                                                 const std::optional<std::string>& staged_build,
                                                 const std::optional<std::string>& staged_checksum);

// Takes, leaves or drops the staged copy under the store's claim on the folder; every outcome is
// logged or silent, never returned.
void apply_staged_engine_update(StoreContext& store, const std::filesystem::path& dir,
                                const std::filesystem::path& checksum_marker,
                                const std::vector<std::string>& candidates);

}  // namespace vurn_core::store
