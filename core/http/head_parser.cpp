#include "core/http/head_parser.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vurn_core::http::detail {

namespace {

// What each byte may be: a token's (a method, a field name, a list's item), a target's (any
// visible byte, obs-text too), a value's (also SP and HTAB; no other control byte).
enum : std::uint8_t { kTokenByte = 1, kTargetByte = 2, kValueByte = 4 };

constexpr std::array<std::uint8_t, 256> kBytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0x21; c < 0x7F; ++c) t[c] |= kTargetByte | kValueByte;
  for (int c = 0x80; c < 0x100; ++c) t[c] |= kTargetByte | kValueByte;
  t[' '] |= kValueByte;
  t['\t'] |= kValueByte;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kTokenByte;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kTokenByte;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kTokenByte;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] |= kTokenByte;
  return t;
}();

bool is(char c, std::uint8_t kind) { return (kBytes[static_cast<unsigned char>(c)] & kind) != 0; }
bool blank(char c) { return c == ' ' || c == '\t'; }
bool digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// `name`, a token, equals `lower_name` (lower case letters and '-') without regard to ASCII case:
// of the token bytes only a letter's two cases give a letter with bit 5 set, and only '-' gives '-'.
bool name_is(std::string_view name, std::string_view lower_name) {
  const std::size_t n = name.size();
  if (n != lower_name.size()) return false;
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      if ((name[i] | 0x20) != lower_name[i]) return false;
    }
    return true;
  }
  // Eight bytes a step, the last step overlapping the one before.
  const auto word = [](const char* p) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  constexpr std::uint64_t kBit5 = 0x2020202020202020;
  for (std::size_t i = 0;; i += 8) {
    const std::size_t at = std::min(i, n - 8);
    if ((word(name.data() + at) | kBit5) != word(lower_name.data() + at)) return false;
    if (at == n - 8) return true;
  }
}

// The scans of the bytes that make up most of a head: the first byte from `p` on that is not a
// value's, a target's, or a usual name's (a letter, digit or '-'; the caller goes on byte by byte
// through the other token bytes), or `last`. Sixteen bytes a step where SSE2 is at hand, as long as
// sixteen bytes are there to read before `end` (the bytes given, which may go on past `last`); the
// rest a byte a step.
#if defined(__SSE2__)
template <typename Stops>
const char* first_stop(const char* p, const char* last, const char* end, Stops stops) {
  while (p < last && end - p >= 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops(b)));
    if (mask != 0) return std::min(last, p + __builtin_ctz(mask));
    p += 16;
  }
  return std::min(last, p);
}
// Bytes of at most `top`, unsigned.
inline __m128i at_most(__m128i b, char top) { return _mm_cmpeq_epi8(_mm_min_epu8(b, _mm_set1_epi8(top)), b); }
inline __m128i equal(__m128i b, char c) { return _mm_cmpeq_epi8(b, _mm_set1_epi8(c)); }
inline __m128i within(__m128i b, char low, char high) {
  return _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(b, _mm_set1_epi8(low)), b), at_most(b, high));
}
#endif

const char* value_end(const char* p, const char* last, const char* end) {
#if defined(__SSE2__)
  p = first_stop(p, last, end, [](__m128i b) {
    return _mm_or_si128(_mm_andnot_si128(equal(b, '\t'), at_most(b, 0x1F)), equal(b, 0x7F));
  });
#endif
  while (p != last && is(*p, kValueByte)) ++p;
  return p;
}

const char* target_end(const char* p, const char* last, const char* end) {
#if defined(__SSE2__)
  p = first_stop(p, last, end, [](__m128i b) { return _mm_or_si128(at_most(b, 0x20), equal(b, 0x7F)); });
#endif
  while (p != last && is(*p, kTargetByte)) ++p;
  return p;
}

const char* usual_name_end(const char* p, const char* last, const char* end) {
#if defined(__SSE2__)
  p = first_stop(p, last, end, [](__m128i b) {
    const __m128i folded = _mm_or_si128(b, _mm_set1_epi8(0x20));
    const __m128i usual = _mm_or_si128(_mm_or_si128(within(folded, 'a', 'z'), within(b, '0', '9')), equal(b, '-'));
    return _mm_xor_si128(usual, _mm_set1_epi8(-1));
  });
#endif
  return p;
}

// The end of the first CRLF CRLF in [p, last), or null: the head's end.
const char* find_head_end(const char* p, const char* last) {
  const std::string_view rest(p, static_cast<std::size_t>(last - p));
  const auto at = rest.find("\r\n\r\n");
  return at == std::string_view::npos ? nullptr : p + at + 4;
}

