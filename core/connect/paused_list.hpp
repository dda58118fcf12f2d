#pragma once

// `paused.json` itself: the list of apps put back to be ticked again when a model serves, read,
// merged into and written. The passes over it are paused.hpp's.

#include <filesystem>
#include <vector>

#include "core/connect/records.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::connect {

// The apps to tick again when a model serves. Missing or unreadable: empty. A file that does not
// parse is moved aside as `paused.damaged` (replacing an earlier one) with a warning, and reads
// as empty.
std::vector<Paused> read_paused_apps(const std::filesystem::path& connect_dir);
// Writes the list (owner-only); an empty list deletes the file.
Result<void, CoreError> write_paused_apps(const std::filesystem::path& connect_dir,
                                          const std::vector<Paused>& list);
// Merges an app into the list: into its entry of the same project, which keeps its model and
// context and gets the files added, or as a new entry.
void merge_paused_entry(std::vector<Paused>& list, const Paused& entry);
// Lists one app put back to be ticked again, merged into its entry when it has one (under the
// caller's hold of the connect lock).
Result<void, CoreError> list_paused_app(const std::filesystem::path& connect_dir, const Paused& entry);

}  // namespace vurn_core::connect
