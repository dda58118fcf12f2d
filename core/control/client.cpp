/*
 * Turns each call of the control API into an HTTP request and its reply into a typed value or a
 * CoreError. The helpers build the request, adding the device's bearer key where the call needs an
 * identity; `exchange` then sends it and gives back status and body. Above that, `call_2xx` treats
 * every status outside 2xx as an error, `call_refresh` passes some refusals back as answers, and a
 * few calls judge the status themselves. The base URL is checked once at construction, and a
 * refused one makes each exchange fail before anything is sent.
 */
#include "core/control/client.hpp"

#include <cstdio>

#include "core/json/write.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/version.hpp"

namespace vurn_core::control {

namespace {

constexpr const char* kTarget = "vurn_core::control";
// Replies of the API are small; the catalogue is the largest.
constexpr std::size_t kReplyLimit = 16 * 1024 * 1024;

bool is_2xx(int status) { return status >= 200 && status <= 299; }

}  // namespace

// Keeps the unreserved characters of a URL and writes every other byte as "%" and two hex digits,
// so an id cannot add a path level or start a query: "a/b c" gives "a%2Fb%20c". It works on bytes,
// so a UTF-8 character of two bytes becomes two escapes.
std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, because a negative `char` shifted right would index before the start of `kHex`.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string control_api_base(const std::optional<Identity>& identity, std::string_view api_base) {
  if (identity) return identity->api_url;
  return std::string(api_base);
}

// Gives the error that every exchange will return, or none when the base may be used.
std::optional<CoreError> refuse_api_base(std::string_view base) {
  if (http::is_authenticated_base(base)) return std::nullopt;
  return CoreError::http(HttpFailure{"refusing to send credentials to " + std::string(base) +
                                         ": only https:// or a loopback host",
                                     {}});
}

CoreError read_control_error(int status, std::string_view body) {
  return CoreError::brennix_api(static_cast<std::uint16_t>(status), lossy_utf8(body));
}

// `refused_` is computed from the member `api_base_`, as the parameter has been moved from by
// then; the member must therefore stay declared before `refused_`. The timeout set here is the
// default, which a request can replace with its own `total_timeout`.
ControlClient::ControlClient(boost::asio::any_io_executor executor, std::optional<Identity> identity,
                             std::string api_base, runtime::Clock& clock)
    : identity_(std::move(identity)), api_base_(std::move(api_base)), refused_(refuse_api_base(api_base_)),
      clock_(clock) {
  http::ClientOptions options;
  options.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCallTimeout);
  options.send_user_agent = false;  // Brennix's calls carry no header of the client's own
  http_ = std::make_shared<http::Client>(std::move(executor), clock_, options);
}

std::shared_ptr<ControlClient> build_control_client(boost::asio::any_io_executor executor,
                                                    std::optional<Identity> identity, std::string_view api_base,
                                                    runtime::Clock& clock) {
  // Worked out before `identity` is moved into the client, since the identity's own URL takes
  // precedence over `api_base`.
  std::string base = control_api_base(identity, api_base);
  return std::make_shared<ControlClient>(std::move(executor), std::move(identity), std::move(base), clock);
}

Result<std::string, CoreError> ControlClient::agent_url(std::string_view suffix) const {
  if (!identity_) return fail(CoreError::not_onboarded());
  return api_base_ + "/agent/" + encode_path_segment(identity_->device_id) + std::string(suffix);
}

Result<void, CoreError> ControlClient::with_device_auth(http::ClientRequest& request) const {
  if (!identity_) return fail(CoreError::not_onboarded());
  request.headers.set("Authorization", "Bearer " + identity_->api_key);
  return {};
}

http::ClientRequest ControlClient::json_request(std::string method, std::string url, const json::Value& body) const {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.set("Content-Type", "application/json");
  req.body = json::write_compact(body);
  return req;
}

http::ClientRequest ControlClient::empty_request(std::string method, std::string url) const {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (req.method != "GET" && req.method != "DELETE") req.body = std::string();  // Content-Length: 0
  return req;
}

// Without an identity this fails before a request exists, so nothing is sent.
Result<http::ClientRequest, CoreError> ControlClient::device_request(std::string method,
                                                                    std::string_view suffix) const {
  auto url = agent_url(suffix);
  if (!url) return fail(std::move(url).error());
  http::ClientRequest req = empty_request(std::move(method), std::move(*url));
  if (auto a = with_device_auth(req); !a) return fail(std::move(a).error());
  return req;
}

