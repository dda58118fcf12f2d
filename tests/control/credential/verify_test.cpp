/*
 * Checks which signed membership tokens are accepted against an installed set of verification
 * keys. The helpers build header and claims as raw JSON text, because a JSON writer could not
 * easily produce repeated members or oddly typed values. One of two signers then signs that text,
 * and the check runs at a fixed wall time, so expiry depends only on the numbers in the token. The
 * later tests cover which keys get installed, which of two keys with the same id counts, and how
 * strict the base64url decoder is.
 */
#include <gtest/gtest.h>

#include "tests/support/es256_signer.hpp"
#include "core/control/credential/verify.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/clock.hpp"

namespace {

using namespace vurn_core;
using namespace vurn_core::control::credential;
using control::VerificationKey;
using vurn_test::Es256Signer;

constexpr std::int64_t kNow = 1'900'000'000;

// The argument replaces all the default members instead of adding to them, so a case that changes
// one member has to spell out the others.
std::string header(std::string_view extra = R"("alg":"ES256","typ":"tavro-device-membership+jwt","kid":"k1")") {
  return "{" + std::string(extra) + "}";
}

// An empty first argument gives an expiry one hour ahead, "-" leaves the claim out, and other text
// is inserted as the complete exp member. The second argument is appended last, so a claim passed
// there that is already present appears twice.
std::string payload(std::string_view replace_exp = {}, std::string_view more = {}) {
  std::string exp = replace_exp.empty() ? "\"exp\":" + std::to_string(kNow + 3600) : std::string(replace_exp);
  std::string p = R"({"iss":"brennix","aud":"peers","sub":"dev-2","iat":)" + std::to_string(kNow - 10) +
                  R"(,"jti":"j1","owner":"org-1")";
  if (!exp.empty() && exp != "-") p += "," + exp;
  if (!more.empty()) p += "," + std::string(more);
  return p + "}";
}

class Credentials : public ::testing::Test {
 protected:
  // The two key ids belong to different signers, so a token passes only if its kid names the key
  // that really signed it.
  PeerCredentials installed() {
    return install_verification_keys("org-1", "brennix", "peers",
                                     {{"k1", "ES256", signer.public_pem()}, {"k2", "ES256", other.public_pem()}});
  }
  bool check(const PeerCredentials& st, const std::string& token) {
    return verify_membership_credential(st, token, clock);
  }

