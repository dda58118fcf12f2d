// The log filter's directives read from their text.

#include "core/foundation/log_filter.hpp"

#include "core/foundation/host.hpp"
#include "core/foundation/log_record.hpp"

#include <algorithm>

namespace vurn_core::log {

namespace {
// Turns a comma-separated list into directives and finds the highest level among them. Each item's
// level goes through one reader, which tries "off" itself because parse_level knows no such name.
// One bad item rejects the whole list, so callers get no partial result.
std::optional<int> parse_filter_level(std::string_view text) {
  const std::string_view t = trim_blanks(text);
  if (ascii_iequals(t, "off")) return kOff;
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
    // With no comma left, start goes one past the end and the loop stops; after a trailing comma
    // it equals the size, giving one last empty item to skip.
    start = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    if (trim_blanks(item).empty()) continue;
    // Splits at the first '=': "a=b=debug" leaves "b=debug" as the level, which fails.
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto l = parse_filter_level(item);
      if (!l) return std::nullopt;
      parsed.push_back({"", *l});
      continue;
    }
    const std::string_view target = trim_blanks(item.substr(0, eq));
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

// Starts from kOff, so an empty list gives 0; "info,net=debug" gives 4.
int max_level_of(const std::vector<Directive>& directives) {
  int m = kOff;
  for (const auto& d : directives) m = std::max(m, d.level);
  return m;
}

}  // namespace vurn_core::log
