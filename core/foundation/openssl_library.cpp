// OpenSSL's functions this program calls (hashes, signature checks, random bytes, the peer
// link's TLS), forwarded to libssl (which brings libcrypto) once first called, so that a command
// that needs none of them never maps or relocates the two largest libraries it would load.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/foundation/library.hpp"

namespace vurn_core {
namespace {

// As the build's objects call them (the macros of the headers end in these).
#define VURN_OPENSSL_FUNCTIONS(X) \
  X(BIO_ctrl, 4) \
  X(BIO_ctrl_pending, 1) \
  X(BIO_free, 1) \
  X(BIO_new_bio_pair, 4) \
  X(BIO_new_mem_buf, 2) \
  X(BIO_read, 3) \
  X(BIO_write, 3) \
  X(BN_bin2bn, 3) \
  X(BN_free, 1) \
  X(CRYPTO_free, 3) \
  X(ECDSA_SIG_free, 1) \
  X(ECDSA_SIG_new, 0) \
  X(ECDSA_SIG_set0, 3) \
  X(ERR_clear_error, 0) \
  X(ERR_error_string_n, 3) \
  X(ERR_get_error, 0) \
  X(ERR_lib_error_string, 1) \
  X(ERR_reason_error_string, 1) \
  X(EVP_DigestFinal_ex, 3) \
  X(EVP_DigestInit_ex, 3) \
  X(EVP_DigestUpdate, 3) \
  X(EVP_DigestVerify, 5) \
  X(EVP_DigestVerifyInit, 5) \
  X(EVP_EncodeBlock, 3) \
  X(EVP_MD_CTX_free, 1) \
  X(EVP_MD_CTX_new, 0) \
  X(EVP_PKEY_free, 1) \
  X(EVP_PKEY_get_group_name, 4) \
  X(EVP_PKEY_is_a, 2) \
  X(EVP_sha256, 0) \
  X(EVP_sha3_256, 0) \
  X(HMAC, 7) \
  X(PEM_read_bio_PUBKEY, 4) \
  X(RAND_bytes, 2) \
  X(SSL_CTX_ctrl, 4) \
  X(SSL_CTX_free, 1) \
  X(SSL_CTX_get_default_passwd_cb_userdata, 1) \
  X(SSL_CTX_get_ex_data, 2) \
  X(SSL_CTX_get_verify_callback, 1) \
  X(SSL_CTX_load_verify_locations, 3) \
  X(SSL_CTX_new, 1) \
  X(SSL_CTX_set_default_passwd_cb_userdata, 2) \
  X(SSL_CTX_set_default_verify_paths, 1) \
  X(SSL_CTX_set_ex_data, 3) \
  X(SSL_CTX_set_options, 2) \
  X(SSL_CTX_set_verify, 3) \
  X(SSL_accept, 1) \
  X(SSL_connect, 1) \
  X(SSL_ctrl, 4) \
  X(SSL_free, 1) \
  X(SSL_get0_param, 1) \
  X(SSL_get_error, 2) \
  X(SSL_get_ex_data, 2) \
  X(SSL_get_shutdown, 1) \
  X(SSL_get_verify_result, 1) \
  X(SSL_new, 1) \
  X(SSL_read, 3) \
  X(SSL_set_bio, 3) \
  X(SSL_set_ex_data, 3) \
  X(SSL_write, 3) \
  X(TLS_client_method, 0) \
  X(TLS_method, 0) \
  X(TLS_server_method, 0) \
  X(X509_VERIFY_PARAM_set1_host, 3) \
  X(X509_VERIFY_PARAM_set1_ip_asc, 2) \
  X(X509_VERIFY_PARAM_set_hostflags, 2) \
  X(X509_verify_cert_error_string, 1) \
  X(i2d_ECDSA_SIG, 2)

enum Function { VURN_OPENSSL_FUNCTIONS(VURN_LIBRARY_INDEX_N) kFunctions };
constexpr const char* kNames[] = {VURN_OPENSSL_FUNCTIONS(VURN_LIBRARY_NAME_N)};

OnDemandLibrary& library() {
  static OnDemandLibrary lib("libssl.so.3", "libssl3", "Hashing, signature checks and TLS", kNames);
  return lib;
}

}  // namespace
}  // namespace vurn_core

using namespace vurn_core;  // the function indices

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
VURN_OPENSSL_FUNCTIONS(VURN_LIBRARY_FORWARD_N)
#pragma clang diagnostic pop
