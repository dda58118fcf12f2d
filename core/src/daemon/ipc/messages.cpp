/*
 * Turns control socket messages into one-line JSON and back. Reading goes through `read_tagged`:
 * it parses the line, finds the variant's name in a table, checks the payload's shape and passes
 * the index to `request_variant` or `reply_variant`. Writing goes through the `to_json` overloads
 * and a compact writer, with the line feed added last. The two directions meet in the constant
 * tables, whose positions double as enum values and variant indices, so their order is part of the
 * contract.
 */
#include "vurn_core/daemon/ipc/messages.hpp"

#include <array>

#include "vurn_core/daemon/status/json.hpp"
#include "vurn_core/daemon/status/read.hpp"
#include "vurn_core/json/parse.hpp"
#include "vurn_core/json/write.hpp"

namespace vurn_core::daemon::ipc {

namespace {

namespace jr = state::json_read;
using json::Value;
using status::read::Fields;
using status::read::into;
using status::read::into_opt;
using status::read::kText;
using status::read::read_word;
using jr::Mode;
using jr::ReadError;
using jr::ReadResult;

// Position is meaning in these word tables: `read_word` gives an index that is cast straight to
// the enum, and the `change_*_word` functions index back with the enum's value. "change_model" is
// entry 2, so it reads as `static_cast<ChangeAction>(2)`. Reorder a table only together with its
// enum.
constexpr std::array<std::string_view, 3> kActions = {"connect", "disconnect", "change_model"};
constexpr std::array<std::string_view, 2> kOrigins = {"desktop", "cli"};
constexpr std::array<std::string_view, 3> kOutcomes = {"applied", "failed", "cancelled"};
// `report` tests for index 0 and takes the other entry as resolved, so "requested" has to stay
// first.
constexpr std::array<std::string_view, 2> kSteps = {"requested", "resolved"};

// The order must agree with three other places: the alternatives of `Request::value` (its
// `index()` picks the name when writing), `kRequestShapes`, and the case numbers in
// `request_variant`. "LoadModel", for instance, is entry 9 in all of them.
constexpr std::array<std::string_view, 12> kRequestNames = {
    "Status", "UpdateNow", "UpdateApply", "Reload", "Shutdown", "SetServing", "RemoveModel",
    "SetModelSettings", "ConnectChanged", "LoadModel", "ShowWindow", "AppChanges"};
// Used for reading only; `to_json(const Reply&)` spells the same names out itself, so a rename has
// to be made in both.
constexpr std::array<std::string_view, 3> kReplyNames = {"Status", "Ok", "Err"};

// What may follow a variant's name: nothing (or null) for Unit, named fields for Struct, one bare
// value for Newtype.
enum class Shape { Unit, Struct, Newtype };

// Entry i belongs to `kRequestNames[i]`. An entry left off the end would still compile and become
// `Unit`, the enum's zero value, so the list has to be kept full by hand.
constexpr std::array<Shape, 12> kRequestShapes = {
    Shape::Unit, Shape::Unit, Shape::Unit, Shape::Unit, Shape::Unit, Shape::Struct,
    Shape::Struct, Shape::Struct, Shape::Unit, Shape::Struct, Shape::Unit, Shape::Newtype};
constexpr std::array<Shape, 3> kReplyShapes = {Shape::Newtype, Shape::Unit, Shape::Newtype};

// The place a fault inside `v` is reported at: just after a scalar, at a container's opener.
ReadError at_value(std::string message, const Value& v) {
  ReadError e;
  e.message = std::move(message);
  if (v.has_position()) {
    // For a container this is one past its opening bracket: an array that begins at offset 0 is
    // reported at 1.
    e.offset = (v.is_array() || v.is_object()) ? v.begin_offset() + 1 : v.end_offset();
  }
  return e;
}

// Reads a report in two passes: `Fields` fills the five keys common to all reports, then the
// members are scanned again for the keys that depend on the step. Unlike the struct variants, a
// report must be an object; the array form is refused.
ReadResult<Report> report(const Value& v, Mode m) {
  if (!v.is_object()) return fail(jr::invalid_type(v, "struct Report", m));
  static constexpr std::array<std::string_view, 5> names = {"at", "change_id", "app", "action",
                                                            "initiated_from"};
  Report r;
  Fields f(v, "struct Report", names, m);
  auto walked = f.walk([&](std::size_t i, const Value& x) -> ReadResult<void> {
    switch (i) {
      case 0: return into(r.at, x, jr::read_u64, m);
      case 1: return into(r.change_id, x, jr::read_string, m);
      case 2: return into(r.app, x, jr::read_string, m);
      case 3: {
        auto w = read_word(x, kActions, m);
        if (!w) return fail(std::move(w).error());
        r.action = static_cast<ChangeAction>(*w);
        return {};
      }
      // Index 4, "initiated_from", the only one of `names` left.
      default: {
        auto w = read_word(x, kOrigins, m);
        if (!w) return fail(std::move(w).error());
        r.initiated_from = static_cast<ChangeOrigin>(*w);
        return {};
      }
    }
  });
  if (!walked) return fail(std::move(walked).error());
  // All five keys are required; the first one missing, in the order of `names`, is the one
  // reported.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (auto q = f.require(i); !q) return fail(std::move(q).error());
  }
  // The remaining keys are the step's.
  const Value* step = nullptr;
  const Value* outcome = nullptr;
  const Value* category = nullptr;
  // These pointers lead into `v`, and if a key is repeated the last one seen wins. They are kept
  // rather than read on the spot because "step" may come after the keys it governs.
  for (const auto& mem : v.members()) {
    if (mem.key() == "step") step = &mem.value;
    if (mem.key() == "outcome") outcome = &mem.value;
    if (mem.key() == "error_category") category = &mem.value;
  }
  if (!step) return fail(jr::missing_field("step", v, m));
  auto which = read_word(*step, kSteps, m);
  if (!which) return fail(std::move(which).error());
  // A requested step carries nothing more, so an "outcome" or "error_category" beside it is left
  // unread, even if malformed.
  if (*which == 0) {
    r.step = Report::Requested{};
    return r;
  }
  Report::Resolved res;
  // Only a resolved step needs an outcome. The category may be absent, which leaves
  // `error_category` at its default.
  if (!outcome) return fail(jr::missing_field("outcome", v, m));
  auto o = read_word(*outcome, kOutcomes, m);
  if (!o) return fail(std::move(o).error());
  res.outcome = static_cast<ChangeOutcome>(*o);
  if (category) {
    if (auto q = into_opt(res.error_category, *category, jr::read_string, m); !q) {
      return fail(std::move(q).error());
    }
  }
  r.step = std::move(res);
  return r;
}

// The fields of a struct variant, as an object or an array in declaration order.
template <std::size_t N, class Fn>
ReadResult<void> struct_fields(const Value& x, std::string_view variant,
                               const std::array<std::string_view, N>& names, Fn&& on_field) {
  if (!x.is_object() && !x.is_array()) return fail(jr::invalid_type(x, "struct variant", kText));
  std::string expected = "struct variant Request::" + std::string(variant);
  Fields f(x, expected, names, kText);
  auto r = f.walk(on_field);
  if (!r) return r;
  // No field of a struct variant is optional, so an object lacking a key is refused even when
  // everything present was read well.
  for (std::size_t i = 0; i < N; ++i) {
    if (auto q = f.require(i); !q) return q;
  }
  return {};
}

// Builds the request for entry `index` of `kRequestNames`. `read_tagged` has already checked the
// name and ruled out a bare name for variants that need a payload; the payload itself is checked
// here. The first switch handles variants with a payload, the second those without.
ReadResult<Request> request_variant(std::size_t index, const Value& x) {
  using R = Request;
  const Mode m = kText;
  switch (index) {
    case 5: {
      static constexpr std::array<std::string_view, 2> names = {"pipeline_id", "serve"};
      R::SetServing s;
      auto r = struct_fields(x, "SetServing", names, [&](std::size_t i, const Value& v) -> ReadResult<void> {
        if (i == 0) return into(s.pipeline_id, v, jr::read_string, m);
        return into(s.serve, v, jr::read_bool, m);
      });
      if (!r) return fail(std::move(r).error());
      return R{std::move(s)};
    }
    case 6:
    // Both variants hold a single `pipeline_id`, so they share the reading and part only when the
    // result is built.
    case 9: {
      static constexpr std::array<std::string_view, 1> names = {"pipeline_id"};
      std::string id;
      auto r = struct_fields(x, index == 6 ? "RemoveModel" : "LoadModel", names,
                             [&](std::size_t, const Value& v) -> ReadResult<void> {
                               return into(id, v, jr::read_string, m);
                             });
      if (!r) return fail(std::move(r).error());
      if (index == 6) return R{R::RemoveModel{std::move(id)}};
      return R{R::LoadModel{std::move(id)}};
    }
    case 7: {
      static constexpr std::array<std::string_view, 2> names = {"pipeline_id", "settings"};
      R::SetModelSettings s;
      auto r = struct_fields(x, "SetModelSettings", names, [&](std::size_t i, const Value& v) -> ReadResult<void> {
        if (i == 0) return into(s.pipeline_id, v, jr::read_string, m);
        return into(s.settings, v, state::model_settings::read_model_settings, m);
      });
      if (!r) return fail(std::move(r).error());
      return R{std::move(s)};
    }
    case 11: {
      if (!x.is_array()) return fail(jr::invalid_type(x, "a sequence", m));
      R::AppChanges a;
      // The first bad report fails the whole request, so no partial list gets through; an empty
      // array is accepted and gives no reports.
      for (const auto& e : x.elements()) {
        auto q = report(e, m);
        if (!q) return fail(std::move(q).error());
        a.reports.push_back(std::move(q).value());
      }
      return R{std::move(a)};
    }
    default: break;
  }
  // Unit variants ignore `x`. The default stands for index 10, so a new name added to the table
  // without its own case would be read as `ShowWindow`.
  switch (index) {
    case 0: return R{R::Status{}};
    case 1: return R{R::UpdateNow{}};
    case 2: return R{R::UpdateApply{}};
    case 3: return R{R::Reload{}};
    case 4: return R{R::Shutdown{}};
    case 8: return R{R::ConnectChanged{}};
    default: return R{R::ShowWindow{}};
  }
}

ReadResult<Reply> reply_variant(std::size_t index, const Value& x) {
  switch (index) {
    case 0: {
      auto s = status::read_status_snapshot_value(x);
      if (!s) return fail(std::move(s).error());
      return Reply{std::move(s).value()};
    }
    case 1: return Reply::ok();
    // Index 2, "Err", whose payload is the error text as a plain string.
    default: {
      auto t = jr::read_string(x, kText);
      if (!t) return fail(std::move(t).error());
      return Reply::err(std::move(t).value());
    }
  }
}

// The externally tagged form shared by both messages.
template <class T, std::size_t N, class Variant>
Result<T, json::Error> read_tagged(std::string_view line, const std::array<std::string_view, N>& names,
                                   const std::array<Shape, N>& shapes, Variant&& variant) {
  auto parsed = json::parse(line);
  if (!parsed) return fail(std::move(parsed).error());
  const Value& v = *parsed;
  // Readers below this level note only an offset into the text. Each of their errors leaves
  // through here, because `locate` needs the whole line.
  auto done = [&](ReadResult<T> r) -> Result<T, json::Error> {
    if (!r) {
      auto e = std::move(r).error();
      e.locate(line);
      return fail(std::move(e));
    }
    return std::move(r).value();
  };
  // Names are compared exactly, so "status" doesn't match "Status".
  auto index_of = [&](const Value& name) -> ReadResult<std::size_t> {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name.as_string()) return i;
    }
    return fail(jr::unknown_variant(name.as_string(), names, name, kText));
  };

  // A bare string is the short form for unit variants: `"Reload"` finds index 3 and is accepted,
  // while `"LoadModel"` is refused because its fields have nowhere to be.
  if (v.is_string()) {
    auto i = index_of(v);
    if (!i) return done(fail(std::move(i).error()));
    if (shapes[*i] == Shape::Struct) {
      return done(fail(jr::error_at("invalid type: unit variant, expected struct variant", v, kText)));
    }
    if (shapes[*i] == Shape::Newtype) {
      return done(fail(jr::error_at("invalid type: unit variant, expected newtype variant", v, kText)));
    }
    return done(variant(*i, Value()));
  }
  if (!v.is_object()) return done(fail(at_value("expected value", v)));
  if (v.empty()) return done(fail(jr::error_at("expected value", v, kText)));
  // The first key is the tag. Further keys are looked at only after the payload has been read, so
  // a fault in the payload is reported ahead of a surplus key.
  const auto& member = v.members()[0];
  auto i = index_of(member.name);
  if (!i) return done(fail(std::move(i).error()));
  // `{"Reload": null}` means the same as `"Reload"`; any other payload on a unit variant is an
  // error.
  if (shapes[*i] == Shape::Unit && !member.value.is_null()) {
    return done(fail(jr::invalid_type(member.value, "unit variant", kText)));
  }
  auto r = variant(*i, member.value);
  if (!r) return done(std::move(r));
  if (v.size() > 1) return done(fail(jr::error_at("expected value", v.members()[1].name, kText)));
  return done(std::move(r));
}

}  // namespace

