#include "core/status/json.hpp"

#include "core/facts/facts.hpp"
#include "core/json/parse.hpp"
#include "core/json/record.hpp"
#include "core/json/write.hpp"
#include "core/routing/report.hpp"
#include "core/telemetry/health_json.hpp"

namespace vurn_core::daemon::status {

namespace {

using json::RecordReader;
using json::Value;
using ReadError = json::Error;

template <class T>
Value opt_or_null(const std::optional<T>& o) {
  if (!o) return Value();
  return Value(*o);
}

template <class M>
Value map_object(const M& m) {
  Value o = Value::object();
  for (const auto& [k, v] : m) o.push_member(k, Value(v));
  return o;
}

template <class T, class F>
Value list(const std::vector<T>& items, F&& f) {
  Value a = Value::array();
  a.reserve(items.size());
  for (const auto& i : items) a.push_back(f(i));
  return a;
}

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

// A member that takes its default only when missing: null is refused.
template <class T>
Result<std::optional<T>, ReadError> given(const Value& v) {
  auto r = json::read_as<T>(v);
  if (!r) return fail(std::move(r).error());
  return std::optional<T>(std::move(r).value());
}

Result<ProgressView, ReadError> progress(const Value& v) {
  RecordReader r(v, "struct ProgressView");
  ProgressView p;
  p.stage = r.required<std::string>("stage");
  p.pct = r.required<std::uint8_t>("pct");
  p.bytes_per_sec = r.optional<std::uint64_t>("bytes_per_sec");
  p.eta_secs = r.optional<std::uint64_t>("eta_secs");
  return r.result(std::move(p));
}

Result<ModelView, ReadError> model_view(const Value& v) {
  RecordReader r(v, "struct ModelView");
  ModelView m;
  m.pipeline_id = r.required<std::string>("pipeline_id");
  m.model_name = r.required<std::string>("model_name");
  m.display_name = r.optional<std::string>("display_name");
  m.alias = r.optional<std::string>("alias");
  m.installed = r.required<bool>("installed");
  m.serving = r.required<bool>("serving");
  m.port = r.optional<std::uint16_t>("port");
  m.progress = r.optional("progress", progress);
  m.context = r.optional<std::uint32_t>("context");
  m.context_source = r.optional<std::string>("context_source");
  m.context_budget = r.optional<std::uint64_t>("context_budget");
  m.settings = r.optional<state::model_settings::ModelSettings>("settings");
  m.size_bytes = r.optional<std::uint64_t>("size_bytes");
  m.state = r.optional("state", model_state);
  m.load_error = r.optional<std::string>("load_error");
  m.state_since = r.optional<double>("state_since");
  m.load_expected_secs = r.optional<double>("load_expected_secs");
  m.layers_on_gpu = r.optional<std::uint32_t>("layers_on_gpu");
  m.layers = r.optional<std::uint32_t>("layers");
  m.inference = r.optional<bool>("inference");
  m.download_error = r.optional<std::string>("download_error");
  m.retry_at = r.optional<std::uint64_t>("retry_at");
  m.tools = r.optional<bool>("tools");
  m.backup = r.defaulted<bool>("backup");
  return r.result(std::move(m));
}

Result<EngineHealth, ReadError> engine_health(const Value& v) {
  RecordReader r(v, "struct EngineHealth");
  EngineHealth e;
  e.kind = r.required<std::string>("kind");
  e.running = r.required<bool>("running");
  e.models = r.required<std::vector<std::string>>("models");
  e.contexts = r.defaulted<std::map<std::string, std::uint32_t>>("contexts");
  e.budgets = r.defaulted<std::map<std::string, std::uint64_t>>("budgets");
  e.error = r.optional<std::string>("error");
  e.left_out = r.defaulted<std::map<std::string, std::string>>("left_out");
  e.build = r.optional<std::string>("build");
  return r.result(std::move(e));
}

Result<GpuView, ReadError> gpu_view(const Value& v) {
  RecordReader r(v, "struct GpuView");
  GpuView g;
  g.device = r.required<std::string>("device");
  g.name = r.required<std::string>("name");
  g.total_bytes = r.required<std::uint64_t>("total_bytes");
  g.free_bytes = r.required<std::uint64_t>("free_bytes");
  return r.result(std::move(g));
}

Result<RouteStep, ReadError> route_step(const Value& v) {
  RecordReader r(v, "struct RouteStep");
  RouteStep s;
  s.kind = r.required<std::string>("kind");
  s.model = r.optional<std::string>("model");
  s.provider = r.optional<std::string>("provider");
  s.pipeline_id = r.optional<std::string>("pipeline_id");
  s.now = r.optional("now", kSteps);
  s.trouble = r.optional("trouble", kTroubles);
  s.endpoint = r.optional<std::string>("endpoint");
  return r.result(std::move(s));
}

Result<RouteView, ReadError> route_view(const Value& v) {
  RecordReader r(v, "struct RouteView");
  RouteView rv;
  rv.revision = r.optional<std::string>("revision");
  rv.steps = r.required("steps", json::list_of(route_step));
  rv.rules = r.defaulted<bool>("rules");
  rv.fixed = r.defaulted<bool>("fixed");
  rv.refused = r.optional<routing::policy::RoutingRefusal>("refused");
  rv.by_rule = r.optional("by_rule", route_step);
  return r.result(std::move(rv));
}

Result<DeviceView, ReadError> device_view(const Value& v) {
  RecordReader r(v, "struct DeviceView");
  DeviceView d;
  d.device_id = r.required<std::string>("device_id");
  d.name = r.optional<std::string>("name");
  return r.result(std::move(d));
}

Result<StatusSnapshot, ReadError> snapshot(const Value& v) {
  RecordReader r(v, "struct StatusSnapshot");
  StatusSnapshot s;
  s.version = r.required<std::string>("version");
  s.edition = r.defaulted<std::string>("edition", "headless");
  s.phase = r.required("phase", kPhases);
  s.engines = r.required("engines", json::list_of(engine_health));
  s.update_available = r.optional<std::string>("update_available", json::InArray::Required);
  s.device = r.optional("device", device_view);
  s.models = r.defaulted<std::vector<ModelView>>("models", {}, json::list_of(model_view));
  s.transport_connected = r.defaulted<bool>("transport_connected");
  s.hostname = r.optional<std::string>("hostname");
  auto port = r.defaulted<std::optional<std::uint16_t>>("serve_port", std::nullopt, given<std::uint16_t>);
  s.serve_port = port ? *port : facts::env_port("TESSARYN_SERVE_PORT", 8100);
  s.lan_api = r.optional<std::string>("lan_api");
  s.gpus = r.optional("gpus", json::list_of(gpu_view));
  s.routing = r.optional<routing::report::RoutingStatusReport>("routing");
  s.serving_via = r.optional<std::string>("serving_via");
  s.connect_revision = r.defaulted<std::uint64_t>("connect_revision");
  s.removed_from_control = r.defaulted<bool>("removed_from_control");
  s.health = r.defaulted<telemetry::health::Health>("health");
  s.route = r.optional("route", route_view);
  return r.result(std::move(s));
}

}  // namespace

Value to_json(const ProgressView& p) {
  Value o = Value::object();
  o.push_member("stage", Value(p.stage));
  o.push_member("pct", Value(p.pct));
  if (p.bytes_per_sec) o.push_member("bytes_per_sec", Value(*p.bytes_per_sec));
  if (p.eta_secs) o.push_member("eta_secs", Value(*p.eta_secs));
  return o;
}

Value to_json(const ModelView& v) {
  Value o = Value::object();
  o.push_member("pipeline_id", Value(v.pipeline_id));
  o.push_member("model_name", Value(v.model_name));
  if (v.display_name) o.push_member("display_name", Value(*v.display_name));
  o.push_member("alias", opt_or_null(v.alias));
  o.push_member("installed", Value(v.installed));
  o.push_member("serving", Value(v.serving));
  o.push_member("port", opt_or_null(v.port));
  o.push_member("progress", v.progress ? to_json(*v.progress) : Value());
  if (v.context) o.push_member("context", Value(*v.context));
  if (v.context_source) o.push_member("context_source", Value(*v.context_source));
  if (v.context_budget) o.push_member("context_budget", Value(*v.context_budget));
  if (v.settings) o.push_member("settings", state::model_settings::to_json(*v.settings));
  if (v.size_bytes) o.push_member("size_bytes", Value(*v.size_bytes));
  if (v.state) o.push_member("state", Value(model_state_word(*v.state)));
  if (v.load_error) o.push_member("load_error", Value(*v.load_error));
  if (v.state_since) o.push_member("state_since", Value(*v.state_since));
  if (v.load_expected_secs) o.push_member("load_expected_secs", Value(*v.load_expected_secs));
  if (v.layers_on_gpu) o.push_member("layers_on_gpu", Value(*v.layers_on_gpu));
  if (v.layers) o.push_member("layers", Value(*v.layers));
  o.push_member("inference", opt_or_null(v.inference));
  if (v.download_error) o.push_member("download_error", Value(*v.download_error));
  if (v.retry_at) o.push_member("retry_at", Value(*v.retry_at));
  if (v.tools) o.push_member("tools", Value(*v.tools));
  if (v.backup) o.push_member("backup", Value(true));
  return o;
}

Value to_json(const EngineHealth& e) {
  Value o = Value::object();
  o.push_member("kind", Value(e.kind));
  o.push_member("running", Value(e.running));
  o.push_member("models", list(e.models, [](const std::string& s) { return Value(s); }));
  if (!e.contexts.empty()) o.push_member("contexts", map_object(e.contexts));
  if (!e.budgets.empty()) o.push_member("budgets", map_object(e.budgets));
  if (e.error) o.push_member("error", Value(*e.error));
  if (!e.left_out.empty()) o.push_member("left_out", map_object(e.left_out));
  if (e.build) o.push_member("build", Value(*e.build));
  return o;
}

Value to_json(const GpuView& g) {
  Value o = Value::object();
  o.push_member("device", Value(g.device));
  o.push_member("name", Value(g.name));
  o.push_member("total_bytes", Value(g.total_bytes));
  o.push_member("free_bytes", Value(g.free_bytes));
  return o;
}

Value to_json(const RouteStep& s) {
  Value o = Value::object();
  o.push_member("kind", Value(s.kind));
  if (s.model) o.push_member("model", Value(*s.model));
  if (s.provider) o.push_member("provider", Value(*s.provider));
  if (s.pipeline_id) o.push_member("pipeline_id", Value(*s.pipeline_id));
  if (s.now) o.push_member("now", Value(step_state_word(*s.now)));
  if (s.trouble) o.push_member("trouble", Value(peer_trouble_word(*s.trouble)));
  if (s.endpoint) o.push_member("endpoint", Value(*s.endpoint));
  return o;
}

Value to_json(const RouteView& r) {
  Value o = Value::object();
  if (r.revision) o.push_member("revision", Value(*r.revision));
  o.push_member("steps", list(r.steps, [](const RouteStep& s) { return to_json(s); }));
  if (r.rules) o.push_member("rules", Value(true));
  if (r.fixed) o.push_member("fixed", Value(true));
  if (r.refused) o.push_member("refused", routing::policy::to_json(*r.refused));
  if (r.by_rule) o.push_member("by_rule", to_json(*r.by_rule));
  return o;
}

Value to_json(const DeviceView& d) {
  Value o = Value::object();
  o.push_member("device_id", Value(d.device_id));
  o.push_member("name", opt_or_null(d.name));
  return o;
}

Value to_json(const StatusSnapshot& s) {
  Value o = Value::object();
  o.push_member("version", Value(s.version));
  o.push_member("edition", Value(s.edition));
  o.push_member("phase", Value(phase_word(s.phase)));
  o.push_member("engines", list(s.engines, [](const EngineHealth& e) { return to_json(e); }));
  o.push_member("update_available", opt_or_null(s.update_available));
  o.push_member("device", s.device ? to_json(*s.device) : Value());
  o.push_member("models", list(s.models, [](const ModelView& m) { return to_json(m); }));
  o.push_member("transport_connected", Value(s.transport_connected));
  o.push_member("hostname", opt_or_null(s.hostname));
  o.push_member("serve_port", Value(s.serve_port));
  if (s.lan_api) o.push_member("lan_api", Value(*s.lan_api));
  if (s.gpus) o.push_member("gpus", list(*s.gpus, [](const GpuView& g) { return to_json(g); }));
  o.push_member("routing", s.routing ? routing::report::to_json(*s.routing) : Value());
  if (s.serving_via) o.push_member("serving_via", Value(*s.serving_via));
  o.push_member("connect_revision", Value(s.connect_revision));
  if (s.removed_from_control) o.push_member("removed_from_control", Value(true));
  o.push_member("health", telemetry::health::to_json(s.health));
  if (s.route) o.push_member("route", to_json(*s.route));
  return o;
}

std::string to_compact_json(const StatusSnapshot& s) { return json::write_compact(to_json(s)); }

std::string to_pretty_json(const StatusSnapshot& s) { return json::write_pretty(to_json(s)); }

Result<StatusSnapshot, json::Error> read_status_snapshot(std::string_view text) {
  return json::read_document(text, snapshot);
}

Result<StatusSnapshot, json::Error> read_status_snapshot_value(const Value& v) { return snapshot(v); }
Result<ModelView, json::Error> read_model_view(const Value& v) { return model_view(v); }
Result<ProgressView, json::Error> read_progress_view(const Value& v) { return progress(v); }
Result<EngineHealth, json::Error> read_engine_health(const Value& v) { return engine_health(v); }
Result<GpuView, json::Error> read_gpu_view(const Value& v) { return gpu_view(v); }
Result<RouteView, json::Error> read_route_view(const Value& v) { return route_view(v); }
Result<RouteStep, json::Error> read_route_step(const Value& v) { return route_step(v); }
Result<DeviceView, json::Error> read_device_view(const Value& v) { return device_view(v); }
Result<ModelState, json::Error> read_model_state(const Value& v) { return model_state(v); }

bool operator==(const StatusSnapshot& a, const StatusSnapshot& b) {
  return a.transport_connected == b.transport_connected && a.serve_port == b.serve_port &&
         a.connect_revision == b.connect_revision && a.removed_from_control == b.removed_from_control &&
         a.version == b.version && a.edition == b.edition && a.phase == b.phase &&
         a.engines == b.engines && a.update_available == b.update_available && a.device == b.device &&
         a.models == b.models && a.hostname == b.hostname && a.lan_api == b.lan_api &&
         a.gpus == b.gpus && a.routing == b.routing && a.serving_via == b.serving_via &&
         a.health == b.health && a.route == b.route;
}

}  // namespace vurn_core::daemon::status