// Fails only when no usable reply came; a refusal is a normal Reply whose status the caller must
// judge. With `read_success_body` false, a 2xx counts as soon as its status is known, so a body
// that breaks off cannot turn a success into a failure.
Call<ControlClient::Reply> ControlClient::exchange(http::ClientRequest request, bool read_success_body) {
  if (refused_) co_return fail(*refused_);
  auto sent = co_await http_->send(std::move(request));
  if (!sent) co_return fail(sent.error().to_core());
  const int status = sent->status();
  if (!read_success_body && is_2xx(status)) co_return Reply{status, std::string()};
  auto body = co_await sent->read_all(kReplyLimit);
  if (!body) {
    // A refusal whose body broke off still reports its status, with an empty text.
    if (!is_2xx(status)) co_return Reply{status, std::string()};
    co_return fail(body.error().to_core());
  }
  co_return Reply{status, std::move(*body)};
}

// Takes the request as a Result so that callers can pass on what `device_request` gave them
// unchecked; its error is returned before anything is sent. For `void` the body of a success is
// ignored.
template <class T>
Call<T> ControlClient::call_2xx(Result<http::ClientRequest, CoreError> request) {
  if (!request) co_return fail(std::move(request).error());
  auto reply = co_await exchange(std::move(*request));
  if (!reply) co_return fail(std::move(reply).error());
  if (!is_2xx(reply->status)) co_return fail(read_control_error(reply->status, reply->body));
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, CoreError>{};
  } else {
    co_return read_reply<T>(reply->body);
  }
}

// Only 200 is parsed; another 2xx, such as 204, ends as an error. 403 and 503 come back as answers
// with their body, and 401 and 404 only with `key_statuses`: a 404 is an answer for a provider key
// but an error for the membership credential. `suffix` is a view, so the caller must await the
// call in the expression that builds the string.
template <class T>
Call<Answer<T>> ControlClient::call_refresh(std::string_view suffix, bool key_statuses) {
  auto request = device_request("GET", suffix);
  if (!request) co_return fail(std::move(request).error());
  auto reply = co_await exchange(std::move(*request));
  if (!reply) co_return fail(std::move(reply).error());
  const int s = reply->status;
  if (s == 200) {
    auto value = read_reply<T>(reply->body);
    if (!value) co_return fail(std::move(value).error());
    co_return Answer<T>{200, std::move(*value), {}};
  }
  if (s == 403 || s == 503 || (key_statuses && (s == 401 || s == 404))) {
    co_return Answer<T>{s, std::nullopt, std::move(reply->body)};
  }
  co_return fail(read_control_error(s, reply->body));
}

// `path`, `token` and `body` are not copied before the coroutine runs, so they must outlive it;
// the callers here await it at once with their own parameters and locals.
template <class T>
Call<T> ControlClient::post_with_bearer(std::string_view path, const std::string& token, const json::Value& body) {
  auto req = json_request("POST", api_base_ + std::string(path), body);
  req.headers.set("Authorization", "Bearer " + token);
  co_return co_await call_2xx<T>(std::move(req));
}

Call<DeviceCodeGrant> ControlClient::start_device_code(json::Value client_metadata, std::chrono::seconds timeout) {
  json::Value body;
  json::Writer(body).begin_object().member("client_metadata", client_metadata).end_object();
  http::ClientRequest request = json_request("POST", api_base_ + "/auth/device/code", body);
  request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  co_return co_await call_2xx<DeviceCodeGrant>(std::move(request));
}

Call<TokenPoll> ControlClient::poll_device_token(std::string device_code) {
  json::Value body;
  json::Writer(body)
      .begin_object()
      .member("device_code", device_code)
      .member("grant_type", "urn:ietf:params:oauth:grant-type:device_code")
      .end_object();
  // Does not go through `call_2xx`: in the device flow, "not yet" and "slow down" arrive as error
  // statuses, so `read_token_poll` has to see the status and body of every reply.
  auto reply = co_await exchange(json_request("POST", api_base_ + "/auth/device/token", body));
  if (!reply) co_return fail(std::move(reply).error());
  co_return read_token_poll(reply->status, reply->body);
}

Call<Minted> ControlClient::mint_registration_key(std::string user_token) {
  json::Value body;
  json::Writer(body).begin_object().member("ttl_hours", 1).member("registration_source", "onboarding_wizard").end_object();
  co_return co_await post_with_bearer<Minted>("/devices/registration-keys", user_token, body);
}

Call<RegisterResponse> ControlClient::register_with_key(std::string user_token, json::Value body) {
  co_return co_await post_with_bearer<RegisterResponse>("/devices/register-with-key", user_token, body);
}

