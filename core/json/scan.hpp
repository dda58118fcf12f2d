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

// Whether a writer escapes the byte: '"', '\\' or a control character.
inline bool escaped_byte(uchar c) { return c == '"' || c == '\\' || c < 0x20; }

// Copies the 16 bytes at p to `to` and returns a mask of those a writer escapes (bit i for p[i]);
// with `del`, DEL (0x7F) is one of them too.
template <bool del>
inline unsigned copy16_escapes(const uchar* p, char* to) {
#if defined(__SSE2__)
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), a);
  const __m128i ctl = _mm_set1_epi8(0x1F);
  __m128i m =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8('"')), _mm_cmpeq_epi8(a, _mm_set1_epi8('\\'))),
                   _mm_cmpeq_epi8(_mm_max_epu8(a, ctl), ctl));
  if constexpr (del) m = _mm_or_si128(m, _mm_cmpeq_epi8(a, _mm_set1_epi8(0x7F)));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
#else
  std::memcpy(to, p, 16);
  unsigned m = 0;
  for (int i = 0; i < 16; ++i) {
    if (escaped_byte(p[i]) || (del && p[i] == 0x7F)) m |= 1u << i;
  }
  return m;
#endif
}

// Copies the 16 bytes at p to `to`.
inline void copy16(const uchar* p, char* to) {
#if defined(__SSE2__)
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
#else
  std::memcpy(to, p, 16);
#endif
}

// A mask of the bytes a writer escapes among the 64 at p (bit i for p[i]); with `del`, DEL (0x7F)
// is one of them too.
template <bool del>
inline std::uint64_t escapes64(const uchar* p) {
#if defined(__SSE2__)
  const __m128i ctl = _mm_set1_epi8(0x1F);
  auto block = [&](int i) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    __m128i m =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8('"')), _mm_cmpeq_epi8(a, _mm_set1_epi8('\\'))),
                     _mm_cmpeq_epi8(_mm_max_epu8(a, ctl), ctl));
    if constexpr (del) m = _mm_or_si128(m, _mm_cmpeq_epi8(a, _mm_set1_epi8(0x7F)));
    return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(m))} << (16 * i);
  };
  return block(0) | block(1) | block(2) | block(3);
#else
  std::uint64_t m = 0;
  for (int i = 0; i < 64; ++i) {
    if (escaped_byte(p[i]) || (del && p[i] == 0x7F)) m |= std::uint64_t{1} << i;
  }
  return m;
#endif
}

// The first byte of [p, e) that starts or continues an invalid UTF-8 sequence; nullptr when the
// text is valid.
inline const uchar* invalid_utf8(const uchar* p, const uchar* e) { return utf8::first_invalid(p, e); }

}  // namespace vurn_core::json::scan
