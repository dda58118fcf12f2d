#pragma once

// Making an engine's build present and current in its folder before the engine starts.
//
// With an engine installed the store gets 3 s to answer; a slow or unreachable store, a store
// version that needs a newer agent and a failed download all keep the installed engine, and a
// newer archive of the installed build is left to the background check (staged for the next
// start). It downloads and installs at once only when nothing is installed, the build must change,
// the installed build is marked unusable, or it is unknown.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/store/archive.hpp"
#include "core/store/context.hpp"
#include "core/store/markers.hpp"

namespace vurn_core::http {
class Client;
}

namespace vurn_core::store {

inline constexpr std::chrono::seconds kInstalledStartLimit{3};

// The 3 s limit runs on the store's clock; the manifest comes through its cache.
boost::asio::awaitable<Result<void, CoreError>> install_engine_build(
    std::shared_ptr<StoreContext> store, std::shared_ptr<http::Client> client, std::string capability,
    std::string artifact, std::filesystem::path dir, std::optional<std::vector<UnusableMark>> marks,
    Unpacker unpacker);

}  // namespace vurn_core::store
