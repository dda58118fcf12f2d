/*
 * Decodes a chunked body with a state machine that can stop after any byte and go on in the next
 * call. Both decode calls wrap their target in a small sink and share decode_into, which copies
 * chunk data in bulk, takes the common framing in whole pieces and hands the rest byte by byte to
 * line_step or framing_step. Everything needed between calls is in the state, the size left and
 * the two byte counts. Once the body is done or has failed, further calls take nothing.
 */
#include "core/http/chunked_body.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace vurn_core::http::detail {

namespace {

// HTTP's token characters.
constexpr std::array<bool, 256> kToken = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// The cast keeps bytes of 0x80 and above from becoming negative indexes where char is signed.
bool token(char c) { return kToken[static_cast<unsigned char>(c)]; }
bool blank(char c) { return c == ' ' || c == '\t'; }

// Each byte's value as a hex digit, or -1.
constexpr std::array<std::int8_t, 256> kHex = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}();

int hex_digit(char c) { return kHex[static_cast<unsigned char>(c)]; }

bool crlf(const char* p, const char* end) { return end - p >= 2 && p[0] == '\r' && p[1] == '\n'; }

// Digits that always fit the size's 64 bits.
constexpr std::ptrdiff_t kFastDigits = 15;

constexpr const char* kBadChunk = "bad chunk";
constexpr const char* kBadExtension = "bad chunk extension";
constexpr const char* kBadLineEnd = "bad line ending";
constexpr const char* kBadField = "bad field";
constexpr const char* kTooLong = "header limit exceeded";

}  // namespace

// Called only in the states before data. It changes the state for the next byte and leaves
// counting to decode_into.
const char* ChunkedBody::line_step(char c) {
  switch (state_) {
    case State::size_first: {
      const int d = hex_digit(c);
      if (d < 0) return kBadChunk;
      size_ = static_cast<std::uint64_t>(d);
      state_ = State::size;
      break;
    }
    case State::size:
      if (const int d = hex_digit(c); d >= 0) {
        // Checked before multiplying, so the size can't wrap. Sixteen digits of F still fit, while
        // one more digit after them is refused; leading zeros cost only line length.
        if (size_ > std::numeric_limits<std::uint64_t>::max() / 16) return kBadChunk;
        size_ = size_ * 16 + static_cast<std::uint64_t>(d);
        break;
      }
      // The size's end: what may follow it is what may follow an extension.
      [[fallthrough]];
    case State::ext:
    case State::ext_token:
      // Only a token value may go on with token characters. After the size or a closing quote, the
      // same character is an error.
      if (state_ == State::ext_token && token(c)) break;
      if (c == '\r') {
        state_ = State::line_lf;
      } else if (blank(c)) {
        // After this blank only more blanks or a ";" may come, so a size line of "5 " before its
        // CRLF is refused.
        state_ = State::ext_bws;
      } else if (c == ';') {
        state_ = State::ext_name_first;
      } else {
        return kBadExtension;
      }
      break;
    case State::ext_bws:
      if (c == ';') {
        state_ = State::ext_name_first;
      } else if (!blank(c)) {
        return kBadExtension;
      }
      break;
    case State::ext_name_first:
      if (token(c)) {
        state_ = State::ext_name;
      } else if (!blank(c)) {
        return kBadExtension;
      }
      break;
    case State::ext_name:
    case State::ext_name_bws:
      if (state_ == State::ext_name && token(c)) break;
      if (c == ';') {
        state_ = State::ext_name_first;
      } else if (c == '=') {
        state_ = State::ext_value_first;
      } else if (blank(c)) {
        state_ = State::ext_name_bws;
      } else if (c == '\r' && state_ == State::ext_name) {
        // A name without a value may end the line, but only directly: once a blank has followed
        // the name, the CR is refused.
        state_ = State::line_lf;
      } else {
        return kBadExtension;
      }
      break;
    case State::ext_value_first:
      if (c == '"') {
        state_ = State::ext_quoted;
      } else if (token(c)) {
        state_ = State::ext_token;
      } else if (!blank(c)) {
        return kBadExtension;
      }
      break;
    case State::ext_quoted:
    case State::ext_escape:
      // A CR is the line's end, which a quoted value may not hold.
      if (c == '\r') return kBadExtension;
      // The byte after a backslash is taken as it is, so an escaped quote doesn't close the value.
      if (state_ == State::ext_escape) {
        state_ = State::ext_quoted;
      } else if (c == '"') {
        state_ = State::ext;
      } else if (c == '\\') {
        state_ = State::ext_escape;
      }
      break;
    case State::line_lf:
      if (c != '\n') return kBadLineEnd;
      // The limit is for one line, so the count starts again for the next chunk.
      line_ = 0;
      // A size of zero marks the last chunk. The data state is therefore entered only with bytes
      // still to come.
      state_ = size_ == 0 ? State::trailer_start : State::data;
      break;
    default: break;
  }
  return nullptr;
}

