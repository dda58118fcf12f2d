// Version texts: two texts split at the first line break are parsed and compared; no two versions
// are each newer than the other, none is newer than itself, and the order is the parsed one's.
#include <string>

#include "core/foundation/update.hpp"
#include "fuzz/fuzz.hpp"

namespace u = vurn_core::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vurn_fuzz::text(data, size);
  const auto cut = text.find('\n');
  const std::string_view a = text.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
  const bool ab = u::compare_versions(a, b), ba = u::compare_versions(b, a);
  if (ab && ba) vurn_fuzz::fault("each newer than the other", a, b);
  if (u::compare_versions(a, a)) vurn_fuzz::fault("newer than itself", a);
  const auto pa = u::parse_version(a), pb = u::parse_version(b);
  if (pa == pb && (ab || ba)) vurn_fuzz::fault("equal parses compare unequal", a, b);
  return 0;
}
