// The installer's lines taken out of a shell file: what is left holds no installer comment and is
// every other line of the input, byte for byte and in order.
#include <string>

#include "core/platform/command_path.hpp"
#include "fuzz/fuzz.hpp"

namespace cp = vurn_core::platform::command_path;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vurn_fuzz::text(data, size);
  const std::string out = cp::remove_profile_lines(text);
  if (out.find(cp::kInstallerComment) != std::string::npos) vurn_fuzz::fault("an installer line is left", out);
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '\n') ++end;
    if (end < text.size()) ++end;  // the line keeps its line break
    const std::string_view line = text.substr(start, end - start);
    if (line.find(cp::kInstallerComment) == std::string_view::npos) kept.append(line);
    start = end;
  }
  if (kept != out) vurn_fuzz::fault("other lines were changed", kept, out);
  return 0;
}
