/*
 * Converts routing policies, routes and refusals between JSON values and typed records. Reading
 * works from the outside in: a record walk hands each field to a callback, which picks the target
 * by the field's index and calls a smaller reader, and afterwards the required indexes are
 * checked. Tagged types first read "kind" and branch on its index. An error from any of these
 * steps is passed up in place of the record, so a half-filled one is not returned. Writing appends
 * members in a fixed order and leaves out some empty optional ones. The name tables link both
 * directions, so their order matters.
 */
#include "vurn_core/routing/policy.hpp"

namespace vurn_core::routing::policy {

namespace {

using json::Value;
using state::json_read::error_at;
using state::json_read::invalid_type;
using state::json_read::invalid_value;
using state::json_read::read_bool;
using state::json_read::read_kind;
using state::json_read::read_list;
using state::json_read::read_optional;
using state::json_read::read_string;
using state::json_read::read_string_list;
using state::json_read::read_u32;
using state::json_read::read_u64;
using state::json_read::ReadResult;
using state::json_read::Record;
using state::json_read::unknown_variant;

// The position in this table is the case number in read_route, with "peer" handled by the default
// branch; reordering the words would make a tag select the wrong variant.
constexpr std::string_view kRouteKinds[] = {"local", "cloud", "peer"};
// Shared by read_destination and read_backup, which both branch on these positions.
constexpr std::string_view kDestinationKinds[] = {"device", "key", "peer"};
// Has no "peer", so a chain step can name only the device or a key.
constexpr std::string_view kChainKinds[] = {"device", "key"};
// Must keep the order of ConditionOp's values: read_op casts a position to the enum and
// condition_op_text casts it back.
constexpr std::string_view kOps[] = {"<", "<=", ">", ">=", "==", "!="};
// Tied to the order of RuleExit's values in the same way, through read_exit and rule_exit_text.
constexpr std::string_view kExits[] = {"leaves", "sticky"};
// Used only for writing, indexed by the PolicySource value; read_source compares names itself, so
// a new source has to be added in both places.
constexpr std::string_view kSources[] = {"pinned", "selector", "org_default", "other"};

// Reads a member's value into `out` through `read`.
template <class T, class Fn>
ReadResult<void> into(T& out, const Value& v, Mode mode, Fn&& read) {
  return state::json_read::into_field(out, v, mode, std::forward<Fn>(read));
}

// --- unit-variant names: a string, or an object whose single key holds null ------------------------

ReadResult<std::string> read_unit_name(const Value& v, Mode mode) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_object()) {
    if (v.size() != 1) {
      // The mode changes only which error is reported, not what is accepted: an object with no key
      // or with two is refused either way.
      if (mode == Mode::Text) return fail(error_at("expected value", v, mode));
      ReadError e = invalid_value(v, "map with a single key", mode);
      return fail(std::move(e));
    }
    const auto& m = v.members()[0];
    // The key alone is not enough: `{"sticky": null}` gives "sticky", while `{"sticky": 1}` fails,
    // because a unit variant carries no data.
    if (!m.value.is_null()) return fail(invalid_type(m.value, "unit variant", mode));
    return std::string(m.key());
  }
  if (mode == Mode::Text) return fail(error_at("expected value", v, mode));
  return fail(invalid_type(v, "string or map", mode));
}

// Turns the name's position into the enum value, so ">=" at position 3 becomes the operator
// numbered 3. A name outside the table is an error.
ReadResult<ConditionOp> read_op(const Value& v, Mode mode) {
  auto name = read_unit_name(v, mode);
  if (!name) return fail(std::move(name).error());
  for (std::size_t i = 0; i < std::size(kOps); ++i) {
    if (kOps[i] == *name) return static_cast<ConditionOp>(i);
  }
  return fail(unknown_variant(*name, kOps, v, mode));
}

// Works like read_op, with the position in kExits as the enum value, so "sticky" becomes the value
// numbered 1.
ReadResult<RuleExit> read_exit(const Value& v, Mode mode) {
  auto name = read_unit_name(v, mode);
  if (!name) return fail(std::move(name).error());
  for (std::size_t i = 0; i < std::size(kExits); ++i) {
    if (kExits[i] == *name) return static_cast<RuleExit>(i);
  }
  return fail(unknown_variant(*name, kExits, v, mode));
}

