// The log filter's directives read from their text.

#include "core/foundation/log_filter.hpp"

#include "core/foundation/log_record.hpp"

#include <algorithm>
#include <cctype>

namespace vurn_core::log {

namespace {
std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<int> parse_filter_level(std::string_view text) {
  std::string t = lower_trimmed(text);
  if (t == "off") return kOff;
  if (auto l = parse_level(t)) return static_cast<int>(*l);
  return std::nullopt;
}
}  // namespace

std::optional<std::vector<Directive>> parse_directives(std::string_view directives) {
  std::vector<Directive> parsed;
  std::size_t start = 0;
  while (start <= directives.size()) {
    std::size_t comma = directives.find(',', start);
    std::string_view item =
        directives.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    if (lower_trimmed(item).empty()) continue;
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto l = parse_filter_level(item);
      if (!l) return std::nullopt;
      parsed.push_back({"", *l});
      continue;
    }
    std::string_view target = item.substr(0, eq);
    while (!target.empty() && (target.front() == ' ' || target.front() == '\t')) target.remove_prefix(1);
    while (!target.empty() && (target.back() == ' ' || target.back() == '\t')) target.remove_suffix(1);
    auto l = parse_filter_level(item.substr(eq + 1));
    if (!l || target.empty()) return std::nullopt;
    parsed.push_back({std::string(target), *l});
  }
  if (parsed.empty()) return std::nullopt;
  // Without a bare level, targets not named get the default "info".
  bool has_default =
      std::any_of(parsed.begin(), parsed.end(), [](const Directive& d) { return d.target.empty(); });
  if (!has_default) parsed.insert(parsed.begin(), {"", static_cast<int>(Level::Info)});
  return parsed;
}

int max_level_of(const std::vector<Directive>& directives) {
  int m = kOff;
  for (const auto& d : directives) m = std::max(m, d.level);
  return m;
}

}  // namespace vurn_core::log
