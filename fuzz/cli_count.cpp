// The command line's decimal counts (--timeout, --context, --after): what it takes is exactly a
// "+" or none, then digits whose value is within the limit; the value is those digits.
#include "fuzz/fuzz.hpp"
#include "app/src/cli.hpp"

#include <limits>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the limit: a 32-bit or 64-bit one, or a small one.
  const std::uint64_t limits[] = {std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint64_t>::max(), 100, 0};
  const std::uint64_t max = limits[data[0] % 4];
  const std::string_view text = vurn_fuzz::text(data + 1, size - 1);
  auto n = tessaryn::parse_count(text, max);
  auto* value = std::get_if<std::uint64_t>(&n);
  if (!value) return 0;
  if (*value > max) vurn_fuzz::fault("a count above its limit", text);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) vurn_fuzz::fault("a count without digits", text);
  for (char c : digits) {
    if (c < '0' || c > '9') vurn_fuzz::fault("a count with a character other than a digit", text);
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (std::to_string(*value) != digits) vurn_fuzz::fault("a count whose value is not its digits", text);
  return 0;
}
