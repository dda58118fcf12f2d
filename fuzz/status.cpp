// The status snapshot (status.json, the control socket's Status reply), in both written forms.
#include "fuzz/fuzz.hpp"
#include "core/status/json.hpp"
#include "core/json/write.hpp"

namespace status = vurn_core::status;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = vurn_fuzz::text(data, size);
  vurn_fuzz::round_trip(input, status::read_status_snapshot,
                        [](const status::StatusSnapshot& s) { return vurn_core::json::write_compact(s); });
  vurn_fuzz::round_trip(input, status::read_status_snapshot, status::to_pretty_json);
  return 0;
}