// Unlike operators and exits, an unfamiliar name is accepted: "team" becomes Other. The original
// text is not kept, so writing the document again gives "other". A value that is not a name at all
// still fails.
ReadResult<PolicySource> read_source(const Value& v, Mode mode) {
  auto name = read_unit_name(v, mode);
  if (!name) return fail(std::move(name).error());
  if (*name == "pinned") return PolicySource::Pinned;
  if (*name == "selector") return PolicySource::Selector;
  if (*name == "org_default") return PolicySource::OrgDefault;
  return PolicySource::Other;
}

// The JSON type alone decides which alternative is stored; the text "5" stays a string and is not
// turned into a number. Numbers are held as double, so a whole number above 2^53 may lose its last
// digits. Null, arrays and objects are refused.
ReadResult<Scalar> read_scalar(const Value& v, Mode mode) {
  if (v.is_bool()) return Scalar(v.as_bool());
  if (v.is_number()) return Scalar(v.as_double());
  if (v.is_string()) return Scalar(std::string(v.as_string()));
  return fail(error_at("data did not match any variant of untagged enum Scalar", v, mode));
}

// --- tagged records -----------------------------------------------------------------------------

ReadResult<Route> read_route(const Value& v, Mode mode) {
  // The tag is read first because it decides which record to expect; the same value is then walked
  // as that variant, with "kind" passed along as the tag's key.
  auto kind = read_kind(v, "internally tagged enum Route", kRouteKinds, mode);
  if (!kind) return fail(std::move(kind).error());
  switch (*kind) {
    case 0: {
      Record r(v, "struct variant Route::Local", {}, mode, "kind");
      // There are no fields to store, but the walk still runs so that its own errors are reported.
      if (auto w = r.walk([](std::size_t, const Value&) -> ReadResult<void> { return {}; }); !w) {
        return fail(std::move(w).error());
      }
      return Route{Route::Local{}};
    }
    case 1: {
      static constexpr std::string_view names[] = {"provider", "model"};
      Route::Cloud c;
      Record r(v, "struct variant Route::Cloud", names, mode, "kind");
      // The index is the field's position in `names`: 0 is the provider and 1 the model.
      auto w = r.walk([&](std::size_t i, const Value& f) -> ReadResult<void> {
        return into(i == 0 ? c.provider : c.model, f, mode, read_string);
      });
      if (!w) return fail(std::move(w).error());
      // Has to follow the walk, which calls back only for fields that are there. Without this
      // check a route lacking a model would be returned with that field at its default.
      if (auto q = r.require({0, 1}); !q) return fail(std::move(q).error());
      return Route{std::move(c)};
    }
    default: {
      static constexpr std::string_view names[] = {"addr"};
      Route::Peer p;
      Record r(v, "struct variant Route::Peer", names, mode, "kind");
      auto w = r.walk([&](std::size_t, const Value& f) { return into(p.addr, f, mode, read_string); });
      if (!w) return fail(std::move(w).error());
      if (auto q = r.require({0}); !q) return fail(std::move(q).error());
      return Route{std::move(p)};
    }
  }
}

// These three give optional fields the same two-argument form as read_string, so they can be
// passed to `into` directly.
auto read_opt_string = [](const Value& v, Mode mode) { return read_optional(v, mode, read_string); };
auto read_opt_u32 = [](const Value& v, Mode mode) { return read_optional(v, mode, read_u32); };
auto read_opt_u64 = [](const Value& v, Mode mode) { return read_optional(v, mode, read_u64); };

// Walks a variant that has no fields: the callback stores nothing, and only the walk's own errors
// can come back.
ReadResult<void> walk_none(Record& r) {
  return r.walk([](std::size_t, const Value&) -> ReadResult<void> { return {}; });
}

// Shared by Destination and ChainDestination, whose key variants have the same three fields. The
// caller passes `expected` so that an error names the type being read.
ReadResult<Destination::Key> read_key_fields(const Value& v, Mode mode, std::string_view expected) {
  static constexpr std::string_view names[] = {"key_id", "provider", "model"};
  Destination::Key k;
  Record r(v, expected, names, mode, "kind");
  auto w = r.walk([&](std::size_t i, const Value& f) -> ReadResult<void> {
    // Follows the order of `names`; the final branch takes index 2, so a fourth field would need
    // its own test here or it would overwrite the model.
    std::string& out = i == 0 ? k.key_id : i == 1 ? k.provider : k.model;
    return into(out, f, mode, read_string);
  });
  if (!w) return fail(std::move(w).error());
  if (auto q = r.require({0, 1, 2}); !q) return fail(std::move(q).error());
  return k;
}

