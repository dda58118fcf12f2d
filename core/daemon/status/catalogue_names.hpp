#pragma once

// Display names from Brennix's catalogue: the map from model id to display name kept in
// `model-names.json` in the `state` folder, filled in from Brennix's list of available models
// whenever a pipeline has no name yet (each unnamed pipeline asked about at most once every 300 s
// while connected), merged by the main loop and written back after each change.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/daemon/channels.hpp"
#include "core/daemon/state.hpp"
#include "core/foundation/error.hpp"
#include "core/control/api.hpp"
#include "core/json/error.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::daemon::status {

using ModelNames = std::map<std::string, std::string>;

inline constexpr std::chrono::seconds kNamesRetry{300};

// Decides whether to ask Brennix and, when some pipeline is still unnamed, spawns one fetch on
// `executor`. Returns whether it spawned one.
bool start_catalogue_names_fetch(Catalogue& catalogue, const Device& device,
                                 const state::desired::DesiredState& desired,
                                 const std::shared_ptr<control::ControlApi>& client,
                                 const RequestSender& request_tx, bool connected,
                                 const boost::asio::any_io_executor& executor,
                                 runtime::Clock& clock);

// Asks Brennix once and sends the names (model id -> display name, the later of two equal ids
// winning) as one `CatalogueNames` request.
boost::asio::awaitable<void> fetch_catalogue_names(std::shared_ptr<control::ControlApi> client,
                                                   RequestSender request_tx);

// Merges one message's names (trimmed; empty names skipped); true when `names` changed.
bool merge_catalogue_names(ModelNames& names, ModelNames received);

// `model-names.json`: missing or unreadable gives the empty map, nothing logged. A failed save
// is logged at DEBUG "model names not saved".
ModelNames load_model_names(const std::filesystem::path& root);
void save_model_names(const std::filesystem::path& root, const ModelNames& names);
std::filesystem::path model_names_path(const std::filesystem::path& root);

}  // namespace vurn_core::daemon::status
