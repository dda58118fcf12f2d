#pragma once

// A body sent with "Transfer-Encoding: chunked" (a reply's for the client, a request's for the
// server), decoded as it arrives: the chunks' data go to the caller's string or buffer and their
// framing is dropped. Reads may be cut at any byte; the decoder keeps where it was and never holds
// bytes back, so each call takes all it is given up to the body's end (or, into a buffer, up to
// the data that no longer fit). The rules are the ones the reply head's parser holds chunks to: a size of hex
// digits that fits 64 bits, extensions of tokens and quoted strings, CRLF line ends, and after
// the last chunk trailer fields up to an empty line. The trailers are checked and dropped: they
// are not part of the head the reader already has.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vurn_core::http::detail {

class ChunkedBody {
 public:
  // The longest chunk line (size and extensions) and the most trailer bytes taken: nothing else
  // bounds what a far end may send there.
  explicit ChunkedBody(std::size_t line_limit = 64 * 1024, std::size_t trailer_limit = 256 * 1024)
      : line_limit_(line_limit), trailer_limit_(trailer_limit) {}

  // Decodes from the front of `in`, appending the data to `out`; returns how many bytes of `in`
  // it took. It stops at the body's end (the bytes after it are not the body's) or at a fault.
  std::size_t decode(std::string_view in, std::string& out);
  // The same into `out`'s room: `written` bytes of data; it stops also at data past that room.
  std::size_t decode(std::string_view in, std::span<char> out, std::size_t& written);

  bool done() const { return state_ == State::done; }
  // What was wrong with the body, in the head parser's words; null while it is sound.
  const char* error() const { return error_; }
  // Whether any trailer field came after the last chunk.
  bool had_trailers() const { return had_trailers_; }

 private:
  // In this order: the bounds count the chunk line's states (before `data`) and the trailers'.
  enum class State : std::uint8_t {
    size_first,       // a chunk line's first byte: a hex digit
    size,             // more hex digits, or the line's rest
    ext,              // after the size, a value or a quoted string: ";", BWS, or the line's end
    ext_bws,          // BWS before a ";"
    ext_name_first,   // after ";" (and BWS): the name's first byte
    ext_name,         // in an extension's name
    ext_name_bws,     // BWS after a name: ";" or "=" must follow
    ext_value_first,  // after "=" (and BWS): a token or a quoted string
    ext_token,        // in an extension's token value
    ext_quoted,       // in an extension's quoted value
    ext_escape,       // after a backslash in a quoted value
    line_lf,          // after a chunk line's CR
    data,             // in a chunk's data
    data_cr,          // the CR after a chunk's data
    data_lf,          // the LF after it
    trailer_start,    // the first byte of a trailer line, or of the empty line that ends them
    trailer_more,     // the same after a field, where a folded line may continue its value
    trailer_name,     // in a trailer field's name
    trailer_value,    // in a trailer field's value
    trailer_lf,       // after a trailer field's CR
    end_lf,           // after the empty line's CR
    done,
    failed,
  };

  // One byte of a chunk line (its size, extensions and line end), and one of the framing after
  // a chunk's data (its CRLF, the trailers, the closing empty line): null, or what was wrong.
  const char* line_step(char c);
  const char* framing_step(char c);

  template <typename Out>
  std::size_t decode_into(std::string_view in, Out& out);

  std::size_t fault(std::size_t used, const char* what) {
    state_ = State::failed;
    error_ = what;
    return used;
  }

  State state_ = State::size_first;
  bool had_trailers_ = false;
  std::uint64_t size_ = 0;   // the size being read, then what is left of the chunk's data
  std::size_t line_ = 0;     // bytes of the chunk line so far
  std::size_t trailer_ = 0;  // trailer bytes so far
  const char* error_ = nullptr;
  const std::size_t line_limit_;
  const std::size_t trailer_limit_;
};

}  // namespace vurn_core::http::detail
