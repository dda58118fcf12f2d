// The update record (state/update.json).
#include "core/platform/update.hpp"
#include "fuzz/fuzz.hpp"

VURN_FUZZ_ROUND_TRIP(vurn_core::platform::update::parse_update_record, vurn_core::platform::update::render_update_record)
