#pragma once

// The pipelines that serve as routing backups, as the connection engine gathers them.

#include <string>
#include <unordered_set>
#include <vector>

#include "vurn_core/state/desired.hpp"

namespace vurn_core::connect {

// Adds each pair's pipeline id to `ids` in list order (an id already there stays once) and
// releases the list.
inline void collect_pipeline_ids(std::vector<state::desired::BackupName> pairs,
                                 std::unordered_set<std::string>& ids) {
  for (const auto& pair : pairs) ids.insert(pair.entry->pipeline_id());
  pairs.clear();
}

}  // namespace vurn_core::connect