// The returned pointer is usable as a C string because each table entry views a whole literal, and
// it stays valid for the life of the program. The index isn't checked, so the enum value must be
// one the table covers.
const char* change_action_word(ChangeAction a) noexcept { return kActions[static_cast<std::size_t>(a)].data(); }
const char* change_origin_word(ChangeOrigin o) noexcept { return kOrigins[static_cast<std::size_t>(o)].data(); }
const char* change_outcome_word(ChangeOutcome o) noexcept {
  return kOutcomes[static_cast<std::size_t>(o)].data();
}

// Writes the keys `report` reads. A resolved report always has "error_category", as null when
// there is none; a requested one has neither that nor "outcome".
Value to_json(const Report& r) {
  Value o = Value::object();
  o.push_member("at", Value(r.at));
  o.push_member("change_id", Value(r.change_id));
  o.push_member("app", Value(r.app));
  o.push_member("action", Value(change_action_word(r.action)));
  o.push_member("initiated_from", Value(change_origin_word(r.initiated_from)));
  if (const auto* res = std::get_if<Report::Resolved>(&r.step)) {
    o.push_member("step", Value("resolved"));
    o.push_member("outcome", Value(change_outcome_word(res->outcome)));
    o.push_member("error_category", res->error_category ? Value(*res->error_category) : Value());
  } else {
    o.push_member("step", Value("requested"));
  }
  return o;
}

