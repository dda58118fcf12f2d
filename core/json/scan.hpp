#pragma once

// Byte scanners of the parser and the writer (SSE2 on x86-64, plain loops elsewhere). Not for use
// outside the json module.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/foundation/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vurn_core::json::scan {

using uchar = unsigned char;

// The first byte in [p, e) that ends a run of plain string bytes: '"', '\\' or a control
// character (below 0x20); e when none. Sets a bit of `high` when a byte of 0x80 or more was seen
// on the way (possibly a little past the byte returned).
inline const uchar* string_special(const uchar* p, const uchar* e, unsigned& high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1F);
  while (e - p >= 32) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i ma = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, quote), _mm_cmpeq_epi8(a, bslash)),
                              _mm_cmpeq_epi8(_mm_max_epu8(a, ctl), ctl));
    __m128i mb = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, bslash)),
                              _mm_cmpeq_epi8(_mm_max_epu8(b, ctl), ctl));
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(ma)) |
                 (static_cast<unsigned>(_mm_movemask_epi8(mb)) << 16);
    high |= static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(a, b)));
    if (m) return p + __builtin_ctz(m);
    p += 32;
  }
  while (e - p >= 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i ma = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, quote), _mm_cmpeq_epi8(a, bslash)),
                              _mm_cmpeq_epi8(_mm_max_epu8(a, ctl), ctl));
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(ma));
    high |= static_cast<unsigned>(_mm_movemask_epi8(a));
    if (m) return p + __builtin_ctz(m);
    p += 16;
  }
#endif
  for (; p < e; ++p) {
    uchar c = *p;
    if (c == '"' || c == '\\' || c < 0x20) return p;
    high |= c & 0x80;
  }
  return e;
}

// The first byte in [p, e) that a writer escapes: '"', '\\' or a control character; e when none.
inline const uchar* needs_escape(const uchar* p, const uchar* e) {
  unsigned high = 0;
  return string_special(p, e, high);
}

// The first byte of [p, e) that starts or continues an invalid UTF-8 sequence; nullptr when the
// text is valid.
inline const uchar* invalid_utf8(const uchar* p, const uchar* e) { return utf8::first_invalid(p, e); }

}  // namespace vurn_core::json::scan
