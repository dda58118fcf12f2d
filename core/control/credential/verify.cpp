/*
 * Decides whether a signed membership token is acceptable for one owner, issuer and audience.
 * install_verification_keys turns PEM keys into a PeerCredentials state indexed by kid, and
 * verify_membership_credential checks a token against that state. The check goes from the header,
 * which picks the key, to the signature and only then to the payload, so no claim is read before
 * the signature holds. Any failed step gives a plain false without a reason.
 */
#include "core/control/credential/verify.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cstring>
#include <set>
#include <string_view>

#include "core/json/parse.hpp"
#include "core/json/record.hpp"
#include "core/foundation/log.hpp"

namespace vurn_core::control::credential {

namespace {

constexpr const char* kTarget = "vurn_core::credential";

// Takes the oldest queued OpenSSL error and drops the rest, so the caller must clear the queue
// before the operation it wants explained. An empty queue gives the fallback.
std::string openssl_error(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

struct Claims {
  std::string sub;
  std::int64_t iat = 0;
  std::string jti;
  std::string owner;
};

Result<Claims, json::Error> read_claims(const json::Value& v) {
  json::RecordReader r(v, "Claims", json::Form::ObjectOnly);
  Claims c;
  c.sub = r.required<std::string>("sub");
  c.iat = r.required<std::int64_t>("iat");
  c.jti = r.required<std::string>("jti");
  c.owner = r.required<std::string>("owner");
  return r.result(std::move(c));
}

// Bad base64url, bad JSON and JSON that is not an object all end as nullopt, so callers have one
// failure to handle.
std::optional<json::Value> decode_object(std::string_view segment) {
  auto bytes = base64url_decode(segment);
  if (!bytes) return std::nullopt;
  auto v = json::parse(*bytes);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// Whether some object, at any depth, names a member twice. Readers disagree on which of the two
// counts (RFC 7515 and 7519 ask for names to be unique), so a signed token with one could say two
// things at once: such a token is refused whole.
bool has_repeated_member(const json::Value& v) {
  if (v.is_array()) {
    for (const auto& e : v.elements()) {
      if (has_repeated_member(e)) return true;
    }
    return false;
  }
  if (!v.is_object()) return false;
  std::set<std::string_view> seen;
  for (const auto& m : v.members()) {
    // The recursion catches nested repeats: {"a":{"b":1,"b":2}} is reported although its outer
    // names are unique. The views in the set point into v, which outlives it.
    if (!seen.insert(m.key()).second || has_repeated_member(m.value)) return true;
  }
  return false;
}

bool string_member_is(const json::Value& obj, std::string_view key, std::string_view want) {
  const json::Value* m = obj.find(key);
  return m && m->is_string() && m->as_string() == want;
}

bool audience_matches(const json::Value& payload, std::string_view audience) {
  const json::Value* aud = payload.find("aud");
  if (!aud) return false;
  if (aud->is_string()) return aud->as_string() == audience;
  if (!aud->is_array()) return false;
  bool found = false;
  for (const auto& e : aud->elements()) {
    // A match does not end the loop, because one element that is not a string spoils the list:
    // ["x", 5] is refused even for audience x.
    if (!e.is_string()) return false;
    if (e.as_string() == audience) found = true;
  }
  return found;
}

}  // namespace

// Owns one public key and checks ES256 signatures with it. The constructor takes over the pointer
// and the destructor frees it, so copying is disabled to prevent a double free.
class VerifyKey {
 public:
  explicit VerifyKey(EVP_PKEY* key) : key_(key) {}
  ~VerifyKey() { EVP_PKEY_free(key_); }
  VerifyKey(const VerifyKey&) = delete;
  VerifyKey& operator=(const VerifyKey&) = delete;

  // `signature` is the raw 64-byte r||s of JWS; OpenSSL takes the DER form.
  bool verify(std::string_view signed_text, std::string_view signature) const {
    if (signature.size() != 64) return false;
    const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
    ECDSA_SIG* sig = ECDSA_SIG_new();
    if (!sig) return false;
    BIGNUM* r = BN_bin2bn(raw, 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw + 32, 32, nullptr);
    // On success the signature object owns r and s, and freeing it frees both. On failure they
    // still belong to this function, and BN_free accepts null.
    if (!r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
      BN_free(r);
      BN_free(s);
      ECDSA_SIG_free(sig);
      return false;
    }
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output buffer itself, hence the OPENSSL_free below.
    const int der_len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (der_len <= 0) return false;
    bool ok = false;
    if (EVP_MD_CTX* ctx = EVP_MD_CTX_new()) {
      ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
           EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_len),
                            reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size()) == 1;
      EVP_MD_CTX_free(ctx);
    }
    OPENSSL_free(der);
    // A failed check leaves entries in this thread's error queue, where a later OpenSSL call could
    // mistake them for its own.
    ERR_clear_error();
    return ok;
  }

