/*
 * Signs a device in to Brennix with a registration key, a fleet key or an activation key and turns
 * the reply into a Session. Each flow builds its request body, awaits one ControlApi call, insists
 * on a config blob and ends in build_session_identity, which fills in the blob's placeholders and
 * has the session read from it. Three flows share session_of for the part after the call;
 * activation does the same steps itself because its reply names neither device nor device id. The
 * rest picks device names and reads secrets given directly or through a file.
 */
#include "core/control/onboard/register.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "core/control/messages.hpp"
#include "core/facts/facts.hpp"
#include "core/facts/machine_id.hpp"
#include "core/foundation/host.hpp"
#include "core/json/write.hpp"

namespace vurn_core::control::onboard {

using json::Value;

namespace {

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// expanded again and the loop ends. The pattern must not be empty: an empty one matches at every
// position and the loop would never finish.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
}

// The config is checked first, so a reply without one fails before an identity is built. With
// reported_name_wins the name Brennix reports replaces the requested one, unless default_or_known
// rejects it. context is a view and must outlive the await; the callers pass literals.
control::Call<Session> session_of(Result<control::RegisterResponse, CoreError> reply, std::string_view context,
                                  std::string name, bool reported_name_wins, std::string api_url,
                                  runtime::Clock& clock) {
  if (!reply) co_return fail(std::move(reply).error());
  auto blob = missing_config_blob_error(std::move(reply->config), context);
  if (!blob) co_return fail(std::move(blob).error());
  if (reported_name_wins) name = default_or_known(reply->device_name, std::move(name));
  co_return build_session_identity(std::move(*blob), std::move(reply->device_id), std::move(reply->api_key),
                                   std::move(name), std::move(reply->org_id), std::move(api_url),
                                   runtime::unix_seconds(clock.wall_now()));
}

}  // namespace

// The device facts are nested under "metadata" here, while headless_body and enroll_body put them
// at the top level.
json::Value register_with_key_body(std::string_view registration_key, std::string_view name) {
  Value body;
  json::Writer(body)
      .begin_object()
      .member("registration_key", registration_key)
      .member("name", name)
      .member("device_type", "other")
      .member("metadata", control::device_metadata())
      .end_object();
  return body;
}

// An unknown host is sent as an empty hostname, not left out. device_name is added last, after the
// device facts, and only when a name was given.
json::Value headless_body(std::string_view machine_id_hash, const std::optional<std::string>& host,
                          std::string_view name) {
  Value body;
  json::Writer(body)
      .begin_object()
      .member("machine_id_hash", machine_id_hash)
      .member("hostname", host ? std::string_view(*host) : std::string_view())
      .member("device_type", "other")
      .end_object();
  body = control::add_device_metadata(std::move(body));
  if (!name.empty()) body.push_member("device_name", Value(name));
  return body;
}

// Unlike headless_body, this sends device_name even when it is empty and has no device_type.
json::Value enroll_body(std::string_view machine_id_hash, std::string_view name, const std::optional<std::string>& host) {
  Value body;
  json::Writer(body)
      .begin_object()
      .member("machine_id_hash", machine_id_hash)
      .member("device_name", name)
      .member("hostname", host ? std::string_view(*host) : std::string_view())
      .end_object();
  return control::add_device_metadata(std::move(body));
}

control::Call<Session> register_with_key(control::ControlApi& api, std::string token, std::string registration_key,
                                         std::string name) {
  // The body is built from name before the next statement moves it away; keep that order. The
  // requested name stays even if the reply carries another.
  auto reply = co_await api.register_with_key(std::move(token), register_with_key_body(registration_key, name));
  co_return co_await session_of(std::move(reply), "on registration", std::move(name), false, api.api_base(), api.clock());
}

control::Call<Session> register_headless(control::ControlApi& api, std::string registration_key, std::string name,
                                         const std::filesystem::path& root) {
  // The machine id is read before the request, so root, a reference, is not needed once the call
  // is under way.
  const std::string machine = facts::read_machine_id(root);
  auto reply = co_await api.register_headless(std::move(registration_key),
                                              headless_body(machine, host_name(), name));
  co_return co_await session_of(std::move(reply), "on registration", std::move(name), true, api.api_base(), api.clock());
}

