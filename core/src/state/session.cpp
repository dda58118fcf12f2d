/*
 * Moves a session between JSON text, a typed record and the file on disk, and builds a new session
 * from an agent's config document. Loading runs from the file's bytes through the JSON parser and
 * nested record readers to a schema check, while saving and rendering share one JSON builder. The
 * file and config paths both use the transport and routes readers, in text mode for file bytes and
 * in value mode for a document already parsed. The config path is the stricter one: it wants
 * non-empty identity texts, one transport kind and credentials that are complete or absent. No
 * state is kept between calls.
 */
#include "vurn_core/state/session.hpp"

#include <chrono>
#include <system_error>

#include "vurn_core/json/json.hpp"
#include "vurn_core/json_file.hpp"
#include "vurn_core/root.hpp"
#include "vurn_core/runtime/clock.hpp"
#include "vurn_core/state/files.hpp"

namespace vurn_core::state::session {

namespace {

using json::Value;
using json_read::into_field;
using json_read::Mode;
using json_read::read_optional;
using json_read::read_string;
using json_read::read_string_list;
using json_read::read_u32;
using json_read::read_u64;
using json_read::ReadError;
using json_read::ReadResult;
using json_read::Record;

auto read_opt_string = [](const Value& v, Mode m) { return read_optional(v, m, read_string); };

// The walk passes each member's position in `names`, so the case numbers, the indexes given to
// `require` and the order of `names` have to change together. Index 2, for example, is api_url in
// all three places.
ReadResult<Identity> read_identity(const Value& v, Mode mode) {
  static constexpr std::string_view names[] = {"device_id", "api_key", "api_url", "device_name", "org_id"};
  Identity id;
  Record r(v, "struct Identity", names, mode);
  auto w = r.walk([&](std::size_t i, const Value& f) -> ReadResult<void> {
    switch (i) {
      case 0: return into_field(id.device_id, f, mode, read_string);
      case 1: return into_field(id.api_key, f, mode, read_string);
      case 2: return into_field(id.api_url, f, mode, read_string);
      case 3: return into_field(id.device_name, f, mode, read_opt_string);
      default: return into_field(id.org_id, f, mode, read_opt_string);
    }
  });
  if (!w) return fail(std::move(w).error());
  // Only device_id, api_key and api_url are demanded; without device_name or org_id those
  // optionals stay empty.
  if (auto q = r.require({0, 1, 2}); !q) return fail(std::move(q).error());
  return id;
}

ReadResult<TransportConfig> read_transport(const Value& v, Mode mode) {
  static constexpr std::string_view names[] = {"kind", "endpoints", "username", "password"};
  TransportConfig t;
  Record r(v, "struct TransportConfig", names, mode);
  auto w = r.walk([&](std::size_t i, const Value& f) -> ReadResult<void> {
    switch (i) {
      case 0: return into_field(t.kind, f, mode, read_string);
      case 1: return into_field(t.endpoints, f, mode, read_string_list);
      case 2: return into_field(t.username, f, mode, read_string);
      default: return into_field(t.password, f, mode, read_string);
    }
  });
  if (!w) return fail(std::move(w).error());
  // All four members must be present, but username and password may be empty strings. Whether the
  // two fit together is checked only in session_from_agent_config.
  if (auto q = r.require({0, 1, 2, 3}); !q) return fail(std::move(q).error());
  return t;
}

ReadResult<Routes> read_routes(const Value& v, Mode mode) {
  static constexpr std::string_view names[] = {"inbox",   "lifecycle", "command_result", "model_status", "deploy_progress",
                                               "logs",    "metrics",   "model_results",  "analytics"};
  Routes routes;
  // Runs parallel to `names`: position 3 is model_status in both. A new route needs the same
  // position in each array, and an entry in the member table of to_json, or it is read into the
  // wrong field or lost on writing.
  std::optional<std::string>* slots[] = {&routes.inbox,           &routes.lifecycle, &routes.command_result,
                                         &routes.model_status,    &routes.deploy_progress, &routes.logs,
                                         &routes.metrics,         &routes.model_results,   &routes.analytics};
  Record r(v, "struct Routes", names, mode);
  auto w = r.walk([&](std::size_t i, const Value& f) { return into_field(*slots[i], f, mode, read_opt_string); });
  if (!w) return fail(std::move(w).error());
  // No `require` call comes before this, since each route is optional: an object without members
  // gives a Routes with nothing set.
  return routes;
}

ReadResult<Session> read_session(const Value& v, Mode mode) {
  static constexpr std::string_view names[] = {"schema_version", "identity",     "transport",
                                               "routes",         "created_unix", "first_config"};
  Session s;
  Record r(v, "struct Session", names, mode);
  auto w = r.walk([&](std::size_t i, const Value& f) -> ReadResult<void> {
    switch (i) {
      case 0: return into_field(s.schema_version, f, mode, read_u32);
      case 1: return into_field(s.identity, f, mode, read_identity);
      case 2: return into_field(s.transport, f, mode, read_transport);
      case 3: return into_field(s.routes, f, mode, read_routes);
      case 4: return into_field(s.created_unix, f, mode, read_u64);
      default:
        // A null is stored as absent, so to_json later leaves the member out instead of writing
        // null back.
        if (f.is_null()) {
          s.first_config.reset();
        } else {
          s.first_config = json::plain(f);
        }
        return {};
    }
  });
  if (!w) return fail(std::move(w).error());
  // Positions 3 and 5 are left out, so routes and first_config may be missing. The schema version
  // must be there, but its value is not judged until load_session.
  if (auto q = r.require({0, 1, 2, 4}); !q) return fail(std::move(q).error());
  return s;
}

// Writes an absent text as null, for documents that always carry the member; to_json leaves absent
// members out instead.
Value opt(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

// A non-empty string member of `obj`, or none.
std::optional<std::string_view> non_empty_text(const Value& obj, std::string_view key) {
  // A value that is not an object is handled like a missing key, and a wrong type like an empty
  // string, so callers have one "not given" case to deal with.
  const Value* v = obj.is_object() ? obj.find(key) : nullptr;
  if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

}  // namespace

std::filesystem::path session_path(const std::filesystem::path& root) { return session_file_path(root); }

// Push order is the member order of the output, and the keys have to match the `names` arrays of
// the readers above, or a written session cannot be loaded again.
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
  // `value` points to an optional, so the first star reaches the optional and the second its text.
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

// Reports both syntax and shape errors as a ReadError. The schema version is read but not
// compared, so a caller that needs a supported version has to check it, as load_session does.
Result<Session, ReadError> parse_session(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return fail(std::move(parsed).error());
  auto s = read_session(*parsed, Mode::Text);
  if (!s) {
    ReadError e = std::move(s).error();
    // The readers see only parsed values, so the error needs the original bytes to find its place
    // in the text.
    e.locate(bytes);
    return fail(std::move(e));
  }
  return std::move(s).value();
}

Result<std::optional<Session>, CoreError> load_session(const std::filesystem::path& root) {
  auto bytes = files::read_all(session_path(root));
  if (!bytes) {
    // No file means no session yet, which is a success with an empty optional; other read errors
    // are failures.
    if (files::is_missing(bytes.error())) return std::optional<Session>{};
    return fail(CoreError::io(bytes.error()));
  }
  auto s = parse_session(*bytes);
  if (!s) return fail(CoreError::json(s.error().text()));
  // This runs after the whole record has been read, so a file of another version that also lacks,
  // say, transport fails as a JSON error and never gets here.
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
  // An already absent file counts as removed, so the call can be repeated.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(CoreError::io(ec));
  return {};
}

Result<Session, CoreError> session_from_agent_config(const json::Value& config) {
  return session_from_agent_config(config, runtime::unix_seconds(runtime::Clock::system().wall_now()));
}

// Checks run in the order schema, identity, transport, routes, and the first failure is returned.
// The time is a parameter, so that the result depends on the arguments alone.
Result<Session, CoreError> session_from_agent_config(const json::Value& config, std::uint64_t now_unix) {
  const Value* schema = config.is_object() ? config.find("schema_version") : nullptr;
  // A config that is not an object also ends here and is reported as version "none".
  if (!schema) return fail(CoreError::unsupported_session_schema("none"));
  // is_u64 has to come first, as it guards as_u64. A version given as text fails it and is
  // reported in JSON form, quotes included.
  if (!(schema->is_u64() && schema->as_u64() == kSchemaVersion)) {
    return fail(CoreError::unsupported_session_schema(json::write_compact(*schema)));
  }

  const Value* identity_member = config.find("identity");
  if (!identity_member) return fail(CoreError::onboarding("missing identity"));
  const Value empty = Value::object();
  // An identity of the wrong type is treated as an empty object, so the error names the first
  // missing member, identity.device_id. `empty` is a named local so that the reference stays valid
  // to the end of the function.
  const Value& identity = identity_member->is_object() ? *identity_member : empty;

  Session s;
  s.schema_version = kSchemaVersion;
  // "unknown" is what identity_to_document writes for an absent name; taking it as a real name
  // would turn the placeholder into data.
  if (auto name = non_empty_text(identity, "device_name"); name && *name != "unknown") {
    s.identity.device_name = std::string(*name);
  }
  if (auto org = non_empty_text(identity, "org_id")) s.identity.org_id = std::string(*org);
  const std::pair<const char*, std::string*> required[] = {
      {"device_id", &s.identity.device_id}, {"api_key", &s.identity.api_key}, {"api_url", &s.identity.api_url}};
  // Array order decides which gap is reported: with api_key and api_url both missing, the error
  // names identity.api_key.
  for (const auto& [key, out] : required) {
    auto text = non_empty_text(identity, key);
    if (!text) return fail(CoreError::onboarding(fmt::format("missing identity.{}", key)));
    *out = std::string(*text);
  }

  const Value* transport = config.find("transport");
  if (!transport) return fail(CoreError::onboarding("missing transport"));
  auto t = read_transport(*transport, Mode::Value);
  if (!t) return fail(CoreError::onboarding(fmt::format("invalid transport: {}", t.error().text())));
  if (t->kind != "zenoh") {
    return fail(CoreError::onboarding(fmt::format("unsupported transport kind: {}", t->kind)));
  }
  // True when exactly one of the two is empty. Both empty passes as a transport without
  // credentials, and both set passes too.
  if (t->username.empty() != t->password.empty()) {
    return fail(CoreError::onboarding(
        "incomplete transport credentials: both username and password are required"));
  }
  s.transport = std::move(t).value();

  if (const Value* routes = config.find("routes")) {
    auto r = read_routes(*routes, Mode::Value);
    if (!r) return fail(CoreError::onboarding(fmt::format("invalid routes: {}", r.error().text())));
    s.routes = std::move(r).value();
  }
  s.created_unix = now_unix;
  return s;
}

// Unlike the file form, this document always has all five members: an absent name becomes
// "unknown" and an absent org_id becomes null. session_from_agent_config turns both back into
// absent values.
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
