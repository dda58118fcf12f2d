#pragma once

// The head of an HTTP/1.x message, parsed in one pass over its bytes: a request's (for the server)
// or a reply's (for the plain client). It takes and refuses what Beast's parser, which read these
// heads before, takes and refuses, with the same words for each refusal: a start line of HTTP/1.0
// or 1.1, fields of token names and values of visible bytes, a value folded over lines joined with
// spaces (at most 4096 bytes), the framing fields checked as it checks them (Content-Length a list
// of equal numbers, also over several fields; Transfer-Encoding once, never beside a length), CRLF
// line ends. The limit counts the whole head, start line to the empty line.
//
// Parsing is tried on the first bytes of a head, so that a bad start is refused at once; once more
// bytes are needed it waits, as Beast does, for the empty line that ends the head (found by a scan
// that picks up where the last one stopped) before it parses again, so a head that comes in many
// reads is parsed about twice, never once a read. The fields are views into the bytes given (a
// folded value into the storage given): nothing is copied.

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <vector>

#include "core/http/headers.hpp"

namespace vurn_core::http::detail {

// Why bytes are not (yet) a head. `need_more` is no refusal: the head is not all there.
enum class HeadError : std::uint8_t {
  none,
  need_more,
  header_limit,
  bad_method,
  bad_target,
  bad_version,
  bad_status,
  bad_reason,
  bad_field,
  bad_value,
  bad_line_ending,
  bad_content_length,
  multiple_content_length,
  bad_transfer_encoding,
};

// The words of each refusal, as Beast says them ("bad method", "header limit exceeded").
const char* head_error_text(HeadError e) noexcept;

// What a parsed head says beside its fields.
struct Head {
  std::string_view method;  // a request's
  std::string_view target;  // a request's
  int status = 0;           // a reply's, three digits
  int version = 11;         // 10 or 11
  std::optional<std::uint64_t> content_length;
  bool chunked = false;  // the last coding of Transfer-Encoding is chunked
  bool connection_close = false;
  bool connection_keep_alive = false;
  std::size_t size = 0;  // the head's bytes, start line to the empty line

  // Whether the connection may carry another message after this one's body, by the version and
  // the Connection field (a reply whose body ends with the connection aside).
  bool keep_alive() const { return version >= 11 ? !connection_close : connection_keep_alive; }
};

// How the body after a head is framed.
enum class BodyFraming : std::uint8_t {
  none,     // no body: the message ends with its head
  length,   // Content-Length bytes (more than none)
  chunked,  // chunks up to the last one and its trailers
  to_end,   // a reply's bytes up to the connection's end
};
// A request's body framing.
BodyFraming request_framing(const Head& head);
// A reply's, to a request that was a HEAD or not: a HEAD's reply, an interim (1xx) one, 204 and 304
// have none whatever their fields say.
BodyFraming reply_framing(const Head& head, bool to_head_request);

class HeadParser {
 public:
  enum class Kind : std::uint8_t { request, reply };
  // The folded value of a field, the longest Beast joined.
  static constexpr std::size_t kFoldLimit = 4096;

  HeadParser(Kind kind, std::size_t limit) : kind_(kind), limit_(limit) {}

  // Parses the head at the front of `bytes`, every byte of the message that came so far (the same
  // front at each call): none once the head is in, need_more, or why it is refused. The fields go
  // to `fields` (cleared first), a folded value into `folded`.
  HeadError parse(std::string_view bytes, std::vector<HeaderRef>& fields, std::pmr::memory_resource& folded);
  // What the head said, once parse() gave none.
  const Head& head() const { return head_; }
  // Whether any byte of the head was given.
  bool got_some() const { return got_some_; }

 private:
  // Parses [begin, last); the bytes given go on to `end`.
  HeadError parse_now(const char* begin, const char* last, const char* end, std::vector<HeaderRef>& fields,
                      std::pmr::memory_resource& folded);

  Kind kind_;
  bool got_some_ = false;
  std::size_t limit_;
  // Where the last parse that needed more stopped: the start of the line it could not finish
  // (after the lines it could), and how far past it the scan for the head's end has looked. While
  // `skip_` is 0 the next call parses at once.
  std::size_t resume_ = 0;
  std::size_t skip_ = 0;
  Head head_;
};

}  // namespace vurn_core::http::detail
