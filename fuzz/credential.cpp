// Peers' membership credentials and the key-set replies they are checked against. The first
// byte picks what the rest is: a presented token as it arrives; a header and payload (split at
// the first newline) that the target signs with an installed key, so that the claim checks behind
// the signature are reached; a reply body of Brennix's key, credential and registration calls;
// or a token poll's reply, its status taken from the input's next two bytes.
#include <string>

#include "fuzz/fuzz.hpp"
#include "tests/support/es256_signer.hpp"
#include "core/control/messages.hpp"
#include "core/control/credential/verify.hpp"

namespace {

using namespace vurn_core;

struct Fixture {
  vurn_test::Es256Signer signer;
  control::credential::PeerCredentials state =
      control::credential::install_verification_keys("org-1", "brennix", "peers", {{"k1", "ES256", signer.public_pem()}});
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = vurn_fuzz::text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      (void)control::credential::verify_membership_credential(fixture().state, rest, runtime::Clock::system());
      if (auto bytes = control::credential::base64url_decode(rest)) {
        if (control::credential::base64url_encode(*bytes) != rest) vurn_fuzz::fault("base64url does not round-trip", rest);
      }
      break;
    }
    case 1: {
      const auto nl = rest.find('\n');
      const std::string_view header = rest.substr(0, nl);
      const std::string_view payload = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      (void)control::credential::verify_membership_credential(fixture().state, fixture().signer.token(header, payload),
                                                             runtime::Clock::system());
      break;
    }
    case 2: {
      (void)control::read_reply<control::VerificationKeys>(rest);
      (void)control::read_reply<control::MembershipCredential>(rest);
      break;
    }
    case 3:
      (void)control::read_reply<control::DeviceCodeGrant>(rest);
      (void)control::read_reply<control::RegisterResponse>(rest);
      (void)control::read_reply<control::ActivateResponse>(rest);
      (void)control::refusal_names_organization(rest);
      break;
    default: {
      if (rest.size() < 2) break;
      const int status = (static_cast<unsigned char>(rest[0]) << 8 | static_cast<unsigned char>(rest[1])) % 600;
      const std::string_view body = rest.substr(2);
      auto poll = control::read_token_poll(status, body);
      // Only a 2xx reply carries a token.
      if (poll && poll->outcome == control::TokenPoll::Outcome::Token && (status < 200 || status > 299)) {
        vurn_fuzz::fault("a token from a refusal", body);
      }
      break;
    }
  }
  return 0;
}
