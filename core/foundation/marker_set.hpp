#pragma once

// A few fixed texts looked for together in one pass over a text, such as the names a reply stream's
// readers look for in every event. Each text is found by one of its bytes, its key, chosen rare in
// the texts searched (an underscore, a dot); the pass looks for the keys 16 bytes at a time and
// compares a text only where its key is. An event stream of JSON has few of those bytes, so a pass
// costs well under one step per byte however many texts there are, where a search per text would
// go over the bytes once for each.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vurn_core {

class MarkerSet {
 public:
  static constexpr std::size_t kMostTexts = 8;
  static constexpr std::size_t kMostKeys = 4;

  struct Text {
    std::string_view text;  // a literal, outliving the set
    char key;               // a byte of the text: where it is, the text is compared
  };

  // Up to 8 texts of two bytes or more, with up to 4 different keys; each key in its text.
  constexpr MarkerSet(std::initializer_list<Text> texts) {
    for (const Text& t : texts) {
      const std::size_t i = count_++;
      text_[i] = t.text;
      key_at_[i] = t.text.find(t.key);
      auto& of = of_byte_[static_cast<unsigned char>(t.key)];
      if (of == 0) keys_[key_count_++] = t.key;
      of = static_cast<std::uint8_t>(of | 1u << i);
      // The byte beside the key: the one before it, or after it for a key that begins its text.
      if (key_at_[i] > 0) {
        auto& b = before_[static_cast<unsigned char>(t.text[key_at_[i] - 1])];
        b = static_cast<std::uint8_t>(b | 1u << i);
      } else {
        auto& a = after_[static_cast<unsigned char>(t.text[1])];
        a = static_cast<std::uint8_t>(a | 1u << i);
      }
    }
    for (std::size_t k = key_count_; k < kMostKeys; ++k) keys_[k] = keys_[0];
  }

  // The texts `s` holds, the i-th given as bit i.
  unsigned in(std::string_view s) const noexcept { return scan(s, (1u << count_) - 1); }
  // Whether `s` holds any of the texts (the look stops at the first found).
  bool any_in(std::string_view s) const noexcept { return scan(s, 0) != 0; }

 private:
  unsigned scan(std::string_view s, unsigned enough) const noexcept {
#if defined(__SSE2__)
    switch (key_count_) {
      case 1: return scan_keys<1>(s, enough);
      case 2: return scan_keys<2>(s, enough);
      case 3: return scan_keys<3>(s, enough);
      default: break;
    }
    return scan_keys<kMostKeys>(s, enough);
#else
    unsigned found = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (of_byte_[static_cast<unsigned char>(s[i])] != 0 && look(s, i, enough, found)) break;
    }
    return found;
#endif
  }

  // The texts that `s[at]`, a key, may lead: those not found yet whose byte beside the key is
  // there too. Most keys found are not in a text, and this tells so before any text is compared.
  unsigned led(std::string_view s, std::size_t at, unsigned found) const noexcept {
    unsigned beside = at > 0 ? before_[static_cast<unsigned char>(s[at - 1])] : 0u;
    if (at + 1 < s.size()) beside |= after_[static_cast<unsigned char>(s[at + 1])];
    return of_byte_[static_cast<unsigned char>(s[at])] & beside & ~found;
  }

  // Compares the texts of `led` at `at` and adds those there to `found`. True once `enough` of
  // them are found (0: any one). Out of line: the scan keeps its registers for the keys.
  [[gnu::noinline]] bool compare(std::string_view s, std::size_t at, unsigned led, unsigned enough,
                                 unsigned& found) const noexcept {
    for (; led != 0; led &= led - 1) {
      const auto i = static_cast<unsigned>(std::countr_zero(led));
      if (text_at(s, at, i)) found |= 1u << i;
    }
    return enough == 0 ? found != 0 : (found & enough) == enough;
  }

  bool look(std::string_view s, std::size_t at, unsigned enough, unsigned& found) const noexcept {
    const unsigned texts = led(s, at, found);
    return texts != 0 && compare(s, at, texts, enough, found);
  }

#if defined(__SSE2__)
  // The texts found, once `enough` of them are (0: any one is), with `K` keys looked for in
  // blocks of 32 bytes; the last bytes in a block that ends with the text, less those looked at.
  template <std::size_t K>
  unsigned scan_keys(std::string_view s, unsigned enough) const noexcept {
    const char* const p = s.data();
    const std::size_t n = s.size();
    unsigned found = 0;
    std::array<__m128i, K> keys;
    for (std::size_t k = 0; k < K; ++k) keys[k] = _mm_set1_epi8(keys_[k]);
    const auto mask16 = [&](std::size_t at) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      __m128i m = _mm_cmpeq_epi8(b, keys[0]);
      for (std::size_t k = 1; k < K; ++k) m = _mm_or_si128(m, _mm_cmpeq_epi8(b, keys[k]));
      return static_cast<std::uint32_t>(_mm_movemask_epi8(m));
    };
    const auto mask32 = [&](std::size_t at) { return mask16(at) | mask16(at + 16) << 16; };
    const auto hits = [&](std::size_t at, std::uint32_t bits) {
      for (; bits != 0; bits &= bits - 1) {
        if (look(s, at + static_cast<std::size_t>(std::countr_zero(bits)), enough, found)) return true;
      }
      return false;
    };
    std::size_t i = 0;
    if (n >= 32) {
      for (; i + 32 <= n; i += 32) {
        if (const std::uint32_t m = mask32(i); m != 0 && hits(i, m)) return found;
      }
      if (i < n) (void)hits(n - 32, mask32(n - 32) >> (i - (n - 32)) << (i - (n - 32)));
      return found;
    }
    if (n >= 16) {
      if (hits(0, mask16(0))) return found;
      if (n > 16) (void)hits(n - 16, mask16(n - 16) >> (32 - n) << (32 - n));
      return found;
    }
    for (; i < n; ++i) {
      if (of_byte_[static_cast<unsigned char>(p[i])] != 0 && look(s, i, enough, found)) break;
    }
    return found;
  }
#endif

  // Whether the i-th text is in `s` with its key at `at`. Compared byte by byte, its ends first:
  // most keys found are not in a text, and a call out would cost the scan its registers.
  bool text_at(std::string_view s, std::size_t at, unsigned i) const noexcept {
    const std::size_t key = key_at_[i];
    const std::string_view t = text_[i];
    if (at < key || s.size() - (at - key) < t.size()) return false;
    const char* q = s.data() + (at - key);
    if (q[0] != t.front() || q[t.size() - 1] != t.back()) return false;
    for (std::size_t j = 1; j + 1 < t.size(); ++j) {
      if (q[j] != t[j]) return false;
    }
    return true;
  }

  std::array<std::string_view, kMostTexts> text_{};
  std::array<std::size_t, kMostTexts> key_at_{};
  std::array<std::uint8_t, 256> of_byte_{};  // for each byte, the texts it is the key of
  std::array<std::uint8_t, 256> before_{};   // the texts with that byte just before their key
  std::array<std::uint8_t, 256> after_{};    // the texts that begin with their key, that byte after it
  std::array<char, kMostKeys> keys_{};
  std::size_t count_ = 0;
  std::size_t key_count_ = 0;
};

}  // namespace vurn_core
