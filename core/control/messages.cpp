#include "core/control/messages.hpp"

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/version.hpp"

namespace vurn_core::control {

using json::RecordReader;
using json::Tag;
using json::Value;

Result<DeviceCodeGrant, json::Error> read_json(const Value& v, Tag<DeviceCodeGrant>) {
  RecordReader r(v, "DeviceCodeGrant");
  DeviceCodeGrant g;
  g.device_code = r.required<std::string>("device_code");
  g.user_code = r.required<std::string>("user_code");
  g.verification_uri = r.required<std::string>("verification_uri");
  g.verification_uri_complete = r.optional<std::string>("verification_uri_complete");
  g.interval = r.optional<std::uint64_t>("interval");
  return r.result(std::move(g));
}

Result<Token, json::Error> read_json(const Value& v, Tag<Token>) {
  RecordReader r(v, "Token");
  Token t;
  t.access_token = r.required<std::string>("access_token");
  return r.result(std::move(t));
}

Result<Minted, json::Error> read_json(const Value& v, Tag<Minted>) {
  RecordReader r(v, "Minted");
  Minted m;
  m.registration_key = r.required<std::string>("registration_key");
  return r.result(std::move(m));
}

Result<RegisterResponse, json::Error> read_json(const Value& v, Tag<RegisterResponse>) {
  RecordReader r(v, "RegisterResponse");
  RegisterResponse x;
  x.api_key = r.required<std::string>("api_key");
  x.device_id = r.required<std::string>("device_id");
  x.org_id = r.optional<std::string>("org_id");
  x.device_name = r.optional<std::string>("device_name");
  x.config = r.optional("config", json::read_plain);
  return r.result(std::move(x));
}

Result<ActivateResponse, json::Error> read_json(const Value& v, Tag<ActivateResponse>) {
  RecordReader r(v, "ActivateResponse");
  ActivateResponse x;
  x.api_key = r.required<std::string>("api_key");
  x.org_id = r.optional<std::string>("org_id");
  x.config = r.optional("config", json::read_plain);
  return r.result(std::move(x));
}

Result<AvailableModel, json::Error> read_json(const Value& v, Tag<AvailableModel>) {
  RecordReader r(v, "AvailableModel");
  AvailableModel m;
  m.model_id = r.required<std::string>("model_id");
  m.display_name = r.required<std::string>("display_name");
  m.model_type = r.required<std::string>("model_type");
  m.size_bytes = r.required<std::uint64_t>("size_bytes");
  m.filename_on_server = r.required<std::string>("filename_on_server");
  return r.result(std::move(m));
}

Result<Listing, json::Error> read_json(const Value& v, Tag<Listing>) {
  RecordReader r(v, "Listing");
  Listing l;
  l.models = r.required<std::vector<AvailableModel>>("models");
  return r.result(std::move(l));
}

Result<Key, json::Error> read_json(const Value& v, Tag<Key>) {
  RecordReader r(v, "Key");
  Key k;
  k.api_key = r.required<std::string>("api_key");
  return r.result(std::move(k));
}

Result<MembershipCredential, json::Error> read_json(const Value& v, Tag<MembershipCredential>) {
  RecordReader r(v, "MembershipCredential");
  MembershipCredential c;
  c.credential = r.required<std::string>("credential");
  c.org_id = r.optional<std::string>("org_id");
  c.kid = r.required<std::string>("kid");
  c.expires_at = r.required<std::string>("expires_at");
  return r.result(std::move(c));
}

Result<VerificationKey, json::Error> read_json(const Value& v, Tag<VerificationKey>) {
  RecordReader r(v, "VerificationKey");
  VerificationKey k;
  k.kid = r.required<std::string>("kid");
  k.algorithm = r.required<std::string>("algorithm");
  k.public_key_pem = r.required<std::string>("public_key_pem");
  return r.result(std::move(k));
}

Result<VerificationKeys, json::Error> read_json(const Value& v, Tag<VerificationKeys>) {
  RecordReader r(v, "VerificationKeys");
  VerificationKeys k;
  k.org_id = r.optional<std::string>("org_id");
  k.owner = r.required<std::string>("owner");
  k.issuer = r.required<std::string>("issuer");
  k.audience = r.required<std::string>("audience");
  k.keys = r.required<std::vector<VerificationKey>>("keys");
  return r.result(std::move(k));
}

Result<DeployRequested, json::Error> read_json(const Value& v, Tag<DeployRequested>) {
  RecordReader r(v, "DeployRequested");
  DeployRequested d;
  d.status = r.optional<std::string>("status");
  return r.result(std::move(d));
}

Result<Detail, json::Error> read_json(const Value& v, Tag<Detail>) {
  RecordReader r(v, "Detail");
  Detail d;
  d.detail = r.defaulted<std::string>("detail", std::string());
  return r.result(std::move(d));
}

Result<Latest, json::Error> read_json(const Value& v, Tag<Latest>) {
  RecordReader r(v, "Latest");
  Latest l;
  l.latest_version = r.required<std::string>("latest_version");
  return r.result(std::move(l));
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

Value add_device_metadata(Value body) {
  if (!body.is_object()) return body;
  const Value facts = device_metadata();
  for (const auto& m : facts.members()) body.set(m.key(), m.value);
  return body;
}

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
  return fail(CoreError::brennix_api(static_cast<std::uint16_t>(status), lossy_utf8(body)));
}

bool refusal_names_organization(std::string_view body) {
  auto d = json::read_text<Detail>(body);
  if (!d) return false;
  std::string lower = d->detail;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("organization") != std::string::npos;
}

std::optional<std::string> control_error_detail(const CoreError& error) {
  if (!error.is(ErrorKind::BrennixApi)) return std::nullopt;
  auto parsed = json::parse(error.detail());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Value* d = parsed->find("detail");
  if (!d || !d->is_string()) return std::nullopt;
  return std::string(d->as_string());
}

}  // namespace vurn_core::control
