/*
 * Turns the status records into JSON and reads them back. Each record reader lists its field names
 * in a table, lets Fields walk the object and call back with a field's position in that table, and
 * afterwards checks that the required positions were seen. Nested records are read by the same
 * kind of function, with the mode passed down and the first error passed up. The writers build
 * objects member by member in a fixed order, and whether an unset value is left out or written as
 * null differs by field. The public readers at the end fix the mode to kText.
 */
#include "vurn_core/daemon/status/json.hpp"

#include <array>

#include "vurn_core/daemon/status/read.hpp"
#include "vurn_core/facts.hpp"
#include "vurn_core/json/parse.hpp"
#include "vurn_core/json/write.hpp"
#include "vurn_core/routing/report.hpp"
#include "vurn_core/telemetry/health_json.hpp"

namespace vurn_core::daemon::status {

namespace {

using json::Value;
using read::Fields;
using read::into;
using read::into_opt;
using read::kText;
using read::Mode;
using read::ReadResult;
namespace jr = state::json_read;

// For members that are present even when unset, so a consumer sees null rather than a missing key.
// Members that are left out when unset are guarded by an `if` in the writers instead.
template <class T>
Value opt_or_null(const std::optional<T>& o) {
  if (!o) return Value();
  return Value(*o);
}

// Members come out in the map's iteration order, which for the std::map fields of EngineHealth
// means sorted by key, so equal maps give equal text.
template <class M>
Value map_object(const M& m) {
  Value o = Value::object();
  for (const auto& [k, v] : m) o.push_member(k, Value(v));
  return o;
}

// Callers pass a lambda around to_json rather than to_json itself, because F cannot be deduced
// from an overloaded name.
template <class T, class F>
Value list(const std::vector<T>& items, F&& f) {
  Value a = Value::array();
  a.reserve(items.size());
  for (const auto& i : items) a.push_back(f(i));
  return a;
}

// These two pin the exact result type, so that they can be handed as field readers to into,
// into_opt and read_map.
ReadResult<std::string> str(const Value& v, Mode m) { return jr::read_string(v, m); }
ReadResult<bool> boolean(const Value& v, Mode m) { return jr::read_bool(v, m); }

// The position of a word is the numeric value of its enumerator, since the readers below cast the
// index straight to the enum: "serving" is found at 3 and becomes static_cast<Phase>(3).
// Reordering a table or an enum alone would silently change meanings. The writers take their words
// from phase_word, model_state_word, step_state_word and peer_trouble_word, which have to agree
// with these tables.
constexpr std::array<std::string_view, 4> kPhaseWords = {"needs_setup", "idle", "deploying", "serving"};
constexpr std::array<std::string_view, 5> kStateWords = {"starting", "loading", "loaded", "idle", "failed"};
constexpr std::array<std::string_view, 4> kStepWords = {"in_use", "ready", "failing", "unavailable"};
constexpr std::array<std::string_view, 3> kTroubleWords = {"refused", "blocked", "silent"};

// read_word yields an index or an error. The error is rewrapped because a result holding an index
// is a different type from one holding a Phase; the two readers after this one work alike.
ReadResult<Phase> read_phase(const Value& v, Mode m) {
  auto r = read::read_word(v, kPhaseWords, m);
  if (!r) return fail(std::move(r).error());
  return static_cast<Phase>(*r);
}
ReadResult<StepState> read_step_state(const Value& v, Mode m) {
  auto r = read::read_word(v, kStepWords, m);
  if (!r) return fail(std::move(r).error());
  return static_cast<StepState>(*r);
}
ReadResult<PeerTrouble> read_trouble(const Value& v, Mode m) {
  auto r = read::read_word(v, kTroubleWords, m);
  if (!r) return fail(std::move(r).error());
  return static_cast<PeerTrouble>(*r);
}


// Accepts two spellings of a state: the bare word, as in "loaded", which is what the writer
// produces, and an object whose one member has that word as its key and null as its value, as in
// {"loaded": null}. An object with two members, or with a value other than null, is refused.
ReadResult<ModelState> model_state(const Value& v, Mode m) {
  if (v.is_string()) {
    auto r = read::read_word(v, kStateWords, m);
    if (!r) return fail(std::move(r).error());
    return static_cast<ModelState>(*r);
  }
  if (v.is_object() && v.size() == 1 && v.members()[0].value.is_null()) {
    const auto& key = v.members()[0].name;
    auto r = read::read_word(key, kStateWords, m);
    if (!r) return fail(std::move(r).error());
    return static_cast<ModelState>(*r);
  }
  return fail(jr::error_at("expected value", v, m));
}

// The pattern shared by the record readers: the case numbers and the numbers given to require are
// positions in `names`, and `default` stands for the last one. Inserting a name in the middle
// shifts those after it, so the table, the switch and the required list must be changed together.
ReadResult<ProgressView> progress(const Value& v, Mode m) {
  static constexpr std::array<std::string_view, 4> names = {"stage", "pct", "bytes_per_sec", "eta_secs"};
  ProgressView p;
  Fields f(v, "struct ProgressView", names, m);
  auto r = f.walk([&](std::size_t i, const Value& x) -> ReadResult<void> {
    switch (i) {
      case 0: return into(p.stage, x, str, m);
      case 1: return into(p.pct, x, read::read_u8, m);
      case 2: return into_opt(p.bytes_per_sec, x, jr::read_u64, m);
      default: return into_opt(p.eta_secs, x, jr::read_u64, m);
    }
  });
  if (!r) return fail(std::move(r).error());
  // Checked after the walk, because members may come in any order. With both missing, "stage" is
  // reported, as the positions are tried in ascending order.
  for (std::size_t i : {0u, 1u}) {
    if (auto q = f.require(i); !q) return fail(std::move(q).error());
  }
  return p;
}

// A model needs its pipeline_id, model_name, installed and serving; the rest may be missing. That
// includes alias, port, progress and inference, although the writer puts those out even when they
// are unset.
ReadResult<ModelView> model_view(const Value& v, Mode m) {
  static constexpr std::array<std::string_view, 24> names = {
      "pipeline_id", "model_name", "display_name", "alias", "installed", "serving",
      "port", "progress", "context", "context_source", "context_budget", "settings",
      "size_bytes", "state", "load_error", "state_since", "load_expected_secs", "layers_on_gpu",
      "layers", "inference", "download_error", "retry_at", "tools", "backup"};
  ModelView mv;
  Fields f(v, "struct ModelView", names, m);
  auto r = f.walk([&](std::size_t i, const Value& x) -> ReadResult<void> {
    switch (i) {
      case 0: return into(mv.pipeline_id, x, str, m);
      case 1: return into(mv.model_name, x, str, m);
      case 2: return into_opt(mv.display_name, x, str, m);
      case 3: return into_opt(mv.alias, x, str, m);
      case 4: return into(mv.installed, x, boolean, m);
      case 5: return into(mv.serving, x, boolean, m);
      case 6: return into_opt(mv.port, x, jr::read_u16, m);
      case 7: return into_opt(mv.progress, x, progress, m);
      case 8: return into_opt(mv.context, x, jr::read_u32, m);
      case 9: return into_opt(mv.context_source, x, str, m);
      case 10: return into_opt(mv.context_budget, x, jr::read_u64, m);
      case 11: return into_opt(mv.settings, x, state::model_settings::read_model_settings, m);
      case 12: return into_opt(mv.size_bytes, x, jr::read_u64, m);
      case 13: return into_opt(mv.state, x, model_state, m);
      case 14: return into_opt(mv.load_error, x, str, m);
      case 15: return into_opt(mv.state_since, x, read::read_f64, m);
      case 16: return into_opt(mv.load_expected_secs, x, read::read_f64, m);
      case 17: return into_opt(mv.layers_on_gpu, x, jr::read_u32, m);
      case 18: return into_opt(mv.layers, x, jr::read_u32, m);
      case 19: return into_opt(mv.inference, x, boolean, m);
      case 20: return into_opt(mv.download_error, x, str, m);
      case 21: return into_opt(mv.retry_at, x, jr::read_u64, m);
      case 22: return into_opt(mv.tools, x, boolean, m);
      // Not in the required list below, since the writer leaves "backup" out when it is false; a
      // missing member keeps the value ModelView starts with.
      default: return into(mv.backup, x, boolean, m);
    }
  });
  if (!r) return fail(std::move(r).error());
  for (std::size_t i : {0u, 1u, 4u, 5u}) {
    if (auto q = f.require(i); !q) return fail(std::move(q).error());
  }
  return mv;
}

// Needs kind, running and models. The three maps may be missing because the writer drops empty
// ones, and a missing map reads back as empty, so the round trip loses nothing.
ReadResult<EngineHealth> engine_health(const Value& v, Mode m) {
  static constexpr std::array<std::string_view, 8> names = {"kind", "running", "models", "contexts",
                                                            "budgets", "error", "left_out", "build"};
  EngineHealth e;
  Fields f(v, "struct EngineHealth", names, m);
  auto r = f.walk([&](std::size_t i, const Value& x) -> ReadResult<void> {
    switch (i) {
      case 0: return into(e.kind, x, str, m);
      case 1: return into(e.running, x, boolean, m);
      case 2: return into(e.models, x, jr::read_string_list, m);
      case 3: {
        // The map's value reader sets the range of its numbers: contexts are held to 32 bits here,
        // budgets below to 64. The result goes through a local because read_map returns a whole
        // map instead of filling a field.
        auto q = read::read_map<std::map<std::string, std::uint32_t>>(x, m, jr::read_u32);
        if (!q) return fail(std::move(q).error());
        e.contexts = std::move(q).value();
        return {};
      }
      case 4: {
        auto q = read::read_map<std::map<std::string, std::uint64_t>>(x, m, jr::read_u64);
        if (!q) return fail(std::move(q).error());
        e.budgets = std::move(q).value();
        return {};
      }
      case 5: return into_opt(e.error, x, str, m);
      case 6: {
        auto q = read::read_map<std::map<std::string, std::string>>(x, m, str);
        if (!q) return fail(std::move(q).error());
        e.left_out = std::move(q).value();
        return {};
      }
      default: return into_opt(e.build, x, str, m);
    }
  });
  if (!r) return fail(std::move(r).error());
  for (std::size_t i : {0u, 1u, 2u}) {
    if (auto q = f.require(i); !q) return fail(std::move(q).error());
  }
  return e;
}

// The one reader here that requires each of its fields, matching a writer that puts out all four
// unconditionally.
ReadResult<GpuView> gpu_view(const Value& v, Mode m) {
  static constexpr std::array<std::string_view, 4> names = {"device", "name", "total_bytes", "free_bytes"};
  GpuView g;
  Fields f(v, "struct GpuView", names, m);
  auto r = f.walk([&](std::size_t i, const Value& x) -> ReadResult<void> {
    switch (i) {
      case 0: return into(g.device, x, str, m);
      case 1: return into(g.name, x, str, m);
      case 2: return into(g.total_bytes, x, jr::read_u64, m);
      default: return into(g.free_bytes, x, jr::read_u64, m);
    }
  });
  if (!r) return fail(std::move(r).error());
  for (std::size_t i : {0u, 1u, 2u, 3u}) {
    if (auto q = f.require(i); !q) return fail(std::move(q).error());
  }
  return g;
}

// Only the kind is compulsory. The current state and the trouble are separate optional words, so a
// step may carry either, both or neither.
ReadResult<RouteStep> route_step(const Value& v, Mode m) {
  static constexpr std::array<std::string_view, 7> names = {"kind", "model", "provider", "pipeline_id",
                                                            "now", "trouble", "endpoint"};
  RouteStep s;
  Fields f(v, "struct RouteStep", names, m);
  auto r = f.walk([&](std::size_t i, const Value& x) -> ReadResult<void> {
    switch (i) {
      case 0: return into(s.kind, x, str, m);
      case 1: return into_opt(s.model, x, str, m);
      case 2: return into_opt(s.provider, x, str, m);
      case 3: return into_opt(s.pipeline_id, x, str, m);
      case 4: return into_opt(s.now, x, read_step_state, m);
      case 5: return into_opt(s.trouble, x, read_trouble, m);
      default: return into_opt(s.endpoint, x, str, m);
    }
  });
  if (!r) return fail(std::move(r).error());
  if (auto q = f.require(0); !q) return fail(std::move(q).error());
  return s;
}

// Only the steps are required. The flags `rules` and `fixed` are written just when true, so a
// missing one means the starting value of RouteView stands.
ReadResult<RouteView> route_view(const Value& v, Mode m) {
  static constexpr std::array<std::string_view, 6> names = {"revision", "steps", "rules",
                                                            "fixed", "refused", "by_rule"};
  RouteView rv;
  Fields f(v, "struct RouteView", names, m);
  auto r = f.walk([&](std::size_t i, const Value& x) -> ReadResult<void> {
    switch (i) {
      case 0: return into_opt(rv.revision, x, str, m);
      case 1: {
        // Turned away here, ahead of read_list, so that a value of another type is reported
        // against "a sequence".
        if (!x.is_array()) return fail(jr::invalid_type(x, "a sequence", m));
        auto q = jr::read_list(x, m, route_step);
        if (!q) return fail(std::move(q).error());
        rv.steps = std::move(q).value();
        return {};
      }
      case 2: return into(rv.rules, x, boolean, m);
      case 3: return into(rv.fixed, x, boolean, m);
      case 4: {
        // A null is passed on to the routing code as it is, unlike the null checks for gpus and
        // routing in snapshot.
        auto q = routing::policy::deserialize_routing_refusal(x, m);
        if (!q) return fail(std::move(q).error());
        rv.refused = std::move(q).value();
        return {};
      }
      default: return into_opt(rv.by_rule, x, route_step, m);
    }
  });
  if (!r) return fail(std::move(r).error());
  if (auto q = f.require(1); !q) return fail(std::move(q).error());
  return rv;
}

// With two fields an `if` replaces the switch; the second return serves position 1, the name,
// which may be missing.
ReadResult<DeviceView> device_view(const Value& v, Mode m) {
  static constexpr std::array<std::string_view, 2> names = {"device_id", "name"};
  DeviceView d;
  Fields f(v, "struct DeviceView", names, m);
  auto r = f.walk([&](std::size_t i, const Value& x) -> ReadResult<void> {
    if (i == 0) return into(d.device_id, x, str, m);
    return into_opt(d.name, x, str, m);
  });
  if (!r) return fail(std::move(r).error());
  if (auto q = f.require(0); !q) return fail(std::move(q).error());
  return d;
}

// Reads the whole status and, through the readers above, its nested records. An error in a nested
// record ends the reading, so no partly filled snapshot reaches the caller. Two missing fields,
// the edition and the serve port, are replaced with values computed here rather than left as they
// were.
ReadResult<StatusSnapshot> snapshot(const Value& v, Mode m) {
  static constexpr std::array<std::string_view, 18> names = {
      "version", "edition", "phase", "engines", "update_available", "device",
      "models", "transport_connected", "hostname", "serve_port", "lan_api", "gpus",
      "routing", "serving_via", "connect_revision", "removed_from_control", "health", "route"};
  StatusSnapshot s;
  Fields f(v, "struct StatusSnapshot", names, m);
  auto r = f.walk([&](std::size_t i, const Value& x) -> ReadResult<void> {
    switch (i) {
      case 0: return into(s.version, x, str, m);
      case 1: return into(s.edition, x, str, m);
      case 2: return into(s.phase, x, read_phase, m);
      case 3: {
        auto q = jr::read_list(x, m, engine_health);
        if (!q) return fail(std::move(q).error());
        s.engines = std::move(q).value();
        return {};
      }
      case 4: return into_opt(s.update_available, x, str, m);
      case 5: return into_opt(s.device, x, device_view, m);
      case 6: {
        auto q = jr::read_list(x, m, model_view);
        if (!q) return fail(std::move(q).error());
        s.models = std::move(q).value();
        return {};
      }
      case 7: return into(s.transport_connected, x, boolean, m);
      case 8: return into_opt(s.hostname, x, str, m);
      case 9: return into(s.serve_port, x, jr::read_u16, m);
      case 10: return into_opt(s.lan_api, x, str, m);
      case 11: {
        // Null counts as no device listing. This stays distinct from an empty array, which gives a
        // present but empty list; the writer keeps the two apart by omitting the member in the
        // first case and writing [] in the second.
        if (x.is_null()) {
          s.gpus.reset();
          return {};
        }
        auto q = jr::read_list(x, m, gpu_view);
        if (!q) return fail(std::move(q).error());
        s.gpus = std::move(q).value();
        return {};
      }
      case 12: {
        // The writer puts out null when there is no routing report, so null has to be accepted
        // here or such a status could not be read back.
        if (x.is_null()) {
          s.routing.reset();
          return {};
        }
        auto q = routing::report::read_routing_status_report(x, m);
        if (!q) return fail(std::move(q).error());
        s.routing = std::move(q).value();
        return {};
      }
      case 13: return into_opt(s.serving_via, x, str, m);
      case 14: return into(s.connect_revision, x, jr::read_u64, m);
      case 15: return into(s.removed_from_control, x, boolean, m);
      case 16: return into(s.health, x, telemetry::health::read_health, m);
      default: return into_opt(s.route, x, route_view, m);
    }
  });
  if (!r) return fail(std::move(r).error());
  // The checks run in table order with the edition's default between them. A status without
  // version and phase is therefore reported for its version.
  if (auto q = f.require(0); !q) return fail(std::move(q).error());
  // Applies to a missing member only: an edition that was given is kept, even an empty one.
  if (!f.seen(1)) s.edition = "headless";
  for (std::size_t i : {2u, 3u}) {
    if (auto q = f.require(i); !q) return fail(std::move(q).error());
  }
  if (auto q = f.require_in_array(4); !q) return fail(std::move(q).error());
  // The substitute comes from the environment of the process doing the reading, not of the one
  // that wrote the status, with 8100 as the default handed to env_port. A port given as 0 counts
  // as seen and is kept.
  if (!f.seen(9)) s.serve_port = facts::env_port("TESSARYN_SERVE_PORT", 8100);
  return s;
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

// Alias, port, progress and inference are written as null when unset, the other optionals are left
// out, and `backup` appears only when true. Consumers can observe this difference, so moving a
// field from one group to another changes the format.
Value to_json(const ModelView& v) {
  Value o = Value::object();
  o.push_member("pipeline_id", Value(v.pipeline_id));
  o.push_member("model_name", Value(v.model_name));
  if (v.display_name) o.push_member("display_name", Value(*v.display_name));
  o.push_member("alias", opt_or_null(v.alias));
  o.push_member("installed", Value(v.installed));
  o.push_member("serving", Value(v.serving));
  o.push_member("port", opt_or_null(v.port));
  // opt_or_null does not fit here: a nested record has to be converted by its own to_json before
  // it can become a Value.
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

// Empty maps are omitted, but an empty model list is still written as [], because the reader
// requires "models" and does not require the maps.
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

// The two enums go out as words, not numbers; they must be words that kStepWords and kTroubleWords
// contain, or route_step refuses the result.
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

// The steps are written even when there are none, since route_view insists on the member. False
// flags are dropped.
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

// Update, device, hostname and routing are null when unset, while lan_api, gpus, serving_via and
// route are left out. The serve port is always written, so a reader's fallback to its own
// environment does not come into play for text produced here.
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

// A syntax error is returned as the parser gave it. An error found while reading the fields arises
// from the parsed value, without the text at hand, so it is given its place in `text` here before
// it is returned.
Result<StatusSnapshot, json::Error> read_status_snapshot(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(std::move(parsed).error());
  auto r = snapshot(*parsed, kText);
  if (!r) {
    auto e = std::move(r).error();
    e.locate(text);
    return fail(std::move(e));
  }
  return std::move(r).value();
}

// These start from a value that is already parsed. With no text to search, their errors are
// returned without the locate step of read_status_snapshot.
Result<StatusSnapshot, json::Error> read_status_snapshot_value(const Value& v) { return snapshot(v, kText); }
Result<ModelView, json::Error> read_model_view(const Value& v) { return model_view(v, kText); }
Result<ProgressView, json::Error> read_progress_view(const Value& v) { return progress(v, kText); }
Result<EngineHealth, json::Error> read_engine_health(const Value& v) { return engine_health(v, kText); }
Result<GpuView, json::Error> read_gpu_view(const Value& v) { return gpu_view(v, kText); }
Result<RouteView, json::Error> read_route_view(const Value& v) { return route_view(v, kText); }
Result<RouteStep, json::Error> read_route_step(const Value& v) { return route_step(v, kText); }
Result<DeviceView, json::Error> read_device_view(const Value& v) { return device_view(v, kText); }
Result<ModelState, json::Error> read_model_state(const Value& v) { return model_state(v, kText); }

// Written out by hand, so a new snapshot field must be added here too, or two statuses differing
// only in it compare equal. The flags and numbers come first: && stops at the first difference,
// which spares the comparison of strings, lists and nested records when a cheap field already
// differs.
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
