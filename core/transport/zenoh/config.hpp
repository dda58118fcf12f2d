#pragma once

// The Zenoh client's configuration: settings inserted one at a time as JSON5 values under their
// key paths, as with Zenoh's own configuration. Every setting left alone keeps the client's
// default. The paths understood:
//
//   mode                                    "client" (the only mode of this client)
//   connect/endpoints                       array of locators, "tcp/host:port" or "tls/host:port"
//   scouting/multicast/enabled              bool (this client never scouts)
//   transport/auth/usrpwd/user              string
//   transport/auth/usrpwd/password          string
//   transport/link/tls/root_ca_certificate  string: a PEM file trusted besides the system's CAs

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::transport::zenoh::config {

struct Config {
  std::string mode = "client";
  std::vector<std::string> endpoints;
  bool multicast_scouting = false;
  std::optional<std::string> user;
  std::optional<std::string> password;  // a credential
  std::optional<std::string> root_ca_certificate;

  // Sets the setting at `path` from the JSON5 text `value`; on refusal the text says why and the
  // configuration is unchanged.
  Result<void, CoreError> insert_json5(std::string_view path, std::string_view value);
};

}  // namespace vurn_core::transport::zenoh::config
