/*
 * Turns one configuration path and its JSON5 text into a change of one Config field. The text is
 * parsed first, the path then picks a branch by exact comparison, and that branch checks the
 * value's type. Assignment is the last step of a branch, which is why a refusal leaves the earlier
 * setting in place.
 */
#include "core/transport/zenoh/config.hpp"

#include "core/json/parse.hpp"

#include <fmt/core.h>

namespace vurn_core::transport::zenoh::config {

namespace {

// Fails with a plain text, which the callers wrap into a CoreError. The returned string is a copy
// of its own, so it can be moved into a field that outlives the parsed value.
Result<std::string, std::string> string_value(std::string_view path, const json::Value& v) {
  if (!v.is_string()) return fail(fmt::format("invalid value for `{}`: expected a string", path));
  return std::string(v.as_string());
}

}  // namespace

Result<void, CoreError> Config::insert_json5(std::string_view path, std::string_view value) {
  auto parsed = json::parse(value);
  // Names the path but does not quote the value, since that may be the password.
  if (!parsed) return fail(CoreError::zenoh(fmt::format("invalid JSON5 value for `{}`", path)));
  const json::Value& v = *parsed;
  if (path == "mode") {
    auto s = string_value(path, v);
    if (!s) return fail(CoreError::zenoh(std::move(s).error()));
    if (*s != "client") return fail(CoreError::zenoh(fmt::format("unsupported mode `{}`: this client runs in client mode only", *s)));
    mode = std::move(*s);
  } else if (path == "connect/endpoints") {
    if (!v.is_array()) return fail(CoreError::zenoh(fmt::format("invalid value for `{}`: expected an array of strings", path)));
    // Collected aside so that a bad later element cannot leave half a list behind. On success the
    // list replaces the old endpoints instead of adding to them, and an empty array clears them.
    std::vector<std::string> list;
    for (const auto& e : v.elements()) {
      if (!e.is_string()) return fail(CoreError::zenoh(fmt::format("invalid value for `{}`: expected an array of strings", path)));
      list.emplace_back(e.as_string());
    }
    endpoints = std::move(list);
  } else if (path == "scouting/multicast/enabled") {
    if (!v.is_bool()) return fail(CoreError::zenoh(fmt::format("invalid value for `{}`: expected a boolean", path)));
    multicast_scouting = v.as_bool();
  } else if (path == "transport/auth/usrpwd/user") {
    auto s = string_value(path, v);
    if (!s) return fail(CoreError::zenoh(std::move(s).error()));
    user = std::move(*s);
  } else if (path == "transport/auth/usrpwd/password") {
    auto s = string_value(path, v);
    if (!s) return fail(CoreError::zenoh(std::move(s).error()));
    password = std::move(*s);
  } else if (path == "transport/link/tls/root_ca_certificate") {
    auto s = string_value(path, v);
    if (!s) return fail(CoreError::zenoh(std::move(s).error()));
    root_ca_certificate = std::move(*s);
  } else {
    return fail(CoreError::zenoh(fmt::format("unknown configuration key `{}`", path)));
  }
  return {};
}

}  // namespace vurn_core::transport::zenoh::config
