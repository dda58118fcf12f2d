#include "core/facts/machine_id.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/foundation/hash.hpp"
#include "core/foundation/atomic.hpp"
#include "core/foundation/root.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::facts {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> read_trimmed(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = ss.str();
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::string read_machine_id(const fs::path& root) {
  return read_machine_id(root, {"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

std::string read_machine_id(const fs::path& root, const std::vector<fs::path>& system_files) {
  const fs::path stored = state_dir(root) / "machine-id";
  std::optional<std::string> id;
  for (const auto& f : system_files) {
    if ((id = read_trimmed(f))) break;
  }
  if (!id) id = read_trimmed(stored);
  if (!id) {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
      ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    if (got == sizeof bytes) {
      id = hex_encode(std::span<const std::uint8_t>(bytes, sizeof bytes));
    } else {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    runtime::Clock::system().wall_now().time_since_epoch())
                    .count();
      std::string seed = std::to_string(ns < 0 ? 0 : ns) + " " + std::to_string(::getpid()) + " " + stored.string();
      id = sha256_hex(seed).substr(0, 32);
    }
    (void)write_file_atomic(stored, *id, false);
  }
  return sha256_hex(*id);
}

}  // namespace vurn_core::facts
