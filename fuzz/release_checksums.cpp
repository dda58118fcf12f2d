// The lookup of a package's sum in a release's checksums.txt: a found sum is 64 lower-case hex
// digits that stand in the text (in some case) on a line naming the package.
#include <string>

#include "core/platform/update.hpp"
#include "fuzz/fuzz.hpp"

namespace up = vurn_core::platform::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vurn_fuzz::text(data, size);
  std::string lower(text);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  for (bool headless : {false, true}) {
    const std::string package = up::release_package_name(headless);
    auto sum = up::find_release_checksum(text, package);
    if (!sum) continue;
    if (sum->size() != 64) vurn_fuzz::fault("a sum that is not 64 digits", *sum);
    for (char c : *sum) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) vurn_fuzz::fault("a sum with other characters", *sum);
    }
    if (lower.find(*sum) == std::string::npos) vurn_fuzz::fault("a sum the text does not hold", *sum);
    if (text.find(package) == std::string_view::npos) vurn_fuzz::fault("a sum for a package the text never names");
  }
  return 0;
}
