/*
 * Turns health records into JSON values and back. Writing nests the problems inside the health
 * record; reading walks the members of an object by their index in a names array, fills the record
 * as it goes, and checks for the required members once the walk is done. The first error ends the
 * read and is passed up, so no half-filled record is returned.
 */
#include "vurn_core/telemetry/health_json.hpp"

#include <array>

#include "vurn_core/daemon/status/read.hpp"

namespace vurn_core::telemetry::health {

namespace {
namespace jr = state::json_read;
using daemon::status::read::Fields;
using daemon::status::read::into;
using daemon::status::read::read_word;
using json::Value;
using jr::Mode;
using jr::ReadResult;

// The index of the matched word is cast straight to Verdict, so the order here must follow the
// enumerators' values, and the words must stay those verdict_word writes.
constexpr std::array<std::string_view, 3> kVerdicts = {"healthy", "warnings", "errors"};
// The same rule holds for Severity and severity_word: "warning" is read as value 0 and "error" as
// value 1.
constexpr std::array<std::string_view, 2> kSeverities = {"warning", "error"};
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

ReadResult<Problem> read_problem(const Value& v, Mode m) {
  static constexpr std::array<std::string_view, 4> names = {"at", "severity", "message", "count"};
  Problem p;
  Fields f(v, "struct Problem", names, m);
  auto r = f.walk([&](std::size_t i, const Value& x) -> ReadResult<void> {
    // The case numbers are positions in `names`, so the two must change together; the default case
    // is "count".
    switch (i) {
      case 0: return into(p.at, x, jr::read_u64, m);
      case 1: {
        auto w = read_word(x, kSeverities, m);
        if (!w) return fail(std::move(w).error());
        p.severity = static_cast<Severity>(*w);
        return {};
      }
      case 2: return into(p.message, x, jr::read_string, m);
      default: return into(p.count, x, jr::read_u32, m);
    }
  });
  if (!r) return fail(std::move(r).error());
  // "count" is not required: without it, the value a new Problem starts with stands.
  for (std::size_t i : {0u, 1u, 2u}) {
    if (auto q = f.require(i); !q) return fail(std::move(q).error());
  }
  return p;
}

ReadResult<Health> read_health(const Value& v, Mode m) {
  static constexpr std::array<std::string_view, 3> names = {"verdict", "conditions", "recent"};
  Health h;
  Fields f(v, "struct Health", names, m);
  auto r = f.walk([&](std::size_t i, const Value& x) -> ReadResult<void> {
    switch (i) {
      case 0: {
        auto w = read_word(x, kVerdicts, m);
        if (!w) return fail(std::move(w).error());
        // The verdict is taken as written and not worked out again from the problems and
        // conditions.
        h.verdict = static_cast<Verdict>(*w);
        return {};
      }
      case 1: return into(h.conditions, x, jr::read_string_list, m);
      default: {
        auto q = jr::read_list(x, m, read_problem);
        if (!q) return fail(std::move(q).error());
        h.recent = std::move(q).value();
        return {};
      }
    }
  });
  if (!r) return fail(std::move(r).error());
  // Only "verdict" must be present; the two lists may be missing.
  if (auto q = f.require(0); !q) return fail(std::move(q).error());
  return h;
}

}  // namespace vurn_core::telemetry::health