control::Call<Session> enroll_with_fleet_key(control::ControlApi& api, std::string name,
                                             std::string_view fleet_key_argument,
                                             const std::filesystem::path& root) {
  // The key is resolved first, so an unreadable or empty key file fails without a request being
  // sent.
  auto key = resolve_fleet_key(fleet_key_argument);
  if (!key) co_return fail(std::move(key).error());
  co_return co_await enroll_with_resolved_fleet_key(api, std::move(name), std::move(*key), root);
}

// Takes the key as it is: a "file:" prefix has no meaning here and would be sent to Brennix as
// part of the key.
control::Call<Session> enroll_with_resolved_fleet_key(control::ControlApi& api, std::string name,
                                                      std::string fleet_key, const std::filesystem::path& root) {
  const std::string machine = facts::read_machine_id(root);
  auto reply = co_await api.enroll(std::move(fleet_key), enroll_body(machine, name, host_name()));
  co_return co_await session_of(std::move(reply), "on enrollment", std::move(name), true, api.api_base(), api.clock());
}

// device_id is not moved into the call because the identity needs it afterwards. No device name is
// known in this flow, so the name placeholder in the config expands to "unknown".
control::Call<Session> activate_with_key(control::ControlApi& api, std::string device_id, std::string registration_key) {
  auto reply = co_await api.activate_with_key(device_id, std::move(registration_key));
  if (!reply) co_return fail(std::move(reply).error());
  auto blob = missing_config_blob_error(std::move(reply->config), "on activation");
  if (!blob) co_return fail(std::move(blob).error());
  co_return build_session_identity(std::move(*blob), std::move(device_id), std::move(reply->api_key), std::nullopt,
                                   std::move(reply->org_id), api.api_base(),
                                   runtime::unix_seconds(api.clock().wall_now()));
}

// The placeholders are expanded before the identity member is added, and that member must be in
// place before the session is read from the blob. A null blob is treated as an empty object;
// another value that is not an object is an error.
Result<Session, CoreError> build_session_identity(Value blob, std::string device_id, std::string api_key,
                                                  std::optional<std::string> device_name,
                                                  std::optional<std::string> org_id, std::string api_url,
                                                  std::uint64_t now_unix) {
  Identity identity{std::move(device_id), std::move(api_key), std::move(api_url), std::move(device_name),
                    std::move(org_id)};
  if (blob.is_null()) blob = Value::object();
  if (!blob.is_object()) return fail(CoreError::onboarding("Brennix returned a config blob that is not an object"));
  expand_identity_templates(blob, identity);
  blob.set("identity", state::session::identity_to_document(identity));
  auto session = state::session::session_from_agent_config(blob, now_unix);
  if (!session) return fail(std::move(session).error());
  // Keeps what is left of the config after the session is read:
  // {"transport":{},"routes":[],"models":[]} leaves {"models":[]} as first_config.
  Value rest = blob;
  rest.erase("identity");
  rest.erase("transport");
  rest.erase("routes");
  session->first_config = std::move(rest);
  return session;
}

namespace {

// Walks the value and rewrites its strings in place: with device id d-1,
// "dev/${identity.device_id}" becomes "dev/d-1". Member names are not touched. The recursive calls
// pass false, so the key reaches only a string handed in directly with with_key, not one nested in
// an array or object.
void expand_in(Value& value, const Identity& identity, bool with_key) {
  if (value.is_string()) {
    const std::string_view text = value.as_string();
    if (text.find("${") == std::string_view::npos) return;
    // A copy is needed, since text points into the value that is assigned below.
    std::string s(text);
    replace_all(s, "${identity.device_id}", identity.device_id);
    replace_all(s, "${identity.device_name}", identity.device_name ? *identity.device_name : "unknown");
    if (with_key) replace_all(s, "${identity.api_key}", identity.api_key);
    replace_all(s, "${identity.api_url}", identity.api_url);
    replace_all(s, "${api_url}", identity.api_url);
    value = Value(s);
  } else if (value.is_array()) {
    for (auto& e : value.elements()) expand_in(e, identity, false);
  } else if (value.is_object()) {
    for (auto& m : value.members()) expand_in(m.value, identity, false);
  }
}

}  // namespace

