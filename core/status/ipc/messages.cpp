#include "core/status/ipc/messages.hpp"

#include <array>

#include "core/foundation/host.hpp"
#include "core/status/json.hpp"
#include "core/json/fields.hpp"
#include "core/json/parse.hpp"
#include "core/json/record.hpp"
#include "core/json/write.hpp"

namespace vurn_core::status::ipc {

namespace {

using json::RecordReader;
using json::Value;
using ReadError = json::Error;

constexpr json::Words<ChangeAction, 3> kActions{{"connect", "disconnect", "change_model"}};
constexpr json::Words<ChangeOrigin, 2> kOrigins{{"desktop", "cli"}};
constexpr json::Words<ChangeOutcome, 3> kOutcomes{{"applied", "failed", "cancelled"}};
constexpr std::array<std::string_view, 2> kSteps = {"requested", "resolved"};

constexpr std::array<std::string_view, 14> kRequestNames = {"Status",
                                                            "UpdateNow",
                                                            "UpdateApply",
                                                            "Reload",
                                                            "Shutdown",
                                                            "SetServing",
                                                            "RemoveModel",
                                                            "SetModelSettings",
                                                            "ConnectChanged",
                                                            "LoadModel",
                                                            "ShowWindow",
                                                            "AppChanges",
                                                            "HoldClaudeGateway",
                                                            "EndClaudeGatewayHold"};
constexpr std::array<std::string_view, 3> kReplyNames = {"Status", "Ok", "Err"};

enum class Shape { Unit, Struct, Newtype };

constexpr std::array<Shape, 14> kRequestShapes = {
    Shape::Unit,   Shape::Unit, Shape::Unit,   Shape::Unit, Shape::Unit,    Shape::Struct, Shape::Struct,
    Shape::Struct, Shape::Unit, Shape::Struct, Shape::Unit, Shape::Newtype, Shape::Unit,   Shape::Unit};
constexpr std::array<Shape, 3> kReplyShapes = {Shape::Newtype, Shape::Unit, Shape::Newtype};

// The place a fault inside `v` is reported at: just after a scalar, at a container's opener.
ReadError at_value(std::string message, const Value& v) {
  ReadError e;
  e.message = std::move(message);
  if (v.has_position()) {
    e.offset = (v.is_array() || v.is_object()) ? v.begin_offset() + 1 : v.end_offset();
  }
  return e;
}

using Step = decltype(Report::step);

// A report's own members; its step's follow them.
constexpr auto kReportFields = [](auto& f, auto& r) {
  f.required("at", r.at);
  f.required("change_id", r.change_id);
  f.required("app", r.app);
  f.required("action", r.action, kActions);
  f.required("initiated_from", r.initiated_from, kOrigins);
};

// The step of a report, its members beside the report's own: read once those have been.
Result<Step, ReadError> report_step(const Value& v) {
  RecordReader r(v, "struct Report", json::Form::ObjectOnly);
  const std::size_t step = r.required("step", [](const Value& x) { return json::read_word(x, kSteps); });
  if (step == 0) return r.result(Step{Report::Requested{}});
  Report::Resolved res;
  res.outcome = r.required("outcome", kOutcomes);
  res.error_category = r.optional<std::string>("error_category");
  return r.result(Step{std::move(res)});
}

Result<Report, ReadError> report(const Value& v) {
  RecordReader r(v, "struct Report", json::Form::ObjectOnly);
  Report rep;
  json::FieldReader fields(r);
  kReportFields(fields, rep);
  if (auto e = r.finish()) return fail(std::move(*e));
  auto step = report_step(v);
  if (!step) return fail(std::move(step).error());
  rep.step = std::move(step).value();
  return rep;
}

// A struct variant's fields, as an object or an array in declaration order.
Result<Request, ReadError> request_fields(std::size_t index, const Value& x) {
  using R = Request;
  if (!x.is_object() && !x.is_array()) return fail(json::invalid_type(x, "struct variant"));
  RecordReader r(x, "struct variant Request::" + std::string(kRequestNames[index]));
  switch (index) {
    case 5: {
      R::SetServing s;
      s.pipeline_id = r.required<std::string>("pipeline_id");
      s.serve = r.required<bool>("serve");
      return r.result(R{std::move(s)});
    }
    case 6: return r.result(R{R::RemoveModel{r.required<std::string>("pipeline_id")}});
    case 9: return r.result(R{R::LoadModel{r.required<std::string>("pipeline_id")}});
    default: {
      R::SetModelSettings s;
      s.pipeline_id = r.required<std::string>("pipeline_id");
      s.settings = r.required<ModelSettings>("settings");
      return r.result(R{std::move(s)});
    }
  }
}

Result<Request, ReadError> request_variant(std::size_t index, const Value& x) {
  using R = Request;
  switch (index) {
    case 0: return R{R::Status{}};
    case 1: return R{R::UpdateNow{}};
    case 2: return R{R::UpdateApply{}};
    case 3: return R{R::Reload{}};
    case 4: return R{R::Shutdown{}};
    case 8: return R{R::ConnectChanged{}};
    case 10: return R{R::ShowWindow{}};
    case 12: return R{R::HoldClaudeGateway{}};
    case 13: return R{R::EndClaudeGatewayHold{}};
    case 11: {
      auto reports = json::read_vector(x, report);
      if (!reports) return fail(std::move(reports).error());
      return R{R::AppChanges{std::move(reports).value()}};
    }
    default: return request_fields(index, x);
  }
}

Result<Reply, ReadError> reply_variant(std::size_t index, const Value& x) {
  switch (index) {
    case 0: {
      auto s = status::read_status_snapshot_value(x);
      if (!s) return fail(std::move(s).error());
      return Reply{std::move(s).value()};
    }
    case 1: return Reply::ok();
    default: {
      auto t = json::read_as<std::string>(x);
      if (!t) return fail(std::move(t).error());
      return Reply::err(std::move(t).value());
    }
  }
}

// The externally tagged form shared by both messages.
template <class T, std::size_t N, class Variant>
Result<T, json::Error> read_tagged(std::string_view line, const std::array<std::string_view, N>& names,
                                   const std::array<Shape, N>& shapes, Variant&& variant) {
  return json::read_document(line, [&](const Value& v) -> Result<T, ReadError> {
    auto index_of = [&](const Value& name) -> Result<std::size_t, ReadError> {
      for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name.as_string()) return i;
      }
      return fail(json::unknown_variant(name.as_string(), names, name.end_offset()));
    };
    if (v.is_string()) {
      auto i = index_of(v);
      if (!i) return fail(std::move(i).error());
      if (shapes[*i] == Shape::Struct) {
        return fail(json::error_at("invalid type: unit variant, expected struct variant", v));
      }
      if (shapes[*i] == Shape::Newtype) {
        return fail(json::error_at("invalid type: unit variant, expected newtype variant", v));
      }
      return variant(*i, Value());
    }
    if (!v.is_object()) return fail(at_value("expected value", v));
    if (v.empty()) return fail(json::error_at("expected value", v));
    const auto& member = v.members()[0];
    auto i = index_of(member.name);
    if (!i) return fail(std::move(i).error());
    if (shapes[*i] == Shape::Unit && !member.value.is_null()) {
      return fail(json::invalid_type(member.value, "unit variant"));
    }
    auto r = variant(*i, member.value);
    if (!r) return r;
    if (v.size() > 1) return fail(json::error_at("expected value", v.members()[1].name));
    return r;
  });
}

}  // namespace

