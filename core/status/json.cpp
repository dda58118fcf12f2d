#include "core/status/json.hpp"

#include "core/facts/facts.hpp"
#include "core/facts/settings.hpp"
#include "core/json/fields.hpp"
#include "core/json/parse.hpp"
#include "core/routing/report.hpp"
#include "core/telemetry/health_json.hpp"

namespace vurn_core::status {

namespace {

using json::Value;
using ReadError = json::Error;

constexpr json::Words<Phase, 4> kPhases{{"needs_setup", "idle", "deploying", "serving"}};
constexpr json::Words<ModelState, 5> kStates{{"starting", "loading", "loaded", "idle", "failed"}};
constexpr json::Words<StepState, 4> kSteps{{"in_use", "ready", "failing", "unavailable"}};
constexpr json::Words<PeerTrouble, 3> kTroubles{{"refused", "blocked", "silent"}};

// A name, or an object whose one member is the name holding null.
Result<ModelState, ReadError> model_state(const Value& v) {
  if (v.is_string()) return kStates(v);
  if (v.is_object() && v.size() == 1 && v.members()[0].value.is_null()) return kStates(v.members()[0].name);
  return fail(json::error_at("expected value", v));
}

struct ModelStateCodec {
  Result<ModelState, ReadError> operator()(const Value& v) const { return model_state(v); }
  std::string_view name(ModelState s) const { return model_state_word(s); }
};

constexpr auto kProgressFields = [](auto& f, auto& p) {
  f.required("stage", p.stage);
  f.required("pct", p.pct);
  f.omittable("bytes_per_sec", p.bytes_per_sec);
  f.omittable("eta_secs", p.eta_secs);
};

constexpr auto kModelFields = [](auto& f, auto& m) {
  f.required("pipeline_id", m.pipeline_id);
  f.required("model_name", m.model_name);
  f.omittable("display_name", m.display_name);
  f.nullable("alias", m.alias);
  f.required("installed", m.installed);
  f.required("serving", m.serving);
  f.nullable("port", m.port);
  f.nullable("progress", m.progress);
  f.omittable("context", m.context);
  f.omittable("context_source", m.context_source);
  f.omittable("context_budget", m.context_budget);
  f.omittable("settings", m.settings);
  f.omittable("size_bytes", m.size_bytes);
  f.omittable("state", m.state, ModelStateCodec{});
  f.omittable("load_error", m.load_error);
  f.omittable("state_since", m.state_since);
  f.omittable("load_expected_secs", m.load_expected_secs);
  f.omittable("layers_on_gpu", m.layers_on_gpu);
  f.omittable("layers", m.layers);
  f.nullable("inference", m.inference);
  f.omittable("download_error", m.download_error);
  f.omittable("retry_at", m.retry_at);
  f.omittable("tools", m.tools);
  f.omittable("backup", m.backup);
};

constexpr auto kEngineFields = [](auto& f, auto& e) {
  f.required("kind", e.kind);
  f.required("running", e.running);
  f.required("models", e.models);
  f.omittable("contexts", e.contexts);
  f.omittable("budgets", e.budgets);
  f.omittable("error", e.error);
  f.omittable("left_out", e.left_out);
  f.omittable("build", e.build);
};

constexpr auto kGpuFields = [](auto& f, auto& g) {
  f.required("device", g.device);
  f.required("name", g.name);
  f.required("total_bytes", g.total_bytes);
  f.required("free_bytes", g.free_bytes);
};

Result<GpuView, ReadError> gpu_view(const Value& v) {
  return json::read_fields<GpuView>(v, "struct GpuView", kGpuFields);
}

Result<EngineHealth, ReadError> engine_health(const Value& v) {
  return json::read_fields<EngineHealth>(v, "struct EngineHealth", kEngineFields);
}

// The engines' health and the device listing's records belong to the engines; the snapshot reads
// and writes them here.
struct EngineListCodec {
  Result<std::vector<EngineHealth>, ReadError> operator()(const Value& v) const {
    return json::read_vector(v, engine_health);
  }
  void write(json::Writer& w, const std::vector<EngineHealth>& engines) const {
    w.begin_array();
    for (const auto& e : engines) json::write_fields(w, e, kEngineFields);
    w.end_array();
  }
};

struct GpuListCodec {
  Result<std::vector<GpuView>, ReadError> operator()(const Value& v) const { return json::read_vector(v, gpu_view); }
  void write(json::Writer& w, const std::vector<GpuView>& gpus) const {
    w.begin_array();
    for (const auto& g : gpus) json::write_fields(w, g, kGpuFields);
    w.end_array();
  }
};

constexpr auto kStepFields = [](auto& f, auto& s) {
  f.required("kind", s.kind);
  f.omittable("model", s.model);
  f.omittable("provider", s.provider);
  f.omittable("pipeline_id", s.pipeline_id);
  f.omittable("now", s.now, kSteps);
  f.omittable("trouble", s.trouble, kTroubles);
  f.omittable("endpoint", s.endpoint);
};

constexpr auto kRouteFields = [](auto& f, auto& r) {
  f.omittable("revision", r.revision);
  f.required("steps", r.steps);
  f.omittable("rules", r.rules);
  f.omittable("fixed", r.fixed);
  f.omittable("refused", r.refused);
  f.omittable("by_rule", r.by_rule);
};

constexpr auto kDeviceFields = [](auto& f, auto& d) {
  f.required("device_id", d.device_id);
  f.nullable("name", d.name);
};

constexpr auto kSnapshotFields = [](auto& f, auto& s) {
  f.required("version", s.version);
  f.defaulted("edition", s.edition, "headless");
  f.required("phase", s.phase, kPhases);
  f.required("engines", s.engines, EngineListCodec{});
  f.nullable("update_available", s.update_available, json::InArray::Required);
  f.nullable("device", s.device);
  f.defaulted("models", s.models);
  f.defaulted("transport_connected", s.transport_connected);
  f.nullable("hostname", s.hostname);
  f.defaulted("serve_port", s.serve_port, [] { return facts::serve_port(); });
  f.omittable("lan_api", s.lan_api);
  f.omittable("gpus", s.gpus, GpuListCodec{});
  f.nullable("routing", s.routing);
  f.omittable("serving_via", s.serving_via);
  f.defaulted("connect_revision", s.connect_revision);
  f.omittable("removed_from_control", s.removed_from_control);
  f.defaulted("health", s.health);
  f.omittable("route", s.route);
  // Last: members added after the others keep their places in the array form.
  f.omittable("serves_apps", s.serves_apps);
  f.omittable("serve_problem", s.serve_problem);
};

}  // namespace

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

Result<StatusSnapshot, json::Error> read_status_snapshot(std::string_view text) {
  return json::read_document(text, &json::read_as<StatusSnapshot>);
}

Result<StatusSnapshot, json::Error> read_status_snapshot_value(const Value& v) { return json::read_as<StatusSnapshot>(v); }

bool operator==(const StatusSnapshot& a, const StatusSnapshot& b) {
  return a.transport_connected == b.transport_connected && a.serve_port == b.serve_port &&
         a.connect_revision == b.connect_revision && a.removed_from_control == b.removed_from_control &&
         a.version == b.version && a.edition == b.edition && a.phase == b.phase &&
         a.engines == b.engines && a.update_available == b.update_available && a.device == b.device &&
         a.models == b.models && a.hostname == b.hostname && a.serve_problem == b.serve_problem && a.lan_api == b.lan_api &&
         a.gpus == b.gpus && a.routing == b.routing && a.serving_via == b.serving_via && a.serves_apps == b.serves_apps &&
         a.health == b.health && a.route == b.route;
}

}  // namespace vurn_core::status
