#include "core/http/chunked_body.hpp"

#include <array>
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

bool token(char c) { return kToken[static_cast<unsigned char>(c)]; }
bool blank(char c) { return c == ' ' || c == '\t'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr const char* kBadChunk = "bad chunk";
constexpr const char* kBadExtension = "bad chunk extension";
constexpr const char* kBadLineEnd = "bad line ending";
constexpr const char* kBadField = "bad field";
constexpr const char* kTooLong = "header limit exceeded";

}  // namespace

std::size_t ChunkedBody::decode(std::string_view in, std::string& out) {
  const char* const begin = in.data();
  const char* const end = begin + in.size();
  const char* p = begin;
  const auto used = [&] { return static_cast<std::size_t>(p - begin); };
  while (p != end) {
    if (state_ == State::data) {
      // As much of the chunk as this read holds, in one piece.
      const auto avail = static_cast<std::uint64_t>(end - p);
      const auto n = static_cast<std::size_t>(size_ < avail ? size_ : avail);
      out.append(p, n);
      p += n;
      size_ -= n;
      if (size_ == 0) state_ = State::data_cr;
      continue;
    }
    if (state_ == State::done || state_ == State::failed) break;
    const char c = *p;
    if (state_ < State::data) {
      if (++line_ > line_limit_) return fault(used(), kTooLong);
    } else if (state_ >= State::trailer_start) {
      if (++trailer_ > trailer_limit_) return fault(used(), kTooLong);
    }
    switch (state_) {
      case State::size_first: {
        const int d = hex_digit(c);
        if (d < 0) return fault(used(), kBadChunk);
        size_ = static_cast<std::uint64_t>(d);
        state_ = State::size;
        break;
      }
      case State::size: {
        const int d = hex_digit(c);
        if (d >= 0) {
          if (size_ > std::numeric_limits<std::uint64_t>::max() / 16) return fault(used(), kBadChunk);
          size_ = size_ * 16 + static_cast<std::uint64_t>(d);
        } else if (c == '\r') {
          state_ = State::line_lf;
        } else if (blank(c)) {
          state_ = State::ext_bws;
        } else if (c == ';') {
          state_ = State::ext_name_first;
        } else {
          return fault(used(), kBadExtension);
        }
        break;
      }
      case State::ext:
      case State::ext_token:
        if (state_ == State::ext_token && token(c)) break;
        if (c == '\r') {
          state_ = State::line_lf;
        } else if (blank(c)) {
          state_ = State::ext_bws;
        } else if (c == ';') {
          state_ = State::ext_name_first;
        } else {
          return fault(used(), kBadExtension);
        }
        break;
      case State::ext_bws:
        if (c == ';') {
          state_ = State::ext_name_first;
        } else if (!blank(c)) {
          return fault(used(), kBadExtension);
        }
        break;
      case State::ext_name_first:
        if (token(c)) {
          state_ = State::ext_name;
        } else if (!blank(c)) {
          return fault(used(), kBadExtension);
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
          state_ = State::line_lf;
        } else {
          return fault(used(), kBadExtension);
        }
        break;
      case State::ext_value_first:
        if (c == '"') {
          state_ = State::ext_quoted;
        } else if (token(c)) {
          state_ = State::ext_token;
        } else if (!blank(c)) {
          return fault(used(), kBadExtension);
        }
        break;
      case State::ext_quoted:
      case State::ext_escape:
        // A CR is the line's end, which a quoted value may not hold.
        if (c == '\r') return fault(used(), kBadExtension);
        if (state_ == State::ext_escape) {
          state_ = State::ext_quoted;
        } else if (c == '"') {
          state_ = State::ext;
        } else if (c == '\\') {
          state_ = State::ext_escape;
        }
        break;
      case State::line_lf:
        if (c != '\n') return fault(used(), kBadLineEnd);
        line_ = 0;
        state_ = size_ == 0 ? State::trailer_start : State::data;
        break;
      case State::data_cr:
        if (c != '\r') return fault(used(), kBadChunk);
        state_ = State::data_lf;
        break;
      case State::data_lf:
        if (c != '\n') return fault(used(), kBadChunk);
        state_ = State::size_first;
        break;
      case State::trailer_more:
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
          return fault(used(), kBadField);
        }
        break;
      case State::trailer_name:
        if (c == ':') {
          state_ = State::trailer_value;
        } else if (!token(c)) {
          return fault(used(), kBadField);
        }
        break;
      case State::trailer_value:
        if (c == '\r') state_ = State::trailer_lf;
        break;
      case State::trailer_lf:
        if (c != '\n') return fault(used(), kBadLineEnd);
        state_ = State::trailer_more;
        break;
      case State::end_lf:
        if (c != '\n') return fault(used(), kBadLineEnd);
        state_ = State::done;
        ++p;
        return used();
      case State::data:
      case State::done:
      case State::failed: break;
    }
    ++p;
  }
  return used();
}

}  // namespace vurn_core::http::detail