const char* ChunkedBody::framing_step(char c) {
  switch (state_) {
    case State::data_cr:
      if (c != '\r') return kBadChunk;
      state_ = State::data_lf;
      break;
    case State::data_lf:
      if (c != '\n') return kBadChunk;
      state_ = State::size_first;
      break;
    case State::trailer_more:
      // A blank is accepted here but not in trailer_start, since there is no earlier field for it
      // to continue.
      if (blank(c)) {
        // A folded line: more of the field's value.
        state_ = State::trailer_value;
        break;
      }
      [[fallthrough]];
    case State::trailer_start:
      if (c == '\r') {
        state_ = State::end_lf;
      } else if (token(c)) {
        had_trailers_ = true;
        state_ = State::trailer_name;
      } else {
        return kBadField;
      }
      break;
    case State::trailer_name:
      if (c == ':') {
        state_ = State::trailer_value;
      } else if (!token(c)) {
        return kBadField;
      }
      break;
    case State::trailer_value:
      if (c == '\r') state_ = State::trailer_lf;
      break;
    case State::trailer_lf:
      if (c != '\n') return kBadLineEnd;
      state_ = State::trailer_more;
      break;
    case State::end_lf:
      if (c != '\n') return kBadLineEnd;
      state_ = State::done;
      break;
    default: break;
  }
  return nullptr;
}

namespace {

// Where decoded data go: a string that grows, or a buffer's room.
struct IntoString {
  std::string& s;
  static std::size_t room() { return std::numeric_limits<std::size_t>::max(); }
  void put(const char* p, std::size_t n) { s.append(p, n); }
};
struct IntoBuffer {
  std::span<char> out;
  std::size_t written = 0;
  std::size_t room() const { return out.size() - written; }
  // The caller passes no more than room() allows; nothing is checked here.
  void put(const char* p, std::size_t n) {
    std::memcpy(out.data() + written, p, n);
    written += n;
  }
};

}  // namespace

std::size_t ChunkedBody::decode(std::string_view in, std::string& out) {
  IntoString into{out};
  return decode_into(in, into);
}

std::size_t ChunkedBody::decode(std::string_view in, std::span<char> out, std::size_t& written) {
  IntoBuffer into{out};
  const std::size_t used = decode_into(in, into);
  // Set after a fault too, so data decoded before the fault are still counted.
  written = into.written;
  return used;
}

template <typename Out>
std::size_t ChunkedBody::decode_into(std::string_view in, Out& out) {
  const char* const begin = in.data();
  const char* const end = begin + in.size();
  const char* p = begin;
  const auto used = [&] { return static_cast<std::size_t>(p - begin); };
  while (p != end) {
    if (state_ == State::data) {
      // As much of the chunk as this read holds, in one piece.
      const auto avail = static_cast<std::uint64_t>(std::min<std::size_t>(end - p, out.room()));
      const auto n = static_cast<std::size_t>(size_ < avail ? size_ : avail);
      if (n == 0) break;  // no room left
      out.put(p, n);
      p += n;
      size_ -= n;
      if (size_ == 0) state_ = State::data_cr;
      continue;
    }
    // The usual framing, whole in this read, without a step per byte: the CRLF after a chunk's
    // data, a line of a size alone, the empty line after the last chunk. Anything else is left
    // to the steps below, from the same byte.
    if (state_ == State::data_cr && crlf(p, end)) {
      p += 2;
      state_ = State::size_first;
      continue;
    }
    if (state_ == State::size_first) {
      const char* q = p;
      std::uint64_t size = 0;
      // Reads ahead without touching the decoder's state: "1a" gives 1 * 16 + 10 = 26. A sixteenth
      // digit, an extension or a line cut by the read fails the CRLF test below, and the steps
      // then start again from p.
      for (int d; q != end && q - p < kFastDigits && (d = hex_digit(*q)) >= 0; ++q) {
        size = size * 16 + static_cast<std::uint64_t>(d);
      }
      // The two added bytes are the CRLF, which the steps count as well, so both ways hold a line
      // to the same limit.
      if (q != p && crlf(q, end) && static_cast<std::size_t>(q - p) + 2 <= line_limit_) {
        p = q + 2;
        size_ = size;
        state_ = size == 0 ? State::trailer_start : State::data;
        continue;
      }
    }
    // No trailer byte has been counted yet in this state, so the limit is compared with these two
    // bytes alone. After a field the state is trailer_more, and the closing line goes through the
    // counted steps.
    if (state_ == State::trailer_start && crlf(p, end) && trailer_limit_ >= 2) {
      p += 2;
      state_ = State::done;
      return used();
    }
    if (state_ == State::done || state_ == State::failed) break;
    const char c = *p;
    // This relies on the order of the states. The CRLF after a chunk's data falls between the two
    // ranges and counts toward neither limit.
    if (state_ < State::data) {
      if (++line_ > line_limit_) return fault(used(), kTooLong);
    } else if (state_ >= State::trailer_start) {
      // Never reset, so the limit covers all trailer lines together with the closing empty line.
      if (++trailer_ > trailer_limit_) return fault(used(), kTooLong);
    }
    const char* wrong = state_ < State::data ? line_step(c) : framing_step(c);
    // p still stands at the refused byte, so the returned count leaves it out.
    if (wrong) return fault(used(), wrong);
    ++p;
    // Only the empty line after the trailers ends the body.
    if (state_ == State::done) return used();
  }
  return used();
}

}  // namespace vurn_core::http::detail