// The items of a comma-separated list of tokens, as Beast's lists read it: empty items and white
// space around the commas are let be; anything else but a token is not a list. `each(token)` for
// every item in order; false when the text is no such list (the items before the fault given).
// With `strict`, a fault ends the list quietly (Beast's token_list, which Transfer-Encoding is read
// with, stops at the first fault); without it the fault makes the list bad.
template <typename Each>
bool each_token(std::string_view s, Each&& each, bool strict = false) {
  const char* p = s.data();
  const char* const end = p + s.size();
  bool need_comma = false;
  for (;;) {
    while (p != end && blank(*p)) ++p;
    if (p == end) return true;
    if (is(*p, kTokenByte)) {
      if (need_comma) return strict;
      const char* const from = p;
      while (p != end && is(*p, kTokenByte)) ++p;
      if (!each(std::string_view(from, static_cast<std::size_t>(p - from)))) return true;
      need_comma = true;
      continue;
    }
    if (*p != ',') return strict;
    need_comma = false;
    ++p;
  }
}

// A decimal number of 64 bits at most.
bool parse_decimal(std::string_view s, std::uint64_t& v) {
  if (s.empty()) return false;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (!digit(c) || n > std::numeric_limits<std::uint64_t>::max() / 10) return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    n *= 10;
    if (std::numeric_limits<std::uint64_t>::max() - n < d) return false;
    n += d;
  }
  v = n;
  return true;
}

// One pass over a head's bytes in [p, last): each step moves `p` past what it took, or says why
// it could not (need_more when `last` came first).
class Pass {
 public:
  // `end`: where the bytes given end, at or past `last`.
  Pass(const char* p, const char* last, const char* end, Head& head, std::vector<HeaderRef>& fields,
       std::pmr::memory_resource& folded)
      : p(p), last_(last), end_(end), head_(head), fields_(fields), folded_(folded) {}

  const char* p;

  HeadError request_line() {
    const char* first = p;
    while (p != last_ && is(*p, kTokenByte)) ++p;
    if (p == last_) return HeadError::need_more;
    if (*p != ' ' || p == first) return HeadError::bad_method;
    head_.method = {first, static_cast<std::size_t>(p - first)};
    first = ++p;
    p = target_end(p, last_, end_);
    if (p == last_) return HeadError::need_more;
    if (*p != ' ' || p == first) return HeadError::bad_target;
    head_.target = {first, static_cast<std::size_t>(p - first)};
    ++p;
    if (const HeadError e = version(); e != HeadError::none) return e;
    if (last_ - p < 2) return HeadError::need_more;
    if (p[0] != '\r' || p[1] != '\n') return HeadError::bad_version;
    p += 2;
    return HeadError::none;
  }

  HeadError status_line() {
    if (const HeadError e = version(); e != HeadError::none) return e;
    if (p == last_) return HeadError::need_more;
    if (*p++ != ' ') return HeadError::bad_version;
    if (last_ - p < 4) return HeadError::need_more;
    if (!digit(p[0]) || !digit(p[1]) || !digit(p[2]) || p[3] != ' ') return HeadError::bad_status;
    head_.status = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
    p += 4;
    const char* end = nullptr;
    const HeadError e = to_line_end(end);
    return e == HeadError::bad_value ? HeadError::bad_reason : e;
  }

  // The fields up to the empty line; `resume` follows the start of each line still to parse.
  HeadError fields(const char*& resume) {
    for (;;) {
      resume = p;
      if (last_ - p < 2) return HeadError::need_more;
      if (p[0] == '\r') {
        if (p[1] != '\n') return HeadError::bad_line_ending;
        p += 2;
        return HeadError::none;
      }
      HeaderRef f;
      if (const HeadError e = field(f); e != HeadError::none) return e;
      if (const HeadError e = framing(f); e != HeadError::none) return e;
      fields_.push_back(f);
    }
  }

 private:
  // "HTTP/" digit "." digit, 1.0 or 1.1.
  HeadError version() {
    if (last_ - p < 8) return HeadError::need_more;
    if (std::memcmp(p, "HTTP/", 5) != 0 || !digit(p[5]) || p[6] != '.' || !digit(p[7]))
      return HeadError::bad_version;
    head_.version = (p[5] - '0') * 10 + (p[7] - '0');
    p += 8;
    if (head_.version < 10 || head_.version > 11) return HeadError::bad_version;
    return HeadError::none;
  }