  runtime::ManualClock clock{runtime::Instant{}, runtime::WallTime{std::chrono::seconds(kNow)}};
  Es256Signer signer;
  Es256Signer other;
};

TEST_F(Credentials, TokensAcceptedAndRefused) {
  const auto st = installed();
  const std::string good = signer.token(header(), payload());
  std::string flipped = good;
  // The last character of a 64-byte signature in base64url carries only two of its bits, so the
  // one before it is changed: all six of its bits belong to the signature. Swapping to B when it
  // is already A makes sure that the token differs.
  flipped[flipped.size() - 2] = flipped[flipped.size() - 2] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    std::string token;
    bool accepted;
  };
  // An expiry 30 s in the past still passes and one 120 s past does not, so some clock difference
  // is tolerated. The far expiry is the largest unsigned 64-bit number and must not wrap round
  // into the past. A signature cut to nine characters, or a token with one dot or three instead of
  // two, is refused. The audience may be a text or a list that contains "peers", the owner is
  // compared with its letter case, and a repeated owner is refused even though both values agree.
  const std::vector<Case> cases = {
      {"valid", good, true},
      {"same token again", good, true},
      {"exp 30 s ago", signer.token(header(), payload("\"exp\":" + std::to_string(kNow - 30))), true},
      {"exp 120 s ago", signer.token(header(), payload("\"exp\":" + std::to_string(kNow - 120))), false},
      {"exp far ahead", signer.token(header(), payload("\"exp\":18446744073709551615")), true},
      {"no exp", signer.token(header(), payload("-")), false},
      {"exp as text", signer.token(header(), payload("\"exp\":\"1\"")), false},
      {"typ JWT", signer.token(header(R"("alg":"ES256","typ":"JWT","kid":"k1")"), payload()), false},
      {"no typ", signer.token(header(R"("alg":"ES256","kid":"k1")"), payload()), false},
      {"no kid", signer.token(header(R"("alg":"ES256","typ":"tavro-device-membership+jwt")"), payload()), false},
      {"unknown kid", signer.token(header(R"("alg":"ES256","typ":"tavro-device-membership+jwt","kid":"k9")"), payload()),
       false},
      {"ES384 header", signer.token(header(R"("alg":"ES384","typ":"tavro-device-membership+jwt","kid":"k1")"), payload()),
       false},
      {"signed by another key", other.token(header(), payload()), false},
      {"k2 signs its own", other.token(header(R"("alg":"ES256","typ":"tavro-device-membership+jwt","kid":"k2")"), payload()),
       true},
      {"bad signature", flipped, false},
      {"short signature", good.substr(0, good.rfind('.') + 10), false},
      {"three dots", "a." + good, false},
      {"one dot", "abc.def", false},
      {"empty", "", false},
      {"wrong issuer", signer.token(header(), R"({"iss":"x","aud":"peers","sub":"s","iat":1,"jti":"j","owner":"org-1","exp":)" +
                                                  std::to_string(kNow + 60) + "}"),
       false},
      {"aud array", signer.token(header(), R"({"iss":"brennix","aud":["a","peers"],"sub":"s","iat":1,"jti":"j","owner":"org-1","exp":)" +
                                               std::to_string(kNow + 60) + "}"),
       true},
      {"aud array without", signer.token(header(), R"({"iss":"brennix","aud":["a"],"sub":"s","iat":1,"jti":"j","owner":"org-1","exp":)" +
                                                       std::to_string(kNow + 60) + "}"),
       false},
      {"iat 0", signer.token(header(), R"({"iss":"brennix","aud":"peers","sub":"s","iat":0,"jti":"j","owner":"org-1","exp":)" +
                                           std::to_string(kNow + 60) + "}"),
       false},
      {"negative iat", signer.token(header(), R"({"iss":"brennix","aud":"peers","sub":"s","iat":-5,"jti":"j","owner":"org-1","exp":)" +
                                                  std::to_string(kNow + 60) + "}"),
       true},
      {"iat with fraction", signer.token(header(), R"({"iss":"brennix","aud":"peers","sub":"s","iat":1.5,"jti":"j","owner":"org-1","exp":)" +
                                                        std::to_string(kNow + 60) + "}"),
       false},
      {"owner in other case", signer.token(header(), R"({"iss":"brennix","aud":"peers","sub":"s","iat":1,"jti":"j","owner":"ORG-1","exp":)" +
                                                          std::to_string(kNow + 60) + "}"),
       false},
      {"no sub", signer.token(header(), R"({"iss":"brennix","aud":"peers","iat":1,"jti":"j","owner":"org-1","exp":)" +
                                            std::to_string(kNow + 60) + "}"),
       false},
      {"empty jti", signer.token(header(), R"({"iss":"brennix","aud":"peers","sub":"s","iat":1,"jti":"","owner":"org-1","exp":)" +
                                               std::to_string(kNow + 60) + "}"),
       false},
      {"owner twice", signer.token(header(), payload({}, R"("owner":"org-1")")), false},
      {"payload not an object", signer.token(header(), "[1]"), false},
      {"header not an object", signer.token("\"x\"", payload()), false},
  };
  // A failed expectation does not stop the loop, so one run reports every wrong case by its name.
  for (const auto& c : cases) EXPECT_EQ(check(st, c.token), c.accepted) << c.name;
}

// A member given twice says two things at once, whichever of them a reader takes: refused in the
// header and in the claims alike, at any depth; a header that declares an extension critical is
// refused too, since this checker implements none.
TEST_F(Credentials, RepeatedMembersAndCriticalExtensionsAreRefused) {
  const auto st = installed();
  const std::string typ = R"("typ":"tavro-device-membership+jwt")";
  struct Case {
    std::string name;
    std::string header;
    std::string payload;
  };
  std::vector<Case> cases;
  // Each member is repeated with the value it already has, so nothing but the repetition can cause
  // the refusal.
  for (const char* member : {R"("alg":"ES256")", R"("kid":"k1")", R"("typ":"tavro-device-membership+jwt")"}) {
    cases.push_back({std::string("header ") + member + " twice",
                     header(R"("alg":"ES256",)" + typ + R"(,"kid":"k1",)" + member), payload()});
  }
  // These must match the defaults of payload() exactly, including the computed iat and exp; with a
  // different value a refusal could come from the value instead of the repetition.
  const std::vector<std::string> claims = {R"("iss":"brennix")", R"("aud":"peers")", R"("sub":"dev-2")",
                                           R"("jti":"j1")",      R"("owner":"org-1")",
                                           R"("iat":)" + std::to_string(kNow - 10),
                                           R"("exp":)" + std::to_string(kNow + 3600)};
  for (const auto& claim : claims) {
    cases.push_back({"claims " + claim + " twice", header(), payload({}, claim)});
  }
  cases.push_back({"a nested object with a member twice", header(), payload({}, R"("ctx":{"a":1,"a":2})")});
  cases.push_back({"crit naming an extension", header(R"("alg":"ES256",)" + typ + R"(,"kid":"k1","crit":["b64"],"b64":false)"),
                   payload()});
  // The list is refused even when it names no extension.
  cases.push_back({"an empty crit", header(R"("alg":"ES256",)" + typ + R"(,"kid":"k1","crit":[])"), payload()});
  // Every token here is signed with the right key over exactly this text, so the signature is not
  // what gets it refused.
  for (const auto& c : cases) EXPECT_FALSE(check(st, signer.token(c.header, c.payload))) << c.name;
  // The same members once each, and unknown members that are not critical, pass.
  EXPECT_TRUE(check(st, signer.token(header(R"("alg":"ES256",)" + typ + R"(,"kid":"k1","x5t":"t")"),
                                     payload({}, R"("ctx":{"a":1,"b":[{"a":2}]})"))));
}

