#pragma once

// The status records' field lists. Their JSON forms (json.cpp) and the snapshot's equality are
// derived from these, so that a member in the list is both published and compared; a test holds
// each list to its record's members.

#include <string_view>
#include <vector>

#include "core/foundation/result.hpp"
#include "core/json/error.hpp"
#include "core/json/fields.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/status/records.hpp"

namespace vurn_core::status::fields {

inline constexpr json::Words<Phase, 4> kPhases{{"needs_setup", "idle", "deploying", "serving"}};
inline constexpr json::Words<StepState, 4> kSteps{{"in_use", "ready", "failing", "unavailable"}};
inline constexpr json::Words<PeerTrouble, 3> kTroubles{{"refused", "blocked", "silent"}};
inline constexpr json::Words<engines::FailureCause, 2> kCauses{{"engine", "model_store"}};

// A name, or an object whose one member is the name holding null.
struct ModelStateCodec {
  Result<ModelState, json::Error> operator()(const json::Value& v) const;
  std::string_view name(ModelState s) const { return model_state_word(s); }
};

// The engines' health and the device listing's records belong to the engines; the snapshot reads
// and writes them here.
struct EngineListCodec {
  Result<std::vector<EngineHealth>, json::Error> operator()(const json::Value& v) const;
  void write(json::Writer& w, const std::vector<EngineHealth>& engines) const;
};

struct GpuListCodec {
  Result<std::vector<GpuView>, json::Error> operator()(const json::Value& v) const;
  void write(json::Writer& w, const std::vector<GpuView>& gpus) const;
};

inline constexpr auto kProgressFields = [](auto& f, auto& p) {
  f.required("stage", p.stage);
  f.required("pct", p.pct);
  f.omittable("bytes_per_sec", p.bytes_per_sec);
  f.omittable("eta_secs", p.eta_secs);
};

inline constexpr auto kModelFields = [](auto& f, auto& m) {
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
  f.omittable("load_cause", m.load_cause, kCauses);
  f.omittable("replacing", m.replacing);
};

inline constexpr auto kEngineFields = [](auto& f, auto& e) {
  f.required("kind", e.kind);
  f.required("running", e.running);
  f.required("models", e.models);
  f.omittable("contexts", e.contexts);
  f.omittable("budgets", e.budgets);
  f.omittable("error", e.error);
  f.omittable("left_out", e.left_out);
  f.omittable("build", e.build);
  f.omittable("error_cause", e.error_cause, kCauses);
};

inline constexpr auto kGpuFields = [](auto& f, auto& g) {
  f.required("device", g.device);
  f.required("name", g.name);
  f.required("total_bytes", g.total_bytes);
  f.required("free_bytes", g.free_bytes);
};

inline constexpr auto kStepFields = [](auto& f, auto& s) {
  f.required("kind", s.kind);
  f.omittable("model", s.model);
  f.omittable("provider", s.provider);
  f.omittable("pipeline_id", s.pipeline_id);
  f.omittable("now", s.now, kSteps);
  f.omittable("trouble", s.trouble, kTroubles);
  f.omittable("endpoint", s.endpoint);
};

inline constexpr auto kRouteFields = [](auto& f, auto& r) {
  f.omittable("revision", r.revision);
  f.required("steps", r.steps);
  f.omittable("rules", r.rules);
  f.omittable("fixed", r.fixed);
  f.omittable("refused", r.refused);
  f.omittable("by_rule", r.by_rule);
};

inline constexpr auto kDeviceFields = [](auto& f, auto& d) {
  f.required("device_id", d.device_id);
  f.nullable("name", d.name);
};

inline constexpr auto kSnapshotFields = [](auto& f, auto& s) {
  f.required("version", s.version);
  f.defaulted("edition", s.edition, "headless");
  f.required("phase", s.phase, kPhases);
  f.required("engines", s.engines, EngineListCodec{});
  f.nullable("update_available", s.update_available, json::InArray::Required);
  f.nullable("device", s.device);
  f.defaulted("models", s.models);
  f.defaulted("transport_connected", s.transport_connected);
  f.nullable("hostname", s.hostname);
  // A snapshot without the port (an older agent's) names the default one.
  f.defaulted("serve_port", s.serve_port, [] { return StatusSnapshot{}.serve_port; });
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
  f.omittable("claude_gateway_taken", s.claude_gateway_taken);
  f.omittable("apps_port_problem", s.apps_port_problem);
  f.omittable("claude_port_problem", s.claude_port_problem);
  f.omittable("claude_gateway_cut_off", s.claude_gateway_cut_off);
  f.omittable("serve_ipv4_only", s.serve_ipv4_only);
  f.omittable("local_api_problem", s.local_api_problem);
};

}  // namespace vurn_core::status::fields
