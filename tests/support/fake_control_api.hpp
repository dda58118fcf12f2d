/*
 * Lets code written against ControlApi run without a network. The coroutine calls all end in
 * take_locked, which checks the identity, records the call and copies out a scripted result under
 * one mutex, so a test may script and inspect from one thread while the code under test calls from
 * another. The download description stands apart: it is built from the identity and the base
 * address, and is neither scripted nor recorded.
 */
#pragma once

// The in-memory stand-in for Brennix's API client. Each call takes the front of its own queue of
// scripted results (the last one stays; an empty queue fails with "fake: nothing scripted for
// <call>"); device calls on a fake without an identity fail with "not onboarded" before taking
// anything, as the real client does. Every call is recorded as one line ("provider_key k1",
// "register_headless <token> <body>") for the tests to check.

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/control/api.hpp"
#include "core/json/write.hpp"

namespace vurn_test {

namespace control = vurn_core::control;
using vurn_core::CoreError;
using vurn_core::Result;

// The identity and the base address are set at construction and never change, so they are read
// without the lock; the scripts and the recorded calls do change, and `mu_` guards both.
class FakeControlApi final : public control::ControlApi {
 public:
  template <class T>
  using Script = std::deque<Result<T, CoreError>>;

  // Without an identity only the sign-in, registration, activation and version calls can reach
  // their scripts; a test of the device calls has to pass one.
  explicit FakeControlApi(std::optional<control::Identity> identity = std::nullopt,
                          std::string api_base = "https://api.test/api/v1")
      : identity_(std::move(identity)), base_(std::move(api_base)) {}

  const std::string& api_base() const override { return base_; }
  const std::optional<control::Identity>& identity() const override { return identity_; }
  vurn_core::runtime::Clock& clock() const override { return clock_; }

  // The scripts, one per call (provider keys by key id). Change them under lock().
  struct Scripts {
    Script<control::DeviceCodeGrant> device_code;
    Script<control::TokenPoll> token;
    Script<control::Minted> minted;
    Script<control::RegisterResponse> registered;  // register_with_key, headless and enroll
    Script<control::ActivateResponse> activated;
    Script<void> deregister;
    Script<control::Listing> models;
    // A key id with no entry behaves as one with an empty script. The last result stays per key,
    // so using up the results of one key leaves the others as they were.
    std::map<std::string, Script<control::Answer<control::Key>>> keys;
    Script<control::Answer<control::MembershipCredential>> credential;
    Script<control::Answer<control::VerificationKeys>> verification_keys;
    Script<control::DeployRequested> deploy;
    Script<void> uninstalled;
    Script<void> offline;
    Script<control::Latest> latest;
  };
  // Hold the returned lock for as long as the scripts are being changed, and release it before
  // calling calls(), clear_calls() or a scripted call on the same thread: those lock the same
  // mutex, which is not recursive, so the thread would block on itself.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu_); }
  // Takes no lock itself, and the reference stays usable after the caller's lock ends, so keep
  // each use of it within that lock's scope.
  Scripts& scripts() { return scripts_; }

  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

