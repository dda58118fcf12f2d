#pragma once

// The one UTF-8 check: where text from outside first breaks UTF-8. ASCII runs are passed over 16
// and 32 bytes a step where SSE2 is (x86-64), straight to the next byte of 0x80 or more.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vurn_core::utf8 {

using uchar = unsigned char;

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
inline const uchar* first_invalid(const uchar* p, const uchar* e) {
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

}  // namespace vurn_core::utf8
