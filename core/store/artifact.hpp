#pragma once

// Downloading one engine archive that the manifest names, checked against its SHA-256, to a
// hidden file beside the engine folder: ".<name>" for a direct install, ".next-<name>" when the
// archive is meant for the staging folder.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/store/manifest.hpp"

namespace vurn_core::store {

// base + "/" + path with its leading "/" removed.
std::string artifact_url(std::string_view base, std::string_view path);

// Where the archive lands for this engine folder and target folder.
std::filesystem::path artifact_download_path(const ManifestArtifact& artifact, const std::filesystem::path& engine_dir,
                                             const std::filesystem::path& target_dir);

// Downloads the archive from the store at `base` (refused unless https:// or a loopback host); the
// download's time limits run on `clock`.
boost::asio::awaitable<Result<std::filesystem::path, CoreError>> download_artifact(
    http::Client& client, std::string base, ManifestArtifact artifact, std::filesystem::path engine_dir,
    std::filesystem::path target_dir, runtime::Clock& clock);

}  // namespace vurn_core::store
