/*
 * Checks key expressions and matches them against keys, chunk by chunk between slashes. Matching
 * first validates both sides, then splits them and walks the two chunk lists together, with
 * recursion for the wildcards that can take a varying length. The chunks are views into the
 * caller's text, which must outlive them.
 */
#include "core/transport/zenoh/keyexpr.hpp"

#include <cstddef>
#include <vector>

namespace vurn_core::transport::zenoh::keyexpr {

namespace {

// Keeps empty chunks: "a//b" gives "a", "" and "b", and a leading or trailing slash gives an empty
// one too, so that valid_chunk can refuse them.
std::vector<std::string_view> chunks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

bool valid_chunk(std::string_view c) {
  if (c.empty()) return false;
  if (c == "*" || c == "**") return true;
  if (c == "$*") return false;  // written "*"
  for (std::size_t i = 0; i < c.size(); ++i) {
    const char ch = c[i];
    if (ch == '#' || ch == '?') return false;
    if (ch == '$') {
      if (i + 1 >= c.size() || c[i + 1] != '*') return false;
      if (i + 3 < c.size() && c[i + 2] == '$' && c[i + 3] == '*') return false;  // "$*$*"
      // Steps over the star of "$*", which the bare-star check below would otherwise refuse.
      ++i;
      continue;
    }
    if (ch == '*') return false;  // a bare star inside a longer chunk
  }
  return true;
}

// Whether the chunk pattern `p` (with "$*" globs) matches the plain chunk `k`.
bool chunk_matches(std::string_view p, std::string_view k) {
  if (p == "*") return true;
  std::size_t star = p.find("$*");
  if (star == std::string_view::npos) return p == k;
  std::string_view head = p.substr(0, star);
  if (k.substr(0, head.size()) != head) return false;
  std::string_view rest = p.substr(star + 2);
  // Tries each length for the glob, including none: for "a$*c" and "abc" the rest "c" fails on
  // "bc", then matches at i = 2.
  for (std::size_t i = head.size(); i <= k.size(); ++i) {
    if (chunk_matches(rest, k.substr(i))) return true;
  }
  return false;
}

bool match_from(const std::vector<std::string_view>& p, std::size_t pi,
                const std::vector<std::string_view>& k, std::size_t ki) {
  while (pi < p.size()) {
    if (p[pi] == "**") {
      for (std::size_t skip = ki; skip <= k.size(); ++skip) {
        if (match_from(p, pi + 1, k, skip)) return true;
      }
      return false;
    }
    if (ki >= k.size() || !chunk_matches(p[pi], k[ki])) return false;
    ++pi;
    ++ki;
  }
  // Key chunks left over mean no match: "a" does not match "a/b".
  return ki == k.size();
}

}  // namespace

bool is_valid(std::string_view expr) {
  if (expr.empty()) return false;
  auto cs = chunks(expr);
  for (std::size_t i = 0; i < cs.size(); ++i) {
    if (!valid_chunk(cs[i])) return false;
    if (cs[i] == "**" && i + 1 < cs.size() && (cs[i + 1] == "**" || cs[i + 1] == "*")) return false;
  }
  return true;
}

bool matches(std::string_view expr, std::string_view key) {
  if (!is_valid(expr) || !is_valid(key)) return false;
  return match_from(chunks(expr), 0, chunks(key), 0);
}

}  // namespace vurn_core::transport::zenoh::keyexpr
