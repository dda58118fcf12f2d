#pragma once

// A certificate authority made for one test, with a server certificate for 127.0.0.1 and
// localhost, and a tiny TLS server that answers every request with one fixed reply.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace vurn_test {

struct TestCa {
  // Creates a fresh authority and a server certificate signed by it under dir.
  // `server_names` is the subjectAltName list ("IP:127.0.0.1,DNS:localhost").
  static TestCa make(const std::filesystem::path& dir,
                     const std::string& server_names = "IP:127.0.0.1,DNS:localhost");
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

// An OpenSSL server context (SSL_CTX*) with the authority's server certificate and key; throws
// when they do not load. The caller frees it with SSL_CTX_free.
void* server_tls_context(const TestCa& ca);

// A listening TCP socket on 127.0.0.1 with a port of the system's choosing; throws on failure.
int listen_on_loopback(std::uint16_t& port);

// A blocking TLS server on 127.0.0.1 (a thread of its own) that reads one request head per
// connection and answers with `reply_body` (status 200, Content-Length, Connection: close).
class TlsStandIn {
 public:
  TlsStandIn(const TestCa& ca, std::string reply_body);
  ~TlsStandIn();
  std::uint16_t port() const { return port_; }
  int handshakes_failed() const { return failed_.load(); }

 private:
  void run();
  std::string body_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  void* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> failed_{0};
  std::thread thread_;
};

}  // namespace vurn_test