 private:
  EVP_PKEY* key_;
};

// Decodes unpadded base64url; "=" is outside the alphabet and refused like any other foreign
// character. For "TQ" the values 19 and 16 make 1232 in 12 bits: the top 8 give 77, "M", and the
// low 4 are zero. "TR" leaves 1 there and is refused.
std::optional<std::string> base64url_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so that each text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : bytes) {
    acc = (acc << 8) | static_cast<unsigned char>(ch);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // The remaining 2 or 4 bits are filled with zeros on the right, as the decoder demands, and no
  // "=" follows: "M" becomes "TQ".
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

// Unusable keys are logged and skipped, so one bad entry does not cost the others. When a kid
// occurs twice, the later usable key wins.
PeerCredentials install_verification_keys(std::string owner, std::string issuer, std::string audience,
                                          const std::vector<control::VerificationKey>& keys) {
  PeerCredentials state;
  state.owner = std::move(owner);
  state.issuer = std::move(issuer);
  state.audience = std::move(audience);
  for (const auto& k : keys) {
    if (k.algorithm != "ES256") {
      LOG_WARN(kTarget, "skipping verification key with unexpected algorithm", {"kid", k.kid},
               {"algorithm", k.algorithm});
      continue;
    }
    ERR_clear_error();
    BIO* bio = BIO_new_mem_buf(k.public_key_pem.data(), static_cast<int>(k.public_key_pem.size()));
    EVP_PKEY* pkey = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    std::string error;
    if (!pkey) {
      error = openssl_error("not a PEM public key");
    } else {
      char group[64] = {};
      std::size_t len = 0;
      // prime256v1 is OpenSSL's name for P-256, the curve ES256 requires. A key of another kind is
      // freed here and nulled, so it takes the same skip path as a parse failure.
      if (!EVP_PKEY_is_a(pkey, "EC") ||
          EVP_PKEY_get_group_name(pkey, group, sizeof group, &len) != 1 || std::strcmp(group, "prime256v1") != 0) {
        error = "not an EC P-256 public key";
        EVP_PKEY_free(pkey);
        pkey = nullptr;
        ERR_clear_error();
      }
    }
    if (!pkey) {
      LOG_WARN(kTarget, "skipping unparseable verification key", {"kid", k.kid}, {"error", error});
      continue;
    }
    state.keys.insert_or_assign(k.kid, std::make_shared<const VerifyKey>(pkey));
  }
  return state;
}

bool verify_membership_credential(const PeerCredentials& state, std::string_view token, const runtime::Clock& clock) {
  if (!state.owner) return false;
  const auto last = token.rfind('.');
  // A dot at position 0 is refused here because last - 1 would wrap round and make the next search
  // cover the whole token.
  if (last == std::string_view::npos || last == 0) return false;
  const auto second = token.rfind('.', last - 1);
  if (second == std::string_view::npos) return false;
  // The split runs from the right, so in "a.b.c.d" the header segment is "a.b", and its dot fails
  // the base64url decoding.
  const std::string_view header_seg = token.substr(0, second);
  const std::string_view payload_seg = token.substr(second + 1, last - second - 1);
  const std::string_view signature_seg = token.substr(last + 1);

  auto header = decode_object(header_seg);
  if (!header || has_repeated_member(*header)) return false;
  // This checker implements no extension that a header may declare critical (RFC 7515, 4.1.11).
  if (header->contains("crit")) return false;
  if (!string_member_is(*header, "typ", kCredentialType)) return false;
  const json::Value* kid = header->find("kid");
  if (!kid || !kid->is_string()) return false;
  auto key = state.keys.find(std::string(kid->as_string()));
  if (key == state.keys.end()) return false;
  // The algorithm is fixed, not chosen by the token: verify uses SHA-256 whatever the header says,
  // and a header naming anything but ES256 is refused.
  if (!string_member_is(*header, "alg", "ES256")) return false;

  auto signature = base64url_decode(signature_seg);
  // The signature covers the header and payload segments exactly as received, still encoded and
  // with the dot between them.
  if (!signature || !key->second->verify(token.substr(0, last), *signature)) return false;

  auto payload = decode_object(payload_seg);
  if (!payload || has_repeated_member(*payload)) return false;
  if (!string_member_is(*payload, "iss", state.issuer)) return false;
  if (!audience_matches(*payload, state.audience)) return false;
  const json::Value* sub = payload->find("sub");
  if (!sub || !sub->is_string()) return false;
  const json::Value* exp = payload->find("exp");
  if (!exp || !exp->is_u64()) return false;
  const std::uint64_t now = runtime::unix_seconds(clock.wall_now());
  // The first comparison guards the unsigned subtraction: with exp 1005 and now 1000 it would wrap
  // to a huge number. A token expired by exactly the leeway still passes.
  if (exp->as_u64() < now && now - exp->as_u64() > static_cast<std::uint64_t>(kExpiryLeewaySecs)) return false;

  auto claims = read_claims(*payload);
  if (!claims) return false;
  // Being present is not enough: an empty sub or jti or a zero iat is refused, and the owner must
  // equal the one installed.
  return !claims->sub.empty() && claims->iat != 0 && !claims->jti.empty() && claims->owner == *state.owner;
}

}  // namespace vurn_core::control::credential
