#pragma once

// Byte scanners of the parser and the writer (SSE2 on x86-64, plain loops elsewhere). Not for use
// outside the json module.

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// The first byte of [p, e) of 0x80 or more; e when none. Where SSE2 is, 16 bytes a step and
// straight to the byte itself, so that ASCII runs long and short cost little.
inline const uchar* next_high_byte(const uchar* p, const uchar* e) {
#if defined(__SSE2__)
  while (e - p >= 16) {
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    if (m != 0) return p + __builtin_ctz(m);
    p += 16;
    // A long run goes 32 bytes a step (only after 16 plain bytes, so that text with many
    // multi-byte characters pays nothing for it).
    while (e - p >= 32) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
      p += 32;
    }
  }
#else
  while (e - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if ((w & 0x8080808080808080ull) != 0) break;
    p += 8;
  }
#endif
  while (p < e && *p < 0x80) ++p;
  return p;
}

// The first byte of [p, e) that starts or continues an invalid UTF-8 sequence (overlong forms,
// surrogates and code points above U+10FFFF are invalid); nullptr when the text is valid.
inline const uchar* invalid_utf8(const uchar* p, const uchar* e) {
  for (;;) {
    p = next_high_byte(p, e);
    if (p == e) return nullptr;
    const uchar c = *p;
    const std::ptrdiff_t left = e - p;
    if (c >= 0xC2 && c <= 0xDF) {
      if (left < 2 || (p[1] & 0xC0) != 0x80) return left < 2 ? p : p + 1;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      uchar lo = 0x80, hi = 0xBF;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (left < 2 || p[1] < lo || p[1] > hi) return left < 2 ? p : p + 1;
      if (left < 3 || (p[2] & 0xC0) != 0x80) return left < 3 ? p : p + 2;
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      uchar lo = 0x80, hi = 0xBF;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
      if (left < 2 || p[1] < lo || p[1] > hi) return left < 2 ? p : p + 1;
      if (left < 3 || (p[2] & 0xC0) != 0x80) return left < 3 ? p : p + 2;
      if (left < 4 || (p[3] & 0xC0) != 0x80) return left < 4 ? p : p + 3;
      p += 4;
    } else {
      return p;
    }
  }
}

}  // namespace vurn_core::json::scan
