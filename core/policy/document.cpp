#include "core/policy/document.hpp"

namespace vurn_core::routing::policy {

namespace {

using json::Lengths;
using json::RecordReader;
using json::Value;

constexpr std::string_view kRouteKinds[] = {"local", "cloud", "peer"};
constexpr std::string_view kDestinationKinds[] = {"device", "key", "peer"};
constexpr std::string_view kChainKinds[] = {"device", "key"};
constexpr std::string_view kOps[] = {"<", "<=", ">", ">=", "==", "!="};
constexpr std::string_view kExits[] = {"leaves", "sticky"};
constexpr std::string_view kSources[] = {"pinned", "selector", "org_default", "other"};

// --- unit-variant names: a string, or an object whose single key holds null ------------------------

Result<std::string, ReadError> read_unit_name(const Value& v) {
  const bool text = v.has_position();
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_object()) {
    if (v.size() != 1) {
      if (text) return fail(json::error_at("expected value", v));
      return fail(json::invalid_value(v, "map with a single key"));
    }
    const auto& m = v.members()[0];
    if (!m.value.is_null()) return fail(json::invalid_type(m.value, "unit variant"));
    return std::string(m.key());
  }
  if (text) return fail(json::error_at("expected value", v));
  return fail(json::invalid_type(v, "string or map"));
}

// A unit variant among `names`, as its index.
Result<std::size_t, ReadError> read_unit(const Value& v, std::span<const std::string_view> names) {
  auto name = read_unit_name(v);
  if (!name) return fail(std::move(name).error());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) return i;
  }
  return fail(json::unknown_variant(*name, names, v.has_position() ? v.end_offset() : json::Error::npos));
}

Result<ConditionOp, ReadError> read_op(const Value& v) {
  auto i = read_unit(v, kOps);
  if (!i) return fail(std::move(i).error());
  return static_cast<ConditionOp>(*i);
}

Result<RuleExit, ReadError> read_exit(const Value& v) {
  auto i = read_unit(v, kExits);
  if (!i) return fail(std::move(i).error());
  return static_cast<RuleExit>(*i);
}

Result<PolicySource, ReadError> read_source(const Value& v) {
  auto name = read_unit_name(v);
  if (!name) return fail(std::move(name).error());
  if (*name == "pinned") return PolicySource::Pinned;
  if (*name == "selector") return PolicySource::Selector;
  if (*name == "org_default") return PolicySource::OrgDefault;
  return PolicySource::Other;
}

Result<Scalar, ReadError> read_scalar(const Value& v) {
  if (v.is_bool()) return Scalar(v.as_bool());
  if (v.is_number()) return Scalar(v.as_double());
  if (v.is_string()) return Scalar(std::string(v.as_string()));
  return fail(json::error_at("data did not match any variant of untagged enum Scalar", v));
}

// --- tagged records -----------------------------------------------------------------------------

// The tag of `v` among `kinds`; `expected` names the union in type errors.
Result<std::size_t, ReadError> read_kind(const Value& v, std::string_view expected,
                                         std::span<const std::string_view> kinds) {
  return json::read_tag(v, expected, kinds, "kind", json::Form::ObjectOrArray);
}

// A variant without fields.
template <class T>
Result<T, ReadError> read_unit_variant(const Value& v, std::string_view expected, T value) {
  RecordReader r(v, expected, Lengths::Count);
  r.skip("kind");
  return r.result(std::move(value));
}

Result<Route, ReadError> read_route(const Value& v) {
  auto kind = read_kind(v, "internally tagged enum Route", kRouteKinds);
  if (!kind) return fail(std::move(kind).error());
  if (*kind == 0) return read_unit_variant(v, "struct variant Route::Local", Route{Route::Local{}});
  if (*kind == 1) {
    RecordReader r(v, "struct variant Route::Cloud", Lengths::Count);
    r.skip("kind");
    Route::Cloud c;
    c.provider = r.required<std::string>("provider");
    c.model = r.required<std::string>("model");
    return r.result(Route{std::move(c)});
  }
  RecordReader r(v, "struct variant Route::Peer", Lengths::Count);
  r.skip("kind");
  Route::Peer p;
  p.addr = r.required<std::string>("addr");
  return r.result(Route{std::move(p)});
}

