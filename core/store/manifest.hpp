#pragma once

// The artifact store's manifest ("index/manifest.v1.json"): fetching with the store context's
// cache (a manifest serves for 60 s, a failure for 30 s), its schema check, and the lookups the
// installation and the background check ask of it.
//
// Levels: capability ("engines") -> artifact ("llama-cpp") -> version -> build
// ("linux-x64-vulkan") -> {path, sha256}; beside them the reserved members `schema`, `defaults`
// and `min_vurn`. Members keep document order; find_build_by_checksum relies on it.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/http/client.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::json {
class Value;
}
namespace vurn_core::runtime {
class Clock;
}

namespace vurn_core::store {

class StoreContext;

// The parsed document, shared read-only by the cache and every caller.
using Manifest = std::shared_ptr<const json::Value>;

inline constexpr const char* kPlatformKey = "linux-x64";
inline constexpr const char* kManifestPath = "index/manifest.v1.json";
inline constexpr std::uint64_t kManifestLimit = 8388608;
// The running agent's version, as the manifest's `min_vurn` and `.staged-by` compare it.
inline constexpr const char* kAgentVersion = "2.5.3";

struct ManifestArtifact {
  std::string build;
  std::string path;
  std::string sha256;
  friend bool operator==(const ManifestArtifact&, const ManifestArtifact&) = default;
};

// Fails unless the base is https:// or names a loopback host: engine programs downloaded from it
// are run later, so the store must be authenticated.
Result<void, CoreError> check_artifact_base(std::string_view base);

// One file of the store, fetched fresh: a GET of base + "/" + path + "?cb=" and the clock's Unix
// seconds (0 before the epoch), 15 s for the whole exchange, a status from 400 to 599 a failure,
// and a declared length past `limit` refused before the body is read with the text `label`, the
// address and " exceeds <limit> bytes". The base is not normalised; the address in texts hides
// the base's user name and password.
struct StoreFile {
  std::string shown_url;  // the address as error texts name it
  http::ClientResponse response;
};
boost::asio::awaitable<Result<StoreFile, CoreError>> get_store_file(http::Client& client, std::string_view base,
                                                                    std::string_view path, std::uint64_t limit,
                                                                    std::string_view label, runtime::Clock& clock);
// "<label><shown_url> exceeds <limit> bytes" as the store's error.
CoreError store_file_too_large(std::string_view label, std::string_view shown_url, std::uint64_t limit);

// The cached fetch: a manifest younger than 60 s or a failure younger than 30 s (on the store's
// clock) for the current base URL is answered from the store's cache.
boost::asio::awaitable<Result<Manifest, CoreError>> fetch_artifact_manifest(StoreContext& store,
                                                                           http::Client& client);

// The fetch without the cache (the outcome is not stored either); the cache-busting value is
// `clock`'s.
boost::asio::awaitable<Result<Manifest, CoreError>> download_artifact_manifest(http::Client& client,
                                                                              std::string base,
                                                                              runtime::Clock& clock);

// A failure to reach the store or of its answer (the HTTP client's, or the download's refusal of
// what the store answered: a redirect, no answer in time, a stall, a body of no or too great a
// length) as the store's own error, so that it says where it lies; other failures (this
// computer's disk, a cancel, a digest that doesn't match) as they are.
CoreError store_failure(CoreError error);

// Replaces the store's one cache entry, stamped now. A failure is kept as it came, so that a later
// fetch the entry answers gives the very same failure.
void cache_artifact_manifest(StoreContext& store, std::string base, std::variant<Manifest, CoreError> outcome);

Result<Manifest, CoreError> parse_artifact_manifest(std::string_view bytes);

Result<std::string, CoreError> manifest_default_version(const json::Value& manifest,
                                                        std::string_view capability,
                                                        std::string_view artifact);

// The lowest agent version the manifest allows for that version, when it is newer than
// `agent_version`; none otherwise.
std::optional<std::string> manifest_min_agent_version(const json::Value& manifest,
                                                      std::string_view capability,
                                                      std::string_view artifact,
                                                      std::string_view version,
                                                      std::string_view agent_version);

// The first candidate build the version lists, in the candidates' order.
Result<ManifestArtifact, CoreError> lookup_manifest_artifact(const json::Value& manifest,
                                                             std::string_view capability,
                                                             std::string_view artifact,
                                                             std::string_view version,
                                                             const std::vector<std::string>& candidates);

// The first build, in document order over every version, whose sha256 equals `sha256`.
std::optional<std::string> find_build_by_checksum(const json::Value& manifest, std::string_view capability,
                                                  std::string_view artifact, std::string_view sha256);

std::optional<std::string> manifest_artifact_checksum(const json::Value& manifest,
                                                      std::string_view capability,
                                                      std::string_view artifact,
                                                      std::string_view version, std::string_view build);

// "linux-x64-vulkan" -> "vulkan"; "linux-x64" -> ""; another platform's name -> "".
std::string_view build_variant(std::string_view build);

}  // namespace vurn_core::store
