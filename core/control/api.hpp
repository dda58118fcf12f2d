#pragma once

// Brennix's HTTP API as the agent calls it: one method per call, each giving its reply or a
// CoreError. The real client (control/client) speaks HTTP; tests use the one in-memory stand-in of
// tests/support. Tokens and keys passed in are credentials: implementations never log them or put
// them in an error text.
//
// Errors: NotOnboarded ("not onboarded") for a device call on a client without an identity;
// Http for a transport failure or an unreadable reply body; BrennixApi ("control api: <status>
// <body>") for a refusal.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "core/control/messages.hpp"
#include "core/foundation/error.hpp"
#include "core/http/headers.hpp"
#include "core/json/value.hpp"
#include "core/runtime/clock.hpp"
#include "core/foundation/result.hpp"
#include "core/state/session.hpp"

namespace vurn_core::control {

using state::session::Identity;

template <class T>
using Call = boost::asio::awaitable<Result<T, CoreError>>;

// The answer of a refresh call (provider key, membership credential, verification keys): 200 with
// its reply, or a status the caller treats as an outcome of its own (401, 403, 404, 503), with
// the body text.
template <class T>
struct Answer {
  int status = 200;
  std::optional<T> value;  // with status 200
  std::string body;        // the body of any other status
};

// What the model-file download needs to fetch the file itself.
struct ModelDownload {
  std::string url;
  http::Headers headers;  // the device authorisation
  std::chrono::seconds total_timeout{86400};
};

class ControlApi {
 public:
  virtual ~ControlApi() = default;

  // The root of the API, without a trailing "/" unless the identity's URL holds one.
  virtual const std::string& api_base() const = 0;
  // The device's identity; none while onboarding.
  virtual const std::optional<Identity>& identity() const = 0;
  bool registered() const { return identity().has_value(); }
  // The clock the calls' limits read; a session made from a reply is stamped with its wall time.
  virtual runtime::Clock& clock() const = 0;

  // POST /auth/device/code with {"client_metadata": ...}, bounded by `timeout` (the client's 30 s
  // unless the caller gives more).
  virtual Call<DeviceCodeGrant> start_device_code(json::Value client_metadata, std::chrono::seconds timeout) = 0;
  // POST /auth/device/token: the token, wait or slow down (read_token_poll).
  virtual Call<TokenPoll> poll_device_token(std::string device_code) = 0;
  // POST /devices/registration-keys with the person's token.
  virtual Call<Minted> mint_registration_key(std::string user_token) = 0;
  // POST /devices/register-with-key with the person's token and the body of the registration.
  virtual Call<RegisterResponse> register_with_key(std::string user_token, json::Value body) = 0;
  // POST /agent/activate-with-key, no authorisation.
  virtual Call<ActivateResponse> activate_with_key(std::string device_id, std::string registration_key) = 0;
  // POST /devices/headless/register-with-reg-key with the registration key as bearer.
  virtual Call<RegisterResponse> register_headless(std::string registration_key, json::Value body) = 0;
  // POST /devices/enroll with the fleet key as bearer.
  virtual Call<RegisterResponse> enroll(std::string fleet_key, json::Value body) = 0;
  // DELETE /agent/{device}: 2xx, 401 and 404 are done; one retry after a transport failure.
  virtual Call<void> deregister() = 0;
  // GET /agent/{device}/available-models.
  virtual Call<Listing> available_models() = 0;
  // GET /agent/{device}/provider-keys/{key_id}; 401, 403, 404 and 503 are answers.
  virtual Call<Answer<Key>> provider_key(std::string key_id) = 0;
  // GET /agent/{device}/membership-credential; 403 and 503 are answers.
  virtual Call<Answer<MembershipCredential>> membership_credential() = 0;
  // GET /agent/{device}/org-verification-keys; 403 and 503 are answers.
  virtual Call<Answer<VerificationKeys>> verification_keys() = 0;
  // POST /agent/{device}/models/{model_id}/request-deploy, empty body.
  virtual Call<DeployRequested> request_deploy(std::string model_id) = 0;
  // POST /agent/{device}/models/{model_id}/uninstalled, empty body; 404 counts as done.
  virtual Call<void> report_uninstalled(std::string model_id) = 0;
  // PUT /agent/{device}/status with {"status":"offline","agent_version":...}.
  virtual Call<void> mark_offline() = 0;
  // GET /devices/agent/latest-version, or `url` in its place when given.
  virtual Call<Latest> latest_version(std::optional<std::string> url) = 0;
  // GET /models/{model}/download/{device}/agent: the request to stream the file with.
  virtual Result<ModelDownload, CoreError> model_download(std::string_view model) const = 0;
};

}  // namespace vurn_core::control
