// The device session (session.json).
#include "core/state/session.hpp"
#include "fuzz/fuzz.hpp"

VURN_FUZZ_ROUND_TRIP(vurn_core::state::session::parse_session, vurn_core::state::session::render_session)
