#pragma once

// The JSON form of the health record, as every form of the status writes and reads it.

#include "vurn_core/json/value.hpp"
#include "vurn_core/result.hpp"
#include "vurn_core/state/json_read.hpp"
#include "vurn_core/telemetry/health.hpp"

namespace vurn_core::telemetry::health {

// {"verdict":…,"conditions":[…],"recent":[…]}; every member always written.
json::Value to_json(const Health& h);
json::Value to_json(const Problem& p);

Result<Health, state::json_read::ReadError> read_health(const json::Value& v, state::json_read::Mode mode);
Result<Problem, state::json_read::ReadError> read_problem(const json::Value& v, state::json_read::Mode mode);

}  // namespace vurn_core::telemetry::health
