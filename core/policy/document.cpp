/*
 * Converts parsed JSON values into the routing records and writes those records back out as JSON.
 * The deserialize_ functions choose a mode through json::read_in and the read_json overloads enter
 * without one; both hand over to the same private readers, which nest from a document down to
 * single conditions and pass the first failed step up as a ReadError. Tagged unions are read in
 * two steps, first the "kind" tag as an index into a name table, then the fields of the variant at
 * that index. The to_json overloads mirror this with the variant types. The name tables and the
 * enum declarations share one order, on which both directions depend.
 */
#include "core/policy/document.hpp"

namespace vurn_core::policy {

namespace {

using json::Lengths;
using json::RecordReader;
using json::Value;

// The position in this table selects the branch in read_route: 0 is local, 1 is cloud and the
// remaining index is peer. Reordering the names would read one kind's fields as another's.
constexpr std::string_view kRouteKinds[] = {"local", "cloud", "peer"};
// Shared by read_destination and read_backup, which both branch on 0 for device, 1 for key and
// otherwise peer.
constexpr std::string_view kDestinationKinds[] = {"device", "key", "peer"};
constexpr std::string_view kChainKinds[] = {"device", "key"};
// Must list the texts in the declaration order of ConditionOp, because read_op casts an index to
// the enum and condition_op_text casts the enum to an index. For example, ">=" is at index 3, and
// Ge has the value 3.
constexpr std::string_view kOps[] = {"<", "<=", ">", ">=", "==", "!="};
// Follows the order of RuleExit, for the same casts in read_exit and rule_exit_text.
constexpr std::string_view kExits[] = {"leaves", "sticky"};
// Used for writing, indexed by PolicySource. read_source compares against its own literals, so a
// new source has to be added in both places.
constexpr std::string_view kSources[] = {"pinned", "selector", "org_default", "other"};

// --- unit-variant names: a string, or an object whose single key holds null ------------------------

Result<std::string, ReadError> read_unit_name(const Value& v) {
  // A value with a position was read from text, and its errors then take the form that carries the
  // position; other values get errors that describe the value's type or content.
  const bool text = v.has_position();
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_object()) {
    // An empty object, or one with two or more keys, does not name a single variant.
    if (v.size() != 1) {
      if (text) return fail(json::error_at("expected value", v));
      return fail(json::invalid_value(v, "map with a single key"));
    }
    // The key is the name and its value must be null: {"sticky": null} reads like "sticky", while
    // {"sticky": 1} is a type error.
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
    // The match is exact, including case, and the returned index is below names.size(), which
    // keeps the callers' casts within their enums.
    if (names[i] == *name) return i;
  }
  return fail(json::unknown_variant(*name, names, v.has_position() ? v.end_offset() : json::Error::npos));
}

// The six entries of kOps match the six enumerators, so each index that read_unit returns is a
// valid ConditionOp.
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

// Does not use read_unit, because an unknown name is accepted here as Other instead of failing. A
// source "custom" is therefore written back as "other". A value of the wrong shape, such as a
// number, still fails in read_unit_name.
Result<PolicySource, ReadError> read_source(const Value& v) {
  auto name = read_unit_name(v);
  if (!name) return fail(std::move(name).error());
  if (*name == "pinned") return PolicySource::Pinned;
  if (*name == "selector") return PolicySource::Selector;
  if (*name == "org_default") return PolicySource::OrgDefault;
  return PolicySource::Other;
}

// Null, arrays and objects match no alternative and fail. Since numbers are held as doubles, an
// integer beyond 2^53 may lose its last digits: 9007199254740993 has no exact double.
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
  // read_kind has already taken the tag, so it is passed over here and in the other variant
  // readers instead of being read as a field. The record still goes through a RecordReader, so a
  // variant without fields is checked as a record too.
  r.skip("kind");
  return r.result(std::move(value));
}

// The tag is read before any field, because it decides which fields are required. The field reads
// hand back plain values, so whether the record as a whole was read is known only from r.result.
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
  // read_kind returns an index into a table of three names, so only peer is left here.
  RecordReader r(v, "struct variant Route::Peer", Lengths::Count);
  r.skip("kind");
  Route::Peer p;
  p.addr = r.required<std::string>("addr");
  return r.result(Route{std::move(p)});
}

// Serves both Destination and ChainDestination, whose Key is the same type; `expected` lets each
// caller name its own variant in errors. BackupDestination::Key has an additional context and is
// read separately.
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
  // The one field of a peer that may be absent; device_id and model are required.
  p.endpoint = r.optional<std::string>("endpoint");
  return r.result(Destination{std::move(p)});
}

