#include "core/telemetry/health_json.hpp"

namespace vurn_core::telemetry::health {

namespace {
using json::Value;

constexpr json::Words<Verdict, 3> kVerdicts{{"healthy", "warnings", "errors"}};
constexpr json::Words<Severity, 2> kSeverities{{"warning", "error"}};
}  // namespace

Value to_json(const Problem& p) {
  Value o = Value::object();
  o.push_member("at", Value(p.at));
  o.push_member("severity", Value(severity_word(p.severity)));
  o.push_member("message", Value(p.message));
  o.push_member("count", Value(p.count));
  return o;
}

Value to_json(const Health& h) {
  Value o = Value::object();
  o.push_member("verdict", Value(verdict_word(h.verdict)));
  Value c = Value::array();
  for (const auto& s : h.conditions) c.push_back(Value(s));
  o.push_member("conditions", std::move(c));
  Value r = Value::array();
  for (const auto& p : h.recent) r.push_back(to_json(p));
  o.push_member("recent", std::move(r));
  return o;
}

Result<Problem, json::Error> read_json(const Value& v, json::Tag<Problem>) {
  json::RecordReader r(v, "struct Problem");
  Problem p;
  p.at = r.required<std::uint64_t>("at");
  p.severity = r.required("severity", kSeverities);
  p.message = r.required<std::string>("message");
  p.count = r.defaulted("count", p.count);
  return r.result(std::move(p));
}

Result<Health, json::Error> read_json(const Value& v, json::Tag<Health>) {
  json::RecordReader r(v, "struct Health");
  Health h;
  h.verdict = r.required("verdict", kVerdicts);
  h.conditions = r.defaulted<std::vector<std::string>>("conditions");
  h.recent = r.defaulted<std::vector<Problem>>("recent");
  return r.result(std::move(h));
}

}  // namespace vurn_core::telemetry::health
