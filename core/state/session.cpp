#include "core/state/session.hpp"

#include <chrono>
#include <system_error>

#include "core/json/json.hpp"
#include "core/json/file.hpp"
#include "core/foundation/root.hpp"
#include "core/runtime/clock.hpp"
#include "core/state/files.hpp"

namespace vurn_core::state::session {

namespace {

using json::Value;
using OptText = std::optional<std::string>;

Result<Identity, json::Error> read_identity(const Value& v) {
  json::RecordReader r(v, "struct Identity", json::Lengths::Count);
  Identity id;
  id.device_id = r.required<std::string>("device_id");
  id.api_key = r.required<std::string>("api_key");
  id.api_url = r.required<std::string>("api_url");
  id.device_name = r.optional<std::string>("device_name");
  id.org_id = r.optional<std::string>("org_id");
  return r.result(std::move(id));
}

Result<TransportConfig, json::Error> read_transport(const Value& v) {
  json::RecordReader r(v, "struct TransportConfig", json::Lengths::Count);
  TransportConfig t;
  t.kind = r.required<std::string>("kind");
  t.endpoints = r.required<std::vector<std::string>>("endpoints");
  t.username = r.required<std::string>("username");
  t.password = r.required<std::string>("password");
  return r.result(std::move(t));
}

Result<Routes, json::Error> read_routes(const Value& v) {
  json::RecordReader r(v, "struct Routes", json::Lengths::Count);
  Routes routes;
  routes.inbox = r.optional<std::string>("inbox");
  routes.lifecycle = r.optional<std::string>("lifecycle");
  routes.command_result = r.optional<std::string>("command_result");
  routes.model_status = r.optional<std::string>("model_status");
  routes.deploy_progress = r.optional<std::string>("deploy_progress");
  routes.logs = r.optional<std::string>("logs");
  routes.metrics = r.optional<std::string>("metrics");
  routes.model_results = r.optional<std::string>("model_results");
  routes.analytics = r.optional<std::string>("analytics");
  return r.result(std::move(routes));
}

Result<Session, json::Error> read_session(const Value& v) {
  json::RecordReader r(v, "struct Session", json::Lengths::Count);
  Session s;
  s.schema_version = r.required<std::uint32_t>("schema_version");
  s.identity = r.required("identity", read_identity);
  s.transport = r.required("transport", read_transport);
  s.routes = r.defaulted("routes", Routes{}, read_routes);
  s.created_unix = r.required<std::uint64_t>("created_unix");
  s.first_config = r.optional("first_config", json::read_plain);
  return r.result(std::move(s));
}

Value opt(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

// A non-empty string member of `obj`, or none.
std::optional<std::string_view> non_empty_text(const Value& obj, std::string_view key) {
  const Value* v = obj.is_object() ? obj.find(key) : nullptr;
  if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

}  // namespace

std::filesystem::path session_path(const std::filesystem::path& root) { return session_file_path(root); }

json::Value to_json(const Session& session) {
  Value identity = Value::object();
  identity.push_member("device_id", Value(session.identity.device_id));
  identity.push_member("api_key", Value(session.identity.api_key));
  identity.push_member("api_url", Value(session.identity.api_url));
  if (session.identity.device_name) identity.push_member("device_name", Value(*session.identity.device_name));
  if (session.identity.org_id) identity.push_member("org_id", Value(*session.identity.org_id));

  Value transport = Value::object();
  transport.push_member("kind", Value(session.transport.kind));
  Value endpoints = Value::array();
  for (const auto& e : session.transport.endpoints) endpoints.push_back(Value(e));
  transport.push_member("endpoints", std::move(endpoints));
  transport.push_member("username", Value(session.transport.username));
  transport.push_member("password", Value(session.transport.password));

  Value routes = Value::object();
  const std::pair<const char*, const std::optional<std::string>*> members[] = {
      {"inbox", &session.routes.inbox},
      {"lifecycle", &session.routes.lifecycle},
      {"command_result", &session.routes.command_result},
      {"model_status", &session.routes.model_status},
      {"deploy_progress", &session.routes.deploy_progress},
      {"logs", &session.routes.logs},
      {"metrics", &session.routes.metrics},
      {"model_results", &session.routes.model_results},
      {"analytics", &session.routes.analytics}};
  for (const auto& [key, value] : members) {
    if (*value) routes.push_member(key, Value(**value));
  }

  Value o = Value::object();
  o.push_member("schema_version", Value(session.schema_version));
  o.push_member("identity", std::move(identity));
  o.push_member("transport", std::move(transport));
  o.push_member("routes", std::move(routes));
  o.push_member("created_unix", Value(session.created_unix));
  if (session.first_config) o.push_member("first_config", *session.first_config);
  return o;
}

std::string render_session(const Session& session) { return json::write_pretty(to_json(session)); }

Result<Session, json::Error> parse_session(std::string_view bytes) { return json::read_document(bytes, read_session); }

Result<std::optional<Session>, CoreError> load_session(const std::filesystem::path& root) {
  auto bytes = files::read_all(session_path(root));
  if (!bytes) {
    if (files::is_missing(bytes.error())) return std::optional<Session>{};
    return fail(CoreError::io(bytes.error()));
  }
  auto s = parse_session(*bytes);
  if (!s) return fail(CoreError::json(s.error().text()));
  if (s->schema_version != kSchemaVersion) {
    return fail(CoreError::unsupported_session_schema(std::to_string(s->schema_version)));
  }
  return std::optional<Session>(std::move(s).value());
}

Result<void, CoreError> write_session(const Session& session, const std::filesystem::path& root) {
  return write_json_file(session_path(root), to_json(session), true);
}

Result<void, CoreError> remove_session(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::remove(session_path(root), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(CoreError::io(ec));
  return {};
}

Result<Session, CoreError> session_from_agent_config(const json::Value& config) {
  return session_from_agent_config(config, runtime::unix_seconds(runtime::Clock::system().wall_now()));
}

Result<Session, CoreError> session_from_agent_config(const json::Value& config, std::uint64_t now_unix) {
  const Value* schema = config.is_object() ? config.find("schema_version") : nullptr;
  if (!schema) return fail(CoreError::unsupported_session_schema("none"));
  if (!(schema->is_u64() && schema->as_u64() == kSchemaVersion)) {
    return fail(CoreError::unsupported_session_schema(json::write_compact(*schema)));
  }

  const Value* identity_member = config.find("identity");
  if (!identity_member) return fail(CoreError::onboarding("missing identity"));
  const Value empty = Value::object();
  const Value& identity = identity_member->is_object() ? *identity_member : empty;

  Session s;
  s.schema_version = kSchemaVersion;
  if (auto name = non_empty_text(identity, "device_name"); name && *name != "unknown") {
    s.identity.device_name = std::string(*name);
  }
  if (auto org = non_empty_text(identity, "org_id")) s.identity.org_id = std::string(*org);
  const std::pair<const char*, std::string*> required[] = {
      {"device_id", &s.identity.device_id}, {"api_key", &s.identity.api_key}, {"api_url", &s.identity.api_url}};
  for (const auto& [key, out] : required) {
    auto text = non_empty_text(identity, key);
    if (!text) return fail(CoreError::onboarding(fmt::format("missing identity.{}", key)));
    *out = std::string(*text);
  }

  const Value* transport = config.find("transport");
  if (!transport) return fail(CoreError::onboarding("missing transport"));
  auto t = json::read_in(json::Mode::Value, *transport, read_transport);
  if (!t) return fail(CoreError::onboarding(fmt::format("invalid transport: {}", t.error().text())));
  if (t->kind != "zenoh") {
    return fail(CoreError::onboarding(fmt::format("unsupported transport kind: {}", t->kind)));
  }
  if (t->username.empty() != t->password.empty()) {
    return fail(CoreError::onboarding(
        "incomplete transport credentials: both username and password are required"));
  }
  s.transport = std::move(t).value();

  if (const Value* routes = config.find("routes")) {
    auto r = json::read_in(json::Mode::Value, *routes, read_routes);
    if (!r) return fail(CoreError::onboarding(fmt::format("invalid routes: {}", r.error().text())));
    s.routes = std::move(r).value();
  }
  s.created_unix = now_unix;
  return s;
}

json::Value identity_to_document(const Identity& identity) {
  Value o = Value::object();
  o.push_member("device_id", Value(identity.device_id));
  o.push_member("device_name", Value(identity.device_name ? *identity.device_name : std::string("unknown")));
  o.push_member("api_key", Value(identity.api_key));
  o.push_member("api_url", Value(identity.api_url));
  o.push_member("org_id", opt(identity.org_id));
  return o;
}

}  // namespace vurn_core::state::session
