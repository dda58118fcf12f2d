#pragma once

// The JSON forms of the status records. One field list per record serves its reader and its
// writer (`to_json`): the compact text (control socket, user interface) and the pretty text with a
// two-space indent (`status.json`, diagnostics). The readers take parsed
// text and give the record or the reader's error with its position.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/status/records.hpp"
#include "core/json/error.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::status {

void to_json(json::Writer& w, const StatusSnapshot& s);
void to_json(json::Writer& w, const ModelView& v);
void to_json(json::Writer& w, const ProgressView& p);
void to_json(json::Writer& w, const RouteView& r);
void to_json(json::Writer& w, const RouteStep& s);
void to_json(json::Writer& w, const DeviceView& d);
// The snapshot and a model's view as Values, for the callers that hand them on as ones.
json::Value to_json(const StatusSnapshot& s);
json::Value to_json(const ModelView& v);

// The records as members of other records (json::RecordReader) or through json::read_as.
Result<StatusSnapshot, json::Error> read_json(const json::Value& v, json::Tag<StatusSnapshot>);
Result<ModelView, json::Error> read_json(const json::Value& v, json::Tag<ModelView>);
Result<ProgressView, json::Error> read_json(const json::Value& v, json::Tag<ProgressView>);
Result<RouteView, json::Error> read_json(const json::Value& v, json::Tag<RouteView>);
Result<RouteStep, json::Error> read_json(const json::Value& v, json::Tag<RouteStep>);
Result<DeviceView, json::Error> read_json(const json::Value& v, json::Tag<DeviceView>);

std::string to_pretty_json(const StatusSnapshot& s);

// One JSON value (the whole text; only white space may follow it) read as a snapshot. Errors
// carry " at line L column C" in text(). A snapshot object without `serve_port` (an older
// agent's) names `serve_port`, the port the reader's settings give (none: the default one).
Result<StatusSnapshot, json::Error> read_status_snapshot(std::string_view text,
                                                         std::optional<std::uint16_t> serve_port = std::nullopt);

// Readers over a value parsed from text (duplicates refused, positions reported).
Result<StatusSnapshot, json::Error> read_status_snapshot_value(const json::Value& v);

}  // namespace vurn_core::status