Result<Destination::Key, ReadError> read_key_fields(const Value& v, std::string_view expected) {
  RecordReader r(v, expected, Lengths::Count);
  r.skip("kind");
  Destination::Key k;
  k.key_id = r.required<std::string>("key_id");
  k.provider = r.required<std::string>("provider");
  k.model = r.required<std::string>("model");
  return r.result(std::move(k));
}

Result<Destination, ReadError> read_destination(const Value& v) {
  auto kind = read_kind(v, "internally tagged enum Destination", kDestinationKinds);
  if (!kind) return fail(std::move(kind).error());
  if (*kind == 0) return read_unit_variant(v, "struct variant Destination::Device", Destination{Destination::Device{}});
  if (*kind == 1) {
    auto k = read_key_fields(v, "struct variant Destination::Key");
    if (!k) return fail(std::move(k).error());
    return Destination{std::move(k).value()};
  }
  RecordReader r(v, "struct variant Destination::Peer", Lengths::Count);
  r.skip("kind");
  Destination::Peer p;
  p.device_id = r.required<std::string>("device_id");
  p.model = r.required<std::string>("model");
  p.endpoint = r.optional<std::string>("endpoint");
  return r.result(Destination{std::move(p)});
}

Result<ChainDestination, ReadError> read_chain(const Value& v) {
  auto kind = read_kind(v, "internally tagged enum ChainDestination", kChainKinds);
  if (!kind) return fail(std::move(kind).error());
  if (*kind == 0) {
    return read_unit_variant(v, "struct variant ChainDestination::Device", ChainDestination{ChainDestination::Device{}});
  }
  auto k = read_key_fields(v, "struct variant ChainDestination::Key");
  if (!k) return fail(std::move(k).error());
  return ChainDestination{ChainDestination::Key{std::move(k->key_id), std::move(k->provider), std::move(k->model)}};
}

Result<BackupDestination, ReadError> read_backup(const Value& v) {
  auto kind = read_kind(v, "internally tagged enum BackupDestination", kDestinationKinds);
  if (!kind) return fail(std::move(kind).error());
  if (*kind == 0) {
    RecordReader r(v, "struct variant BackupDestination::Device", Lengths::Count);
    r.skip("kind");
    BackupDestination::Device d;
    d.pipeline_id = r.optional<std::string>("pipeline_id");
    d.model = r.required<std::string>("model");
    d.context = r.optional<std::uint32_t>("context");
    return r.result(BackupDestination{std::move(d)});
  }
  if (*kind == 1) {
    RecordReader r(v, "struct variant BackupDestination::Key", Lengths::Count);
    r.skip("kind");
    BackupDestination::Key k;
    k.key_id = r.required<std::string>("key_id");
    k.provider = r.required<std::string>("provider");
    k.model = r.required<std::string>("model");
    k.context = r.optional<std::uint32_t>("context");
    return r.result(BackupDestination{std::move(k)});
  }
  RecordReader r(v, "struct variant BackupDestination::Peer", Lengths::Count);
  r.skip("kind");
  BackupDestination::Peer p;
  p.device_id = r.required<std::string>("device_id");
  p.model = r.required<std::string>("model");
  p.endpoint = r.optional<std::string>("endpoint");
  p.context = r.optional<std::uint32_t>("context");
  return r.result(BackupDestination{std::move(p)});
}

// --- plain records ------------------------------------------------------------------------------

