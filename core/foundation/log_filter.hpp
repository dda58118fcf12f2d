#pragma once

// The log filter: the directives that say which targets log at which level, read from their text
// and matched against each record's target. Internal to the logger (core/foundation/log*.cpp);
// code that logs includes log.hpp.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vurn_core::log {

// The level of a directive that lets nothing through ("off").
inline constexpr int kOff = 0;

struct Directive {
  std::string target;  // empty: every target
  int level;
};

// The directives of a comma-separated list (log.hpp's set_filter), with "info" for the targets
// not named when the list has no bare level; nullopt when the text does not parse.
std::optional<std::vector<Directive>> parse_directives(std::string_view directives);

// The highest level any of the directives lets through.
int max_level_of(const std::vector<Directive>& directives);

// Whether `target` is `prefix` or a module below it ("a::b" is below "a").
inline bool target_under(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// The level that `target` logs at: the longest matching directive's, the last of equal ones.
// Asked for every record, so here where the write path can take it in.
inline int level_for(const std::vector<Directive>& directives, std::string_view target) {
  int level = kOff;
  std::size_t best = 0;
  bool found = false;
  for (const auto& d : directives) {
    if (!target_under(target, d.target)) continue;
    if (!found || d.target.size() >= best) {
      best = d.target.size();
      level = d.level;
      found = true;
    }
  }
  return level;
}

}  // namespace vurn_core::log
