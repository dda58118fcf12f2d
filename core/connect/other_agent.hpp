#pragma once

// Another agent's settings in an app's file: two data folders on one home folder each point the
// same apps at their own agent, and an app's file can hold only one. A connect that took over the
// other agent's settings would keep them as the person's own, and the disconnects of the two, in
// one order, would leave the app pointed at an agent that is gone and the person's own settings
// kept nowhere. Such a connect is refused instead, saying which agent holds the file. An entry that
// only bears our name is the person's own unless another agent of ours is known to have written
// it: that one is never called another Tessaryn Vurn's.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/connect/apps.hpp"
#include "core/connect/integration.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::connect {

// Refuses (category `config_changed`) a connect of `app` through `path` when this connect folder
// keeps no record of the file and the file's own entry for an agent of ours (`agent_address`)
// points at another address than `ours` (at another port): another data folder's agent wrote it.
// A missing file, one that can't be read as its document, or one without such an entry passes:
// the connect says itself what is wrong with it. Never refused for the app's own other settings
// (a local server of the person's own is no entry of ours).
Result<void, CoreError> refuse_another_agents_file(const ConfigReading& app,
                                                   const std::filesystem::path& connect_dir,
                                                   const std::filesystem::path& path, std::string_view ours,
                                                   const std::optional<std::filesystem::path>& home);

// As refuse_another_agents_file, for an app whose entry is known by its name alone: the entry at
// another address is another Tessaryn Vurn's only when one answers there or another data folder's
// connect record names the file (refused as above, also with `replace`). Otherwise it is the
// person's own: refused (category `config_changed`) with words that say so and offer renaming it
// or connecting with `--replace`; with `replace` it passes, and the connect replaces it (its
// record keeps it for the disconnect).
Result<void, CoreError> refuse_an_entry_not_ours(const ConfigReading& app,
                                                 const std::filesystem::path& connect_dir,
                                                 const std::filesystem::path& path, std::string_view ours,
                                                 const std::optional<std::filesystem::path>& home,
                                                 const OtherAgents& others, bool replace);

}  // namespace vurn_core::connect
