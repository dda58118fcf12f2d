#include "core/routing/report.hpp"

namespace vurn_core::routing::report {

namespace {
using json::Value;

template <class T>
Value opt_or_null(const std::optional<T>& o) {
  return o ? Value(*o) : Value();
}

}  // namespace

Value to_json(const TrippingSignal& t) {
  Value o = Value::object();
  o.push_member("signal", Value(t.signal));
  o.push_member("value", t.value);
  return o;
}

Value to_json(const FailingDestination& d) {
  Value o = Value::object();
  o.push_member("destination", d.destination);
  o.push_member("rule_id", opt_or_null(d.rule_id));
  o.push_member("failure_class", Value(d.failure_class));
  if (d.since) o.push_member("since", Value(*d.since));
  return o;
}

Value to_json(const RoutingStatusReport& r) {
  Value o = Value::object();
  o.push_member("policy_id", Value(r.policy_id));
  o.push_member("revision", Value(r.revision));
  o.push_member("override_active", Value(r.override_active));
  o.push_member("active_rule_id", opt_or_null(r.active_rule_id));
  o.push_member("tripping", r.tripping ? to_json(*r.tripping) : Value());
  o.push_member("last_placement", opt_or_null(r.last_placement));
  if (!r.failing_destinations.empty()) {
    Value a = Value::array();
    for (const auto& d : r.failing_destinations) a.push_back(to_json(d));
    o.push_member("failing_destinations", std::move(a));
  }
  if (!r.missing_backups.empty()) {
    Value a = Value::array();
    for (const auto& s : r.missing_backups) a.push_back(Value(s));
    o.push_member("missing_backups", std::move(a));
  }
  return o;
}

Result<TrippingSignal, json::Error> read_json(const Value& v, json::Tag<TrippingSignal>) {
  json::RecordReader r(v, "struct TrippingSignal");
  TrippingSignal t;
  t.signal = r.required<std::string>("signal");
  t.value = r.required("value", json::read_plain);
  return r.result(std::move(t));
}

Result<FailingDestination, json::Error> read_json(const Value& v, json::Tag<FailingDestination>) {
  json::RecordReader r(v, "struct FailingDestination");
  FailingDestination d;
  d.destination = r.required("destination", json::read_plain);
  d.rule_id = r.optional<std::string>("rule_id");
  d.failure_class = r.required<std::string>("failure_class");
  d.since = r.optional<std::uint64_t>("since");
  return r.result(std::move(d));
}

Result<RoutingStatusReport, json::Error> read_json(const Value& v, json::Tag<RoutingStatusReport>) {
  json::RecordReader r(v, "struct RoutingStatusReport");
  RoutingStatusReport rep;
  rep.policy_id = r.required<std::string>("policy_id");
  rep.revision = r.required<std::string>("revision");
  rep.override_active = r.required<bool>("override_active");
  rep.active_rule_id = r.optional<std::string>("active_rule_id");
  rep.tripping = r.optional<TrippingSignal>("tripping");
  rep.last_placement = r.optional<std::string>("last_placement");
  rep.failing_destinations = r.defaulted<std::vector<FailingDestination>>("failing_destinations");
  rep.missing_backups = r.defaulted<std::vector<std::string>>("missing_backups");
  return r.result(std::move(rep));
}

}  // namespace vurn_core::routing::report
