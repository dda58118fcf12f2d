#pragma once

// The pages the shell shows, carried inside the program: a table of files, each one brotli stream,
// sorted by path (a lookup compares exact paths, case and leading "/" included), the SHA-256
// sources of the scripts for the pages' content security policy, and a table of further hashes
// per page (empty: no page carries an inline script or style). Nothing is cached: each `get`
// decompresses the file again.
//
// `answer_page_request` is the custom URI scheme's answer to one request of a web view: the file
// for the path of the address (its query and fragment left out) with a media type by extension,
// the policy header on ".html" only, and 404 for any other host or a missing path.

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaryn::ui {

struct EmbeddedAsset {
  std::string_view path;
  std::span<const unsigned char> stored;  // one brotli stream
};

struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

namespace generated {
// The build's pages, written by the build-time tool.
extern const std::span<const EmbeddedAsset> kAssets;
extern const std::span<const std::string_view> kScriptHashes;
extern const std::span<const PageHashes> kPageHashes;
}  // namespace generated

// The scheme and fixed host the pages are served from: one origin for every window, so `'self'`
// and local storage are shared.
inline constexpr std::string_view kPageScheme = "tessaryn";
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kPageOrigin = "tessaryn://app";

class AssetProvider {
 public:
  // The tables must be sorted by path (the build tool writes them so).
  AssetProvider(std::span<const EmbeddedAsset> assets, std::span<const std::string_view> script_hashes,
                std::span<const PageHashes> page_hashes);
  // The build's own pages.
  static AssetProvider built_in();

  // Nothing to do at the shell's start.
  void on_start() const {}
  // The file's content for exactly this path, or nothing (also for a stream that does not
  // decompress cleanly).
  std::optional<std::string> get(std::string_view path) const;
  std::span<const EmbeddedAsset> entries() const { return assets_; }
  // Every script hash, then the page's own ones when it has an entry.
  std::vector<std::string> page_hashes(std::string_view page) const;

 private:
  std::span<const EmbeddedAsset> assets_;
  std::span<const std::string_view> script_hashes_;
  std::span<const PageHashes> page_hashes_;
};

// The content security policy's directives (name, sources), in the order they are written.
using PolicyDirectives = std::vector<std::pair<std::string, std::string>>;
// The ten directives the pages are held to: `connect-src` is "ipc:" alone (the bridge uses no HTTP).
PolicyDirectives page_policy_directives();
// The header text for one page: the directives joined by "; ", the page's hashes added to
// `script-src`.
std::string page_policy(const AssetProvider& provider, std::string_view page);

// The media type of a served path, by its extension.
std::string_view media_type_for(std::string_view path);

struct PageAnswer {
  int status = 200;
  std::string media_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The answer to a request for `uri` (tessaryn://app/PATH?QUERY).
PageAnswer answer_page_request(const AssetProvider& provider, std::string_view uri);

// The path of an app address without query and fragment; nothing when the address is not on the
// app origin (another scheme or host, or none).
std::optional<std::string_view> app_origin_path(std::string_view uri);

}  // namespace tessaryn::ui
