#pragma once

// Peers' membership credentials: ES256 JSON Web Tokens (compact form) with the header `typ`
// "tavro-device-membership+jwt", signed by one of the organisation's verification keys.
//
// install_verification_keys parses the PEM keys once (only EC P-256 public keys install); the
// state is then immutable and shared by every check. verify_membership_credential runs on every
// peer request: one hash lookup and one ECDSA verification, no logging, no failure kinds.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/control/messages.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::control::credential {

inline constexpr std::string_view kCredentialType = "tavro-device-membership+jwt";
inline constexpr std::int64_t kExpiryLeewaySecs = 60;

// An EC P-256 public key ready for verification.
class VerifyKey;

struct PeerCredentials {
  std::string issuer;
  std::string audience;
  std::optional<std::string> credential;  // this device's own, to present to peers
  std::optional<std::string> owner;       // none: no key set installed, every credential refused
  std::unordered_map<std::string, std::shared_ptr<const VerifyKey>> keys;
};

// The state of a key set: keys whose algorithm is not exactly "ES256" are skipped with the WARN
// "skipping verification key with unexpected algorithm", keys that are not EC P-256 public keys
// in PEM with "skipping unparseable verification key"; a later key with the same kid wins.
PeerCredentials install_verification_keys(std::string owner, std::string issuer, std::string audience,
                                          const std::vector<control::VerificationKey>& keys);

// True when `token` is a valid credential of this organisation at the clock's wall time.
bool verify_membership_credential(const PeerCredentials& state, std::string_view token,
                                  const runtime::Clock& clock);

// base64url without padding (padding is refused); none for any other character.
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);

}  // namespace vurn_core::control::credential
