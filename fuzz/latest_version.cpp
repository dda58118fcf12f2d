// Brennix's latest-version answer (`Latest`) and the version text staging makes of it: a usable
// form is never empty and holds only ASCII letters, digits, ".", "-" and "+".
#include "core/control/messages.hpp"
#include "core/platform/update.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto latest = vurn_core::control::read_reply<vurn_core::control::Latest>(vurn_fuzz::text(data, size));
  if (!latest) return 0;
  auto usable = vurn_core::platform::update::usable_version(latest->latest_version);
  if (!usable) return 0;
  if (usable->empty() || usable->front() == 'v') vurn_fuzz::fault("an unusable form let through", *usable);
  for (char c : *usable) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '-' || c == '+';
    if (!ok) vurn_fuzz::fault("a version with a character a path or a line could take", *usable);
  }
  return 0;
}