  // The timeout is only written into the record, in whole seconds, so 30 seconds gives
  // "start_device_code 30s " and then the compact JSON; nothing here waits for it.
  control::Call<control::DeviceCodeGrant> start_device_code(vurn_core::json::Value m,
                                                            std::chrono::seconds timeout) override {
    co_return take(scripts_.device_code,
                   "start_device_code " + std::to_string(timeout.count()) + "s " + vurn_core::json::write_compact(m),
                   false);
  }
  control::Call<control::TokenPoll> poll_device_token(std::string code) override {
    co_return take(scripts_.token, "poll_device_token " + code, false);
  }
  control::Call<control::Minted> mint_registration_key(std::string token) override {
    co_return take(scripts_.minted, "mint_registration_key " + token, false);
  }
  // Shares one queue with register_headless and enroll, so results are handed out in the order the
  // calls come, whichever of the three each one is.
  control::Call<control::RegisterResponse> register_with_key(std::string token, vurn_core::json::Value body) override {
    co_return take(scripts_.registered, "register_with_key " + token + " " + vurn_core::json::write_compact(body), false);
  }
  control::Call<control::ActivateResponse> activate_with_key(std::string id, std::string key) override {
    co_return take(scripts_.activated, "activate_with_key " + id + " " + key, false);
  }
  control::Call<control::RegisterResponse> register_headless(std::string key, vurn_core::json::Value body) override {
    co_return take(scripts_.registered, "register_headless " + key + " " + vurn_core::json::write_compact(body), false);
  }
  control::Call<control::RegisterResponse> enroll(std::string key, vurn_core::json::Value body) override {
    co_return take(scripts_.registered, "enroll " + key + " " + vurn_core::json::write_compact(body), false);
  }
  control::Call<void> deregister() override { co_return take(scripts_.deregister, "deregister", true); }
  control::Call<control::Listing> available_models() override {
    co_return take(scripts_.models, "available_models", true);
  }
  control::Call<control::Answer<control::Key>> provider_key(std::string key_id) override {
    // Locks here and calls take_locked, because the map lookup needs the mutex as well: operator[]
    // inserts an empty script for an unknown key id. Going through take would lock the mutex a
    // second time.
    std::lock_guard lk(mu_);
    auto& script = scripts_.keys[key_id];
    co_return take_locked(script, "provider_key " + key_id, true);
  }
  control::Call<control::Answer<control::MembershipCredential>> membership_credential() override {
    co_return take(scripts_.credential, "membership_credential", true);
  }
  control::Call<control::Answer<control::VerificationKeys>> verification_keys() override {
    co_return take(scripts_.verification_keys, "verification_keys", true);
  }
  control::Call<control::DeployRequested> request_deploy(std::string model_id) override {
    co_return take(scripts_.deploy, "request_deploy " + model_id, true);
  }
  control::Call<void> report_uninstalled(std::string model_id) override {
    co_return take(scripts_.uninstalled, "report_uninstalled " + model_id, true);
  }
  control::Call<void> mark_offline() override { co_return take(scripts_.offline, "mark_offline", true); }
  // Works without an identity. The record ends with the address only when one was passed, so a
  // call without it reads just "latest_version".
  control::Call<control::Latest> latest_version(std::optional<std::string> url) override {
    co_return take(scripts_.latest, "latest_version" + (url ? " " + *url : std::string()), false);
  }
  // With the default base, model "m1" and device "d1", the address ends in
  // "/models/m1/download/d1/agent". The model name is inserted as it is, with no escaping.
  Result<control::ModelDownload, CoreError> model_download(std::string_view model) const override {
    if (!identity_) return vurn_core::fail(CoreError::not_onboarded());
    control::ModelDownload d;
    d.url = base_ + "/models/" + std::string(model) + "/download/" + identity_->device_id + "/agent";
    d.headers.set("Authorization", "Bearer " + identity_->api_key);
    return d;
  }

 private:
  template <class T>
  Result<T, CoreError> take(Script<T>& script, std::string call, bool device) {
    // The caller passes the script by reference only, so nothing in it is read before this lock is
    // held.
    std::lock_guard lk(mu_);
    return take_locked(script, std::move(call), device);
  }
  // Expects `mu_` to be held by the caller. `device` marks the calls that need an identity.
  template <class T>
  Result<T, CoreError> take_locked(Script<T>& script, std::string call, bool device) {
    // Comes before the recording, so a call refused here leaves no line in calls().
    if (device && !identity_) return vurn_core::fail(CoreError::not_onboarded());
    // Recorded before the script is looked at, so a call with nothing scripted still shows up in
    // calls().
    calls_.push_back(call);
    if (script.empty()) return vurn_core::fail(CoreError::other("fake: nothing scripted for " + call));
    // Copied, since the last result has to remain for later calls: with A and B queued, the first
    // call returns A and removes it, and the second and later ones return B.
    Result<T, CoreError> r = script.front();
    if (script.size() > 1) script.pop_front();
    return r;
  }

  std::optional<control::Identity> identity_;
  std::string base_;
  // No call waits: the clock only stamps the sessions made from its replies.
  mutable vurn_core::runtime::ManualClock clock_;
  // Mutable so that the const members lock() and calls() can take it.
  mutable std::mutex mu_;
  Scripts scripts_;
  std::vector<std::string> calls_;
};

}  // namespace vurn_test
