/*
 * Turns an agent configuration into a session record and keeps that record on disk.
 * session_from_agent_config checks the configuration step by step and fills a Session;
 * write_session stores it, and load_session reads it back with the same field tables and refuses
 * another schema number. The transport's kind and credentials are checked on the configuration,
 * not again on the file.
 */
#include "core/state/session.hpp"

#include <chrono>
#include <system_error>

#include "core/json/fields.hpp"
#include "core/json/file.hpp"
#include "core/json/json.hpp"
#include "core/foundation/root.hpp"
#include "core/state/files.hpp"

namespace vurn_core::state::session {

namespace {

using json::Value;
using OptText = std::optional<std::string>;

// The same table reads and writes the identity; making an omittable member required here would
// refuse session files written without it.
constexpr auto kIdentityFields = [](auto& f, auto& id) {
  f.required("device_id", id.device_id);
  f.required("api_key", id.api_key);
  f.required("api_url", id.api_url);
  f.omittable("device_name", id.device_name);
  f.omittable("org_id", id.org_id);
};

constexpr auto kTransportFields = [](auto& f, auto& t) {
  f.required("kind", t.kind);
  f.required("endpoints", t.endpoints);
  f.required("username", t.username);
  f.required("password", t.password);
};

constexpr auto kRoutesFields = [](auto& f, auto& r) {
  f.omittable("inbox", r.inbox);
  f.omittable("lifecycle", r.lifecycle);
  f.omittable("command_result", r.command_result);
  f.omittable("model_status", r.model_status);
  f.omittable("deploy_progress", r.deploy_progress);
  f.omittable("logs", r.logs);
  f.omittable("metrics", r.metrics);
  f.omittable("model_results", r.model_results);
  f.omittable("analytics", r.analytics);
};

constexpr auto kIdentity = json::record_codec<Identity>("struct Identity", kIdentityFields, json::Lengths::Count);
constexpr auto kTransport =
    json::record_codec<TransportConfig>("struct TransportConfig", kTransportFields, json::Lengths::Count);
constexpr auto kRoutes = json::record_codec<Routes>("struct Routes", kRoutesFields, json::Lengths::Count);

constexpr auto kSessionFields = [](auto& f, auto& s) {
  f.required("schema_version", s.schema_version);
  f.required("identity", s.identity, kIdentity);
  f.required("transport", s.transport, kTransport);
  f.defaulted("routes", s.routes, Routes{}, kRoutes);
  f.required("created_unix", s.created_unix);
  f.omittable("first_config", s.first_config, json::read_plain);
};

Result<Session, json::Error> read_session(const Value& v) {
  return json::read_fields<Session>(v, "struct Session", kSessionFields, json::Lengths::Count);
}


// A non-empty string member of `obj`, or none.
std::optional<std::string_view> non_empty_text(const Value& obj, std::string_view key) {
  // find is kept for objects, so other kinds of value give none. The view points into obj's text,
  // and the callers copy it into the session.
  const Value* v = obj.is_object() ? obj.find(key) : nullptr;
  if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

}  // namespace

std::filesystem::path session_path(const std::filesystem::path& root) { return session_file_path(root); }

void to_json(json::Writer& w, const Session& session) { json::write_fields(w, session, kSessionFields); }

std::string render_session(const Session& session) { return json::write_pretty(session); }

Result<Session, json::Error> parse_session(std::string_view bytes) { return json::read_document(bytes, read_session); }

Result<std::optional<Session>, CoreError> load_session(const std::filesystem::path& root) {
  auto bytes = files::read_all(session_path(root));
  if (!bytes) {
    // No file means no session yet, a success with an empty optional, so callers can tell it from
    // a damaged or unreadable file.
    if (files::is_missing(bytes.error())) return std::optional<Session>{};
    return fail(std::move(bytes).error());
  }
  auto s = parse_session(*bytes);
  if (!s) return fail(CoreError::json(s.error().text()));
  // Checked after parsing: a document with number 2 whose members fit is reported as unsupported
  // schema "2", one whose members do not fit as Json.
  if (s->schema_version != kSchemaVersion) {
    return fail(CoreError::unsupported_session_schema(std::to_string(s->schema_version)));
  }
  return std::optional<Session>(std::move(s).value());
}

Result<void, CoreError> write_session(const Session& session, const std::filesystem::path& root) {
  return json::write_json_file(session_path(root), session, true);
}

Result<void, CoreError> remove_session(const std::filesystem::path& root) {
  std::error_code ec;
  // The error_code overload keeps filesystem failures from being thrown, so they can be returned
  // as CoreError.
  std::filesystem::remove(session_path(root), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(CoreError::io(ec));
  return {};
}

Result<Session, CoreError> session_from_agent_config(const json::Value& config, std::uint64_t now_unix) {
  // The schema comes first because the checks below assume its layout; a configuration of another
  // schema then fails for that and not for a missing member.
  const Value* schema = config.is_object() ? config.find("schema_version") : nullptr;
  if (!schema) return fail(CoreError::unsupported_session_schema("none"));
  if (!(schema->is_u64() && schema->as_u64() == kSchemaVersion)) {
    // The value is reported as JSON text, so the string "3", which is not accepted for the number
    // 3, shows up with its quotes.
    return fail(CoreError::unsupported_session_schema(json::write_compact(*schema)));
  }

  const Value* identity_member = config.find("identity");
  if (!identity_member) return fail(CoreError::onboarding("missing identity"));
  const Value empty = Value::object();
  // An identity that is not an object is read as an empty one and fails below as missing
  // identity.device_id. The reference may bind to empty, which is why that is a named local.
  const Value& identity = identity_member->is_object() ? *identity_member : empty;

  Session s;
  s.schema_version = kSchemaVersion;
  // identity_to_document writes "unknown" for an absent name, so it is turned back into none here.
  if (auto name = non_empty_text(identity, "device_name"); name && *name != "unknown") {
    s.identity.device_name = std::string(*name);
  }
  if (auto org = non_empty_text(identity, "org_id")) s.identity.org_id = std::string(*org);
  // The pointers lead into s, so the loop fills it in place. The array's order decides the
  // message: with device_id and api_url both empty, device_id is reported.
  const std::pair<const char*, std::string*> required[] = {
      {"device_id", &s.identity.device_id}, {"api_key", &s.identity.api_key}, {"api_url", &s.identity.api_url}};
  for (const auto& [key, out] : required) {
    auto text = non_empty_text(identity, key);
    if (!text) return fail(CoreError::onboarding(fmt::format("missing identity.{}", key)));
    *out = std::string(*text);
  }

  const Value* transport = config.find("transport");
  if (!transport) return fail(CoreError::onboarding("missing transport"));
  auto t = json::read_in(json::Mode::Value, *transport, kTransport);
  if (!t) return fail(CoreError::onboarding(fmt::format("invalid transport: {}", t.error().text())));
  if (t->kind != "zenoh") {
    return fail(CoreError::onboarding(fmt::format("unsupported transport kind: {}", t->kind)));
  }
  // Both empty or both set passes; a username alone or a password alone is refused.
  if (t->username.empty() != t->password.empty()) {
    return fail(CoreError::onboarding(
        "incomplete transport credentials: both username and password are required"));
  }
  s.transport = std::move(t).value();

  // Routes are optional: without the member, s.routes keeps its unset templates.
  if (const Value* routes = config.find("routes")) {
    auto r = json::read_in(json::Mode::Value, *routes, kRoutes);
    if (!r) return fail(CoreError::onboarding(fmt::format("invalid routes: {}", r.error().text())));
    s.routes = std::move(r).value();
  }
  s.created_unix = now_unix;
  return s;
}

json::Value identity_to_document(const Identity& identity) {
  Value o;
  json::Writer w(o);
  w.begin_object().member("device_id", identity.device_id);
  w.member("device_name", identity.device_name ? *identity.device_name : std::string("unknown"));
  w.member("api_key", identity.api_key).member("api_url", identity.api_url).member("org_id", identity.org_id);
  w.end_object();
  return o;
}

}  // namespace vurn_core::state::session
