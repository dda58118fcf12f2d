/*
 * Turns Brennix reply bodies into records, builds the metadata objects sent to it, and sorts its
 * refusals into outcomes the callers act on. Each record has a field list that pairs JSON member
 * names with struct fields; the read_json overload chosen by Tag hands that list to
 * json::read_fields. The functions at the end work on raw bodies or errors instead, because there
 * the status or a text inside the body decides what happens next.
 */
#include "core/control/messages.hpp"

#include "core/foundation/host.hpp"
#include "core/foundation/version.hpp"
#include "core/json/fields.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace vurn_core::control {

using json::Tag;
using json::Value;

namespace {

// The reply records, each a list of its fields in the order they are read: the replies of one
// member, then those of several.
constexpr auto kTokenFields = [](auto& f, auto& t) { f.required("access_token", t.access_token); };
constexpr auto kMintedFields = [](auto& f, auto& m) { f.required("registration_key", m.registration_key); };
constexpr auto kListingFields = [](auto& f, auto& l) { f.required("models", l.models); };
constexpr auto kKeyFields = [](auto& f, auto& k) { f.required("api_key", k.api_key); };
constexpr auto kDeployRequestedFields = [](auto& f, auto& d) { f.omittable("status", d.status); };
constexpr auto kDetailFields = [](auto& f, auto& d) { f.defaulted("detail", d.detail); };
constexpr auto kLatestFields = [](auto& f, auto& l) { f.required("latest_version", l.latest_version); };

// In these lists omittable goes with the std::optional fields of a record, while required goes
// with plain fields the callers use without a check. Changing a field's type in the header
// therefore means changing its reader here too.
constexpr auto kDeviceCodeGrantFields = [](auto& f, auto& g) {
  f.required("device_code", g.device_code);
  f.required("user_code", g.user_code);
  f.required("verification_uri", g.verification_uri);
  f.omittable("verification_uri_complete", g.verification_uri_complete);
  f.omittable("interval", g.interval);
};

constexpr auto kRegisterResponseFields = [](auto& f, auto& x) {
  f.required("api_key", x.api_key);
  f.required("device_id", x.device_id);
  f.omittable("org_id", x.org_id);
  f.omittable("device_name", x.device_name);
  // The config stays an uninterpreted JSON value here; its shape is checked later, when the
  // session is built from it.
  f.omittable("config", x.config, json::read_plain);
};

constexpr auto kActivateResponseFields = [](auto& f, auto& x) {
  f.required("api_key", x.api_key);
  f.omittable("org_id", x.org_id);
  f.omittable("config", x.config, json::read_plain);
};

constexpr auto kAvailableModelFields = [](auto& f, auto& m) {
  f.required("model_id", m.model_id);
  f.required("display_name", m.display_name);
  f.required("model_type", m.model_type);
  f.required("size_bytes", m.size_bytes);
  f.required("filename_on_server", m.filename_on_server);
};

// expires_at is kept as text, so a malformed date does not fail the reply. The credential holder
// parses it and drops the credential with a warning when that fails.
constexpr auto kMembershipCredentialFields = [](auto& f, auto& c) {
  f.required("credential", c.credential);
  f.omittable("org_id", c.org_id);
  f.required("kid", c.kid);
  f.required("expires_at", c.expires_at);
};

// algorithm and public_key_pem are not judged while reading. install_verification_keys skips
// single keys it cannot use, so one foreign key does not cost the whole set.
constexpr auto kVerificationKeyFields = [](auto& f, auto& k) {
  f.required("kid", k.kid);
  f.required("algorithm", k.algorithm);
  f.required("public_key_pem", k.public_key_pem);
};

// The holder passes owner, issuer, audience and keys on to install_verification_keys; org_id is
// read but not passed on.
constexpr auto kVerificationKeysFields = [](auto& f, auto& k) {
  f.omittable("org_id", k.org_id);
  f.required("owner", k.owner);
  f.required("issuer", k.issuer);
  f.required("audience", k.audience);
  f.required("keys", k.keys);
};

}  // namespace

