/*
 * Converts the status report records to and from JSON. Each record has a single field list, a
 * generic lambda that is run both for writing and for reading, so the two directions cannot drift
 * apart. The lists nest: the report's tripping signal and failing destinations are records with
 * lists of their own.
 */
#include "core/routing/report.hpp"

#include "core/json/fields.hpp"

namespace vurn_core::routing::report {

namespace {
using json::Value;

// The auto parameters let one lambda serve a writer with a const record and a reader with a record
// being filled.
constexpr auto kTrippingFields = [](auto& f, auto& t) {
  f.required("signal", t.signal);
  f.required("value", t.value, json::read_plain);
};

constexpr auto kFailingFields = [](auto& f, auto& d) {
  f.required("destination", d.destination, json::read_plain);
  f.nullable("rule_id", d.rule_id);
  f.required("failure_class", d.failure_class);
  f.omittable("since", d.since);
};

// These names are the JSON format. Renaming one changes writing and reading together, so reports
// written under the old name no longer match.
constexpr auto kReportFields = [](auto& f, auto& r) {
  f.required("policy_id", r.policy_id);
  f.required("revision", r.revision);
  f.required("override_active", r.override_active);
  f.nullable("active_rule_id", r.active_rule_id);
  f.nullable("tripping", r.tripping);
  f.nullable("last_placement", r.last_placement);
  f.omittable("failing_destinations", r.failing_destinations);
  f.omittable("missing_backups", r.missing_backups);
};

}  // namespace

void to_json(json::Writer& w, const TrippingSignal& t) { json::write_fields(w, t, kTrippingFields); }
void to_json(json::Writer& w, const FailingDestination& d) { json::write_fields(w, d, kFailingFields); }
void to_json(json::Writer& w, const RoutingStatusReport& r) { json::write_fields(w, r, kReportFields); }

Result<TrippingSignal, json::Error> read_json(const Value& v, json::Tag<TrippingSignal>) {
  return json::read_fields<TrippingSignal>(v, "struct TrippingSignal", kTrippingFields);
}

Result<FailingDestination, json::Error> read_json(const Value& v, json::Tag<FailingDestination>) {
  return json::read_fields<FailingDestination>(v, "struct FailingDestination", kFailingFields);
}

Result<RoutingStatusReport, json::Error> read_json(const Value& v, json::Tag<RoutingStatusReport>) {
  return json::read_fields<RoutingStatusReport>(v, "struct RoutingStatusReport", kReportFields);
}

}  // namespace vurn_core::routing::report
