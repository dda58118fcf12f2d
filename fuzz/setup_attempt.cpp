// The set-up attempt (setup-attempt.json).
#include "core/state/setup_attempt.hpp"
#include "fuzz/fuzz.hpp"

// The parser and renderer go as a pair to the shared round-trip macro.
VURN_FUZZ_ROUND_TRIP(vurn_core::state::setup_attempt::parse_setup_attempt,
                     vurn_core::state::setup_attempt::render_setup_attempt)