Result<DeviceCodeGrant, json::Error> read_json(const Value& v, Tag<DeviceCodeGrant>) {
  return json::read_fields<DeviceCodeGrant>(v, "DeviceCodeGrant", kDeviceCodeGrantFields);
}
Result<Token, json::Error> read_json(const Value& v, Tag<Token>) {
  return json::read_fields<Token>(v, "Token", kTokenFields);
}
Result<Minted, json::Error> read_json(const Value& v, Tag<Minted>) {
  return json::read_fields<Minted>(v, "Minted", kMintedFields);
}
Result<RegisterResponse, json::Error> read_json(const Value& v, Tag<RegisterResponse>) {
  return json::read_fields<RegisterResponse>(v, "RegisterResponse", kRegisterResponseFields);
}
Result<ActivateResponse, json::Error> read_json(const Value& v, Tag<ActivateResponse>) {
  return json::read_fields<ActivateResponse>(v, "ActivateResponse", kActivateResponseFields);
}
Result<AvailableModel, json::Error> read_json(const Value& v, Tag<AvailableModel>) {
  return json::read_fields<AvailableModel>(v, "AvailableModel", kAvailableModelFields);
}
Result<Listing, json::Error> read_json(const Value& v, Tag<Listing>) {
  return json::read_fields<Listing>(v, "Listing", kListingFields);
}
Result<Key, json::Error> read_json(const Value& v, Tag<Key>) {
  return json::read_fields<Key>(v, "Key", kKeyFields);
}
Result<MembershipCredential, json::Error> read_json(const Value& v, Tag<MembershipCredential>) {
  return json::read_fields<MembershipCredential>(v, "MembershipCredential", kMembershipCredentialFields);
}
Result<VerificationKey, json::Error> read_json(const Value& v, Tag<VerificationKey>) {
  return json::read_fields<VerificationKey>(v, "VerificationKey", kVerificationKeyFields);
}
Result<VerificationKeys, json::Error> read_json(const Value& v, Tag<VerificationKeys>) {
  return json::read_fields<VerificationKeys>(v, "VerificationKeys", kVerificationKeysFields);
}
// A reply without a status still reads as a success; already_installed() is then false.
Result<DeployRequested, json::Error> read_json(const Value& v, Tag<DeployRequested>) {
  return json::read_fields<DeployRequested>(v, "DeployRequested", kDeployRequestedFields);
}
Result<Detail, json::Error> read_json(const Value& v, Tag<Detail>) {
  return json::read_fields<Detail>(v, "Detail", kDetailFields);
}
Result<Latest, json::Error> read_json(const Value& v, Tag<Latest>) {
  return json::read_fields<Latest>(v, "Latest", kLatestFields);
}

Value device_metadata() {
  Value o;
  json::Writer(o)
      .begin_object()
      .member("os", "Linux")
      .member("arch", "x86_64")
      .member("agent_version", agent_version())
      .end_object();
  return o;
}

// The version goes out as vurn_version here but as agent_version in device_metadata, with the same
// value, so the two objects are not interchangeable. A missing or empty host leaves the hostname
// member out instead of sending an empty string.
Value client_metadata(std::string_view device_name, ClientKind client, const std::optional<std::string>& host) {
  Value o;
  json::Writer w(o);
  w.begin_object().member("device_name", device_name).member("os", "Linux").member("vurn_version", agent_version());
  w.member("client", client == ClientKind::Cli ? "cli" : "desktop");
  if (host && !host->empty()) w.member("hostname", *host);
  w.end_object();
  return o;
}

Value client_metadata(std::string_view device_name, ClientKind client) {
  return client_metadata(device_name, client, host_name());
}

// The body's own members keep their places and os, arch and agent_version follow them, unless the
// body already has one of these names, whose value is then overwritten.
Value add_device_metadata(Value body) {
  if (!body.is_object()) return body;
  const Value facts = device_metadata();
  for (const auto& m : facts.members()) body.set(m.key(), m.value);
  return body;
}

// The order of the tests matters. A 2xx whose body is no Token ends as a decoding error and not as
// a reason to poll again, and a 429 slows down whatever its body says. A 400 with
// {"detail":{"error":"authorization_pending"}} passes both tests and gives Wait.
Result<TokenPoll, CoreError> read_token_poll(int status, std::string_view body) {
  if (status >= 200 && status <= 299) {
    auto token = read_reply<Token>(body);
    if (!token) return fail(std::move(token).error());
    return TokenPoll{TokenPoll::Outcome::Token, std::move(*token)};
  }
  if (status == 429) return TokenPoll{TokenPoll::Outcome::SlowDown, {}};
  if (auto parsed = json::parse(body)) {
    if (const Value* code = parsed->pointer("/detail/error"); code && code->is_string()) {
      const std::string_view c = code->as_string();
      if (c == "authorization_pending") return TokenPoll{TokenPoll::Outcome::Wait, {}};
      if (c == "slow_down") return TokenPoll{TokenPoll::Outcome::SlowDown, {}};
      if (c == "access_denied") return fail(CoreError::onboarding("authorization denied"));
      if (c == "expired_token") return fail(CoreError::onboarding("device code expired"));
    }
  }
  // Reached for a body that is not JSON, has no string at that pointer, or carries an unlisted
  // code. The body goes into the error as its detail, which control_error_detail can parse later.
  return fail(CoreError::brennix_api(static_cast<std::uint16_t>(status), lossy_utf8(body)));
}

// The answer steers the credential holder: true drops credential and keys and pauses it, false
// drops the credential alone for a day. Letters are lowered by hand, so the process locale has no
// influence. "Not in this ORGANIZATION" matches, and so does the word inside a longer one.
bool refusal_names_organization(std::string_view body) {
  auto d = json::read_text<Detail>(body);
  if (!d) return false;
  std::string lower = d->detail;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("organization") != std::string::npos;
}

// Only a string counts: {"detail":"Device revoked"} gives that text, while the nested form of the
// token poll, {"detail":{"error":"..."}}, gives none. The text is copied because d points into
// parsed, which ends with this call.
std::optional<std::string> control_error_detail(const CoreError& error) {
  if (!error.is(ErrorKind::BrennixApi)) return std::nullopt;
  auto parsed = json::parse(error.detail());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Value* d = parsed->find("detail");
  if (!d || !d->is_string()) return std::nullopt;
  return std::string(d->as_string());
}

}  // namespace vurn_core::control