ReadResult<Destination> read_destination(const Value& v, Mode mode) {
  auto kind = read_kind(v, "internally tagged enum Destination", kDestinationKinds, mode);
  if (!kind) return fail(std::move(kind).error());
  switch (*kind) {
    case 0: {
      Record r(v, "struct variant Destination::Device", {}, mode, "kind");
      if (auto w = walk_none(r); !w) return fail(std::move(w).error());
      return Destination{Destination::Device{}};
    }
    case 1: {
      auto k = read_key_fields(v, mode, "struct variant Destination::Key");
      if (!k) return fail(std::move(k).error());
      return Destination{std::move(k).value()};
    }
    default: {
      static constexpr std::string_view names[] = {"device_id", "model", "endpoint"};
      Destination::Peer p;
      Record r(v, "struct variant Destination::Peer", names, mode, "kind");
      auto w = r.walk([&](std::size_t i, const Value& f) -> ReadResult<void> {
        // Handled apart from the other two because it is optional and needs a different reader.
        if (i == 2) return into(p.endpoint, f, mode, read_opt_string);
        return into(i == 0 ? p.device_id : p.model, f, mode, read_string);
      });
      if (!w) return fail(std::move(w).error());
      // Index 2, the endpoint, is not listed, so a peer without one is accepted and its endpoint
      // stays empty.
      if (auto q = r.require({0, 1}); !q) return fail(std::move(q).error());
      return Destination{std::move(p)};
    }
  }
}

ReadResult<ChainDestination> read_chain(const Value& v, Mode mode) {
  auto kind = read_kind(v, "internally tagged enum ChainDestination", kChainKinds, mode);
  if (!kind) return fail(std::move(kind).error());
  if (*kind == 0) {
    Record r(v, "struct variant ChainDestination::Device", {}, mode, "kind");
    if (auto w = walk_none(r); !w) return fail(std::move(w).error());
    return ChainDestination{ChainDestination::Device{}};
  }
  auto k = read_key_fields(v, mode, "struct variant ChainDestination::Key");
  if (!k) return fail(std::move(k).error());
  // The shared reader returns Destination::Key, a different type, so the three strings are moved
  // across one by one.
  return ChainDestination{ChainDestination::Key{std::move(k->key_id), std::move(k->provider), std::move(k->model)}};
}

// Takes the same kinds as read_destination, but each variant also accepts an optional `context`,
// and the device variant has a required model and an optional pipeline id.
ReadResult<BackupDestination> read_backup(const Value& v, Mode mode) {
  auto kind = read_kind(v, "internally tagged enum BackupDestination", kDestinationKinds, mode);
  if (!kind) return fail(std::move(kind).error());
  switch (*kind) {
    case 0: {
      static constexpr std::string_view names[] = {"pipeline_id", "model", "context"};
      BackupDestination::Device d;
      Record r(v, "struct variant BackupDestination::Device", names, mode, "kind");
      auto w = r.walk([&](std::size_t i, const Value& f) -> ReadResult<void> {
        if (i == 0) return into(d.pipeline_id, f, mode, read_opt_string);
        if (i == 1) return into(d.model, f, mode, read_string);
        return into(d.context, f, mode, read_opt_u32);
      });
      if (!w) return fail(std::move(w).error());
      // Only the model is required: `{"kind": "device", "model": "m"}` is accepted, with
      // pipeline_id and context left empty.
      if (auto q = r.require({1}); !q) return fail(std::move(q).error());
      return BackupDestination{std::move(d)};
    }
    case 1: {
      static constexpr std::string_view names[] = {"key_id", "provider", "model", "context"};
      BackupDestination::Key k;
      Record r(v, "struct variant BackupDestination::Key", names, mode, "kind");
      auto w = r.walk([&](std::size_t i, const Value& f) -> ReadResult<void> {
        // Must come before the string fields, because the last branch of the selection below would
        // otherwise send index 3 to the model.
        if (i == 3) return into(k.context, f, mode, read_opt_u32);
        std::string& out = i == 0 ? k.key_id : i == 1 ? k.provider : k.model;
        return into(out, f, mode, read_string);
      });
      if (!w) return fail(std::move(w).error());
      if (auto q = r.require({0, 1, 2}); !q) return fail(std::move(q).error());
      return BackupDestination{std::move(k)};
    }
    default: {
      static constexpr std::string_view names[] = {"device_id", "model", "endpoint", "context"};
      BackupDestination::Peer p;
      Record r(v, "struct variant BackupDestination::Peer", names, mode, "kind");
      auto w = r.walk([&](std::size_t i, const Value& f) -> ReadResult<void> {
        if (i == 2) return into(p.endpoint, f, mode, read_opt_string);
        if (i == 3) return into(p.context, f, mode, read_opt_u32);
        return into(i == 0 ? p.device_id : p.model, f, mode, read_string);
      });
      if (!w) return fail(std::move(w).error());
      // Endpoint and context, indexes 2 and 3, may both be missing.
      if (auto q = r.require({0, 1}); !q) return fail(std::move(q).error());
      return BackupDestination{std::move(p)};
    }
  }
}

