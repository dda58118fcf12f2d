/*
 * Turns a manifest entry into a download URL and a local file name, then fetches the archive.
 * download_artifact checks the base address, joins the URL, picks the destination and awaits a
 * download that is given the entry's SHA-256. Nothing is unpacked here; the caller gets the path.
 */
#include "core/store/artifact.hpp"

#include "core/http/download.hpp"
#include "core/foundation/log.hpp"
#include "core/store/claim.hpp"

namespace vurn_core::store {

namespace fs = std::filesystem;

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length; 0 marks bytes that cannot start a character, such as a stray
    // continuation byte (0x80-0xBF).
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// The path without trailing separators ("P/E/" -> "P/E").
fs::path without_trailing_separators(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string artifact_url(std::string_view base, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

fs::path artifact_download_path(const ManifestArtifact& artifact, const fs::path& engine_dir,
                                const fs::path& target_dir) {
  std::string_view p = artifact.path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  // Takes the last path component, so "v1/w.zip/" gives "w.zip". A name that is empty, a dot entry
  // or not valid text becomes "artifact", which keeps the file beside the engine folder.
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  std::string name = (last.empty() || last == "." || last == ".." || !valid_utf8(last)) ? "artifact" : std::string(last);
  std::string prefix = same_folder(engine_dir, target_dir) ? "." : ".next-";
  // parent_path of "P/E/" is "P/E", so a trailing separator would put the archive inside the
  // engine folder. With engine "P/E" and target "P/E/.next", "w.zip" lands at "P/.next-w.zip".
  fs::path engine = without_trailing_separators(engine_dir);
  return engine.parent_path() / (prefix + name);
}

boost::asio::awaitable<Result<fs::path, CoreError>> download_artifact(http::Client& client, std::string base,
                                                                      ManifestArtifact artifact,
                                                                      fs::path engine_dir, fs::path target_dir,
                                                                      runtime::Clock& clock) {
  auto ok = check_artifact_base(base);
  if (!ok) co_return fail(std::move(ok).error());
  std::string url = artifact_url(base, artifact.path);
  // The URL is logged without credentials or query.
  LOG_INFO("vurn_core::store", "downloading artifact", {"url", http::download::redacted_url(url)});
  fs::path dest = artifact_download_path(artifact, engine_dir, target_dir);
  auto r = co_await http::download::download_file(client, url, artifact.sha256, dest, clock);
  if (!r) co_return fail(std::move(r).error());
  co_return dest;
}

}  // namespace vurn_core::store
