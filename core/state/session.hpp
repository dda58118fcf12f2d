#pragma once

// The device session (`session.json` in the data root): who the device is at Brennix, how it
// reaches Brennix's routers and the key-expression templates of its messages. Written owner-only:
// it holds the API key and the transport password.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/json/error.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::state::session {

inline constexpr std::uint32_t kSchemaVersion = 3;

struct Identity {
  std::string device_id;
  std::string api_key;  // a credential
  std::string api_url;
  std::optional<std::string> device_name;
  std::optional<std::string> org_id;
  bool operator==(const Identity&) const = default;
};

struct TransportConfig {
  std::string kind;
  std::vector<std::string> endpoints;
  std::string username;
  std::string password;  // a credential
  bool operator==(const TransportConfig&) const = default;
};

struct Routes {
  std::optional<std::string> inbox;
  std::optional<std::string> lifecycle;
  std::optional<std::string> command_result;
  std::optional<std::string> model_status;
  std::optional<std::string> deploy_progress;
  std::optional<std::string> logs;
  std::optional<std::string> metrics;
  std::optional<std::string> model_results;
  std::optional<std::string> analytics;
  bool operator==(const Routes&) const = default;
};

struct Session {
  std::uint32_t schema_version = kSchemaVersion;
  Identity identity;
  TransportConfig transport;
  Routes routes;
  std::uint64_t created_unix = 0;
  // The agent configuration sent with the registration, until the agent has applied it.
  std::optional<json::Value> first_config;
  bool operator==(const Session&) const = default;
};

std::filesystem::path session_path(const std::filesystem::path& root);

void to_json(json::Writer& w, const Session& session);
// The document as written: pretty, two-space indent, no trailing newline.
std::string render_session(const Session& session);
// Reads the document (any schema number; load_session checks it).
Result<Session, json::Error> parse_session(std::string_view bytes);

// Reads root/session.json: none when the file does not exist; Io for any other read failure;
// Json when the document does not read; UnsupportedSessionSchema when its schema is not 3.
// Changes nothing on disk.
Result<std::optional<Session>, CoreError> load_session(const std::filesystem::path& root);
// Writes root/session.json owner-only (0600), replacing it atomically.
Result<void, CoreError> write_session(const Session& session, const std::filesystem::path& root);
// Deletes root/session.json; a missing file is success.
Result<void, CoreError> remove_session(const std::filesystem::path& root);

// Builds a session from the agent configuration that Brennix sends; `created_unix` is `now_unix`
// (the caller's clock, 0 before 1970). Schema errors are UnsupportedSessionSchema, the others Onboarding.
Result<Session, CoreError> session_from_agent_config(const json::Value& config, std::uint64_t now_unix);
// The `identity` member of an agent configuration for this identity ("unknown" for no device
// name, null for no organisation); read back it gives the same identity.
json::Value identity_to_document(const Identity& identity);

}  // namespace vurn_core::state::session
