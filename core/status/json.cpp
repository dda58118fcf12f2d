#include "core/status/json.hpp"

#include "core/json/parse.hpp"
#include "core/routing/report.hpp"
#include "core/status/fields.hpp"
#include "core/telemetry/health_json.hpp"

namespace vurn_core::status {

using json::Value;
using namespace fields;

namespace {

using ReadError = json::Error;

constexpr json::Words<ModelState, 5> kStates{{"starting", "loading", "loaded", "idle", "failed"}};

Result<GpuView, ReadError> gpu_view(const Value& v) {
  return json::read_fields<GpuView>(v, "struct GpuView", kGpuFields);
}

Result<EngineHealth, ReadError> engine_health(const Value& v) {
  return json::read_fields<EngineHealth>(v, "struct EngineHealth", kEngineFields);
}

}  // namespace

namespace fields {

Result<ModelState, json::Error> ModelStateCodec::operator()(const Value& v) const {
  if (v.is_string()) return kStates(v);
  if (v.is_object() && v.size() == 1 && v.members()[0].value.is_null()) return kStates(v.members()[0].name);
  return fail(json::error_at("expected value", v));
}

Result<std::vector<EngineHealth>, json::Error> EngineListCodec::operator()(const Value& v) const {
  return json::read_vector(v, engine_health);
}

void EngineListCodec::write(json::Writer& w, const std::vector<EngineHealth>& engines) const {
  w.begin_array();
  for (const auto& e : engines) json::write_fields(w, e, kEngineFields);
  w.end_array();
}

Result<std::vector<GpuView>, json::Error> GpuListCodec::operator()(const Value& v) const {
  return json::read_vector(v, gpu_view);
}

void GpuListCodec::write(json::Writer& w, const std::vector<GpuView>& gpus) const {
  w.begin_array();
  for (const auto& g : gpus) json::write_fields(w, g, kGpuFields);
  w.end_array();
}

}  // namespace fields

Result<ProgressView, json::Error> read_json(const Value& v, json::Tag<ProgressView>) {
  return json::read_fields<ProgressView>(v, "struct ProgressView", kProgressFields);
}
Result<ModelView, json::Error> read_json(const Value& v, json::Tag<ModelView>) {
  return json::read_fields<ModelView>(v, "struct ModelView", kModelFields);
}
Result<RouteStep, json::Error> read_json(const Value& v, json::Tag<RouteStep>) {
  return json::read_fields<RouteStep>(v, "struct RouteStep", kStepFields);
}
Result<RouteView, json::Error> read_json(const Value& v, json::Tag<RouteView>) {
  return json::read_fields<RouteView>(v, "struct RouteView", kRouteFields);
}
Result<DeviceView, json::Error> read_json(const Value& v, json::Tag<DeviceView>) {
  return json::read_fields<DeviceView>(v, "struct DeviceView", kDeviceFields);
}
Result<StatusSnapshot, json::Error> read_json(const Value& v, json::Tag<StatusSnapshot>) {
  return json::read_fields<StatusSnapshot>(v, "struct StatusSnapshot", kSnapshotFields);
}

void to_json(json::Writer& w, const ProgressView& p) { json::write_fields(w, p, kProgressFields); }
void to_json(json::Writer& w, const ModelView& m) { json::write_fields(w, m, kModelFields); }
void to_json(json::Writer& w, const RouteStep& s) { json::write_fields(w, s, kStepFields); }
void to_json(json::Writer& w, const RouteView& r) { json::write_fields(w, r, kRouteFields); }
void to_json(json::Writer& w, const DeviceView& d) { json::write_fields(w, d, kDeviceFields); }
void to_json(json::Writer& w, const StatusSnapshot& s) { json::write_fields(w, s, kSnapshotFields); }

json::Value to_json(const StatusSnapshot& s) { return json::to_value(s); }
json::Value to_json(const ModelView& v) { return json::to_value(v); }

std::string to_pretty_json(const StatusSnapshot& s) { return json::write_pretty(s); }

Result<StatusSnapshot, json::Error> read_status_snapshot(std::string_view text,
                                                         std::optional<std::uint16_t> serve_port) {
  return json::read_document(text, [serve_port](const Value& v) {
    auto s = json::read_as<StatusSnapshot>(v);
    if (s && serve_port && v.is_object() && !v.contains("serve_port")) s->serve_port = *serve_port;
    return s;
  });
}

Result<StatusSnapshot, json::Error> read_status_snapshot_value(const Value& v) { return json::read_as<StatusSnapshot>(v); }

bool operator==(const StatusSnapshot& a, const StatusSnapshot& b) {
  return json::fields_equal(a, b, kSnapshotFields);
}

}  // namespace vurn_core::status
