// The desired state document (desired.json and what Brennix sends).
#include "fuzz/fuzz.hpp"
#include "core/state/desired.hpp"

VURN_FUZZ_ROUND_TRIP(vurn_core::state::desired::parse_desired_state,
                     vurn_core::state::desired::render_desired_state)