// --- plain records ------------------------------------------------------------------------------

ReadResult<Condition> read_condition(const Value& v, Mode mode) {
  // For example, `{"signal": "load", "op": ">", "value": 5}` gives the operator numbered 2 and the
  // number 5.0; all three fields are required.
  static constexpr std::string_view names[] = {"signal", "op", "value"};
  Condition c;
  Record r(v, "struct Condition", names, mode);
  auto w = r.walk([&](std::size_t i, const Value& f) -> ReadResult<void> {
    if (i == 0) return into(c.signal, f, mode, read_string);
    if (i == 1) return into(c.op, f, mode, read_op);
    return into(c.value, f, mode, read_scalar);
  });
  if (!w) return fail(std::move(w).error());
  if (auto q = r.require({0, 1, 2}); !q) return fail(std::move(q).error());
  return c;
}

ReadResult<Group> read_group(const Value& v, Mode mode) {
  static constexpr std::string_view names[] = {"all"};
  Group g;
  Record r(v, "struct Group", names, mode);
  auto w = r.walk([&](std::size_t, const Value& f) -> ReadResult<void> {
    return into(g.all, f, mode, [](const Value& x, Mode m) { return read_list(x, m, read_condition); });
  });
  if (!w) return fail(std::move(w).error());
  // The key must be there, but this reader sets no minimum length for its list.
  if (auto q = r.require({0}); !q) return fail(std::move(q).error());
  return g;
}

// Builds the outer of two levels: `any` lists groups, and each group lists its conditions under
// `all`. Only the shape is read here; nothing is evaluated.
ReadResult<Match> read_match(const Value& v, Mode mode) {
  static constexpr std::string_view names[] = {"any"};
  Match m;
  Record r(v, "struct Match", names, mode);
  auto w = r.walk([&](std::size_t, const Value& f) -> ReadResult<void> {
    return into(m.any, f, mode, [](const Value& x, Mode md) { return read_list(x, md, read_group); });
  });
  if (!w) return fail(std::move(w).error());
  if (auto q = r.require({0}); !q) return fail(std::move(q).error());
  return m;
}

ReadResult<Rule> read_rule(const Value& v, Mode mode) {
  // The case numbers and the required list below are positions in this array. Inserting a name
  // anywhere but at the end shifts both, and the default branch stands for the last one, `exit`.
  static constexpr std::string_view names[] = {"id", "name", "match", "hold_minutes", "to", "chain", "exit"};
  Rule rule;
  Record r(v, "struct Rule", names, mode);
  auto w = r.walk([&](std::size_t i, const Value& f) -> ReadResult<void> {
    switch (i) {
      case 0: return into(rule.id, f, mode, read_string);
      case 1: return into(rule.name, f, mode, read_string);
      case 2: return into(rule.match, f, mode, read_match);
      case 3: return into(rule.hold_minutes, f, mode, read_u32);
      case 4: return into(rule.to, f, mode, read_destination);
      case 5:
        return into(rule.chain, f, mode, [](const Value& x, Mode m) { return read_list(x, m, read_chain); });
      default: return into(rule.exit, f, mode, read_exit);
    }
  });
  if (!w) return fail(std::move(w).error());
  // Index 5, the chain, is the only one left out; a rule without it is accepted and keeps an empty
  // chain.
  if (auto q = r.require({0, 1, 2, 3, 4, 6}); !q) return fail(std::move(q).error());
  return rule;
}