  // The bytes of a value up to CRLF, `p` past it and `end` at the CR; bad_value for a control
  // byte.
  HeadError to_line_end(const char*& end) {
    p = value_end(p, last_, end_);
    if (p == last_) return HeadError::need_more;
    if (*p != '\r') return HeadError::bad_value;
    if (++p == last_) return HeadError::need_more;
    if (*p++ != '\n') return HeadError::bad_line_ending;
    end = p - 2;
    return HeadError::none;
  }

  static const char* trimmed_back(const char* end, const char* first) {
    while (end != first && blank(end[-1])) --end;
    return end;
  }

  // One line of a value after its white space, trimmed, `p` on the byte after its CRLF (which
  // must be there: it tells whether the value goes on, folded, on the next line).
  HeadError value_line(std::string_view& line) {
    for (;; ++p) {
      if (p == last_) return HeadError::need_more;
      if (!blank(*p)) break;
    }
    const char* const first = p;
    const char* end = nullptr;
    if (const HeadError e = to_line_end(end); e != HeadError::none) return e;
    if (p == last_) return HeadError::need_more;
    end = trimmed_back(end, first);
    line = {first, static_cast<std::size_t>(end - first)};
    return HeadError::none;
  }

  HeadError field(HeaderRef& f) {
    const char* const first = p;
    p = usual_name_end(p, last_, end_);
    while (p != last_ && is(*p, kTokenByte)) ++p;
    if (p == last_) return HeadError::need_more;
    if (*p != ':' || p == first) return HeadError::bad_field;
    f.name = {first, static_cast<std::size_t>(p - first)};
    ++p;
    // The usual line: white space, the value, CRLF, and a next line that is not more of it.
    const char* from = p;
    while (from != last_ && blank(*from)) ++from;
    const char* const cr = value_end(from, last_, end_);
    if (last_ - cr >= 3 && cr[0] == '\r' && cr[1] == '\n' && !blank(cr[2])) {
      f.value = {from, static_cast<std::size_t>(trimmed_back(cr, from) - from)};
      p = cr + 2;
      return HeadError::none;
    }
    std::string_view line;
    // Empty lines before the value's first words fold into nothing.
    for (;;) {
      if (const HeadError e = value_line(line); e != HeadError::none) return e;
      if (!blank(*p)) {
        f.value = line;
        return HeadError::none;
      }
      ++p;
      if (!line.empty()) break;
    }
    // A value folded over lines: its lines' words joined by one space, in storage of its own.
    char joined[HeadParser::kFoldLimit];
    if (line.size() > sizeof joined) return HeadError::header_limit;
    std::memcpy(joined, line.data(), line.size());
    std::size_t size = line.size();
    for (;;) {
      if (const HeadError e = value_line(line); e != HeadError::none) return e;
      if (!line.empty()) {
        if (size + 1 + line.size() > sizeof joined) return HeadError::header_limit;
        joined[size++] = ' ';
        std::memcpy(joined + size, line.data(), line.size());
        size += line.size();
      }
      if (!blank(*p)) break;
      ++p;
    }
    char* kept = static_cast<char*>(folded_.allocate(size, 1));
    std::memcpy(kept, joined, size);
    f.value = {kept, size};
    return HeadError::none;
  }

  // What a framing field says, checked as Beast checks it.
  HeadError framing(const HeaderRef& f) {
    const std::string_view name = f.name;
    if (name.size() == 10 ? name_is(name, "connection") : name.size() == 16 && name_is(name, "proxy-connection")) {
      const bool listed = each_token(f.value, [&](std::string_view t) {
        if (name_is(t, "close")) head_.connection_close = true;
        if (name_is(t, "keep-alive")) head_.connection_keep_alive = true;
        return true;
      });
      return listed ? HeadError::none : HeadError::bad_value;
    }
    if (name.size() == 14 && name_is(name, "content-length")) return content_length(f.value);
    if (name.size() == 17 && name_is(name, "transfer-encoding")) {
      if (head_.chunked || head_.content_length) return HeadError::bad_transfer_encoding;
      // Chunked when the first "chunked" of the list is its last coding.
      int seen = 0;  // 0: no "chunked" yet; 1: it was the last item so far; 2: an item followed
      each_token(
          f.value,
          [&](std::string_view t) {
            if (seen == 1) {
              seen = 2;
              return false;
            }
            if (name_is(t, "chunked")) seen = 1;
            return true;
          },
          true);
      head_.chunked = seen == 1;
    }
    return HeadError::none;
  }

