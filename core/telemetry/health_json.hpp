#pragma once

// The JSON form of the health record, as every form of the status writes and reads it.

#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/foundation/result.hpp"
#include "core/telemetry/health.hpp"

namespace vurn_core::telemetry::health {

// {"verdict":…,"conditions":[…],"recent":[…]}; every member always written.
void to_json(json::Writer& w, const Health& h);
void to_json(json::Writer& w, const Problem& p);

// The records as members of other records (json::RecordReader) or through json::read_as.
Result<Health, json::Error> read_json(const json::Value& v, json::Tag<Health>);
Result<Problem, json::Error> read_json(const json::Value& v, json::Tag<Problem>);

}  // namespace vurn_core::telemetry::health