const char* change_action_word(ChangeAction a) noexcept { return kActions.name(a).data(); }
const char* change_origin_word(ChangeOrigin o) noexcept { return kOrigins.name(o).data(); }
const char* change_outcome_word(ChangeOutcome o) noexcept { return kOutcomes.name(o).data(); }

void to_json(json::Writer& w, const Report& r) {
  w.begin_object();
  json::FieldWriter fields(w);
  kReportFields(fields, r);
  if (const auto* res = std::get_if<Report::Resolved>(&r.step)) {
    w.member("step", "resolved").member("outcome", change_outcome_word(res->outcome));
    w.member("error_category", res->error_category);
  } else {
    w.member("step", "requested");
  }
  w.end_object();
}

void to_json(json::Writer& w, const Request& r) {
  using R = Request;
  const std::string_view name = kRequestNames[r.value.index()];
  if (const auto* s = std::get_if<R::SetServing>(&r.value)) {
    w.begin_object().key(name).begin_object().member("pipeline_id", s->pipeline_id).member("serve", s->serve);
    w.end_object().end_object();
  } else if (const auto* s = std::get_if<R::RemoveModel>(&r.value)) {
    w.begin_object().key(name).begin_object().member("pipeline_id", s->pipeline_id).end_object().end_object();
  } else if (const auto* s = std::get_if<R::LoadModel>(&r.value)) {
    w.begin_object().key(name).begin_object().member("pipeline_id", s->pipeline_id).end_object().end_object();
  } else if (const auto* s = std::get_if<R::SetModelSettings>(&r.value)) {
    w.begin_object().key(name).begin_object().member("pipeline_id", s->pipeline_id).member("settings", s->settings);
    w.end_object().end_object();
  } else if (const auto* s = std::get_if<R::AppChanges>(&r.value)) {
    w.begin_object().member(name, s->reports).end_object();
  } else {
    w.value(name);
  }
}

void to_json(json::Writer& w, const Reply& r) {
  if (const auto* s = std::get_if<status::StatusSnapshot>(&r.value)) {
    w.begin_object().member("Status", *s).end_object();
  } else if (const auto* e = std::get_if<Reply::Err>(&r.value)) {
    w.begin_object().member("Err", e->text).end_object();
  } else {
    w.value("Ok");
  }
}

std::string request_text(const Request& r) { return json::write_compact(r); }
std::string reply_text(const Reply& r) { return json::write_compact(r); }
std::string request_line(const Request& r) { return request_text(r) + '\n'; }
std::string reply_line(const Reply& r) { return reply_text(r) + '\n'; }

Result<Request, json::Error> read_request(std::string_view line) {
  return read_tagged<Request>(line, kRequestNames, kRequestShapes, request_variant);
}

Result<Reply, json::Error> read_reply(std::string_view line) {
  return read_tagged<Reply>(line, kReplyNames, kReplyShapes, reply_variant);
}

bool is_valid_utf8(std::string_view bytes) noexcept { return vurn_core::is_valid_utf8(bytes); }

}  // namespace vurn_core::status::ipc
