#include "core/telemetry/health_json.hpp"

#include "core/json/fields.hpp"

namespace vurn_core::telemetry::health {

namespace {
using json::Value;

constexpr json::Words<Verdict, 3> kVerdicts{{"healthy", "warnings", "errors"}};
constexpr json::Words<Severity, 2> kSeverities{{"warning", "error"}};

constexpr auto kProblemFields = [](auto& f, auto& p) {
  f.required("at", p.at);
  f.required("severity", p.severity, kSeverities);
  f.required("message", p.message);
  f.defaulted("count", p.count, std::uint32_t{1});
};

constexpr auto kHealthFields = [](auto& f, auto& h) {
  f.required("verdict", h.verdict, kVerdicts);
  f.defaulted("conditions", h.conditions);
  f.defaulted("recent", h.recent);
};
}  // namespace

void to_json(json::Writer& w, const Problem& p) { json::write_fields(w, p, kProblemFields); }
void to_json(json::Writer& w, const Health& h) { json::write_fields(w, h, kHealthFields); }

Result<Problem, json::Error> read_json(const Value& v, json::Tag<Problem>) {
  return json::read_fields<Problem>(v, "struct Problem", kProblemFields);
}

Result<Health, json::Error> read_json(const Value& v, json::Tag<Health>) {
  return json::read_fields<Health>(v, "struct Health", kHealthFields);
}

}  // namespace vurn_core::telemetry::health
