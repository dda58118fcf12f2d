// Tool-output compaction of one text: a changed text is shorter, and a text of valid UTF-8 stays
// valid UTF-8 (no character is split).
#include "core/json/scan.hpp"
#include "core/serve/compact.hpp"
#include "fuzz/fuzz.hpp"

namespace {
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const vurn_core::json::scan::uchar*>(s.data());
  return vurn_core::json::scan::invalid_utf8(p, p + s.size()) == nullptr;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vurn_fuzz::text(data, size);
  std::string text(input);
  const bool changed = vurn_core::serve::compact_tool_output_text(text);
  if (changed != (text != input)) vurn_fuzz::fault("the change reported is not the change made", input);
  if (changed && text.size() >= input.size()) vurn_fuzz::fault("a compacted text is not shorter", input);
  if (changed && valid_utf8(input) && !valid_utf8(text)) vurn_fuzz::fault("a character was split", input);
  (void)vurn_core::serve::is_match_line(input);
  return 0;
}