// kChainKinds has no "peer", so a peer step in a chain is refused at the tag, before any field is
// read.
Result<ChainDestination, ReadError> read_chain(const Value& v) {
  auto kind = read_kind(v, "internally tagged enum ChainDestination", kChainKinds);
  if (!kind) return fail(std::move(kind).error());
  if (*kind == 0) {
    return read_unit_variant(v, "struct variant ChainDestination::Device", ChainDestination{ChainDestination::Device{}});
  }
  auto k = read_key_fields(v, "struct variant ChainDestination::Key");
  if (!k) return fail(std::move(k).error());
  // The initialisation is positional and all three fields are strings, so a swapped order would
  // still compile. Keep it in step with the declaration of Destination::Key.
  return ChainDestination{ChainDestination::Key{std::move(k->key_id), std::move(k->provider), std::move(k->model)}};
}

// Unlike Destination, the device variant has fields here, and its model is required. All three
// variants need a model because BackupDestination::model() returns it whichever one is held.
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
  // Fields with their own JSON form pass a reader function; plain strings and integers name the
  // type instead.
  c.op = r.required("op", read_op);
  c.value = r.required("value", read_scalar);
  return r.result(std::move(c));
}

Result<Group, ReadError> read_group(const Value& v) {
  RecordReader r(v, "struct Group", Lengths::Count);
  Group g;
  // json::list_of turns the reader of one element into a reader of an array, so groups,
  // conditions, chains and backups share this pattern.
  g.all = r.required("all", json::list_of(read_condition));
  return r.result(std::move(g));
}

Result<Match, ReadError> read_match(const Value& v) {
  RecordReader r(v, "struct Match", Lengths::Count);
  Match m;
  m.any = r.required("any", json::list_of(read_group));
  return r.result(std::move(m));
}

// Only "chain" may be absent, and then the rule has an empty chain. A rule without "match",
// "hold_minutes", "to" or "exit" fails, even though the struct has initial values for some of
// them.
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
  // Each list may be absent on its own and is then empty.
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

// policy_id, policy_source, revision and default must be present. The others fall back to an empty
// list, empty refs or none, so a document with just those four keys is complete.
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
  // A document without "refs" and one with two empty lists read as equal records; to_json writes
  // the object in both cases.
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
  // Null has to be caught before `read` runs, since the readers passed in expect a record.
  if (v.is_null()) return std::nullopt;
  auto r = read(v);
  if (!r) return fail(std::move(r).error());
  return std::optional<json::read_result_t<F>>(std::move(r).value());
}

// --- writing ------------------------------------------------------------------------------------

void write_scalar(json::Writer& w, const Scalar& s) {
  if (const bool* b = std::get_if<bool>(&s)) {
    w.value(*b);
  } else if (const double* d = std::get_if<double>(&s)) {
    w.value_exponent_sign(*d);
  } else {
    // With bool and double ruled out, the string is the only alternative left, so std::get finds
    // it.
    w.value(std::get<std::string>(s));
  }
}

void write_condition(json::Writer& w, const Condition& c) {
  // The key is left open here, and write_scalar must follow with exactly one value before the
  // object is closed.
  w.begin_object().member("signal", c.signal).member("op", condition_op_text(c.op)).key("value");
  write_scalar(w, c.value);
  w.end_object();
}

}  // namespace

// The returned reference points into the held variant, so it is valid only until `value` is
// changed or this object is destroyed. The lambda's explicit return type matters: without it the
// lambda would return a copy and the reference would dangle.
const std::string& BackupDestination::model() const noexcept {
  return std::visit([](const auto& v) -> const std::string& { return v.model; }, value);
}

// The table is indexed without a range check, so `op` must be a declared enumerator. The returned
// view refers to a string literal and stays valid for the whole run; the same holds for the two
// functions below.
std::string_view condition_op_text(ConditionOp op) noexcept { return kOps[static_cast<std::size_t>(op)]; }
std::string_view rule_exit_text(RuleExit exit) noexcept { return kExits[static_cast<std::size_t>(exit)]; }
std::string_view policy_source_text(PolicySource source) noexcept {
  return kSources[static_cast<std::size_t>(source)];
}

// These overloads call the readers directly and take no mode; only the deserialize_ functions set
// one, through json::read_in.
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
  // The null check runs inside json::read_in, so it applies to the same value and mode as the
  // document read.
  return json::read_in(mode, v, [](const Value& x) { return read_nullable(x, read_document); });
}

// For places where a document must be present: null is not turned into none here but goes to
// read_document like any other value.
Result<RoutingPolicyDocument, ReadError> deserialize_routing_policy(const json::Value& v, Mode mode) {
  return json::read_in(mode, v, read_document);
}

Result<std::optional<RoutingRefusal>, ReadError> deserialize_routing_refusal(const json::Value& v, Mode mode) {
  return json::read_in(mode, v, [](const Value& x) { return read_nullable(x, read_refusal); });
}

Result<std::vector<std::string>, ReadError> deserialize_string_list(const json::Value& v) {
  // The mode is fixed to Mode::Value, so unlike the other deserialize_ functions this one leaves
  // callers no choice.
  return json::read_in(Mode::Value, v, &json::read_as<std::vector<std::string>>);
}

