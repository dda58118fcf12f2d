// The model settings document. Its members are written in the hash map's order, which is left
// open, so only the records are compared.
#include "core/state/model_settings.hpp"
#include "fuzz/fuzz.hpp"

namespace settings = vurn_core::state::model_settings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vurn_fuzz::round_trip(vurn_fuzz::text(data, size), settings::parse_model_settings,
                        settings::render_model_settings, vurn_fuzz::Written::AnyOrder);
  return 0;
}