Result<Condition, ReadError> read_condition(const Value& v) {
  RecordReader r(v, "struct Condition", Lengths::Count);
  Condition c;
  c.signal = r.required<std::string>("signal");
  c.op = r.required("op", read_op);
  c.value = r.required("value", read_scalar);
  return r.result(std::move(c));
}

Result<Group, ReadError> read_group(const Value& v) {
  RecordReader r(v, "struct Group", Lengths::Count);
  Group g;
  g.all = r.required("all", json::list_of(read_condition));
  return r.result(std::move(g));
}

Result<Match, ReadError> read_match(const Value& v) {
  RecordReader r(v, "struct Match", Lengths::Count);
  Match m;
  m.any = r.required("any", json::list_of(read_group));
  return r.result(std::move(m));
}

Result<Rule, ReadError> read_rule(const Value& v) {
  RecordReader r(v, "struct Rule", Lengths::Count);
  Rule rule;
  rule.id = r.required<std::string>("id");
  rule.name = r.required<std::string>("name");
  rule.match = r.required("match", read_match);
  rule.hold_minutes = r.required<std::uint32_t>("hold_minutes");
  rule.to = r.required("to", read_destination);
  rule.chain = r.defaulted<std::vector<ChainDestination>>("chain", {}, json::list_of(read_chain));
  rule.exit = r.required("exit", read_exit);
  return r.result(std::move(rule));
}

Result<Refs, ReadError> read_refs(const Value& v) {
  RecordReader r(v, "struct Refs", Lengths::Count);
  Refs refs;
  refs.key_ids = r.defaulted<std::vector<std::string>>("key_ids");
  refs.peer_device_ids = r.defaulted<std::vector<std::string>>("peer_device_ids");
  return r.result(std::move(refs));
}

Result<RoutingMeta, ReadError> read_meta(const Value& v) {
  RecordReader r(v, "struct RoutingMeta", Lengths::Count);
  RoutingMeta meta;
  meta.config_version = r.optional<std::uint64_t>("config_version");
  meta.operation_id = r.optional<std::string>("operation_id");
  meta.routing_attempt_id = r.optional<std::string>("routing_attempt_id");
  meta.workflow_attempt_id = r.optional<std::string>("workflow_attempt_id");
  return r.result(std::move(meta));
}

Result<RoutingPolicyDocument, ReadError> read_document(const Value& v) {
  RecordReader r(v, "struct RoutingPolicyDocument", Lengths::Count);
  RoutingPolicyDocument doc;
  doc.policy_id = r.required<std::string>("policy_id");
  doc.policy_source = r.required("policy_source", read_source);
  doc.revision = r.required<std::string>("revision");
  doc.override_ = r.optional("override", read_destination);
  doc.rules = r.defaulted<std::vector<Rule>>("rules", {}, json::list_of(read_rule));
  doc.default_ = r.required("default", read_destination);
  doc.default_backups = r.defaulted<std::vector<BackupDestination>>("default_backups", {}, json::list_of(read_backup));
  doc.refs = r.defaulted("refs", Refs{}, read_refs);
  doc.meta = r.optional("meta", read_meta);
  return r.result(std::move(doc));
}

Result<RoutingRefusal, ReadError> read_refusal(const Value& v) {
  RecordReader r(v, "struct RoutingRefusal", Lengths::Count);
  RoutingRefusal refusal;
  refusal.revision = r.optional<std::string>("revision");
  refusal.reason = r.required<std::string>("reason");
  return r.result(std::move(refusal));
}

// null gives none.
template <class F>
auto read_nullable(const Value& v, F read) -> Result<std::optional<json::read_result_t<F>>, ReadError> {
  if (v.is_null()) return std::nullopt;
  auto r = read(v);
  if (!r) return fail(std::move(r).error());
  return std::optional<json::read_result_t<F>>(std::move(r).value());
}

// --- writing ------------------------------------------------------------------------------------

Value tagged(std::string_view kind) {
  Value o = Value::object();
  o.push_member("kind", Value(kind));
  return o;
}

