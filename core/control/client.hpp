#pragma once

// The HTTP client of Brennix's API. Built once per identity (a new identity or base means a new
// client); read-only afterwards and shared by many tasks. Its HTTP client bounds every call to
// 30 s (deregistration 60 s) and follows no redirects.
//
// The device key and tokens travel to the API base, so a base that is neither https:// nor a
// loopback host is refused: the client is still built, but every call on it fails before
// sending ("http: refusing to send credentials to {base}: only https:// or a loopback host").

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/control/api.hpp"
#include "core/http/client.hpp"

namespace vurn_core::control {

inline constexpr std::chrono::seconds kCallTimeout{30};
inline constexpr std::chrono::seconds kDeregisterTimeout{60};

// Percent-encoding of one path segment: A-Z a-z 0-9 - . _ ~ stay, every other byte is %XX.
std::string encode_path_segment(std::string_view text);

// The API base of a new client: the identity's api_url as stored, else `api_base` (the settings'
// api_base: TESSARYN_API_BASE or the public endpoint, without trailing "/").
std::string control_api_base(const std::optional<Identity>& identity, std::string_view api_base);

// Nothing when credentials may be sent to `base`, else the Http error that every call gives.
std::optional<CoreError> refuse_api_base(std::string_view base);

class ControlClient final : public ControlApi {
 public:
  ControlClient(boost::asio::any_io_executor executor, std::optional<Identity> identity,
                std::string api_base, runtime::Clock& clock);

  const std::string& api_base() const override { return api_base_; }
  const std::optional<Identity>& identity() const override { return identity_; }
  runtime::Clock& clock() const override { return clock_; }

  // "{api_base}/agent/{encoded device id}{suffix}", or NotOnboarded.
  Result<std::string, CoreError> agent_url(std::string_view suffix) const;
  // Adds "Authorization: Bearer <api key>" (kept out of logs), or NotOnboarded.
  Result<void, CoreError> with_device_auth(http::ClientRequest& request) const;

  Call<DeviceCodeGrant> start_device_code(json::Value client_metadata, std::chrono::seconds timeout) override;
  Call<TokenPoll> poll_device_token(std::string device_code) override;
  Call<Minted> mint_registration_key(std::string user_token) override;
  Call<RegisterResponse> register_with_key(std::string user_token, json::Value body) override;
  Call<ActivateResponse> activate_with_key(std::string device_id, std::string registration_key) override;
  Call<RegisterResponse> register_headless(std::string registration_key, json::Value body) override;
  Call<RegisterResponse> enroll(std::string fleet_key, json::Value body) override;
  Call<void> deregister() override;
  Call<Listing> available_models() override;
  Call<Answer<Key>> provider_key(std::string key_id) override;
  Call<Answer<MembershipCredential>> membership_credential() override;
  Call<Answer<VerificationKeys>> verification_keys() override;
  Call<DeployRequested> request_deploy(std::string model_id) override;
  Call<void> report_uninstalled(std::string model_id) override;
  Call<void> mark_offline() override;
  Call<Latest> latest_version(std::optional<std::string> url) override;
  Result<ModelDownload, CoreError> model_download(std::string_view model) const override;

 private:
  struct Reply {
    int status = 0;
    std::string body;
  };
  // Sends and reads the whole body; Http on any transport failure.
  Call<Reply> exchange(http::ClientRequest request, bool read_success_body = true);
  http::ClientRequest json_request(std::string method, std::string url, const json::Value& body) const;
  http::ClientRequest empty_request(std::string method, std::string url) const;
  Result<http::ClientRequest, CoreError> device_request(std::string method, std::string_view suffix) const;
  template <class T>
  Call<T> call_2xx(Result<http::ClientRequest, CoreError> request);
  template <class T>
  Call<T> post_with_bearer(std::string_view path, const std::string& token, const json::Value& body);
  template <class T>
  Call<Answer<T>> call_refresh(std::string_view suffix, bool any_4xx_answer);

  std::optional<Identity> identity_;
  std::string api_base_;
  std::optional<CoreError> refused_;
  runtime::Clock& clock_;
  std::shared_ptr<http::Client> http_;
};

// A client for `identity` (or the onboarding client at `api_base` without one) with the 30 s limit
// on `clock`.
std::shared_ptr<ControlClient> build_control_client(boost::asio::any_io_executor executor,
                                                    std::optional<Identity> identity, std::string_view api_base,
                                                    runtime::Clock& clock);

// A refused reply as the ControlApi error: the status and the body as text (invalid UTF-8
// replaced by U+FFFD).
CoreError read_control_error(int status, std::string_view body);

}  // namespace vurn_core::control