  HeadError content_length(std::string_view value) {
    if (head_.chunked) return HeadError::bad_content_length;
    if (std::uint64_t v = 0; parse_decimal(value, v)) {
      // One number, the usual value.
      if (head_.content_length && *head_.content_length != v) return HeadError::multiple_content_length;
      head_.content_length = v;
      return HeadError::none;
    }
    std::size_t items = 0;
    const bool listed = each_token(value, [&](std::string_view) { return ++items != 0; });
    if (!listed || items == 0) return HeadError::bad_content_length;
    std::optional<std::uint64_t> length = head_.content_length;
    HeadError error = HeadError::none;
    each_token(value, [&](std::string_view t) {
      std::uint64_t v = 0;
      if (!parse_decimal(t, v)) {
        error = HeadError::bad_content_length;
      } else if (length && *length != v) {
        error = HeadError::multiple_content_length;
      }
      length = v;
      return error == HeadError::none;
    });
    if (error != HeadError::none) return error;
    // Every comma parts two numbers: no empty items.
    if (items != 1 + static_cast<std::size_t>(std::count(value.begin(), value.end(), ','))) {
      return HeadError::bad_content_length;
    }
    head_.content_length = length;
    return HeadError::none;
  }

  const char* const last_;
  const char* const end_;
  Head& head_;
  std::vector<HeaderRef>& fields_;
  std::pmr::memory_resource& folded_;
};

}  // namespace

const char* head_error_text(HeadError e) noexcept {
  switch (e) {
    case HeadError::none: return "";
    case HeadError::need_more: return "need more";
    case HeadError::header_limit: return "header limit exceeded";
    case HeadError::bad_method: return "bad method";
    case HeadError::bad_target: return "bad target";
    case HeadError::bad_version: return "bad version";
    case HeadError::bad_status: return "bad status";
    case HeadError::bad_reason: return "bad reason";
    case HeadError::bad_field: return "bad field";
    case HeadError::bad_value: return "bad value";
    case HeadError::bad_line_ending: return "bad line ending";
    case HeadError::bad_content_length: return "bad Content-Length";
    case HeadError::multiple_content_length: return "multiple Content-Length";
    case HeadError::bad_transfer_encoding: return "bad Transfer-Encoding";
  }
  return "";
}

BodyFraming request_framing(const Head& head) {
  if (head.content_length) return *head.content_length > 0 ? BodyFraming::length : BodyFraming::none;
  return head.chunked ? BodyFraming::chunked : BodyFraming::none;
}

BodyFraming reply_framing(const Head& head, bool to_head_request) {
  if (to_head_request || head.status / 100 == 1 || head.status == 204 || head.status == 304)
    return BodyFraming::none;
  if (head.content_length) return *head.content_length > 0 ? BodyFraming::length : BodyFraming::none;
  return head.chunked ? BodyFraming::chunked : BodyFraming::to_end;
}

HeadError HeadParser::parse(std::string_view bytes, std::vector<HeaderRef>& fields,
                            std::pmr::memory_resource& folded) {
  if (bytes.empty()) return HeadError::need_more;
  got_some_ = true;
  const char* const begin = bytes.data();
  const std::size_t within = std::min(bytes.size(), limit_);
  if (skip_ != 0) {
    // Not again before the head's end is here.
    const std::size_t n = within - resume_;
    if (n < skip_ + 4) return HeadError::need_more;
    if (find_head_end(begin + resume_ + skip_, begin + within) == nullptr) {
      skip_ = n - 3;
      return within >= limit_ ? HeadError::header_limit : HeadError::need_more;
    }
    skip_ = 0;
  }
  const HeadError e = parse_now(begin, begin + within, begin + bytes.size(), fields, folded);
  if (e != HeadError::need_more) return e;
  if (bytes.size() >= limit_) return HeadError::header_limit;
  if (bytes.size() - resume_ >= 3) skip_ = bytes.size() - resume_ - 3;
  return e;
}

HeadError HeadParser::parse_now(const char* begin, const char* last, const char* end,
                                std::vector<HeaderRef>& fields, std::pmr::memory_resource& folded) {
  head_ = Head{};
  fields.clear();
  resume_ = 0;
  Pass pass(begin, last, end, head_, fields, folded);
  HeadError e = kind_ == Kind::request ? pass.request_line() : pass.status_line();
  if (e != HeadError::none) return e;
  const char* resume = pass.p;
  e = pass.fields(resume);
  resume_ = static_cast<std::size_t>(resume - begin);
  if (e != HeadError::none) return e;
  head_.size = static_cast<std::size_t>(pass.p - begin);
  return HeadError::none;
}

}  // namespace vurn_core::http::detail