void to_json(json::Writer& w, const Route& route) {
  w.begin_object();
  std::visit(
      [&w](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // The alternatives have different members, so the branch has to be chosen at compile time.
        // The last branch takes whatever is not named above it, so a new alternative needs a
        // branch of its own.
        if constexpr (std::is_same_v<T, Route::Local>) {
          w.member("kind", "local");
        } else if constexpr (std::is_same_v<T, Route::Cloud>) {
          w.member("kind", "cloud").member("provider", r.provider).member("model", r.model);
        } else {
          w.member("kind", "peer").member("addr", r.addr);
        }
      },
      route.value);
  w.end_object();
}

void to_json(json::Writer& w, const Destination& d) {
  w.begin_object();
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Destination::Device>) {
          w.member("kind", "device");
        } else if constexpr (std::is_same_v<T, Destination::Key>) {
          w.member("kind", "key").member("key_id", x.key_id).member("provider", x.provider).member("model", x.model);
        } else {
          // endpoint goes through member, whereas fields such as a backup's context go through
          // optional_member. Choosing between the two decides how an absent value appears, so keep
          // each field with its call.
          w.member("kind", "peer").member("device_id", x.device_id).member("model", x.model).member("endpoint", x.endpoint);
        }
      },
      d.value);
  w.end_object();
}

void to_json(json::Writer& w, const ChainDestination& d) {
  w.begin_object();
  // The variant has only two alternatives, so a failed get_if means the device.
  if (const auto* k = std::get_if<ChainDestination::Key>(&d.value)) {
    w.member("kind", "key").member("key_id", k->key_id).member("provider", k->provider).member("model", k->model);
  } else {
    w.member("kind", "device");
  }
  w.end_object();
}

void to_json(json::Writer& w, const BackupDestination& d) {
  w.begin_object();
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, BackupDestination::Device>) {
          w.member("kind", "device").optional_member("pipeline_id", x.pipeline_id).member("model", x.model);
        } else if constexpr (std::is_same_v<T, BackupDestination::Key>) {
          w.member("kind", "key").member("key_id", x.key_id).member("provider", x.provider).member("model", x.model);
        } else {
          w.member("kind", "peer").member("device_id", x.device_id).member("model", x.model).member("endpoint", x.endpoint);
        }
        // Each alternative has a context, so it is written once here, after the fields of its
        // kind.
        w.optional_member("context", x.context);
      },
      d.value);
  w.end_object();
}

void to_json(json::Writer& w, const Rule& rule) {
  w.begin_object().member("id", rule.id).member("name", rule.name);
  // Match and Group have no to_json of their own, so their nesting is written out here: one group
  // with one condition gives "match":{"any":[{"all":[{...}]}]}. Each begin call needs its matching
  // end call in reverse order.
  w.key("match").begin_object().key("any").begin_array();
  for (const auto& g : rule.match.any) {
    w.begin_object().key("all").begin_array();
    for (const auto& c : g.all) write_condition(w, c);
    w.end_array().end_object();
  }
  w.end_array().end_object();
  // The chain is written even when empty, although the reader would also accept a rule without it.
  w.member("hold_minutes", rule.hold_minutes).member("to", rule.to).member("chain", rule.chain);
  w.member("exit", rule_exit_text(rule.exit));
  w.end_object();
}

void to_json(json::Writer& w, const RoutingMeta& meta) {
  w.begin_object();
  w.optional_member("config_version", meta.config_version);
  w.optional_member("operation_id", meta.operation_id);
  w.optional_member("routing_attempt_id", meta.routing_attempt_id);
  w.optional_member("workflow_attempt_id", meta.workflow_attempt_id);
  w.end_object();
}

void to_json(json::Writer& w, const RoutingPolicyDocument& doc) {
  w.begin_object();
  w.member("policy_id", doc.policy_id).member("policy_source", policy_source_text(doc.policy_source));
  w.member("revision", doc.revision).member("override", doc.override_).member("rules", doc.rules);
  w.member("default", doc.default_);
  // An empty list is left out, and read_document gives an empty list for a missing key, so the
  // record survives the round trip.
  if (!doc.default_backups.empty()) w.member("default_backups", doc.default_backups);
  // Refs is written in place with both lists, so its two keys appear even when the document read
  // had no "refs".
  w.key("refs").begin_object().member("key_ids", doc.refs.key_ids).member("peer_device_ids", doc.refs.peer_device_ids);
  w.end_object();
  w.optional_member("meta", doc.meta);
  w.end_object();
}

void to_json(json::Writer& w, const RoutingRefusal& refusal) {
  w.begin_object().member("revision", refusal.revision).member("reason", refusal.reason).end_object();
}

}  // namespace vurn_core::policy
