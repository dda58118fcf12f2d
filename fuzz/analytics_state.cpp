// The analytics queue's file (analytics.json) and the event times it carries.
#include "fuzz/fuzz.hpp"
#include "core/telemetry/analytics.hpp"

VURN_FUZZ_ROUND_TRIP(vurn_core::telemetry::analytics::parse_analytics_state,
                     vurn_core::telemetry::analytics::render_analytics_state)
