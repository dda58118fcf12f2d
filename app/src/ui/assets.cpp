/*
 * Answers page requests from a table of brotli-compressed files held in memory. A request's
 * address is first reduced to a path on the app origin, the path is looked up and decompressed,
 * and the answer then gets a media type and, for HTML, a policy header that includes the script
 * hashes. Each step that fails yields an empty optional, which the request handler turns into one
 * 404. The provider keeps only spans, so the tables behind them must outlive it.
 */
#include "app/src/ui/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace tessaryn::ui {

AssetProvider::AssetProvider(std::span<const EmbeddedAsset> assets, std::span<const std::string_view> script_hashes,
                             std::span<const PageHashes> page_hashes)
    : assets_(assets), script_hashes_(script_hashes), page_hashes_(page_hashes) {}

AssetProvider AssetProvider::built_in() {
  return AssetProvider(generated::kAssets, generated::kScriptHashes, generated::kPageHashes);
}

std::optional<std::string> AssetProvider::get(std::string_view path) const {
  // The binary search relies on the table being in byte order of path; an entry out of place could
  // be missed. It stops at the first path not less than the wanted one, hence the equality test
  // after it.
  auto it = std::lower_bound(assets_.begin(), assets_.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == assets_.end() || it->path != path) return std::nullopt;

  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(it->stored.size());
  std::array<uint8_t, 4096> buffer{};
  const uint8_t* next_in = it->stored.data();
  std::size_t available_in = it->stored.size();
  // This value only lets the loop start. The whole input is offered at once, so a result asking
  // for more input means a truncated stream; it ends the loop and is refused below.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    // The decoder advances the input pointer and count between rounds, while the output buffer is
    // reused from its start; `available_out` tells how much of it stayed unfilled.
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Anything but a clean end of the stream with no bytes left over is no file.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

std::vector<std::string> AssetProvider::page_hashes(std::string_view page) const {
  // Hashes are concatenated without removing duplicates, and a page with several entries gets
  // those of each.
  std::vector<std::string> out(script_hashes_.begin(), script_hashes_.end());
  for (const auto& entry : page_hashes_) {
    if (entry.page != page) continue;
    out.insert(out.end(), entry.hashes.begin(), entry.hashes.end());
  }
  return out;
}

PolicyDirectives page_policy_directives() {
  return {
      {"base-uri", "'none'"},  {"connect-src", "ipc:"},   {"default-src", "'self'"}, {"font-src", "'self'"},
      {"form-action", "'none'"}, {"frame-src", "'none'"}, {"img-src", "'self' data:"}, {"object-src", "'none'"},
      {"script-src", "'self'"}, {"style-src", "'self'"},
  };
}

std::string page_policy(const AssetProvider& provider, std::string_view page) {
  std::string text;
  for (const auto& [name, sources] : page_policy_directives()) {
    if (!text.empty()) text += "; ";
    text += name;
    text += ' ';
    text += sources;
    // Hashes extend `script-src` alone, following its own sources and separated by spaces.
    if (name == "script-src") {
      for (const auto& h : provider.page_hashes(page)) {
        text += ' ';
        text += h;
      }
    }
  }
  return text;
}

std::string_view media_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
  };
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // The dot must come after the last slash, so "/v1.2/readme" has no extension. The comparison is
  // case-sensitive: ".HTML" falls through to the generic type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

std::optional<std::string_view> app_origin_path(std::string_view uri) {
  constexpr std::string_view kPrefix = "tessaryn://app";
  if (!uri.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = uri.substr(kPrefix.size());
  // The host ends here: a longer host ("app.example") or a port or user part is another origin.
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return std::string_view("/");
  return rest;
}

PageAnswer answer_page_request(const AssetProvider& provider, std::string_view uri) {
  PageAnswer answer;
  const auto path = app_origin_path(uri);
  std::optional<std::string> body;
  if (path) body = provider.get(*path);
  if (!body) {
    answer.status = 404;
    answer.media_type = "text/plain; charset=utf-8";
    answer.body = "Not Found";
    return answer;
  }
  answer.media_type = std::string(media_type_for(*path));
  answer.body = std::move(*body);
  // The policy is built for the path as requested, so page hashes must be listed under that same
  // spelling, leading slash included.
  if (path->ends_with(".html")) answer.headers.emplace_back("Content-Security-Policy", page_policy(provider, *path));
  return answer;
}

}  // namespace tessaryn::ui
