// Secret masking over arbitrary text: it never fails, and a secret written as "password=<value>"
// after the text is never left in the clear, whatever the text before it opened.
#include <string>

#include "fuzz/fuzz.hpp"
#include "core/telemetry/diagnostics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vurn_core::telemetry::diagnostics::redact_secrets;
  const std::string_view in = vurn_fuzz::text(data, size);
  (void)redact_secrets(in);

  constexpr std::string_view kSecret = "Zq9secretvalue";
  if (in.find(kSecret) == std::string_view::npos) {
    const std::string line = std::string(in) + " password=" + std::string(kSecret) + " tail";
    const std::string out = redact_secrets(line);
    if (out.find(kSecret) != std::string::npos) vurn_fuzz::fault("secret left in the clear", line, out);
  }
  return 0;
}
