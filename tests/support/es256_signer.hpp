#pragma once

// Test-side signing of membership credentials: a fresh EC P-256 key, its public key in PEM, and
// compact ES256 tokens over any header and payload text. Header-only, so that benchmarks can use
// it too.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/control/credential/verify.hpp"

namespace vurn_test {

class Es256Signer {
 public:
  // `curve` "P-256" for usable keys; another curve ("P-384") for keys that must be refused.
  explicit Es256Signer(const char* curve = "P-256") : key_(EVP_EC_gen(curve)) {
    if (!key_) throw std::runtime_error("EC key generation failed");
  }
  ~Es256Signer() { EVP_PKEY_free(key_); }
  Es256Signer(const Es256Signer&) = delete;
  Es256Signer& operator=(const Es256Signer&) = delete;

  std::string public_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }

  // "<b64 header>.<b64 payload>.<b64 raw r||s>".
  std::string token(std::string_view header_json, std::string_view payload_json) const {
    using vurn_core::control::credential::base64url_encode;
    std::string signed_text = base64url_encode(header_json) + "." + base64url_encode(payload_json);
    return signed_text + "." + base64url_encode(sign(signed_text));
  }

  // The raw 64-byte signature of `text`.
  std::string sign(std::string_view text) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::string der(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &len,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(ctx);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    std::string raw(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
  }

 private:
  EVP_PKEY* key_;
};

}  // namespace vurn_test