Value to_json(const Request& r) {
  using R = Request;
  // The variant's index picks the name, which is why the table has to follow the order of the
  // alternatives.
  const std::string_view name = kRequestNames[r.value.index()];
  auto tagged = [&](Value inner) {
    Value o = Value::object();
    o.push_member(name, std::move(inner));
    return o;
  };
  if (const auto* s = std::get_if<R::SetServing>(&r.value)) {
    return tagged(Value::object({{"pipeline_id", Value(s->pipeline_id)}, {"serve", Value(s->serve)}}));
  }
  if (const auto* s = std::get_if<R::RemoveModel>(&r.value)) {
    return tagged(Value::object({{"pipeline_id", Value(s->pipeline_id)}}));
  }
  if (const auto* s = std::get_if<R::LoadModel>(&r.value)) {
    return tagged(Value::object({{"pipeline_id", Value(s->pipeline_id)}}));
  }
  if (const auto* s = std::get_if<R::SetModelSettings>(&r.value)) {
    return tagged(Value::object({{"pipeline_id", Value(s->pipeline_id)},
                                 {"settings", state::model_settings::to_json(s->settings)}}));
  }
  if (const auto* s = std::get_if<R::AppChanges>(&r.value)) {
    Value a = Value::array();
    for (const auto& rep : s->reports) a.push_back(to_json(rep));
    return tagged(std::move(a));
  }
  // Only unit variants get this far, and they are written as the bare name. A new variant with a
  // payload needs a branch above, or its payload would be dropped silently.
  return Value(name);
}

