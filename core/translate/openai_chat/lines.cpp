#include "core/translate/openai_chat/lines.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "core/json/parse.hpp"

#include "core/foundation/host.hpp"

namespace vurn_core::translate::openai_chat {

namespace {

bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// The UTF-8 bytes of U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool three_byte_space(unsigned c) {
  return c == 0xE19A80 || (c >= 0xE28080 && c <= 0xE2808A) || c == 0xE280A8 || c == 0xE280A9 || c == 0xE280AF ||
         c == 0xE2819F || c == 0xE38080;
}

// The length of the Unicode white space sequence that ends `s` (0 when none).
std::size_t space_at_end(std::string_view s) {
  std::size_t n = s.size();
  if (n == 0) return 0;
  auto b = [&](std::size_t back) { return static_cast<unsigned char>(s[n - back]); };
  if (ascii_space(b(1))) return 1;
  if (n >= 2 && b(2) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (n >= 3 && three_byte_space((b(3) << 16) | (b(2) << 8) | b(1))) return 3;
  return 0;
}

std::string_view trim(std::string_view s) {
  for (std::size_t k; (k = unicode_space_at(s)) != 0;) s.remove_prefix(k);
  for (std::size_t k; (k = space_at_end(s)) != 0;) s.remove_suffix(k);
  return s;
}

bool has_high_byte(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) & 0x80) return true;
  return false;
}

}  // namespace

std::size_t unicode_space_at(std::string_view s) noexcept {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (ascii_space(b(0))) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3 && three_byte_space((b(0) << 16) | (b(1) << 8) | b(2))) return 3;
  return 0;
}

LineKind read_event_line(std::string_view line, std::string_view& payload) {
  line = trim(line);
  if (!line.starts_with("data:")) return LineKind::Other;
  payload = trim(line.substr(5));
  return payload == "[DONE]" ? LineKind::Done : LineKind::Data;
}

const json::Value* parse_event_payload(std::string_view payload, std::span<const std::string_view> members,
                                       json::ParseArena& arena) {
  if (auto parsed = json::parse_picked(payload, members, arena)) return *parsed;
  if (!has_high_byte(payload)) return nullptr;
  // Only a text with invalid UTF-8 is worth a second look.
  std::string repaired = lossy_utf8(payload);
  if (repaired == payload) return nullptr;
  auto again = json::parse_picked(repaired, members, arena);
  return again ? *again : nullptr;
}

}  // namespace vurn_core::translate::openai_chat