Value opt_string(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

Value string_list(const std::vector<std::string>& list) {
  Value a = Value::array();
  a.reserve(list.size());
  for (const auto& s : list) a.push_back(Value(s));
  return a;
}

Value scalar_json(const Scalar& s) {
  if (const bool* b = std::get_if<bool>(&s)) return Value(*b);
  if (const double* d = std::get_if<double>(&s)) return Value::with_exponent_sign(*d);
  return Value(std::get<std::string>(s));
}

Value condition_json(const Condition& c) {
  Value o = Value::object();
  o.push_member("signal", Value(c.signal));
  o.push_member("op", Value(condition_op_text(c.op)));
  o.push_member("value", scalar_json(c.value));
  return o;
}

}  // namespace

const std::string& BackupDestination::model() const noexcept {
  return std::visit([](const auto& v) -> const std::string& { return v.model; }, value);
}

std::string_view condition_op_text(ConditionOp op) noexcept { return kOps[static_cast<std::size_t>(op)]; }
std::string_view rule_exit_text(RuleExit exit) noexcept { return kExits[static_cast<std::size_t>(exit)]; }
std::string_view policy_source_text(PolicySource source) noexcept {
  return kSources[static_cast<std::size_t>(source)];
}

Result<Route, ReadError> read_json(const json::Value& v, json::Tag<Route>) { return read_route(v); }
Result<RoutingPolicyDocument, ReadError> read_json(const json::Value& v, json::Tag<RoutingPolicyDocument>) {
  return read_document(v);
}
Result<RoutingRefusal, ReadError> read_json(const json::Value& v, json::Tag<RoutingRefusal>) {
  return read_refusal(v);
}

Result<Route, ReadError> deserialize_route(const json::Value& v, Mode mode) { return json::read_in(mode, v, read_route); }

Result<std::optional<RoutingPolicyDocument>, ReadError> deserialize_routing_policy_field(const json::Value& v,
                                                                                       Mode mode) {
  return json::read_in(mode, v, [](const Value& x) { return read_nullable(x, read_document); });
}

Result<RoutingPolicyDocument, ReadError> deserialize_routing_policy(const json::Value& v, Mode mode) {
  return json::read_in(mode, v, read_document);
}

Result<std::optional<RoutingRefusal>, ReadError> deserialize_routing_refusal(const json::Value& v, Mode mode) {
  return json::read_in(mode, v, [](const Value& x) { return read_nullable(x, read_refusal); });
}

Result<std::vector<std::string>, ReadError> deserialize_string_list(const json::Value& v) {
  return json::read_in(Mode::Value, v, &json::read_as<std::vector<std::string>>);
}

json::Value to_json(const Route& route) {
  return std::visit(
      [](const auto& r) -> Value {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Route::Local>) {
          return tagged("local");
        } else if constexpr (std::is_same_v<T, Route::Cloud>) {
          Value o = tagged("cloud");
          o.push_member("provider", Value(r.provider));
          o.push_member("model", Value(r.model));
          return o;
        } else {
          Value o = tagged("peer");
          o.push_member("addr", Value(r.addr));
          return o;
        }
      },
      route.value);
}

json::Value to_json(const Destination& d) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Destination::Device>) {
          return tagged("device");
        } else if constexpr (std::is_same_v<T, Destination::Key>) {
          Value o = tagged("key");
          o.push_member("key_id", Value(x.key_id));
          o.push_member("provider", Value(x.provider));
          o.push_member("model", Value(x.model));
          return o;
        } else {
          Value o = tagged("peer");
          o.push_member("device_id", Value(x.device_id));
          o.push_member("model", Value(x.model));
          o.push_member("endpoint", opt_string(x.endpoint));
          return o;
        }
      },
      d.value);
}