Value to_json(const Reply& r) {
  if (const auto* s = std::get_if<status::StatusSnapshot>(&r.value)) {
    Value o = Value::object();
    o.push_member("Status", status::to_json(*s));
    return o;
  }
  if (const auto* e = std::get_if<Reply::Err>(&r.value)) {
    Value o = Value::object();
    o.push_member("Err", Value(e->text));
    return o;
  }
  return Value("Ok");
}

std::string request_text(const Request& r) { return json::write_compact(to_json(r)); }
std::string reply_text(const Reply& r) { return json::write_compact(to_json(r)); }
// The line feed marks the end of a message on the socket. JSON escapes line feeds inside strings,
// so text in a field can't end the message early.
std::string request_line(const Request& r) { return request_text(r) + '\n'; }
std::string reply_line(const Reply& r) { return reply_text(r) + '\n'; }

Result<Request, json::Error> read_request(std::string_view line) {
  return read_tagged<Request>(line, kRequestNames, kRequestShapes, request_variant);
}

Result<Reply, json::Error> read_reply(std::string_view line) {
  return read_tagged<Reply>(line, kReplyNames, kReplyShapes, reply_variant);
}

// Takes a value that is already parsed, so there is no line text here to locate an error in.
Result<Report, json::Error> read_report(const Value& v) { return report(v, kText); }

// Decodes each sequence to its code point and checks the range, so overlong forms, surrogates and
// values above 0x10FFFF fail as well as broken sequences. Empty input is valid.
bool is_valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* e = p + bytes.size();
  while (p < e) {
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    unsigned min;
    // `n` is the number of continuation bytes, `min` the smallest code point that needs this
    // length. For C3 A9, `c` becomes 3, and the loop makes it (3 << 6) | 0x29 = 0xE9, which is
    // above 0x80 and passes.
    if ((c & 0xE0) == 0xC0) {
      n = 1, min = 0x80, c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, min = 0x800, c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, min = 0x10000, c &= 0x07;
    } else {
      return false;
    }
    // `e - p` counts the lead byte too, so n + 1 bytes are needed. E2 82 at the end leaves 2 with
    // n = 2 and is cut short; this test also keeps the loop inside the buffer.
    if (static_cast<std::size_t>(e - p) <= n) return false;
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i] & 0x3F);
    }
    // C0 AF decodes to 0x2F, below 0x80, so it is overlong; ED A0 80 decodes to 0xD800, a
    // surrogate. Both are refused.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

}  // namespace vurn_core::daemon::ipc
