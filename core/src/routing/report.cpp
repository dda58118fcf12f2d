/*
 * Converts routing status reports between their structs and JSON values, in both directions. The
 * writers push members in a fixed order. The readers give Fields a table of names and get back,
 * for a member found, its index in that table. The table order, the case numbers and the index
 * lists passed to require therefore have to change together. The readers for the nested structs
 * are passed as functions to the report reader, and an error at any depth is handed up through
 * fail.
 */
#include "vurn_core/routing/report.hpp"

#include <array>

#include "vurn_core/daemon/status/read.hpp"

namespace vurn_core::routing::report {

namespace {
namespace jr = state::json_read;
using daemon::status::read::Fields;
using daemon::status::read::into;
using daemon::status::read::into_opt;
using daemon::status::read::read_any;
using json::Value;
using jr::Mode;
using jr::ReadResult;

// An empty optional becomes a null Value, so a member written with this stays present in the
// object.
template <class T>
Value opt_or_null(const std::optional<T>& o) {
  return o ? Value(*o) : Value();
}

ReadResult<TrippingSignal> tripping(const Value& v, Mode m) {
  static constexpr std::array<std::string_view, 2> names = {"signal", "value"};
  TrippingSignal t;
  Fields f(v, "struct TrippingSignal", names, m);
  auto r = f.walk([&](std::size_t i, const Value& x) -> ReadResult<void> {
    if (i == 0) return into(t.signal, x, jr::read_string, m);
    return into(t.value, x, read_any, m);
  });
  if (!r) return fail(std::move(r).error());
  // Both members are mandatory. The check comes after the walk because only then is it known which
  // names turned up.
  for (std::size_t i : {0u, 1u}) {
    if (auto q = f.require(i); !q) return fail(std::move(q).error());
  }
  return t;
}

ReadResult<FailingDestination> failing(const Value& v, Mode m) {
  static constexpr std::array<std::string_view, 4> names = {"destination", "rule_id", "failure_class", "since"};
  FailingDestination d;
  Fields f(v, "struct FailingDestination", names, m);
  auto r = f.walk([&](std::size_t i, const Value& x) -> ReadResult<void> {
    switch (i) {
      case 0: return into(d.destination, x, read_any, m);
      case 1: return into_opt(d.rule_id, x, jr::read_string, m);
      case 2: return into(d.failure_class, x, jr::read_string, m);
      default: return into_opt(d.since, x, jr::read_u64, m);
    }
  });
  if (!r) return fail(std::move(r).error());
  // Only destination (0) and failure_class (2) are mandatory; rule_id and since may be absent.
  for (std::size_t i : {0u, 2u}) {
    if (auto q = f.require(i); !q) return fail(std::move(q).error());
  }
  return d;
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
  // Unlike rule_id, which is written as null when empty, since is left out altogether.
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
  // Empty lists are omitted. The reader doesn't require indexes 6 and 7, so a missing list reads
  // back as an empty vector and the round trip holds.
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

ReadResult<RoutingStatusReport> read_routing_status_report(const Value& v, Mode m) {
  static constexpr std::array<std::string_view, 8> names = {
      "policy_id", "revision", "override_active", "active_rule_id",
      "tripping", "last_placement", "failing_destinations", "missing_backups"};
  RoutingStatusReport rep;
  Fields f(v, "struct RoutingStatusReport", names, m);
  auto r = f.walk([&](std::size_t i, const Value& x) -> ReadResult<void> {
    switch (i) {
      case 0: return into(rep.policy_id, x, jr::read_string, m);
      case 1: return into(rep.revision, x, jr::read_string, m);
      case 2: return into(rep.override_active, x, jr::read_bool, m);
      case 3: return into_opt(rep.active_rule_id, x, jr::read_string, m);
      case 4: return into_opt(rep.tripping, x, tripping, m);
      case 5: return into_opt(rep.last_placement, x, jr::read_string, m);
      // The list needs an element reader, so it goes through read_list with failing, and the
      // result is moved into the report only once the whole list has been read.
      case 6: {
        auto q = jr::read_list(x, m, failing);
        if (!q) return fail(std::move(q).error());
        rep.failing_destinations = std::move(q).value();
        return {};
      }
      default: return into(rep.missing_backups, x, jr::read_string_list, m);
    }
  });
  if (!r) return fail(std::move(r).error());
  // The first three names are mandatory. Optional members and lists keep their empty defaults when
  // absent.
  for (std::size_t i : {0u, 1u, 2u}) {
    if (auto q = f.require(i); !q) return fail(std::move(q).error());
  }
  return rep;
}

}  // namespace vurn_core::routing::report
