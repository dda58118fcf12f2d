#include "core/http/headers.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vurn_core::http {

namespace {
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Field names are compared for every lookup of every request and reply: eight bytes at a time.
std::uint64_t load8(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint64_t load4(const char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The eight bytes with each ASCII capital letter made small and every other byte as it is.
std::uint64_t lower8(std::uint64_t w) noexcept {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t low = w & kLow7;  // no carry crosses a byte below
  const std::uint64_t at_least_a = low + 0x3F3F3F3F3F3F3F3FULL;  // top bit: 'A' (0x41) or above
  const std::uint64_t past_z = low + 0x2525252525252525ULL;      // top bit: above 'Z' (0x5A)
  const std::uint64_t capital = at_least_a & ~past_z & ~w & kHigh;
  return w | (capital >> 2);  // 0x80 becomes 0x20 within its byte
}

[[gnu::noinline]] bool same_letters(const char* a, const char* b, std::size_t n) noexcept {
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      if (lower8(load8(a + i)) != lower8(load8(b + i))) return false;
    }
    // The last bytes, in a word that may overlap the one before.
    return n % 8 == 0 || lower8(load8(a + n - 8)) == lower8(load8(b + n - 8));
  }
  if (n >= 4) {
    const std::uint64_t x = load4(a) | load4(a + n - 4) << 32;
    const std::uint64_t y = load4(b) | load4(b + n - 4) << 32;
    return lower8(x) == lower8(y);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Inlined into the lookups (forced: left to itself the compiler makes it a call), so that a field
// whose length differs from the name asked for, as most do, costs a compare and no call.
[[gnu::always_inline]] inline bool same_name(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && same_letters(a.data(), b.data(), a.size());
}
}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept { return same_name(a, b); }

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& h : items_) {
    if (same_name(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::string_view> HeaderView::get(std::string_view name) const {
  for (const auto& h : items_) {
    if (same_name(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// The strings are moved once, into the list itself: a short one's bytes are copied by each move.
void Headers::set(std::string name, std::string value) {
  erase(name);
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::set_all(Headers&& other) {
  items_.reserve(items_.size() + other.items_.size());  // grown once, not field by field
  for (auto& h : other.items_) {
    erase(h.name);
    items_.emplace_back(std::move(h));
  }
  other.items_.clear();
}

std::size_t Headers::erase(std::string_view name) {
  // Mostly the field is not there (set() of a new one): nothing is moved then.
  auto first = std::find_if(items_.begin(), items_.end(), [&](const Header& h) { return same_name(h.name, name); });
  if (first == items_.end()) return 0;
  auto before = items_.size();
  items_.erase(std::remove_if(first, items_.end(), [&](const Header& h) { return same_name(h.name, name); }),
               items_.end());
  return before - items_.size();
}

std::string redact_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return "(url)";
  std::string_view scheme = url.substr(0, scheme_end);
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return "(url)";
  }
  std::string_view rest = url.substr(scheme_end + 3);
  // The authority ends at the first '/', '?' or '#'.
  auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  auto path_end = tail.find_first_of("?#");
  std::string_view path = tail.substr(0, path_end);
  std::string out;
  out.reserve(scheme.size() + 3 + authority.size() + path.size());
  for (char c : scheme) out.push_back(lower(c));
  out += "://";
  out += authority;
  out += path;
  return out;
}

}  // namespace vurn_core::http
