#pragma once

// Byte classes tested eight bytes at a time, for the scans that look at every byte of a request or
// a log line. Each test gives a flag in the high bit of every byte of the word that is in the
// class. The lowest flag of a word is always right; flags above a flagged byte may be wrong (a
// borrow), so a caller takes only the first flagged byte, or only whether there is one.

#include <cstdint>
#include <cstring>

namespace vurn_core {

inline constexpr std::uint64_t kEveryByte = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// The eight bytes at `p`, the first in the lowest byte on this little-endian machine.
inline std::uint64_t load_word(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Bytes below `n` (n at most 0x80).
constexpr std::uint64_t bytes_below(std::uint64_t w, std::uint8_t n) noexcept {
  return (w - kEveryByte * n) & ~w & kHighBits;
}
// Bytes equal to `c`.
constexpr std::uint64_t bytes_equal(std::uint64_t w, std::uint8_t c) noexcept { return bytes_below(w ^ (kEveryByte * c), 1); }
// Bytes of 0x80 and above.
constexpr std::uint64_t bytes_high(std::uint64_t w) noexcept { return w & kHighBits; }

}  // namespace vurn_core
