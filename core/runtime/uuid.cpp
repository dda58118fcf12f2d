/*
 * Takes 16 bytes from the kernel, or from the clock when that fails, and passes them through one
 * formatter, so either source yields a well-formed version-4 string.
 */
#include "core/runtime/uuid.hpp"

#include <sys/random.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/runtime/clock.hpp"

namespace vurn_core::runtime {

namespace {

bool os_random(unsigned char (&bytes)[16]) {
  std::size_t got = 0;
  // A short read or an interrupting signal just goes round again; any other error leaves for
  // /dev/urandom, which refills the buffer from its start.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof bytes) return true;
  std::FILE* f = std::fopen("/dev/urandom", "rbe");
  if (!f) return false;
  const bool ok = std::fread(bytes, 1, sizeof bytes, f) == sizeof bytes;
  std::fclose(f);
  return ok;
}

}  // namespace

std::string uuid_v4_from_bytes(const unsigned char (&in)[16]) {
  unsigned char b[16];
  std::memcpy(b, in, 16);
  // Byte 6 keeps its low four bits and byte 8 its low six: 0xFF becomes 0x4F and 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::string new_uuid_v4() {
  unsigned char bytes[16] = {};
  if (!os_random(bytes)) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::system().wall_now().time_since_epoch())
            .count();
    // A 128-bit big-endian number whose high half is the sign extension.
    const auto value = static_cast<__int128>(ns);
    // Overwrites all 16 bytes, so nothing of a partial random read remains; byte 15 gets the
    // lowest eight bits.
    for (int i = 0; i < 16; ++i) bytes[15 - i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
  }
  return uuid_v4_from_bytes(bytes);
}

}  // namespace vurn_core::runtime