// Nothing is required, so an empty object gives two empty lists.
ReadResult<Refs> read_refs(const Value& v, Mode mode) {
  static constexpr std::string_view names[] = {"key_ids", "peer_device_ids"};
  Refs refs;
  Record r(v, "struct Refs", names, mode);
  auto w = r.walk([&](std::size_t i, const Value& f) {
    return into(i == 0 ? refs.key_ids : refs.peer_device_ids, f, mode, read_string_list);
  });
  if (!w) return fail(std::move(w).error());
  return refs;
}

ReadResult<RoutingMeta> read_meta(const Value& v, Mode mode) {
  static constexpr std::string_view names[] = {"config_version", "operation_id", "routing_attempt_id",
                                               "workflow_attempt_id"};
  RoutingMeta meta;
  Record r(v, "struct RoutingMeta", names, mode);
  auto w = r.walk([&](std::size_t i, const Value& f) -> ReadResult<void> {
    if (i == 0) return into(meta.config_version, f, mode, read_opt_u64);
    // Indexes 1 to 3 are all optional strings and share one reader; index 0 is an optional number
    // and has to be dealt with before this selection.
    std::optional<std::string>& out = i == 1 ? meta.operation_id : i == 2 ? meta.routing_attempt_id
                                                                          : meta.workflow_attempt_id;
    return into(out, f, mode, read_opt_string);
  });
  if (!w) return fail(std::move(w).error());
  return meta;
}

ReadResult<RoutingPolicyDocument> read_document(const Value& v, Mode mode) {
  // The writer for this document emits its members in this same order. The positions are also the
  // case numbers below, with the default branch taking index 8, `meta`.
  static constexpr std::string_view names[] = {"policy_id", "policy_source", "revision", "override", "rules",
                                               "default", "default_backups", "refs", "meta"};
  RoutingPolicyDocument doc;
  Record r(v, "struct RoutingPolicyDocument", names, mode);
  auto w = r.walk([&](std::size_t i, const Value& f) -> ReadResult<void> {
    switch (i) {
      case 0: return into(doc.policy_id, f, mode, read_string);
      case 1: return into(doc.policy_source, f, mode, read_source);
      case 2: return into(doc.revision, f, mode, read_string);
      case 3:
        return into(doc.override_, f, mode,
                    [](const Value& x, Mode m) { return read_optional(x, m, read_destination); });
      case 4:
        return into(doc.rules, f, mode, [](const Value& x, Mode m) { return read_list(x, m, read_rule); });
      case 5: return into(doc.default_, f, mode, read_destination);
      case 6:
        return into(doc.default_backups, f, mode,
                    [](const Value& x, Mode m) { return read_list(x, m, read_backup); });
      case 7: return into(doc.refs, f, mode, read_refs);
      default:
        return into(doc.meta, f, mode, [](const Value& x, Mode m) { return read_optional(x, m, read_meta); });
    }
  });
  if (!w) return fail(std::move(w).error());
  // Requires policy_id, policy_source, revision and default. Documents without override, rules,
  // default_backups, refs or meta are accepted, and those fields keep their initial values.
  if (auto q = r.require({0, 1, 2, 5}); !q) return fail(std::move(q).error());
  return doc;
}

ReadResult<RoutingRefusal> read_refusal(const Value& v, Mode mode) {
  static constexpr std::string_view names[] = {"revision", "reason"};
  RoutingRefusal refusal;
  Record r(v, "struct RoutingRefusal", names, mode);
  auto w = r.walk([&](std::size_t i, const Value& f) -> ReadResult<void> {
    if (i == 0) return into(refusal.revision, f, mode, read_opt_string);
    return into(refusal.reason, f, mode, read_string);
  });
  if (!w) return fail(std::move(w).error());
  // A refusal must state its reason, while the revision may be missing.
  if (auto q = r.require({1}); !q) return fail(std::move(q).error());
  return refusal;
}

// --- writing ------------------------------------------------------------------------------------

Value tagged(std::string_view kind) {
  Value o = Value::object();
  o.push_member("kind", Value(kind));
  return o;
}

// Writes an absent string as an explicit null; members that should disappear when empty are
// instead guarded by an `if` at the call.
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
  // Only the string alternative is left here, since the two tests above have returned for the
  // others.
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
  // One lambda serves all the variants because each has a `model`. The return type is spelled out
  // to avoid a copy; the reference is good only while this object exists and its value is not
  // replaced.
  return std::visit([](const auto& v) -> const std::string& { return v.model; }, value);
}

