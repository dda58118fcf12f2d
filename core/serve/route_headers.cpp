/*
 * Matches the model a request names against the names on offer, and reports where a request was or
 * would be served, as a record, as reply headers or in the health body. The record is built by
 * describe_destination() from placement_model() and destination_label(). put_route_headers()
 * follows the same order of choice on views, so a change to one must be made in both. Nothing here
 * keeps state between calls.
 */
#include "core/serve/route_headers.hpp"

#include <variant>

#include "core/json/write.hpp"
#include "core/foundation/version.hpp"

namespace vurn_core::serve {

std::optional<std::string> requested_model_name(const json::Value* body,
                                                const std::set<std::string, std::less<>>& offered,
                                                const ModelNames& names) {
  if (!body || !body->is_object()) return std::nullopt;
  const json::Value* model = body->find("model");
  if (!model || !model->is_string()) return std::nullopt;
  const std::string_view asked = model->as_string();
  // A direct hit wins over the table, so an offered name that is also another entry's model name
  // stands for itself.
  if (offered.contains(asked)) return std::string(asked);
  for (const auto& name : offered) {  // in byte order: the first match is the smallest
    auto it = names.find(name);
    // If the offered names "alpha" and "beta" both map to the model asked for, "alpha" is
    // returned. An offered name without a table entry can only match directly.
    if (it != names.end() && it->second == asked) return name;
  }
  return std::nullopt;
}

std::optional<std::string> rewrite_request_model(json::Value& body, std::string_view name) {
  const json::Value* model = body.find("model");
  // No result means the request already names this model. Otherwise the parsed body is changed in
  // place as well, not only the returned text.
  if (model && model->is_string() && model->as_string() == name) return std::nullopt;
  body.set("model", name);
  return json::write_compact(body);
}

std::string_view destination_label(const routing::Placement& placement) {
  if (routing::is_local(placement)) return "local";
  if (std::holds_alternative<routing::PlacementTarget::Peer>(placement.target.value)) return "peer";
  // std::get throws on a different alternative, so the local and peer cases must be ruled out
  // first. The result may view the provider's id, so it must not outlive the provider.
  const auto& cloud = std::get<routing::PlacementTarget::Cloud>(placement.target.value);
  return cloud.provider ? cloud.provider->id : std::string_view("cloud");
}

std::optional<std::string> placement_model(const routing::Placement& placement, const json::Value* body) {
  if (const auto* cloud = std::get_if<routing::PlacementTarget::Cloud>(&placement.target.value)) return cloud->model;
  if (placement.model) return placement.model;
  if (body && body->is_object()) {
    const json::Value* m = body->find("model");
    if (m && m->is_string()) return std::string(m->as_string());
  }
  return std::nullopt;
}

RouteTaken describe_destination(const routing::Placement& placement, const json::Value* body, const ModelNames& names) {
  RouteTaken r;
  r.model = placement_model(placement, body);
  if (r.model) {
    r.name = r.model;
    // Only a local model is looked up; for a peer or a cloud provider the name stays equal to the
    // model, even if the table has an entry for it.
    if (routing::is_local(placement)) {
      auto it = names.find(*r.model);
      if (it != names.end()) r.name = it->second;
    }
  }
  r.destination = std::string(destination_label(placement));
  // Positions count from 0, so position 0 is reported as step 1.
  if (placement.position) r.step = static_cast<std::uint16_t>(*placement.position + 1);
  return r;
}

void to_json(json::Writer& w, const RouteTaken& route) {
  w.begin_object().member("destination", route.destination).member("model", route.model);
  w.member("name", route.name).member("step", route.step).end_object();
}

std::string percent_escape(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // "%" is escaped too, so that decoding is unambiguous: "50%" becomes "50%25". Byte 0xC3 gives
    // "%C3", from its high half 12 and its low half 3.
    if (u >= 0x20 && u <= 0x7E && c != '%') {
      out += c;
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 0xF];
    }
  }
  return out;
}

namespace {
// No byte 0-8, 10-31 or 127.
bool header_safe(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    // The cast matters where char is signed: bytes from 0x80 up would be negative and wrongly
    // count as below 0x20.
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return true;
}
}  // namespace

void put_route_headers(http::Headers& headers, const routing::Placement& placement, const ModelNames& names,
                       const json::Value* body) {
  // What describe_destination() gives, read in place: this runs for every reply.
  std::optional<std::string_view> model;
  if (const auto* cloud = std::get_if<routing::PlacementTarget::Cloud>(&placement.target.value)) {
    model = cloud->model;
  } else if (placement.model) {
    model = *placement.model;
  } else if (body && body->is_object()) {
    const json::Value* m = body->find("model");
    if (m && m->is_string()) model = m->as_string();
  }
  std::optional<std::string_view> name = model;
  if (model && routing::is_local(placement)) {
    auto it = names.find(*model);
    if (it != names.end()) name = it->second;
  }
  auto put = [&](std::string_view field, std::string_view value) {
    // A value with a forbidden control byte leaves its header out instead of being altered; a line
    // break in it would end the field early.
    if (header_safe(value)) headers.set(std::string(field), std::string(value));
  };
  put("x-tessaryn-destination", destination_label(placement));
  if (model) put("x-tessaryn-model", *model);
  // Escaped, the name is all visible ASCII: it goes in as it is, not copied again.
  if (name) headers.set("x-tessaryn-name", percent_escape(*name));
  if (placement.position) headers.set("x-tessaryn-step", std::to_string(static_cast<std::uint16_t>(*placement.position + 1)));
}

std::string healthz_body(bool loopback, const std::optional<std::string>& device_id,
                         const std::optional<RouteTaken>& in_use) {
  if (!loopback) return R"({"status":"ok"})";
  std::string out;
  json::Writer w(out);
  w.begin_object().member("status", "ok").member("device_id", device_id).member("version", agent_version());
  w.member("in_use", in_use).end_object();
  return out;
}

}  // namespace vurn_core::serve
