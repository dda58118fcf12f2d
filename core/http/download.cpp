/*
 * Fetches a file over HTTP GET and puts it at its destination only once the whole body has arrived
 * and passed a checksum or size check. download_file follows redirects, turns 4xx and 5xx answers
 * into errors and hands the open response to download_to_file, which streams it into a ".part"
 * file beside the destination, then flushes, verifies and renames. Disk work runs as jobs on the
 * blocking pool, each awaited before the next, so writes keep the order of the body. A shared
 * PartFile owns the descriptor across those jobs. URLs pass through redaction before they enter an
 * error text.
 */
#include "core/http/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "core/foundation/hash.hpp"
#include "core/http/client.hpp"
#include "core/http/headers.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/select.hpp"
#include "core/runtime/time.hpp"

namespace vurn_core::http::download {

namespace fs = std::filesystem;

namespace {

// Redacts every URL inside a text (the client's texts name the URL they failed on).
std::string scrub_urls(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  for (;;) {
    std::size_t mark = text.find("://", i);
    if (mark == std::string_view::npos) break;
    std::size_t start = mark;
    while (start > i && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '+' ||
                         text[start - 1] == '-' || text[start - 1] == '.')) {
      --start;
    }
    std::size_t end = mark + 3;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != ')' &&
           text[end] != '"' && text[end] != '\'' && text[end] != '>' && text[end] != ',') {
      ++end;
    }
    out.append(text.substr(i, start - i));
    if (start == mark) {
      out.append(text.substr(start, end - start));  // no scheme: not a URL
    } else {
      out.append(http::redact_url(text.substr(start, end - start)));
    }
    // `end` lies at least three characters past the mark, so each round moves forward and the loop
    // ends.
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

// The partial file, shared with the blocking jobs that write it so that an abandoned download
// never leaves a job writing to a closed descriptor.
struct PartFile {
  // -1 means no open descriptor: either not opened yet, or already closed by finish_part or
  // discard_part.
  int fd = -1;
  ~PartFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because write() may accept fewer bytes than asked. With len 0 it succeeds without a system
// call, which is what an empty rest in finish_part relies on.
Result<void, CoreError> write_all(int fd, const char* p, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      // Interrupted before anything was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return fail(CoreError::io_errno(errno));
    }
    // Zero bytes taken from a non-empty range would make this loop spin forever, so it counts as
    // an I/O error.
    if (n == 0) return fail(CoreError::io_errno(EIO));
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

void remove_quietly(const fs::path& p) {
  // The error_code overload keeps a failed removal from throwing; the code is dropped because
  // callers already have an error to report.
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

// "dir/a.zip" becomes "dir/a.zip.part". Staying in the same folder lets the final rename() work,
// since it cannot cross file systems.
fs::path partial_download_path(const fs::path& dest) {
  fs::path out = dest;
  out.replace_filename(dest.filename().native() + ".part");
  return out;
}

std::string redacted_url(std::string_view url) { return http::redact_url(url); }

CoreError http_error(const http::ClientError& e) {
  HttpFailure f;
  f.message = scrub_urls(e.message);
  for (const auto& c : e.causes) f.causes.push_back(scrub_urls(c));
  return CoreError::http(std::move(f));
}

// Expects a status of 400 or more, which download_file ensures; 404 gives "HTTP status client
// error (404) for url (...)".
CoreError status_error(int status, std::string_view url) {
  const char* family = status < 500 ? "client error" : "server error";
  HttpFailure f;
  f.message = "HTTP status " + std::string(family) + " (" + std::to_string(status) + ") for url (" +
              redacted_url(url) + ")";
  return CoreError::http(std::move(f));
}

// Gives no value when the length is unknown, which differs from a declared length of 0. A transfer
// coding overrides Content-Length, so the header is then ignored.
std::optional<std::uint64_t> declared_length(const http::ClientResponse& response) {
  const auto& h = response.headers();
  if (auto te = h.get("transfer-encoding"); te && !te->empty()) return std::nullopt;
  auto cl = h.get("content-length");
  if (!cl) return std::nullopt;
  std::string_view v = *cl;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole value must be digits: "12abc" stops early at "a", and a value too big for 64 bits
  // sets `ec`. Both count as no declared length.
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

namespace {

// Makes the destination's folder and opens the partial file, on the blocking pool.
boost::asio::awaitable<Result<void, CoreError>> open_part_file(fs::path dest, fs::path part,
                                                               std::shared_ptr<PartFile> file) {
  auto open_job = [dest, part, file]() -> Result<void, CoreError> {
    // A bare file name has no parent, and there is then no folder to create.
    if (dest.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(dest.parent_path(), ec);
      if (ec) return fail(CoreError::io(ec));
    }
    // O_TRUNC drops whatever an earlier attempt left, so writing starts at byte 0. O_CLOEXEC keeps
    // the descriptor out of programs started meanwhile.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(CoreError::io_errno(errno));
    file->fd = fd;
    return {};
  };
  co_return co_await runtime::spawn_blocking(std::move(open_job));
}

// Writes `data` to the partial file on the blocking pool.
boost::asio::awaitable<Result<void, CoreError>> write_out(std::shared_ptr<PartFile> file, std::string data) {
  // The job owns the data and a share of the file, so both stay alive even if the awaiting
  // coroutine is gone.
  auto job = [file, out = std::move(data)]() { return write_all(file->fd, out.data(), out.size()); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

// One chunk of the body into the file: small chunks gather in `buffer` up to kWriteBuffer, and a
// chunk as large as that is written at once, after what the buffer holds.
boost::asio::awaitable<Result<void, CoreError>> take_chunk(std::shared_ptr<PartFile> file, std::string& buffer,
                                                           std::string data) {
  // Illustrated with a limit of 100: with 80 bytes held, a chunk of 30 first sends out the 80 and
  // is then kept itself. The buffer therefore never holds more than kWriteBuffer.
  if (buffer.size() + data.size() > kWriteBuffer && !buffer.empty()) {
    std::string out;
    out.swap(buffer);
    buffer.reserve(kWriteBuffer);
    auto w = co_await write_out(file, std::move(out));
    if (!w) co_return w;
  }
  // The buffer is empty here, because any held bytes plus a chunk this large exceed the limit and
  // were flushed above. Writing directly thus keeps the byte order.
  if (data.size() >= kWriteBuffer) co_return co_await write_out(file, std::move(data));
  buffer.append(data);
  co_return Result<void, CoreError>{};
}

// Closes and removes the partial file of a download given up (the buffered rest is dropped).
boost::asio::awaitable<void> discard_part(std::shared_ptr<PartFile> file, fs::path part) {
  auto job = [file, part]() {
    if (file->fd >= 0) ::close(file->fd);
    // Resetting to -1 stops the PartFile destructor from closing the same number again, which by
    // then could belong to another file.
    file->fd = -1;
    remove_quietly(part);
  };
  co_await runtime::spawn_blocking(std::move(job));
}

// Writes out the rest, flushes to stable storage and closes.
boost::asio::awaitable<Result<void, CoreError>> finish_part(std::shared_ptr<PartFile> file, std::string rest) {
  auto finish_job = [file, rest = std::move(rest)]() -> Result<void, CoreError> {
    auto w = write_all(file->fd, rest.data(), rest.size());
    if (!w) return w;
    // The data must reach the disk before the caller renames the file; otherwise a crash could
    // leave the final name on incomplete contents.
    if (::fsync(file->fd) != 0) return fail(CoreError::io_errno(errno));
    int fd = file->fd;
    // Cleared before close() so that even a failing close is not repeated by the destructor. If
    // the write or fsync fails earlier, the descriptor stays set and is closed by discard_part or
    // the destructor.
    file->fd = -1;
    if (::close(fd) != 0) return fail(CoreError::io_errno(errno));
    return {};
  };
  co_return co_await runtime::spawn_blocking(std::move(finish_job));
}

// What is wrong with the received file: its checksum when one was expected, else its size
// against the declared length (which must then be there).
std::optional<CoreError> download_fault(std::optional<Sha256>& hasher,
                                        const std::optional<std::string>& expected_sha256,
                                        std::optional<std::uint64_t> total, std::uint64_t received,
                                        const std::string& shown) {
  // `hasher` exists only when a checksum was given, so the dereference below has a value. A
  // matching checksum settles it, and a missing length does not matter then.
  if (hasher) {
    if (hasher->finish_hex() != *expected_sha256) return CoreError::checksum_mismatch(shown);
    return std::nullopt;
  }
  if (!total) return CoreError::other("no Content-Length to verify download size: " + shown);
  if (*total != received) return CoreError::size_mismatch(shown, *total, received);
  return std::nullopt;
}

}  // namespace

// Does not look at the response status; the caller must have ruled out error answers, or their
// body would be saved as the file.
boost::asio::awaitable<Result<void, CoreError>> download_to_file(
    http::ClientResponse response, std::string url, fs::path dest, std::optional<std::string> expected_sha256,
    runtime::Clock& clock, std::optional<runtime::Sender<DownloadProgress>> progress,
    std::optional<runtime::CancellationToken> cancel, std::optional<std::uint64_t> max_bytes) {
  const std::string shown = redacted_url(url);
  const std::optional<std::uint64_t> total = declared_length(response);
  // Reads `*max_bytes`, so it may be called only on paths where a limit was set.
  auto too_large = [&] {
    return CoreError::other("download larger than " + std::to_string(*max_bytes) + " bytes: refused (" + shown +
                            ")");
  };
  // Refused before the part file is opened, so nothing needs cleaning up.
  if (max_bytes && total && *total > *max_bytes) {
    response.cancel();
    co_return fail(too_large());
  }
  const fs::path part = partial_download_path(dest);
  auto file = std::make_shared<PartFile>();
  auto opened = co_await open_part_file(dest, part, file);
  if (!opened) co_return fail(std::move(opened).error());

  std::optional<Sha256> hasher;
  if (expected_sha256) hasher.emplace();
  std::uint64_t received = 0;
  std::string buffer;
  buffer.reserve(kWriteBuffer);
  std::optional<runtime::Instant> last_progress;

  // Stands in when the caller gave no token, so select() can take the same three arms either way.
  runtime::CancellationToken never;
  const runtime::CancellationToken& token = cancel ? *cancel : never;
  http::ChunkArm body_arm(response);
  runtime::CancelledArm cancel_arm(token);
  runtime::SleepArm stall_arm(clock, clock.now() + kStallTimeout);

  enum class Stop { None, Cancelled, Stalled, TooLarge, Failed };
  Stop stop = Stop::None;
  std::optional<CoreError> failure;
  for (;;) {
    // The index follows the argument order: 0 is the body, 1 the cancellation, 2 the stall timer.
    std::size_t which = co_await runtime::select(body_arm, cancel_arm, stall_arm);
    if (which == 1) {
      stop = Stop::Cancelled;
      break;
    }
    if (which == 2) {
      stop = Stop::Stalled;
      break;
    }
    // Two layers remain: a failed result is a transport error, and a successful one without a
    // string marks the end of the body.
    auto next = std::move(*body_arm.value);
    if (!next) {
      failure = http_error(next.error());
      stop = Stop::Failed;
      break;
    }
    if (!*next) break;  // the end of the body
    std::string data = std::move(**next);
    // Every chunk pushes the deadline back, so the limit is on silence, not on the length of the
    // whole download.
    stall_arm.reset(clock.now() + kStallTimeout);
    // Hashing and counting must come before take_chunk, which moves `data` away.
    if (hasher) hasher->update(data);
    received += data.size();
    // Catches bodies that declared no length or sent more than declared. With a limit of 100, 100
    // bytes pass and 101 stop, and the chunk that crosses the limit is not written.
    if (max_bytes && received > *max_bytes) {
      stop = Stop::TooLarge;
      break;
    }
    auto taken = co_await take_chunk(file, buffer, std::move(data));
    if (!taken) {
      failure = std::move(taken).error();
      stop = Stop::Failed;
      break;
    }
    // At most one progress message per 250 ms, but always the first and the completing one.
    const runtime::Instant now = clock.now();
    const bool complete = total && received == *total;
    // With the last message at 0 ms, a chunk at 100 ms is skipped and one at 300 ms is reported. A
    // clock that went backwards counts as too soon, which avoids judging by a negative difference.
    // Without a declared length `complete` stays false.
    bool skip = last_progress && (now < *last_progress || now - *last_progress < kProgressInterval) && !complete;
    if (!skip) {
      if (progress) progress->try_send(DownloadProgress{total, received});
      last_progress = now;
    }
  }
  response.cancel();  // a no-op once the body was read to its end

  if (stop == Stop::Cancelled || stop == Stop::Stalled || stop == Stop::TooLarge) {
    co_await discard_part(file, part);
    if (stop == Stop::Cancelled) co_return fail(CoreError::cancelled());
    if (stop == Stop::TooLarge) co_return fail(too_large());
    co_return fail(CoreError::other("download stalled: no data for " + std::to_string(kStallTimeout.count()) +
                                    " s (" + shown + ")"));
  }
  // A part file that filled the disk goes, or it keeps the disk full for every later write; the
  // next attempt fetches the whole file again anyway.
  if (stop == Stop::Failed) {
    // After other failures the part file stays on disk until a later attempt truncates it.
    if (failure->is_disk_full()) co_await discard_part(file, part);
    co_return fail(std::move(*failure));
  }

  // The buffer may still hold the tail of the body, so the file is complete only after this call.
  auto finished = co_await finish_part(file, std::move(buffer));
  if (!finished) {
    if (finished.error().is_disk_full()) co_await discard_part(file, part);
    co_return fail(std::move(finished).error());
  }
  if (auto fault = download_fault(hasher, expected_sha256, total, received, shown)) {
    auto job = [part]() { remove_quietly(part); };
    co_await runtime::spawn_blocking(std::move(job));
    co_return fail(std::move(*fault));
  }

  // rename() replaces an existing destination in one step, so readers see the old file or the
  // whole new one. It has to come after the fault check.
  auto rename_job = [part, dest]() -> Result<void, CoreError> {
    if (::rename(part.c_str(), dest.c_str()) != 0) return fail(CoreError::io_errno(errno));
    return {};
  };
  auto renamed = co_await runtime::spawn_blocking(std::move(rename_job));
  co_return renamed;
}

// `url` is both input and output: each followed hop overwrites it, so on success it names the
// address that really answered. The references must outlive the awaited call.
boost::asio::awaitable<Result<http::ClientResponse, CoreError>> get_following(http::Client& client,
                                                                              std::string& url, int redirects,
                                                                              runtime::Clock& clock,
                                                                              std::chrono::seconds answer_limit) {
  for (int hop = 0;; ++hop) {
    http::ClientRequest req;
    req.method = "GET";
    req.url = url;
    // The limit applies to each hop separately. An empty outer result means the time ran out, an
    // inner error that the request failed.
    auto answer = co_await runtime::timeout(clock, answer_limit, client.send(std::move(req)));
    if (!answer)
      co_return fail(CoreError::other("no answer within " + std::to_string(answer_limit.count()) + " s"));
    if (!*answer) co_return fail(http_error(answer->error()));
    http::ClientResponse response = std::move(**answer);
    const int status = response.status();
    // Anything outside 3xx is handed back, errors included; judging it is left to the caller.
    if (status < 300 || status > 399) co_return std::move(response);
    const auto location = response.headers().get("location");
    const std::string target = location ? http::resolve_location(url, *location) : std::string();
    response.cancel();  // a redirect's body is never the file
    const std::string said = "redirected (" + std::to_string(status) + ")";
    if (!http::is_redirect(status) || target.empty()) {
      co_return fail(CoreError::other(said + " without an address to follow (" + redacted_url(url) + ")"));
    }
    // With `redirects` at 2, hops 0 and 1 are followed and a third redirect fails at hop 2; with 0
    // the first one is refused.
    if (hop >= redirects) {
      co_return fail(
          CoreError::other(said + (redirects > 0 ? " more than " + std::to_string(redirects) + " times" : "") +
                           " to " + redacted_url(target) + ": not followed (" + redacted_url(url) + ")"));
    }
    // Checked for each target before `url` changes, so a redirect cannot lead to an address this
    // test rejects.
    if (!http::is_authenticated_base(target)) {
      co_return fail(CoreError::other(said + " to " + redacted_url(target) +
                                      ", which is neither https:// nor on this computer: not followed (" +
                                      redacted_url(url) + ")"));
    }
    url = target;
  }
}

boost::asio::awaitable<Result<void, CoreError>> download_file(http::Client& client, std::string url,
                                                              std::optional<std::string> expected_sha256,
                                                              fs::path dest, runtime::Clock& clock,
                                                              DownloadRules rules) {
  // Must run first, since it updates `url`, which the later error texts then show.
  auto answer = co_await get_following(client, url, rules.redirects, clock, kAnswerTimeout);
  if (!answer) co_return fail(std::move(answer).error());
  http::ClientResponse response = std::move(*answer);
  if (response.status() >= 400 && response.status() <= 599) co_return fail(status_error(response.status(), url));
  // No progress sender or cancellation token is passed, so this download ends by completion,
  // stall, size limit or failure.
  auto r =
      co_await download_to_file(std::move(response), std::move(url), std::move(dest), std::move(expected_sha256),
                                clock, std::nullopt, std::nullopt, rules.max_bytes);
  co_return r;
}

}  // namespace vurn_core::http::download
