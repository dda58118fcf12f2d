#pragma once

// Streaming downloads: the one place where an HTTP response becomes a file on disk.
//
// The body streams through a 1 MiB buffer into "<destination>.part"; the transfer fails after
// 300 s without body data, can be cancelled, and is checked (the SHA-256 when the caller knows
// it, else the declared length) and forced to disk before the partial file takes the final name.
// A destination therefore either holds a complete, verified file or is left as it was. Nothing
// here logs; error texts never show a URL's user name, password, query or fragment.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/sync.hpp"

namespace vurn_core::http {
class Client;
class ClientResponse;
struct ClientError;
}  // namespace vurn_core::http

namespace vurn_core::http::download {

inline constexpr std::chrono::seconds kAnswerTimeout{30};
inline constexpr std::chrono::seconds kStallTimeout{300};
inline constexpr std::chrono::milliseconds kProgressInterval{250};
inline constexpr std::size_t kWriteBuffer = 1024 * 1024;

struct DownloadProgress {
  std::optional<std::uint64_t> total;  // the declared Content-Length, when exact
  std::uint64_t received = 0;
  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

// model.gguf -> model.gguf.part in the same folder.
std::filesystem::path partial_download_path(const std::filesystem::path& dest);

// The URL without user name, password, query and fragment.
std::string redacted_url(std::string_view url);

// An HTTP client failure as the shared error, with every URL in its texts redacted.
CoreError http_error(const http::ClientError& e);
// A reply status of 400 to 599 as the shared error.
CoreError status_error(int status, std::string_view url);
// The exact body length the response declares, when it declares one.
std::optional<std::uint64_t> declared_length(const http::ClientResponse& response);

// Writes the body of `response` (head received, status already judged by the caller) to `dest`.
// `url` is the response's URL, for error texts. With `expected_sha256` (64 lower-case hex
// digits) the digest is checked; without it the declared length. Progress is offered on the
// channel without waiting; `cancel` stops the transfer. Timers read `clock`. A body longer than
// `max_bytes` (declared so, or once that much has come) is refused ("download larger than {}
// bytes") and the partial file removed.
boost::asio::awaitable<Result<void, CoreError>> download_to_file(
    http::ClientResponse response, std::string url, std::filesystem::path dest,
    std::optional<std::string> expected_sha256, runtime::Clock& clock,
    std::optional<runtime::Sender<DownloadProgress>> progress = std::nullopt,
    std::optional<runtime::CancellationToken> cancel = std::nullopt,
    std::optional<std::uint64_t> max_bytes = std::nullopt);

// What a download follows and how much it takes.
struct DownloadRules {
  // Redirects followed, each only to an https:// address or one on this computer; a redirect past
  // them, or to any other address, is refused ("redirected ..."). 0: every redirect is refused.
  int redirects = 0;
  // Longest body taken; none: no limit.
  std::optional<std::uint64_t> max_bytes;
};

// Sends a GET of `url` and follows the redirects `redirects` allows (as DownloadRules says), each
// hop waited for at most `answer_limit`. The reply that is not a redirect, and in `url` the
// address it came from; a redirect never comes back as a reply.
boost::asio::awaitable<Result<http::ClientResponse, CoreError>> get_following(http::Client& client,
                                                                              std::string& url, int redirects,
                                                                              runtime::Clock& clock,
                                                                              std::chrono::seconds answer_limit);

// Sends the GET itself (following redirects as `rules` allows), waits at most 30 s for each reply
// head, rejects 400-599, then runs download_to_file without progress and cancellation.
boost::asio::awaitable<Result<void, CoreError>> download_file(http::Client& client, std::string url,
                                                              std::optional<std::string> expected_sha256,
                                                              std::filesystem::path dest, runtime::Clock& clock,
                                                              DownloadRules rules = {});

}  // namespace vurn_core::http::download
