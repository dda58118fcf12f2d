#pragma once

// The bodies of Brennix's HTTP API as the agent reads and writes them: one record per reply
// (read from the whole reply body: one JSON value, members in any order, unknown members skipped,
// a member given twice refused), the request bodies with their members in wire order, and the
// classification of the device-code token poll's replies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/json/error.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::control {

struct DeviceCodeGrant {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::optional<std::uint64_t> interval;  // seconds between polls; none: the caller's 5 s
  bool operator==(const DeviceCodeGrant&) const = default;
};

struct Token {
  std::string access_token;  // a credential
};

struct Minted {
  std::string registration_key;  // a credential
};

struct RegisterResponse {
  std::string api_key;  // a credential
  std::string device_id;
  std::optional<std::string> org_id;
  std::optional<std::string> device_name;
  std::optional<json::Value> config;  // null counts as absent
};

struct ActivateResponse {
  std::string api_key;  // a credential
  std::optional<std::string> org_id;
  std::optional<json::Value> config;
};

struct AvailableModel {
  std::string model_id;
  std::string display_name;
  std::string model_type;
  std::uint64_t size_bytes = 0;
  std::string filename_on_server;
  bool operator==(const AvailableModel&) const = default;
};

struct Listing {
  std::vector<AvailableModel> models;
  bool operator==(const Listing&) const = default;
};

struct Key {
  std::string api_key;  // a credential
};

struct MembershipCredential {
  std::string credential;  // a credential
  std::optional<std::string> org_id;
  std::string kid;
  std::string expires_at;
};

struct VerificationKey {
  std::string kid;
  std::string algorithm;
  std::string public_key_pem;
  bool operator==(const VerificationKey&) const = default;
};

struct VerificationKeys {
  std::optional<std::string> org_id;
  std::string owner;
  std::string issuer;
  std::string audience;
  std::vector<VerificationKey> keys;
  bool operator==(const VerificationKeys&) const = default;
};

struct DeployRequested {
  std::optional<std::string> status;
  // "already_installed": Brennix lists the model on this device already.
  bool already_installed() const { return status && *status == "already_installed"; }
};

struct Detail {
  std::string detail;
};

struct Latest {
  std::string latest_version;
};

Result<DeviceCodeGrant, json::Error> read_json(const json::Value& v, json::Tag<DeviceCodeGrant>);
Result<Token, json::Error> read_json(const json::Value& v, json::Tag<Token>);
Result<Minted, json::Error> read_json(const json::Value& v, json::Tag<Minted>);
Result<RegisterResponse, json::Error> read_json(const json::Value& v, json::Tag<RegisterResponse>);
Result<ActivateResponse, json::Error> read_json(const json::Value& v, json::Tag<ActivateResponse>);
Result<AvailableModel, json::Error> read_json(const json::Value& v, json::Tag<AvailableModel>);
Result<Listing, json::Error> read_json(const json::Value& v, json::Tag<Listing>);
Result<Key, json::Error> read_json(const json::Value& v, json::Tag<Key>);
Result<MembershipCredential, json::Error> read_json(const json::Value& v, json::Tag<MembershipCredential>);
Result<VerificationKey, json::Error> read_json(const json::Value& v, json::Tag<VerificationKey>);
Result<VerificationKeys, json::Error> read_json(const json::Value& v, json::Tag<VerificationKeys>);
Result<DeployRequested, json::Error> read_json(const json::Value& v, json::Tag<DeployRequested>);
Result<Detail, json::Error> read_json(const json::Value& v, json::Tag<Detail>);
Result<Latest, json::Error> read_json(const json::Value& v, json::Tag<Latest>);

inline constexpr std::string_view kReplyDecodingFailure = "error decoding response body";

// A reply body read as T; a fault is the HTTP client's decoding error ("http: error decoding
// response body: <reader's text>").
template <class T>
Result<T, CoreError> read_reply(std::string_view body) {
  auto r = json::read_text<T>(body);
  if (!r) return fail(CoreError::http(HttpFailure{std::string(kReplyDecodingFailure), {r.error().text()}}));
  return std::move(*r);
}

// Whether the call got its answer and only the body did not read as the reply (read_reply).
inline bool is_reply_decoding_failure(const CoreError& e) {
  return e.is(ErrorKind::Http) && e.detail() == kReplyDecodingFailure;
}

// ---- Request bodies ------------------------------------------------------------------------------

// {"os":"Linux","arch":"x86_64","agent_version":<version>}
json::Value device_metadata();

enum class ClientKind : std::uint8_t { Cli, Desktop };

// {"device_name","os","vurn_version","client","hostname"}; `hostname` only when given and not empty.
json::Value client_metadata(std::string_view device_name, ClientKind client,
                            const std::optional<std::string>& host_name);
// The same with this computer's host name.
json::Value client_metadata(std::string_view device_name, ClientKind client);

// Appends (or replaces in place) the members of device_metadata() at the top level of an object;
// any other value comes back unchanged.
json::Value add_device_metadata(json::Value body);

// ---- The device-code token poll ------------------------------------------------------------------

struct TokenPoll {
  enum class Outcome : std::uint8_t { Token, Wait, SlowDown };
  Outcome outcome = Outcome::Wait;
  Token token;  // with Outcome::Token
};

// Classifies a token poll's reply: 2xx reads the token, 429 slows down, and otherwise the code at
// "/detail/error" decides (pending waits, slow_down slows down, access_denied and expired_token
// end the sign-in as Onboarding errors); anything else is the ControlApi error of the reply.
Result<TokenPoll, CoreError> read_token_poll(int status, std::string_view body);

// The 403 of the membership credential call: whether its `detail` text names the organisation
// (ASCII case ignored; a body that does not read as a Detail counts as the empty text).
bool refusal_names_organization(std::string_view body);

// The text a person is shown for a failed call: the `detail` string of a ControlApi error's body,
// when it has one.
std::optional<std::string> control_error_detail(const CoreError& error);

}  // namespace vurn_core::control
