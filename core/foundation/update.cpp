/*
 * Reads version texts leniently and orders them. Both sides are parsed into three numbers and an
 * optional pre-release; the numbers decide where they differ, and otherwise the pre-release
 * identifiers are compared pair by pair. Unreadable numbers count as 0 rather than as errors.
 */
#include "core/foundation/update.hpp"

#include <tuple>
#include <vector>

#include "core/foundation/host.hpp"

namespace vurn_core::update {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The piece's leading digits as a number; 0 without any or past 64 bits.
std::uint64_t leading_number(std::string_view s) {
  std::uint64_t n = 0;
  for (char c : s) {
    if (!is_digit(c)) break;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication: n * 10 + d fits in 64 bits exactly when n <= (UINT64_MAX -
    // d) / 10.
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

bool is_numeric(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!is_digit(c)) return false;
  return true;
}

std::vector<std::string_view> identifiers(std::string_view pre) {
  std::vector<std::string_view> out;
  while (true) {
    const auto dot = pre.find('.');
    out.push_back(pre.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    pre.remove_prefix(dot + 1);
  }
}

// <0, 0, >0 as identifier a is lower than, equal to or higher than b.
int compare_identifier(std::string_view a, std::string_view b) {
  const bool na = is_numeric(a), nb = is_numeric(b);
  if (na && nb) {
    // Comparing lengths first puts "9" below "10", which byte order would reverse, and without a
    // conversion long numbers cannot overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
  }
  if (na != nb) return na ? -1 : 1;
  return a.compare(b);
}

}  // namespace

ParsedVersion parse_version(std::string_view text) {
  const std::string trimmed = trim_unicode_space(text);
  std::string_view s = trimmed;
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  // Cut before the dash is looked for, so the dash in "1.2.3+a-b" does not start a pre-release.
  if (const auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  ParsedVersion v;
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    s = s.substr(0, dash);
  }
  std::uint64_t* numbers[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? s.find('.') : std::string_view::npos;
    *numbers[i] = leading_number(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return v;
}

bool compare_versions(std::string_view candidate, std::string_view base) noexcept {
  const ParsedVersion a = parse_version(candidate), b = parse_version(base);
  const auto core_a = std::tie(a.major, a.minor, a.patch), core_b = std::tie(b.major, b.minor, b.patch);
  if (core_a != core_b) return core_a > core_b;
  // With equal numbers, 1.0.0 is newer than 1.0.0-rc, and two versions without a pre-release give
  // false.
  if (!a.pre) return b.pre.has_value();
  if (!b.pre) return false;
  const auto ia = identifiers(*a.pre), ib = identifiers(*b.pre);
  for (std::size_t i = 0; i < ia.size() && i < ib.size(); ++i) {
    if (const int c = compare_identifier(ia[i], ib[i]); c != 0) return c > 0;
  }
  // The shared identifiers are all equal here, so "rc.1" is above "rc", and identical lists give
  // false.
  return ia.size() > ib.size();
}

}  // namespace vurn_core::update
