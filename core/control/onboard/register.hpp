#pragma once

// Turning a registration key, a fleet key or a person's sign-in into the device session that the
// caller saves as session.json. Each registration is one exchange with Brennix through the API
// client; the reply's config blob (with the identity filled in) becomes the session. Nothing is
// saved or retried here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/control/api.hpp"
#include "core/foundation/error.hpp"
#include "core/json/value.hpp"
#include "core/foundation/result.hpp"
#include "core/state/session.hpp"

namespace vurn_core::control::onboard {

using state::session::Identity;
using state::session::Session;

// Each way sends `name`: the one the person gave, even empty, else the caller's
// default_device_name.

// POST /devices/register-with-key with the person's token; the name sent is the session's name.
control::Call<Session> register_with_key(control::ControlApi& api, std::string token, std::string registration_key,
                                         std::string name);
// POST /devices/headless/register-with-reg-key (an empty name is left out); a real reported name
// wins over the one sent.
control::Call<Session> register_headless(control::ControlApi& api, std::string registration_key, std::string name,
                                         const std::filesystem::path& root);
// resolve_fleet_key first, then POST /devices/enroll; a real reported name wins.
control::Call<Session> enroll_with_fleet_key(control::ControlApi& api, std::string name,
                                             std::string_view fleet_key_argument,
                                             const std::filesystem::path& root);
// The same with the key resolve_fleet_key gave, for a caller that must know the secret itself
// (to mask it in what it shows).
control::Call<Session> enroll_with_resolved_fleet_key(control::ControlApi& api, std::string name,
                                                      std::string fleet_key, const std::filesystem::path& root);

// The request bodies of the three calls, in wire order.
json::Value register_with_key_body(std::string_view registration_key, std::string_view name);
json::Value headless_body(std::string_view machine_id_hash, const std::optional<std::string>& host,
                          std::string_view name);
json::Value enroll_body(std::string_view machine_id_hash, std::string_view name, const std::optional<std::string>& host);

// The session of a reply: the identity written into the blob under "identity" (after the
// placeholders are filled in), read by session_from_agent_config at `now_unix`; the rest of the
// blob is kept as first_config. A blob other than an object or null is refused.
Result<Session, CoreError> build_session_identity(json::Value blob, std::string device_id, std::string api_key,
                                                  std::optional<std::string> device_name,
                                                  std::optional<std::string> org_id, std::string api_url,
                                                  std::uint64_t now_unix);

// Fills "${identity.device_id}", "${identity.device_name}" ("unknown" without one),
// "${identity.api_url}" and "${api_url}" in every string of `value`. "${identity.api_key}" is
// filled only in `transport.username` and `transport.password` of the agent configuration at
// `config_pointer` (the value itself when empty) and stays literal everywhere else, so the key
// never reaches results, aliases, the desired state or the logs.
void expand_identity_templates(json::Value& value, const Identity& identity, std::string_view config_pointer = {});

// "user@host", else the user or the host alone by the length rules, else "vurn-device".
std::string default_device_name(const std::optional<std::string>& user, const std::optional<std::string>& host);
// The same for the person `login_name` (Settings::login_name) on this computer.
std::string default_device_name(const std::optional<std::string>& login_name);

// A secret given on the command line or in a variable (`what` names it: "registration key"):
// the value itself, or, for a value longer than four bytes that begins "file:", the content of
// the file it names with surrounding white space trimmed. An unreadable or empty file is the
// onboarding error "could not read {what} file {path}: {reason}" or "{what} file {path} is empty";
// the secret itself is in no error text.
Result<std::string, CoreError> resolve_secret(std::string_view argument, std::string_view what);
// resolve_secret for the fleet key.
Result<std::string, CoreError> resolve_fleet_key(std::string_view argument);

// POST /agent/activate-with-key; the session of an activated device has no device name.
control::Call<Session> activate_with_key(control::ControlApi& api, std::string device_id, std::string registration_key);

// `reported` unless it is absent, blank or "unknown".
std::string default_or_known(const std::optional<std::string>& reported, std::string fallback);

// The blob, or "Brennix returned no config blob <context>; cannot derive zenoh credentials".
Result<json::Value, CoreError> missing_config_blob_error(std::optional<json::Value> blob, std::string_view context);

}  // namespace vurn_core::control::onboard