// Runs in two passes: the first expands the whole value and leaves the key placeholder as it
// stands, the second fills it in for two transport members. If config_pointer leads nowhere, or
// there is no transport object, the result of the first pass remains.
void expand_identity_templates(Value& value, const Identity& identity, std::string_view config_pointer) {
  expand_in(value, identity, false);
  // The key may stand only in the transport's credentials of the agent configuration.
  Value* config = config_pointer.empty() ? &value : value.pointer(config_pointer);
  if (config == nullptr || !config->is_object()) return;
  Value* transport = config->find("transport");
  if (transport == nullptr || !transport->is_object()) return;
  for (auto& m : transport->members()) {
    // Only direct members of transport with exactly these names get the key.
    const auto name = m.name.as_string();
    if (name == "username" || name == "password") expand_in(m.value, identity, true);
  }
}

// The host is cut at its first dot unless it starts with one: user "dev" on "box.lan" gives
// "dev@box". A part standing alone needs three characters, so host "pi" becomes "pi-vurn" and user
// "al" becomes "vurn-device".
std::string default_device_name(const std::optional<std::string>& user, const std::optional<std::string>& host) {
  std::optional<std::string> short_host;
  if (host) {
    const auto dot = host->find('.');
    short_host = (dot == std::string::npos || dot == 0) ? *host : host->substr(0, dot);
  }
  if (user && short_host) return *user + "@" + *short_host;
  if (user) return user->size() >= 3 ? *user : "vurn-device";
  if (short_host) return short_host->size() >= 3 ? *short_host : *short_host + "-vurn";
  return "vurn-device";
}

std::string default_device_name(const std::optional<std::string>& login_name) {
  return default_device_name(login_name, host_name());
}

Result<std::string, CoreError> resolve_fleet_key(std::string_view argument) {
  return resolve_secret(argument, "fleet key");
}

// Without the "file:" prefix the argument itself is the secret and comes back untrimmed, even when
// empty. With it, the rest is a path, and the file must exist and hold more than white space.
Result<std::string, CoreError> resolve_secret(std::string_view argument, std::string_view what) {
  if (argument.size() <= 4 || argument.substr(0, 5) != "file:") return std::string(argument);
  const std::string path(argument.substr(5));
  // A folder opens as a stream and reads as nothing: it is said for what it is, not as an empty file.
  std::error_code ec;
  // The overload with ec does not throw; if the path cannot be examined, the open below reports
  // the failure.
  if (!path.empty() && std::filesystem::is_directory(path, ec)) {
    return fail(CoreError::onboarding(fmt::format("could not read {} file {}: {}", what, path,
                                                  std::make_error_code(std::errc::is_a_directory).message())));
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // Copying an empty file sets the fail bit on ss, not on in, so such a file gets past the read
  // check and is reported as empty further down.
  if (in) ss << in.rdbuf();
  if (!in || in.bad()) {
    const int err = errno;
    return fail(CoreError::onboarding(
        fmt::format("could not read {} file {}: {}", what, path, std::error_code(err ? err : EIO, std::generic_category()).message())));
  }
  // Trimming keeps the line break at the end of a key file out of the key.
  std::string key = trim_unicode_space(ss.str());
  if (key.empty()) return fail(CoreError::onboarding(fmt::format("{} file {} is empty", what, path)));
  return key;
}

// A reported "unknown" or blank name counts as no name, so it cannot replace the caller's. An
// accepted name is returned as reported, without trimming.
std::string default_or_known(const std::optional<std::string>& reported, std::string fallback) {
  if (!reported || *reported == "unknown" || trim_unicode_space(*reported).empty()) return fallback;
  return *reported;
}

// Passes a present blob through and refuses only an absent or null one; whether it is an object is
// checked in build_session_identity. context completes the sentence, as in "no config blob on
// activation".
Result<Value, CoreError> missing_config_blob_error(std::optional<Value> blob, std::string_view context) {
  if (!blob || blob->is_null()) {
    return fail(CoreError::onboarding(
        fmt::format("Brennix returned no config blob {}; cannot derive zenoh credentials", context)));
  }
  return std::move(*blob);
}

}  // namespace vurn_core::control::onboard
