#include "core/foundation/update.hpp"

#include <array>
#include <cstdint>

namespace vurn_core::update {

namespace {

struct Version {
  std::array<std::uint64_t, 3> numbers{};
  std::string_view pre;  // empty: no pre-release part
  bool has_pre = false;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t leading_number(std::string_view s) {
  std::uint64_t n = 0;
  for (char c : s) {
    if (!is_digit(c)) break;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return UINT64_MAX;  // saturate
    n = n * 10 + d;
  }
  return n;
}

Version parse(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  Version v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = s.substr(dash + 1);
    v.has_pre = true;
    s = s.substr(0, dash);
  }
  for (std::size_t i = 0; i < 3 && !s.empty(); ++i) {
    auto dot = s.find('.');
    v.numbers[i] = leading_number(s.substr(0, dot));
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  }
  return v;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// <0, 0, >0 as a is older than, equal to or newer than b (both pre-release parts).
int compare_pre(std::string_view a, std::string_view b) {
  while (true) {
    if (a.empty() && b.empty()) return 0;
    if (a.empty()) return -1;  // fewer identifiers: lower precedence
    if (b.empty()) return 1;
    auto da = a.find('.'), db = b.find('.');
    std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    a = da == std::string_view::npos ? std::string_view{} : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view{} : b.substr(db + 1);
    bool na = all_digits(ia), nb = all_digits(ib);
    if (na && nb) {
      auto x = leading_number(ia), y = leading_number(ib);
      if (x != y) return x < y ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = ia.compare(ib); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
}

}  // namespace

bool compare_versions(std::string_view first, std::string_view second) noexcept {
  Version a = parse(first), b = parse(second);
  if (a.numbers != b.numbers) return a.numbers > b.numbers;
  if (a.has_pre != b.has_pre) return !a.has_pre;
  if (!a.has_pre) return false;
  return compare_pre(a.pre, b.pre) > 0;
}

}  // namespace vurn_core::update
