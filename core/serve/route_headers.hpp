#pragma once

// Small operations on a request and its reply: the inference routes, the model another device
// asked for, the route report headers ("x-tessaryn-*") that tell the client which route
// answered, and the "/healthz" body.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/headers.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/routing/placement.hpp"

namespace vurn_core::serve {

// Served name -> the name of its model.
using ModelNames = std::map<std::string, std::string, std::less<>>;

// The route that answered a request (or would serve one now).
struct RouteTaken {
  std::optional<std::string> destination;  // "local", "peer" or the provider's id
  std::optional<std::string> model;
  std::optional<std::string> name;
  std::optional<std::uint16_t> step;  // counted from 1
  bool operator==(const RouteTaken&) const = default;
};

// The offered name the body's "model" names, directly or through the name table (the smallest
// such offered name).
std::optional<std::string> requested_model_name(const json::Value* body, const std::set<std::string, std::less<>>& offered,
                                                const ModelNames& names);
// New compact body bytes with "model" set to `name`; none when it already is.
std::optional<std::string> rewrite_request_model(json::Value& body, std::string_view name);

// "local", "peer" or the cloud provider's id.
std::string_view destination_label(const routing::Placement& placement);
// The model a placement asks for: the cloud model, else the placement's model, else the body's.
std::optional<std::string> placement_model(const routing::Placement& placement, const json::Value* body);
RouteTaken describe_destination(const routing::Placement& placement, const json::Value* body, const ModelNames& names);
// {"destination","model","name","step"}, each null when unknown.
void to_json(json::Writer& w, const RouteTaken& route);
// Every byte outside 0x20-0x7E, and "%", as "%XX".
std::string percent_escape(std::string_view text);
void put_route_headers(http::Headers& headers, const routing::Placement& placement, const ModelNames& names,
                       const json::Value* body);

// {"status":"ok","device_id","version","in_use"} for loopback callers, {"status":"ok"} otherwise.
std::string healthz_body(bool loopback, const std::optional<std::string>& device_id,
                         const std::optional<RouteTaken>& in_use);

}  // namespace vurn_core::serve