// In this and the next two functions the enum value is used directly as a table index, so it must
// be one of the declared values. The returned text points into a constant table and does not
// expire.
std::string_view condition_op_text(ConditionOp op) noexcept { return kOps[static_cast<std::size_t>(op)]; }
std::string_view rule_exit_text(RuleExit exit) noexcept { return kExits[static_cast<std::size_t>(exit)]; }
std::string_view policy_source_text(PolicySource source) noexcept {
  return kSources[static_cast<std::size_t>(source)];
}

Result<Route, ReadError> deserialize_route(const json::Value& v, Mode mode) { return read_route(v, mode); }

// For a policy held in a field that may be empty: it goes through the optional reader, whereas
// deserialize_routing_policy always expects a document.
Result<std::optional<RoutingPolicyDocument>, ReadError> deserialize_routing_policy_field(const json::Value& v,
                                                                                       Mode mode) {
  return read_optional(v, mode, read_document);
}

Result<RoutingPolicyDocument, ReadError> deserialize_routing_policy(const json::Value& v, Mode mode) {
  return read_document(v, mode);
}

Result<std::optional<RoutingRefusal>, ReadError> deserialize_routing_refusal(const json::Value& v, Mode mode) {
  return read_optional(v, mode, read_refusal);
}

// The mode is fixed, so errors always take the value form and the caller has no say in it.
Result<std::vector<std::string>, ReadError> deserialize_string_list(const json::Value& v) {
  return read_string_list(v, Mode::Value);
}

// The branch is chosen at compile time for each variant. The last one takes whatever is not Local
// or Cloud, so a new variant needs its own branch.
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
          // Always written, as null when there is no endpoint, so a peer has the same members
          // every time.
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
  // Reached for anything that is not a key; the device variant has no members beyond its tag.
  return tagged("device");
}

json::Value to_json(const BackupDestination& d) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        // Declared outside the branches so that each can fill it and the shared `context` can be
        // appended once at the end.
        Value o;
        if constexpr (std::is_same_v<T, BackupDestination::Device>) {
          o = tagged("device");
          // Left out when empty, unlike the peer's endpoint below, which becomes null.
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
  // Builds the match from the inside out: conditions go into `all`, groups into `any`. One group
  // with one condition gives `{"any": [{"all": [{...}]}]}`.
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
  // Written even when empty, as `[]`, although the reader also accepts a rule without it.
  Value chain = Value::array();
  for (const auto& c : rule.chain) chain.push_back(to_json(c));
  o.push_member("chain", std::move(chain));
  o.push_member("exit", Value(rule_exit_text(rule.exit)));
  return o;
}

// Leaves out each empty field, so a meta record with nothing set becomes `{}`; that differs from a
// document with no meta, where the member itself is missing.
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
  // A missing override is written as null and not dropped, so the member is always there.
  o.push_member("override", doc.override_ ? to_json(*doc.override_) : Value(nullptr));
  Value rules = Value::array();
  for (const auto& r : doc.rules) rules.push_back(to_json(r));
  o.push_member("rules", std::move(rules));
  o.push_member("default", to_json(doc.default_));
  // An empty list is left out altogether; read_document does not require this member, so the list
  // is empty again when read back.
  if (!doc.default_backups.empty()) {
    Value backups = Value::array();
    for (const auto& b : doc.default_backups) backups.push_back(to_json(b));
    o.push_member("default_backups", std::move(backups));
  }
  // Written with both lists even if they are empty, in contrast to the backups above and the meta
  // below.
  Value refs = Value::object();
  refs.push_member("key_ids", string_list(doc.refs.key_ids));
  refs.push_member("peer_device_ids", string_list(doc.refs.peer_device_ids));
  o.push_member("refs", std::move(refs));
  if (doc.meta) o.push_member("meta", to_json(*doc.meta));
  return o;
}

json::Value to_json(const RoutingRefusal& refusal) {
  Value o = Value::object();
  // Null when the refusal has no revision, so both members are always present.
  o.push_member("revision", opt_string(refusal.revision));
  o.push_member("reason", Value(refusal.reason));
  return o;
}

}  // namespace vurn_core::routing::policy
