#pragma once

// The background store check: a detached task per engine folder that fetches the manifest afresh
// and, when the store's default version has another archive of the installed build, stages it
// unpacked in the folder's ".next" for the next engine start.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/store/archive.hpp"
#include "core/store/context.hpp"
#include "core/store/manifest.hpp"
#include "core/store/markers.hpp"

namespace vurn_core::store {

// Claims the folder and spawns the check on `executor`; does nothing when the folder is claimed.
// Returns whether a check was started. The check keeps the store's manifest cache current.
bool spawn_store_check(const boost::asio::any_io_executor& executor, std::shared_ptr<StoreContext> store,
                       std::shared_ptr<http::Client> client, std::string capability, std::string artifact,
                       std::filesystem::path dir, Unpacker unpacker, std::vector<UnusableMark> marks);

// The check's work: the staged version, nothing when nothing was staged, or the failure.
boost::asio::awaitable<Result<std::optional<std::string>, CoreError>> stage_engine_update(
    std::shared_ptr<StoreContext> store, std::string capability, std::string artifact, std::filesystem::path dir,
    std::vector<UnusableMark> marks, std::shared_ptr<http::Client> client, Unpacker unpacker);

// The device's build names for that version (the store's variants), in preference order, without
// builds the marks name for the manifest's archive (the CPU build always stays).
std::vector<std::string> candidate_builds(StoreContext& store, const std::vector<UnusableMark>& marks,
                                          const json::Value& manifest, std::string_view capability,
                                          std::string_view artifact, std::string_view version);

// Empties the staging folder (checksum marker first) and creates it again. Blocking.
Result<void, CoreError> reset_staging_dir(const std::filesystem::path& staging);

}  // namespace vurn_core::store
