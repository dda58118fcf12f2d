// The status snapshot (status.json, the control socket's Status reply), in both written forms.
#include "fuzz/fuzz.hpp"
#include "core/status/json.hpp"
#include "core/json/write.hpp"

namespace status = vurn_core::status;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = vurn_fuzz::text(data, size);
  // As status.json is read back: without a port of the settings' own.
  const auto read = [](std::string_view text) { return status::read_status_snapshot(text, std::nullopt); };
  vurn_fuzz::round_trip(input, read,
                        [](const status::StatusSnapshot& s) { return vurn_core::json::write_compact(s); });
  vurn_fuzz::round_trip(input, read, status::to_pretty_json);
  return 0;
}
