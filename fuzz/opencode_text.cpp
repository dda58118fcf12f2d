// OpenCode's outside texts: the version words of `opencode --version` and the companion file's
// lines. Neither reader fails on any bytes; a version that reads is the number of its first word.
#include <charconv>

#include "core/connect/apps/opencode/opencode.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vurn_fuzz::text(data, size);
  (void)vurn_core::connect::apps::opencode::opencode_jsonc_text_sets_model(input);
  auto major = vurn_core::connect::apps::opencode::parse_major_version(input);
  if (major) {
    const std::string digits = std::to_string(*major);
    if (input.find(digits) == std::string_view::npos) vurn_fuzz::fault("the major version is not in the text");
  }
  return 0;
}