TEST_F(Credentials, KeySetsAndInstallation) {
  const std::string good = signer.token(header(), payload());
  // A default-constructed state has no keys, so even a well-signed token is refused.
  EXPECT_FALSE(check(PeerCredentials{}, good)) << "no key set installed";

  log::Capture cap;
  Es256Signer p384("P-384");
  // Only the last entry survives. The algorithm must read exactly "ES256", so the lower-case
  // spelling is skipped along with RS256. The P-384 key and the broken PEM text carry the right
  // algorithm name but give no usable key, and both count as unparseable. One bad entry does not
  // stop the ones after it from being installed.
  auto st = install_verification_keys(
      "org-1", "brennix", "peers",
      {{"k1", "es256", signer.public_pem()},
       {"k1", "RS256", signer.public_pem()},
       {"k1", "ES256", p384.public_pem()},
       {"k1", "ES256", "-----BEGIN PUBLIC KEY-----\nnope\n-----END PUBLIC KEY-----\n"},
       {"k3", "ES256", signer.public_pem()}});
  EXPECT_EQ(cap.count(log::Level::Warn, "skipping verification key with unexpected algorithm"), 2u);
  EXPECT_EQ(cap.count(log::Level::Warn, "skipping unparseable verification key"), 2u);
  EXPECT_EQ(st.keys.size(), 1u);
  EXPECT_EQ(st.owner, "org-1");
  // The signer's own key is installed, but under k3; the token names k1 and the check does not try
  // other ids.
  EXPECT_FALSE(check(st, good)) << "k1 never installed";

  // The later of two keys with one kid is used.
  auto dup = install_verification_keys("org-1", "brennix", "peers",
                                       {{"k1", "ES256", other.public_pem()}, {"k1", "ES256", signer.public_pem()}});
  EXPECT_TRUE(check(dup, good));
  // The same two keys in reverse order: now the wrong one comes last and the token fails, which
  // shows that the earlier key is replaced and not kept as a second choice.
  auto dup2 = install_verification_keys("org-1", "brennix", "peers",
                                        {{"k1", "ES256", signer.public_pem()}, {"k1", "ES256", other.public_pem()}});
  EXPECT_FALSE(check(dup2, good));

  // The installation above left warnings in the capture, so they are cleared before one refusal
  // and one acceptance are shown to be silent.
  cap.clear();
  EXPECT_FALSE(check(st, good));
  EXPECT_TRUE(check(dup, good));
  EXPECT_TRUE(cap.records().empty()) << "the check logs nothing";
}

TEST(Base64Url, RoundTripAndStrictness) {
  // Lengths 0 to 4 cover each remainder modulo three, which decides how many characters the last
  // group has. The binary text needs its explicit length, since its first byte is zero and would
  // otherwise end it.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\xfe", 3)}) {
    EXPECT_EQ(base64url_decode(base64url_encode(s)), s);
  }
  // "Zm9v" alone decodes to "foo", so the padding sign is what is refused.
  EXPECT_FALSE(base64url_decode("Zm9v="));
  // The plus sign belongs to the standard base64 alphabet; the URL form uses a minus there.
  EXPECT_FALSE(base64url_decode("Zm+v"));
  // One character holds six bits, too few for a byte.
  EXPECT_FALSE(base64url_decode("Z"));
  // "Zg" is the encoding of "f". With "h" the first eight bits are the same but the four left over
  // are 0001, so accepting it would give one byte string two spellings.
  EXPECT_FALSE(base64url_decode("Zh")) << "non-zero leftover bits";
}

}  // namespace
