/*
 * Computes SHA-256 through OpenSSL and writes bytes as hexadecimal text. The one-shot function
 * runs a hasher through update and finish, then encodes the 32-byte digest. Each hasher owns one
 * context; a null context marks one that was moved from, and the next update or finish gives it a
 * new one.
 */
#include "core/foundation/hash.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

namespace vurn_core {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

void start(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
}
}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High four bits first: 0xA7 gives index 10, then 7, so "a7".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) std::abort();
  start(ctx_of(ctx_));
}

Sha256::~Sha256() {
  if (ctx_) EVP_MD_CTX_free(ctx_of(ctx_));
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this test a self-move would free the context and then take back the freed pointer.
  if (this != &other) {
    if (ctx_) EVP_MD_CTX_free(ctx_of(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(std::string_view bytes) {
  if (!ctx_) {
    ctx_ = EVP_MD_CTX_new();
    start(ctx_of(ctx_));
  }
  if (!bytes.empty()) EVP_DigestUpdate(ctx_of(ctx_), bytes.data(), bytes.size());
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  update(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Sha256::Digest Sha256::finish() {
  if (!ctx_) {
    ctx_ = EVP_MD_CTX_new();
    start(ctx_of(ctx_));
  }
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_of(ctx_), d.data(), &len);
  // A finalised context takes no more input until it is started again, so the next update begins a
  // separate digest.
  start(ctx_of(ctx_));
  return d;
}

std::string Sha256::finish_hex() {
  Digest d = finish();
  return hex_encode(std::span<const std::uint8_t>(d.data(), d.size()));
}

}  // namespace vurn_core