json::Value to_json(const ChainDestination& d) {
  if (const auto* k = std::get_if<ChainDestination::Key>(&d.value)) {
    Value o = tagged("key");
    o.push_member("key_id", Value(k->key_id));
    o.push_member("provider", Value(k->provider));
    o.push_member("model", Value(k->model));
    return o;
  }
  return tagged("device");
}

json::Value to_json(const BackupDestination& d) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        Value o;
        if constexpr (std::is_same_v<T, BackupDestination::Device>) {
          o = tagged("device");
          if (x.pipeline_id) o.push_member("pipeline_id", Value(*x.pipeline_id));
          o.push_member("model", Value(x.model));
        } else if constexpr (std::is_same_v<T, BackupDestination::Key>) {
          o = tagged("key");
          o.push_member("key_id", Value(x.key_id));
          o.push_member("provider", Value(x.provider));
          o.push_member("model", Value(x.model));
        } else {
          o = tagged("peer");
          o.push_member("device_id", Value(x.device_id));
          o.push_member("model", Value(x.model));
          o.push_member("endpoint", opt_string(x.endpoint));
        }
        if (x.context) o.push_member("context", Value(*x.context));
        return o;
      },
      d.value);
}

json::Value to_json(const Rule& rule) {
  Value o = Value::object();
  o.push_member("id", Value(rule.id));
  o.push_member("name", Value(rule.name));
  Value any = Value::array();
  for (const auto& g : rule.match.any) {
    Value all = Value::array();
    for (const auto& c : g.all) all.push_back(condition_json(c));
    Value group = Value::object();
    group.push_member("all", std::move(all));
    any.push_back(std::move(group));
  }
  Value match = Value::object();
  match.push_member("any", std::move(any));
  o.push_member("match", std::move(match));
  o.push_member("hold_minutes", Value(rule.hold_minutes));
  o.push_member("to", to_json(rule.to));
  Value chain = Value::array();
  for (const auto& c : rule.chain) chain.push_back(to_json(c));
  o.push_member("chain", std::move(chain));
  o.push_member("exit", Value(rule_exit_text(rule.exit)));
  return o;
}

json::Value to_json(const RoutingMeta& meta) {
  Value o = Value::object();
  if (meta.config_version) o.push_member("config_version", Value(*meta.config_version));
  if (meta.operation_id) o.push_member("operation_id", Value(*meta.operation_id));
  if (meta.routing_attempt_id) o.push_member("routing_attempt_id", Value(*meta.routing_attempt_id));
  if (meta.workflow_attempt_id) o.push_member("workflow_attempt_id", Value(*meta.workflow_attempt_id));
  return o;
}

json::Value to_json(const RoutingPolicyDocument& doc) {
  Value o = Value::object();
  o.push_member("policy_id", Value(doc.policy_id));
  o.push_member("policy_source", Value(policy_source_text(doc.policy_source)));
  o.push_member("revision", Value(doc.revision));
  o.push_member("override", doc.override_ ? to_json(*doc.override_) : Value(nullptr));
  Value rules = Value::array();
  for (const auto& r : doc.rules) rules.push_back(to_json(r));
  o.push_member("rules", std::move(rules));
  o.push_member("default", to_json(doc.default_));
  if (!doc.default_backups.empty()) {
    Value backups = Value::array();
    for (const auto& b : doc.default_backups) backups.push_back(to_json(b));
    o.push_member("default_backups", std::move(backups));
  }
  Value refs = Value::object();
  refs.push_member("key_ids", string_list(doc.refs.key_ids));
  refs.push_member("peer_device_ids", string_list(doc.refs.peer_device_ids));
  o.push_member("refs", std::move(refs));
  if (doc.meta) o.push_member("meta", to_json(*doc.meta));
  return o;
}

json::Value to_json(const RoutingRefusal& refusal) {
  Value o = Value::object();
  o.push_member("revision", opt_string(refusal.revision));
  o.push_member("reason", Value(refusal.reason));
  return o;
}

}  // namespace vurn_core::routing::policy