// The registration key travels in the body, so no bearer header is set.
Call<ActivateResponse> ControlClient::activate_with_key(std::string device_id, std::string registration_key) {
  json::Value body;
  json::Writer(body)
      .begin_object()
      .member("device_id", device_id)
      .member("registration_key", registration_key)
      .member("device_type", "edge_device")
      .end_object();
  co_return co_await call_2xx<ActivateResponse>(json_request("POST", api_base_ + "/agent/activate-with-key", body));
}

Call<RegisterResponse> ControlClient::register_headless(std::string registration_key, json::Value body) {
  co_return co_await post_with_bearer<RegisterResponse>("/devices/headless/register-with-reg-key", registration_key, body);
}

Call<RegisterResponse> ControlClient::enroll(std::string fleet_key, json::Value body) {
  co_return co_await post_with_bearer<RegisterResponse>("/devices/enroll", fleet_key, body);
}

Call<void> ControlClient::deregister() {
  auto request = device_request("DELETE", "");
  if (!request) co_return fail(std::move(request).error());
  request->total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDeregisterTimeout);
  std::optional<Reply> reply;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Sends a copy, so the request is still whole for a second attempt. The loop ends either with
    // `reply` set or by returning the error, which makes the dereference below valid. A refused
    // base is not retried, as it would fail the same way.
    auto r = co_await exchange(*request, false);
    if (r) {
      reply = std::move(*r);
      break;
    }
    if (attempt == 1 || refused_) co_return fail(std::move(r).error());
    LOG_WARN(kTarget, "deregister failed; retrying once", {"error", r.error()});
  }
  const int s = reply->status;
  // If the first attempt reached the server but its reply was lost, the retry may find the device
  // already gone; counting 401 and 404 as done lets that end in success.
  if (is_2xx(s) || s == 401 || s == 404) co_return Result<void, CoreError>{};
  co_return fail(read_control_error(s, reply->body));
}

Call<Listing> ControlClient::available_models() {
  co_return co_await call_2xx<Listing>(device_request("GET", "/available-models"));
}

Call<Answer<Key>> ControlClient::provider_key(std::string key_id) {
  co_return co_await call_refresh<Key>("/provider-keys/" + encode_path_segment(key_id), true);
}

Call<Answer<MembershipCredential>> ControlClient::membership_credential() {
  co_return co_await call_refresh<MembershipCredential>("/membership-credential", false);
}

Call<Answer<VerificationKeys>> ControlClient::verification_keys() {
  co_return co_await call_refresh<VerificationKeys>("/org-verification-keys", false);
}

Call<DeployRequested> ControlClient::request_deploy(std::string model_id) {
  co_return co_await call_2xx<DeployRequested>(
      device_request("POST", "/models/" + encode_path_segment(model_id) + "/request-deploy"));
}

// Judges the status itself because `call_2xx` would make an error of the 404 that counts as done
// here.
Call<void> ControlClient::report_uninstalled(std::string model_id) {
  auto request = device_request("POST", "/models/" + encode_path_segment(model_id) + "/uninstalled");
  if (!request) co_return fail(std::move(request).error());
  auto reply = co_await exchange(std::move(*request));
  if (!reply) co_return fail(std::move(reply).error());
  if (is_2xx(reply->status) || reply->status == 404) co_return Result<void, CoreError>{};
  co_return fail(read_control_error(reply->status, reply->body));
}

// Built by hand because `device_request` only makes requests without content; the device key is
// added after the JSON body.
Call<void> ControlClient::mark_offline() {
  auto url = agent_url("/status");
  if (!url) co_return fail(std::move(url).error());
  json::Value body;
  json::Writer(body).begin_object().member("status", "offline").member("agent_version", agent_version()).end_object();
  auto req = json_request("PUT", std::move(*url), body);
  if (auto a = with_device_auth(req); !a) co_return fail(std::move(a).error());
  co_return co_await call_2xx<void>(std::move(req));
}

Call<Latest> ControlClient::latest_version(std::optional<std::string> url) {
  // No authorisation is added, so the call needs no identity and a URL given by the caller does
  // not receive the device key.
  std::string target = url ? std::move(*url) : api_base_ + "/devices/agent/latest-version";
  co_return co_await call_2xx<Latest>(empty_request("GET", std::move(target)));
}

Result<ModelDownload, CoreError> ControlClient::model_download(std::string_view model) const {
  // The caller sends this request itself, outside `exchange`, so the refused base has to be
  // checked here before the device key is put into the headers.
  if (refused_) return fail(*refused_);
  if (!identity_) return fail(CoreError::not_onboarded());
  ModelDownload d;
  d.url = api_base_ + "/models/" + encode_path_segment(model) + "/download/" +
          encode_path_segment(identity_->device_id) + "/agent";
  d.headers.set("Authorization", "Bearer " + identity_->api_key);
  return d;
}

}  // namespace vurn_core::control
